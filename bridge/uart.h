// The serial line to the device's main processor: one process-wide
// descriptor, opened raw at 19200 baud and non-blocking, read a byte at a
// time and written a whole encoded frame at a time.

#ifndef UART_H
#define UART_H

#include <stddef.h>
#include <stdint.h>

// How long a frame may wait for a busy line before it is given up. At 19200
// baud the longest encoded frame takes about 160 ms to leave the UART.
#define UART_WRITE_TIMEOUT_MS 1000

// Opens path O_RDWR | O_NOCTTY | O_NONBLOCK: 8N1, receiver on, modem lines
// ignored, raw, 19200 baud, reads that return at once; pending input is
// flushed. 0, or -1 with the reason on stdout and the line closed. A line
// already open is closed first.
int uart_Open(const char *path);

// 1 when a byte was read into *byte, 0 when none is waiting (or the line
// reports end of file), -1 on an error (printed; also while the line is
// closed).
int uart_ReadByte(uint8_t *byte);

// Writes count bytes (one whole encoded frame) in order, waiting while the
// line is busy for at most UART_WRITE_TIMEOUT_MS. 0 when every byte went out;
// -1, printed, when the frame could not be written whole (also while the line
// is closed).
int uart_Write(const uint8_t *bytes, size_t count);

// Closes the line when it is open.
void uart_Close(void);

// The line's descriptor, -1 while it is closed.
int uart_GetFileDesc(void);

#endif
