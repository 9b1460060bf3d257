// Wall-clock time values, sleeps and their arithmetic.

#include "aud_utime.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

const aud_utime AUD_UTIME_ZERO = {0, 0};

namespace {

// Nanoseconds per microsecond; scales usecs up in aud_ntime_now and nsecs down in aud_ntime_sleep.
const int32_t k_aud_nsecs_per_usec = 1000;
// An aud_fixed_time keeps whole seconds above its low 10 bits and the fraction of a second, in
// 1/1024 units, in those bits.
const unsigned k_aud_fixed_fraction_bits = 10;
// 1023: selects the fraction bits of an aud_fixed_time.
const uint32_t k_aud_fixed_fraction_mask = (1u << k_aud_fixed_fraction_bits) - 1;

} // namespace

aud_error aud_utime_now(aud_utime *now)
{
    if (!now) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        return aud_error_from_errno(errno);
    }
    now->secs = (int32_t)tv.tv_sec;
    now->usecs = (int32_t)tv.tv_usec;
    return AUD_SUCCESS;
}

aud_error aud_utime_sleep(const aud_utime *time)
{
    if (!time || time->secs < 0 || time->usecs < 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Works on a normalised copy so usleep gets less than a second: {0, 2500000} becomes {2,
    // 500000}, which sleeps 2 s and then 500000 µs.
    aud_utime t = *time;
    aud_utime_normalise(&t);
    // sleep returns the seconds left unslept, so any non-zero result means a signal woke it early.
    if (t.secs != 0 && sleep((unsigned int)t.secs) != 0) {
        return AUD_ERR_INTERRUPTED;
    }
    if (t.usecs > 0 && usleep((useconds_t)t.usecs) != 0) {
        return aud_error_from_errno(errno);
    }
    return AUD_SUCCESS;
}

char *aud_utime_to_text(const aud_utime *time, char *buffer)
{
    if (!buffer) {
        return nullptr;
    }
    // Stays 0 when the clock cannot be read, so the text then shows the epoch.
    time_t secs = 0;
    if (time) {
        secs = (time_t)time->secs;
    } else {
        aud_utime now;
        if (aud_utime_now(&now) == AUD_SUCCESS) {
            secs = (time_t)now.secs;
        }
    }
    // When ctime_r fails, the buffer still gets a terminated empty string.
    if (!ctime_r(&secs, buffer)) {
        buffer[0] = '\0';
    }
    return buffer;
}

void aud_utime_normalise(aud_utime *time)
{
    if (!time) {
        return;
    }
    // Only an overflow of usecs is carried, and negative usecs are left as they are: {1, 1500000}
    // becomes {2, 500000}.
    if (time->usecs >= AUD_USECS_PER_SEC) {
        time->secs += time->usecs / AUD_USECS_PER_SEC;
        time->usecs %= AUD_USECS_PER_SEC;
    }
}

aud_utime aud_utime_add(aud_utime a, aud_utime b)
{
    // With both inputs normalised, the usecs sum stays below 2000000, so the final normalise
    // carries at most one second: {1, 700000} + {0, 600000} gives {1, 1300000}, then {2, 300000}.
    aud_utime_normalise(&a);
    aud_utime_normalise(&b);
    aud_utime sum = {a.secs + b.secs, a.usecs + b.usecs};
    aud_utime_normalise(&sum);
    return sum;
}

aud_utime aud_utime_sub(aud_utime a, aud_utime b)
{
    aud_utime_normalise(&a);
    aud_utime_normalise(&b);
    // Borrows whole seconds until the microsecond difference cannot go negative: {5, 200000} - {2,
    // 700000} borrows once to {4, 1200000}, giving {2, 500000}.
    while (a.usecs < b.usecs) {
        a.secs -= 1;
        a.usecs += AUD_USECS_PER_SEC;
    }
    aud_utime diff = {a.secs - b.secs, a.usecs - b.usecs};
    return diff;
}

int aud_utime_compare(const aud_utime *a, const aud_utime *b)
{
    // Fields are compared as stored, seconds first, so the result follows time order for
    // normalised values.
    if (a->secs != b->secs) {
        return a->secs < b->secs ? -1 : 1;
    }
    if (a->usecs != b->usecs) {
        return a->usecs < b->usecs ? -1 : 1;
    }
    return 0;
}

aud_error aud_ntime_now(aud_ntime *now)
{
    if (!now) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_utime u;
    aud_error result = aud_utime_now(&u);
    if (result != AUD_SUCCESS) {
        return result;
    }
    now->secs = u.secs;
    // The clock reads in microseconds, so nsecs is always a multiple of 1000.
    now->nsecs = u.usecs * k_aud_nsecs_per_usec;
    return AUD_SUCCESS;
}

aud_error aud_ntime_sleep(const aud_ntime *time)
{
    if (!time || time->secs < 0 || time->nsecs < 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_utime u = {time->secs, 0};
    if (time->nsecs >= k_aud_nsecs_per_usec) {
        // Carry whole seconds so the microsecond field stays in range.
        u.secs += time->nsecs / (AUD_USECS_PER_SEC * k_aud_nsecs_per_usec);
        // {1, 1500000000} becomes {2, 500000}: one whole second is carried, and the remaining
        // 500000000 ns become 500000 µs.
        u.usecs = (time->nsecs % (AUD_USECS_PER_SEC * k_aud_nsecs_per_usec)) / k_aud_nsecs_per_usec;
    }
    return aud_utime_sleep(&u);
}

aud_error aud_sleep_seconds(unsigned int seconds)
{
    return sleep(seconds) == 0 ? AUD_SUCCESS : AUD_ERR_INTERRUPTED;
}

aud_error aud_fixed_time_now(aud_fixed_time *now)
{
    if (!now) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_utime u;
    aud_error result = aud_utime_now(&u);
    if (result != AUD_SUCCESS) {
        return result;
    }
    // usecs scaled to 1/1024 second and rounded down, so 500000 µs gives 512.
    uint32_t fraction = (uint32_t)(((uint64_t)u.usecs * 1024u) / AUD_USECS_PER_SEC);
    *now = ((uint32_t)u.secs << k_aud_fixed_fraction_bits) | (fraction & k_aud_fixed_fraction_mask);
    return AUD_SUCCESS;
}

void aud_fixed_time_to_utime(aud_fixed_time fixed, aud_utime *time)
{
    if (!time) {
        return;
    }
    uint32_t fraction = fixed & k_aud_fixed_fraction_mask;
    time->secs = (int32_t)(fixed >> k_aud_fixed_fraction_bits);
    // 15625 / 16 equals 1000000 / 1024, so this scales exactly: 512 gives 8000000 >> 4 = 500000
    // µs.
    time->usecs = (int32_t)((fraction * 15625u) >> 4);
}

void aud_fixed_time_to_ntime(aud_fixed_time fixed, aud_ntime *time)
{
    if (!time) {
        return;
    }
    uint32_t fraction = fixed & k_aud_fixed_fraction_mask;
    time->secs = (int32_t)(fixed >> k_aud_fixed_fraction_bits);
    // 1953125 / 2 equals 1000000000 / 1024, so 512 gives 1000000000 >> 1 = 500000000 ns.
    time->nsecs = (int32_t)(((uint64_t)fraction * 1953125u) >> 1);
}
