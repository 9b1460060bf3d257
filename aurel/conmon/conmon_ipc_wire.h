// Byte access shared by the conmon codecs. IPC fields are in host order,
// message-head and vendor-body fields big-endian; every access goes through
// memcpy or single bytes, so no field is ever read unaligned in place.

#ifndef CONMON_IPC_WIRE_H
#define CONMON_IPC_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

static inline uint16_t conmon_wire_host16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static inline uint32_t conmon_wire_host32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static inline void conmon_wire_put_host16(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, sizeof(v));
}

static inline void conmon_wire_put_host32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, sizeof(v));
}

static inline uint16_t conmon_wire_be16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

static inline uint32_t conmon_wire_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static inline void conmon_wire_put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static inline void conmon_wire_put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// 1 when a NUL ends the text field of at most field bytes at offset, within
// the length received.
static inline int conmon_wire_text_ends(const uint8_t *message, size_t length, size_t offset, size_t field)
{
    if (offset >= length)
        return 0;
    size_t room = length - offset < field ? length - offset : field;
    return memchr(message + offset, 0, room) != NULL;
}

// Copies a fixed text field from the wire into a buffer of field bytes,
// always terminated: a sender's field that fills every byte is cut by one
// character rather than read past.
static inline void conmon_wire_copy_text(char *out, const uint8_t *field, size_t size)
{
    size_t n = 0;
    while (n + 1 < size && field[n] != 0)
        n++;
    memcpy(out, field, n);
    out[n] = 0;
}

#endif
