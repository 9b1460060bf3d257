#include "uart.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "app_util.h"

namespace {

int uart_fd = -1;

} // namespace

int uart_Open(const char *path)
{
    uart_Close();
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        printf("ERROR: UART(%s) open failed (%s)\n", path, strerror(errno));
        return -1;
    }
    int result = util_SetRawLine(fd, B19200);
    if (result != 0) {
        if (result == UTIL_LINE_FLUSH_FAILED)
            printf("ERROR: tcflush failed (%s)\n", strerror(errno));
        else
            printf("ERROR: failed setting attributes (%s)\n", strerror(errno));
        close(fd);
        return -1;
    }
    uart_fd = fd;
    return 0;
}

int uart_ReadByte(uint8_t *byte)
{
    for (;;) {
        ssize_t n = read(uart_fd, byte, 1);
        if (n == 1)
            return 1;
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        printf("ERROR: UART read failed (%s)\n", strerror(errno));
        return -1;
    }
}

int uart_Write(const uint8_t *bytes, size_t count)
{
    // One write of the whole frame, finished after EAGAIN within the bound:
    // a byte dropped from a busy line would reach the main processor as a
    // damaged frame, and a byte written twice as a different one.
    if (util_WriteAll(uart_fd, bytes, count, UART_WRITE_TIMEOUT_MS) != 0) {
        printf("ERROR: UART write failed (%s)\n", strerror(errno));
        return -1;
    }
    return 0;
}

void uart_Close(void)
{
    if (uart_fd >= 0) {
        close(uart_fd);
        uart_fd = -1;
    }
}

int uart_GetFileDesc(void)
{
    return uart_fd;
}
