// The message dispatcher of the serial bridge: it configures the serial link
// for the UART, hands every intact frame to the handler installed for its
// message id, and refuses every other id with the default reply.
//
// Dispatch slots come in pairs, a request followed by its reply:
//   0-19   0x01, 0x81, 0x02, 0x82, ... 0x0A, 0x8A
//   20-21  0x1D, 0x9D
//   22-31  0x0B, 0x8B, ... 0x0F, 0x8F
//   32-49  0x11, 0x91, ... 0x19, 0x99
//   50     0xC0
//   51-54  0x1A, 0x9A, 0x1F, 0x9F
//   55-60  0x1B, 0x9B, 0x1C, 0x9C, 0x1E, 0x9E   (not in tarvos-lite)
//   61     0xD0                                 (not in tarvos-lite)
// Every other id has no slot; tarvos-lite has slot 54 but dispatches no 0x9F
// to it.
//
// Two builds share this header: tarvos (62 slots, receive capacity 150) and
// the switchless tarvos-lite (BRIDGE_SWITCHLESS: 55 slots, capacity 149).
// ssapi_Init and ssapi_Dispatch, and the handler table whose size depends on
// the build, exist only where BRIDGE_SWITCHLESS is defined (the bridge_full
// and bridge_lite libraries and what links them); the rest is common code.

#ifndef SSAPI_H
#define SSAPI_H

#include <stddef.h>
#include <stdint.h>

#define SSAPI_SLOT_COUNT_FULL 62
#define SSAPI_SLOT_COUNT_LITE 55
#define SSAPI_RX_CAPACITY_FULL 150
#define SSAPI_RX_CAPACITY_LITE 149

// Code bytes of a reply that reports an outcome (status 2).
#define SSAPI_STATUS_OK 1
#define SSAPI_STATUS_FAILED 2
#define SSAPI_CODE_NONE 0
#define SSAPI_CODE_NOT_SUPPORTED 1
#define SSAPI_CODE_OUT_OF_RANGE 2
#define SSAPI_CODE_FAILED 3
#define SSAPI_CODE_NO_VALUE 4

// Bit 7 of a message id marks a reply.
#define SSAPI_REPLY_BIT 0x80

// A request handler: frame[0] is the message id, length counts every byte up
// to and including the checksum. The frame is valid during the call only.
typedef void (*ssapi_Handler)(const uint8_t *frame, size_t length);

#ifdef BRIDGE_SWITCHLESS
#if BRIDGE_SWITCHLESS
#define SSAPI_SLOT_COUNT SSAPI_SLOT_COUNT_LITE
#define SSAPI_RX_CAPACITY SSAPI_RX_CAPACITY_LITE
#else
#define SSAPI_SLOT_COUNT SSAPI_SLOT_COUNT_FULL
#define SSAPI_RX_CAPACITY SSAPI_RX_CAPACITY_FULL
#endif

// Entry k is installed into dispatch slot k; a null entry leaves its slot as
// it is.
typedef struct ssapi_ProcTable {
    ssapi_Handler handlers[SSAPI_SLOT_COUNT];
} ssapi_ProcTable;

// Configures the link {device_path, uart_Open, uart_ReadByte, uart_Write,
// ssapi_Dispatch, the dispatcher's receive buffer, SSAPI_RX_CAPACITY} and
// opens the line, then installs the table's entries. The link's result
// (0, or -1 when the line could not be opened); -1 with a message for a null
// table (the line stays open).
int ssapi_Init(const char *device_path, const ssapi_ProcTable *table);

// Calls the handler in frame[0]'s slot, or default_msg_handler for an id
// without a slot or whose slot holds none.
void ssapi_Dispatch(const uint8_t *frame, size_t length);
#endif

// Sends the frame whole; its last byte is left for the checksum, which is
// written there. 0 when it went out; -1 when it could not be sent, and for a
// length of 0 or above 255, which the frame's length byte cannot state.
int ssapi_Send(uint8_t *frame, size_t length);

// Closes the serial line.
void ssapi_Close(void);

// The UART descriptor, -1 while the line is closed.
int ssapi_GetFileDesc(void);

// Prints "INFO: (default_msg_handler) Message ID=0x%02x" and refuses the
// message: {(id & 0x7F) | 0x80, 5, 2, 1 (not supported), checksum}, built in
// a buffer of its own so that it never disturbs a reply being built.
void default_msg_handler(const uint8_t *frame, size_t length);

#endif
