// Small helpers the two programs on the Aurel API share: the serial bridge's
// Aurel manager and the metering listener. The last system error as a result
// code, the read set of an application's own select() loop, arithmetic on
// time values, the split of a packed version number, the comparison of
// 8-byte vendor ids, and the whole-frame write of a serial line.

#ifndef APP_UTIL_H
#define APP_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <termios.h>

#include "aud_error.h"
#include "aud_runtime.h"
#include "aud_utime.h"
#include "conmon_client.h"

// Length of a conmon vendor id.
#define UTIL_VENDOR_ID_SIZE 8

// A packed 32-bit version split into its parts.
typedef struct util_VersionBytes {
    uint8_t major;
    uint8_t minor;
    uint16_t build;
} util_VersionBytes;

// The calling thread's errno as a result code.
aud_error util_GetLastError(void);

// nfds 0 and every bit of the three arrays cleared.
void util_FdSetClear(aud_runtime_fdsets *set);

// Sets the descriptor's bit in the read array and raises nfds to cover it.
// A descriptor the arrays cannot hold (negative or 1024 and above) is left
// out rather than written past the arrays; AUD_ERR_INVALIDPARAMETER then.
aud_error util_FdSetAdd(aud_runtime_fdsets *set, int fd);

// a := a + b, with microseconds carried into seconds.
void util_UtimeAdd(aud_utime *a, const aud_utime *b);

// a := a - b, borrowing a second when a's microseconds are below b's.
void util_UtimeSub(aud_utime *a, const aud_utime *b);

// Negative when a is earlier than b, 0 when equal, positive when later.
int32_t util_UtimeCompare(const aud_utime *a, const aud_utime *b);

// major = bits 31-24, minor = bits 23-16, build = bits 15-0; nothing for a
// null out record.
void util_VersionToBytes(uint32_t version, util_VersionBytes *out);

// 1 when the two 8-byte ids are equal, else 0 (also when either is null).
int util_VendorIdEquals(const uint8_t *a, const uint8_t *b);

// Writes all length bytes to fd, waiting while the line is busy (EAGAIN) and
// going on after EINTR, for at most timeout_ms in all. 0 when every byte went
// out, -1 otherwise (errno tells why; ETIMEDOUT when the line stayed busy).
// A byte is never written twice and never skipped.
int util_WriteAll(int fd, const uint8_t *bytes, size_t length, int timeout_ms);

// util_SetRawLine results besides 0; errno tells why.
#define UTIL_LINE_FLUSH_FAILED (-2)
#define UTIL_LINE_SETATTR_FAILED (-3)

// Sets an open serial line to raw 8N1 at speed in both directions, receiver
// on and modem lines ignored, no echo, signals or output processing, reads
// that return at once (VMIN 0, VTIME 0), and drops what it received so far.
// 0, or which of the two steps failed (the descriptor stays open).
int util_SetRawLine(int fd, speed_t speed);

// The longest wait of one pass of the programs' select() loops: a time with
// more than 0 seconds becomes exactly 1 s, so that the serial line and the
// programs' own timers are looked at at least once a second whatever the
// Aurel API's next timer is.
void util_CapPassTimeout(aud_utime *timeout);

// One pass of the Aurel API outside a program's main loop (while it waits
// for an answer): the runtime's descriptors and extra_fd (unless -1) into
// set (or a set of its own when null), one select() whose wait is capped as
// above and ends no later than limit (when given), then the runtime's
// callbacks. With no descriptor at all it sleeps for the wait instead. The
// runtime's error, the mapped errno of a failed select() (after printing
// "Error processing sockets: ..."), or the callbacks' result.
aud_error util_RunOnce(aud_runtime *runtime, int extra_fd, aud_runtime_fdsets *set, const aud_utime *limit);

// A wait for something the program cannot go on without (a service that
// has not started yet, or has gone): the first report of a wait is printed
// at once, later ones at most every UTIL_WAIT_REPORT_SECONDS, so that a long
// wait says why without filling the log. Zero is a fresh wait.
#define UTIL_WAIT_REPORT_SECONDS 10

typedef struct util_WaitReport {
    int printed;
    aud_utime last;
} util_WaitReport;

// Prints the line (printf format, a newline added) and flushes stdout when
// this is the wait's first report or the last one printed is at least
// UTIL_WAIT_REPORT_SECONDS old; 1 when it printed, else 0.
int util_WaitReportPrint(util_WaitReport *report, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The wait is over: its next report is printed at once.
void util_WaitReportEnd(util_WaitReport *report);

// The wait is over, and when it had said why it waited, it says so too:
// line (a newline added) is printed only after a printed report.
void util_WaitReportDone(util_WaitReport *report, const char *line);

// Between the conmon client's attempts to rebuild its link (state
// RECONNECT_PENDING): "Waiting for the conmon server: <why>" as a wait's
// report; nothing in any other state.
void util_ReportConmonWait(conmon_client *client, util_WaitReport *report);

// For a client's connection-state callback: reports the wait once the link
// is down, or its end ("Conmon server connected" after a reported wait)
// once it is up; the client's new state.
int util_OnConmonLinkChanged(conmon_client *client, util_WaitReport *report);

#endif
