#include "app_util.h"

#include <string.h>

namespace {

const int32_t k_util_usecs_per_sec = AUD_USECS_PER_SEC;
const int k_util_fdset_bits = AUD_FDSET_SIZE;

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
    set->read[fd / AUD_FDSET_WORD_BITS] |= (uint32_t)1u << (fd % AUD_FDSET_WORD_BITS);
    if (set->nfds < fd + 1)
        set->nfds = fd + 1;
    return AUD_SUCCESS;
}

void util_UtimeAdd(aud_utime *a, const aud_utime *b)
{
    a->secs += b->secs;
    a->usecs += b->usecs;
    while (a->usecs >= k_util_usecs_per_sec) {
        a->usecs -= k_util_usecs_per_sec;
        a->secs++;
    }
}

void util_UtimeSub(aud_utime *a, const aud_utime *b)
{
    int32_t usecs = b->usecs;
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
