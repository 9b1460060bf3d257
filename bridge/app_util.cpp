/*
 * Shared helpers over the Aurel API and POSIX: errno turned into result codes, a read bitmap for
 * select(), carry-and-borrow arithmetic on second-and-microsecond times, and a serial write that
 * finishes a frame within a deadline. util_RunOnce chains several of them in order: it clears a
 * set, lets the runtime fill it and a wait, adds the caller's descriptor, caps the wait and bounds
 * it by limit, then selects or sleeps and hands the set back to the runtime. A util_WaitReport
 * keeps one wait's state: Print rate-limits its lines, and End or Done resets it for the next
 * wait.
 */
#include "app_util.h"

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

namespace {

const int32_t k_util_usecs_per_sec = AUD_USECS_PER_SEC;
const int k_util_fdset_bits = AUD_FDSET_SIZE;

// Uses the monotonic clock, so a deadline built from it is not moved by changes to the wall clock;
// for example, 5 s and 250000000 ns give 5250 ms.
int64_t util_now_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

} // namespace

aud_error util_GetLastError(void)
{
    return aud_error_from_errno(aud_errno());
}

void util_FdSetClear(aud_runtime_fdsets *set)
{
    if (set)
        memset(set, 0, sizeof(*set));
}

aud_error util_FdSetAdd(aud_runtime_fdsets *set, int fd)
{
    if (!set || fd < 0 || fd >= k_util_fdset_bits)
        return AUD_ERR_INVALIDPARAMETER;
    // The word is fd / AUD_FDSET_WORD_BITS and the bit is the remainder; with 32-bit words, for
    // example, fd 37 sets bit 5 of word 1.
    set->read[fd / AUD_FDSET_WORD_BITS] |= (uint32_t)1u << (fd % AUD_FDSET_WORD_BITS);
    // select() takes one more than the highest descriptor, so nfds only ever rises and adding a
    // lower descriptor leaves it as it is.
    if (set->nfds < fd + 1)
        set->nfds = fd + 1;
    return AUD_SUCCESS;
}

void util_UtimeAdd(aud_utime *a, const aud_utime *b)
{
    a->secs += b->secs;
    a->usecs += b->usecs;
    // With a million microseconds per second, 1.700000 + 2.600000 first gives 3 s and 1300000 µs,
    // which the loop carries to 4.300000.
    while (a->usecs >= k_util_usecs_per_sec) {
        a->usecs -= k_util_usecs_per_sec;
        a->secs++;
    }
}

void util_UtimeSub(aud_utime *a, const aud_utime *b)
{
    int32_t usecs = b->usecs;
    // Borrows whole seconds until a's microseconds cover b's: 5.200000 - 1.700000 becomes 4 s and
    // 1200000 µs, then 3.500000.
    while (a->usecs < usecs) {
        a->usecs += k_util_usecs_per_sec;
        a->secs--;
    }
    a->secs -= b->secs;
    a->usecs -= usecs;
}

int32_t util_UtimeCompare(const aud_utime *a, const aud_utime *b)
{
    // Widened, so that times far apart cannot overflow into the wrong sign.
    int64_t difference = a->secs != b->secs ? (int64_t)a->secs - b->secs : (int64_t)a->usecs - b->usecs;
    if (difference > INT32_MAX)
        return INT32_MAX;
    if (difference < INT32_MIN)
        return INT32_MIN;
    return (int32_t)difference;
}

void util_VersionToBytes(uint32_t version, util_VersionBytes *out)
{
    if (!out)
        return;
    // For example, 0x0203000A gives major 2, minor 3 and build 10.
    out->major = (uint8_t)(version >> 24);
    out->minor = (uint8_t)(version >> 16);
    out->build = (uint16_t)(version & 0xFFFFu);
}

int util_VendorIdEquals(const uint8_t *a, const uint8_t *b)
{
    if (!a || !b)
        return 0;
    return memcmp(a, b, UTIL_VENDOR_ID_SIZE) == 0 ? 1 : 0;
}

int util_WriteAll(int fd, const uint8_t *bytes, size_t length, int timeout_ms)
{
    // A busy line takes part of a frame (or none); the rest must follow, or
    // the main processor gets a frame without its tail.
    int64_t deadline = util_now_ms() + timeout_ms;
    size_t written = 0;
    while (written < length) {
        ssize_t n = write(fd, bytes + written, length - written);
        if (n > 0) {
            written += (size_t)n;
            continue;
        }
        // A write that returns 0 falls through to the busy-line wait, the same as EAGAIN.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        int64_t left = deadline - util_now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        // A poll that times out or is interrupted loops back, and the next busy write then finds
        // no time left and ends with ETIMEDOUT.
        if (poll(&p, 1, (int)left) < 0 && errno != EINTR)
            return -1;
    }
    return 0;
}

void util_CapPassTimeout(aud_utime *timeout)
{
    if (timeout->secs > 0) {
        timeout->secs = 1;
        timeout->usecs = 0;
    }
}

aud_error util_RunOnce(aud_runtime *runtime, int extra_fd, aud_runtime_fdsets *set, const aud_utime *limit)
{
    aud_runtime_fdsets own;
    if (!set)
        set = &own;
    util_FdSetClear(set);
    // The wait starts at 1 s and is passed to get_fdsets by pointer.
    aud_utime timeout = {1, 0};
    aud_error result = aud_runtime_get_fdsets(runtime, set, &timeout);
    if (result != AUD_SUCCESS)
        return result;
    if (extra_fd != -1)
        (void)util_FdSetAdd(set, extra_fd);
    util_CapPassTimeout(&timeout);
    // The shorter wait wins: a capped 1 s against a limit of 0.250000 waits 0.25 s.
    if (limit && util_UtimeCompare(limit, &timeout) < 0)
        timeout = *limit;
    if (set->nfds > 0) {
        struct timeval tv = {timeout.secs, timeout.usecs};
        if (select(set->nfds, aud_runtime_fdset(set->read), aud_runtime_fdset(set->write), NULL, &tv) < 0) {
            aud_error error = util_GetLastError();
            printf("Error processing sockets: %s (%d)\n", aud_error_get_name(error), error);
            return error;
        }
    } else {
        result = aud_utime_sleep(&timeout);
        if (result != AUD_SUCCESS)
            return result;
    }
    // Runs even when select() found nothing ready, so the runtime's timers are served after a pass
    // that only waited.
    return aud_runtime_process_fdsets(runtime, set);
}

int util_SetRawLine(int fd, speed_t speed)
{
    struct termios settings;
    memset(&settings, 0, sizeof(settings));
    // Every field is cleared first, so everything left unset stays off: no parity, one stop bit,
    // and no input translation beyond ignoring breaks.
    settings.c_iflag = IGNBRK;
    settings.c_cflag = CS8 | CREAD | CLOCAL;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    // The flush comes before the new settings, so bytes received under the old settings are
    // dropped.
    if (tcflush(fd, TCIFLUSH) != 0)
        return UTIL_LINE_FLUSH_FAILED;
    if (tcsetattr(fd, TCSANOW, &settings) != 0)
        return UTIL_LINE_SETATTR_FAILED;
    return 0;
}

int util_WaitReportPrint(util_WaitReport *report, const char *format, ...)
{
    aud_utime now;
    if (!report || !format || aud_utime_now(&now) != AUD_SUCCESS)
        return 0;
    if (report->printed) {
        aud_utime due = report->last;
        const aud_utime interval = {UTIL_WAIT_REPORT_SECONDS, 0};
        util_UtimeAdd(&due, &interval);
        // With a last report at 100.0 s, a report at 109.9 s is held back and one at 110.0 s is
        // printed, because equal times compare as 0.
        if (util_UtimeCompare(&now, &due) < 0)
            return 0;
    }
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
    report->printed = 1;
    // The interval counts from the last printed line, not from the start of the wait.
    report->last = now;
    return 1;
}

void util_WaitReportEnd(util_WaitReport *report)
{
    if (report)
        report->printed = 0;
}

void util_WaitReportDone(util_WaitReport *report, const char *line)
{
    if (report && report->printed && line) {
        printf("%s\n", line);
        fflush(stdout);
    }
    // The report is always reset, printed or not, so the next wait's first line appears at once.
    util_WaitReportEnd(report);
}

void util_ReportConmonWait(conmon_client *client, util_WaitReport *report)
{
    // An attempt in progress may still succeed.
    if (!client || conmon_client_get_connection_state(client) != CONMON_CLIENT_LOCAL_RECONNECT_PENDING)
        return;
    char text[AUD_ERROR_MESSAGE_SIZE];
    util_WaitReportPrint(report, "Waiting for the conmon server: %s",
                         aud_error_message(conmon_client_get_link_error(client), text));
}

int util_OnConmonLinkChanged(conmon_client *client, util_WaitReport *report)
{
    // The state is returned so that the connection-state callback can pass it on.
    int state = conmon_client_get_connection_state(client);
    if (state == CONMON_CLIENT_LOCAL_CONNECTED) {
        util_WaitReportDone(report, "Conmon server connected");
    } else {
        util_ReportConmonWait(client, report);
    }
    return state;
}
