// Platform layer over POSIX.

#include "aud_platform.h"

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "aud_text.h"

namespace {

const char k_aud_platform_os_name[] = "Linux";
// The name aud_get_default_device_name reports, cut to the caller's size.
const char k_default_device_name[] = "DovirAvidar";
// Room for the longest host name and its NUL.
const size_t k_host_name_size = 256;

// Copies text into buffer, cutting it to fit; a cut copy is refused so the
// caller never mistakes a partial name for the whole one.
aud_error aud_platform_copy_text(char *buffer, size_t size, const char *text)
{
    // A zero size is refused here because the cut path below writes at size - 1.
    if (!buffer || size == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    size_t len = strlen(text);
    // For example, "Linux" needs 6 bytes; with size 4 the buffer gets "Lin" and the call still
    // fails, so a caller can spot a cut copy from the result alone.
    if (len + 1 > size) {
        memcpy(buffer, text, size - 1);
        buffer[size - 1] = '\0';
        return AUD_ERR_INVALIDPARAMETER;
    }
    memcpy(buffer, text, len + 1);
    return AUD_SUCCESS;
}

// Copies uname's release, or else its system name, into buffer.
aud_error aud_platform_copy_uname(char *buffer, size_t size, bool release)
{
    if (!buffer) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    struct utsname names;
    // Any uname failure is reported as AUD_ERR_FAULT whatever errno holds.
    if (uname(&names) != 0) {
        return AUD_ERR_FAULT;
    }
    return aud_platform_copy_text(buffer, size, release ? names.release : names.sysname);
}

} // namespace

aud_error aud_platform_init(void)
{
    // Seeds rand from a clock with one-second resolution, so processes started in the same second
    // get the same sequence from aud_random.
    srand((unsigned int)time(nullptr));
    return AUD_SUCCESS;
}

aud_error aud_platform_cleanup(void)
{
    return AUD_SUCCESS;
}

aud_error aud_sleep_ms(unsigned int milliseconds)
{
    // Converts milliseconds to microseconds for usleep. usleep's result is ignored, so this call
    // always reports success.
    usleep((useconds_t)milliseconds * 1000u);
    return AUD_SUCCESS;
}

aud_error aud_yield(void)
{
    return sched_yield() == 0 ? AUD_SUCCESS : AUD_ERR_SYSTEM;
}

int aud_random(void)
{
    return rand();
}

aud_error aud_platform_get_os_name(char *buffer, size_t size)
{
    return aud_platform_copy_text(buffer, size, k_aud_platform_os_name);
}

aud_error aud_platform_get_os_sysname(char *buffer, size_t size)
{
    return aud_platform_copy_uname(buffer, size, false);
}

aud_error aud_platform_get_os_release(char *buffer, size_t size)
{
    return aud_platform_copy_uname(buffer, size, true);
}

aud_error aud_get_host_name(char *buffer, size_t *size)
{
    char name[k_host_name_size];
    // A gethostname failure is turned into a result code through the errno map.
    if (gethostname(name, sizeof(name)) < 0) {
        return aud_error_from_errno(errno);
    }
    // The last byte is forced to NUL because gethostname need not end a name that fills the whole
    // array.
    name[sizeof(name) - 1] = '\0';
    // This supports a size query: with a null buffer or *size 0 nothing is copied, yet *size still
    // gets the needed length. For example, host "studio" sets *size to 7. With size null the call
    // only checks that the host name can be read.
    if (size) {
        if (buffer && *size != 0) {
            aud_strlcpy(buffer, name, *size);
        }
        *size = strlen(name) + 1;
    }
    return AUD_SUCCESS;
}

aud_error aud_get_default_device_name(char *buffer, size_t *size)
{
    // There is no size query here: *size reports what was written, so a cut name shows up as a
    // smaller *size. For example, *size 5 yields 4 characters and *size stays 5.
    if (!buffer || !size || *size == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_strlcpy(buffer, k_default_device_name, *size);
    *size = strlen(buffer) + 1;
    return AUD_SUCCESS;
}
