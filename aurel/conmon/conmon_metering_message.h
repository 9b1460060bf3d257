// Body of the messages on the metering channel: one level byte per audio
// channel, in two groups.
//
// Versions 1 and 2 carry the group sizes as single bytes, version 3 as
// big-endian 16-bit words. The level groups are followed by as many bytes
// again, which these functions neither write nor read.

#ifndef CONMON_METERING_MESSAGE_H
#define CONMON_METERING_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"

#define CONMON_METERING_VERSION_MIN 1
#define CONMON_METERING_VERSION_WIDE 3
#define CONMON_METERING_VERSION_MAX 3

// Writes the head for the version and the size the body needs (when size
// is given). AUD_ERR_INVALIDDATA for version 0 or above 3;
// AUD_ERR_INVALIDPARAMETER for a group of more than 255 levels in the
// single-byte versions, which could not be carried.
aud_error conmon_metering_message_init(uint8_t *body, uint8_t version, uint16_t first_count, uint16_t second_count,
                                       size_t *size);
// Reads the head of a received body of length bytes: AUD_ERR_INVALIDDATA
// for a bad version or when the level groups it announces do not lie
// inside the body. Nothing is written on failure.
aud_error conmon_metering_message_read_head(const uint8_t *body, size_t length, uint8_t *version,
                                            uint16_t *first_count, uint16_t *second_count);
// First level of group 0 (first group) or of any other group (second);
// NULL when the head is not valid for the body.
const uint8_t *conmon_metering_message_get_levels(const uint8_t *body, size_t length, unsigned int group);

#endif
