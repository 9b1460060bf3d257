// Metering message body.

#include "conmon_metering_message.h"

#include "conmon_ipc_wire.h"

namespace {

// Head sizes: the version byte plus two one-byte counts, or in version 3 the version byte, a byte
// that is neither written nor read, and two 16-bit counts at offsets 2 and 4.
const size_t k_narrow_head = 3;
const size_t k_wide_head = 6;
const uint16_t k_narrow_max = 0xFF;

size_t conmon_metering_head_size(uint8_t version)
{
    // Every version other than 3 gets the 3-byte head, so the version must be checked before this
    // is trusted.
    return version == CONMON_METERING_VERSION_WIDE ? k_wide_head : k_narrow_head;
}

int conmon_metering_version_ok(uint8_t version)
{
    return version >= CONMON_METERING_VERSION_MIN && version <= CONMON_METERING_VERSION_MAX;
}

} // namespace

aud_error conmon_metering_message_init(uint8_t *body, uint8_t version, uint16_t first_count, uint16_t second_count,
                                       size_t *size)
{
    if (!body)
        return AUD_ERR_INVALIDPARAMETER;
    if (!conmon_metering_version_ok(version))
        return AUD_ERR_INVALIDDATA;
    body[0] = version;
    if (version == CONMON_METERING_VERSION_WIDE) {
        conmon_wire_put_be16(body + 2, first_count);
        conmon_wire_put_be16(body + 4, second_count);
    } else {
        // The single-byte versions cannot carry 256 or more levels in a group.
        if (first_count > k_narrow_max || second_count > k_narrow_max)
            return AUD_ERR_INVALIDPARAMETER;
        body[1] = (uint8_t)first_count;
        body[2] = (uint8_t)second_count;
    }
    if (size)
        *size = 2 * ((size_t)first_count + second_count) + conmon_metering_head_size(version);
    return AUD_SUCCESS;
}

aud_error conmon_metering_message_read_head(const uint8_t *body, size_t length, uint8_t *version,
                                            uint16_t *first_count, uint16_t *second_count)
{
    // The version byte is checked before it selects the head size, so a bad first byte never leads
    // to reading counts.
    if (!body || length == 0 || !conmon_metering_version_ok(body[0]))
        return AUD_ERR_INVALIDDATA;
    uint8_t v = body[0];
    size_t head = conmon_metering_head_size(v);
    // Example: a version 3 body shorter than 6 bytes is rejected before its counts are read.
    if (length < head)
        return AUD_ERR_INVALIDDATA;
    uint16_t first = v == CONMON_METERING_VERSION_WIDE ? conmon_wire_be16(body + 2) : body[1];
    uint16_t second = v == CONMON_METERING_VERSION_WIDE ? conmon_wire_be16(body + 4) : body[2];
    // Readers index the levels by these counts: both groups must be there.
    if (head + first + second > length)
        return AUD_ERR_INVALIDDATA;
    // Outputs are written only after every check has passed, and each one may be NULL.
    if (version)
        *version = v;
    if (first_count)
        *first_count = first;
    if (second_count)
        *second_count = second;
    return AUD_SUCCESS;
}

const uint8_t *conmon_metering_message_get_levels(const uint8_t *body, size_t length, unsigned int group)
{
    uint8_t version = 0;
    uint16_t first = 0;
    if (conmon_metering_message_read_head(body, length, &version, &first, NULL) != AUD_SUCCESS)
        return NULL;
    const uint8_t *levels = body + conmon_metering_head_size(version);
    // Any group other than 0 means the second group, which starts right after the first group's
    // levels.
    return group == 0 ? levels : levels + first;
}
