// Thin platform layer under the Aurel API core: process set-up, sleeping,
// random numbers, the operating system's names and the host name.

#ifndef AUD_PLATFORM_H
#define AUD_PLATFORM_H

#include <stddef.h>

#include "aud_error.h"

// Seeds the standard random generator from the clock. Runs once, when the
// process-wide default environment is first acquired.
aud_error aud_platform_init(void);

// Counterpart of aud_platform_init; there is nothing to undo.
aud_error aud_platform_cleanup(void);

aud_error aud_sleep_ms(unsigned int milliseconds);

// AUD_ERR_SYSTEM when the scheduler refuses.
aud_error aud_yield(void);

int aud_random(void);

// Copy "Linux", uname's system name or uname's release into buffer.
// AUD_ERR_INVALIDPARAMETER for a null buffer or when the text with its NUL
// does not fit (buffer then holds the text cut to size - 1 characters);
// AUD_ERR_FAULT when uname fails.
aud_error aud_platform_get_os_name(char *buffer, size_t size);
aud_error aud_platform_get_os_sysname(char *buffer, size_t size);
aud_error aud_platform_get_os_release(char *buffer, size_t size);

// The host name. With size given: copied (cut, NUL-terminated) into buffer
// when buffer is given and *size is non-zero, and *size set to the name's
// length + 1, so a caller can ask for the size first.
aud_error aud_get_host_name(char *buffer, size_t *size);
// "DovirAvidar" cut to *size; *size becomes the written length + 1.
aud_error aud_get_default_device_name(char *buffer, size_t *size);

#endif
