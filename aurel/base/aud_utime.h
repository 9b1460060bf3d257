// Time values of the Aurel API.
//
// An aud_utime is either an absolute wall-clock deadline (seconds since the
// epoch, as gettimeofday gives them) or a relative period, delay or timeout.
// Operations keep usecs below 1000000 by carrying whole seconds.

#ifndef AUD_UTIME_H
#define AUD_UTIME_H

#include <stdint.h>

#include "aud_error.h"

typedef struct aud_utime {
    int32_t secs;
    int32_t usecs;
} aud_utime;

// {0, 0}: as a timeout no waiting, as a deadline already past.
extern const aud_utime AUD_UTIME_ZERO;

// Size a buffer for aud_utime_to_text must have at least.
#define AUD_UTIME_TEXT_SIZE 26

#define AUD_USECS_PER_SEC 1000000

// Current wall-clock time; the mapped errno when the clock cannot be read.
aud_error aud_utime_now(aud_utime *now);

// Sleeps for a relative time. AUD_ERR_INVALIDPARAMETER when either field is
// negative; AUD_ERR_INTERRUPTED when a signal cut the whole-second sleep short.
aud_error aud_utime_sleep(const aud_utime *time);

// ctime_r text of the time's seconds (now when time is null) into buffer of
// at least AUD_UTIME_TEXT_SIZE bytes; returns buffer.
char *aud_utime_to_text(const aud_utime *time, char *buffer);

// Carries microseconds of a second or more into the seconds.
void aud_utime_normalise(aud_utime *time);

// a + b, normalised.
aud_utime aud_utime_add(aud_utime a, aud_utime b);

// a - b for b not later than a (normalised first).
aud_utime aud_utime_sub(aud_utime a, aud_utime b);

// < 0, 0, > 0 as a is earlier than, equal to or later than b.
int aud_utime_compare(const aud_utime *a, const aud_utime *b);

// Nanosecond time, and a 32-bit fixed-point time with 10 fraction bits.
typedef struct aud_ntime {
    int32_t secs;
    int32_t nsecs;
} aud_ntime;

typedef uint32_t aud_fixed_time;

aud_error aud_ntime_now(aud_ntime *now);
// Nanoseconds are rounded down to microseconds; below 1000 they are skipped.
aud_error aud_ntime_sleep(const aud_ntime *time);
aud_error aud_sleep_seconds(unsigned int seconds);
aud_error aud_fixed_time_now(aud_fixed_time *now);
void aud_fixed_time_to_utime(aud_fixed_time fixed, aud_utime *time);
void aud_fixed_time_to_ntime(aud_fixed_time fixed, aud_ntime *time);

#endif
