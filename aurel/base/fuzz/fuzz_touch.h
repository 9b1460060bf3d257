// What every fuzz target shares: each byte a reader hands out is read, so
// that AddressSanitizer sees any that lie outside the input.

#ifndef FUZZ_TOUCH_H
#define FUZZ_TOUCH_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace {

volatile uint8_t g_sink;

inline void touch(const void *bytes, size_t size)
{
    if (!bytes)
        return;
    const uint8_t *p = (const uint8_t *)bytes;
    uint8_t sum = 0;
    for (size_t i = 0; i < size; i++)
        sum = (uint8_t)(sum + p[i]);
    g_sink = sum;
}

inline void touch_string(const char *text)
{
    if (text)
        touch(text, strlen(text));
}

} // namespace

#endif
