// Channel set operations and bit-field helpers.

#include "dr_channel_set.h"

#include <string.h>

namespace {

// Implements bit sets of 1-based channel numbers over byte storage the caller owns, plus raw bit
// helpers that use 0-based positions. Every mutator keeps count equal to the number of set bits:
// add and remove change it only when a bit really flips, and bulk writes (load, union, intersect,
// subtract) recount with dr_popcount. Single-channel operations go through dr_channel_in_range,
// which rejects channel 0, numbers above capacity and sets without storage, so they never index
// outside the bytes. Range, nth and run scans loop with 32-bit counters so that a capacity of
// 65535 cannot wrap them.
const unsigned int k_dr_bits_per_byte = 8;

// Counts set bits byte by byte; the sum fits in 16 bits because length is at most 65535 bytes only
// in theory, and the capacity stored in 16 bits bounds real sets.
uint16_t dr_popcount(const uint8_t *bytes, uint16_t length)
{
    uint16_t count = 0;
    for (uint16_t i = 0; i < length; i++)
        count = (uint16_t)(count + __builtin_popcount(bytes[i]));
    return count;
}

void dr_channel_set_recount(dr_channel_set *set)
{
    set->count = dr_popcount(set->bytes, set->length);
}

bool dr_channel_in_range(const dr_channel_set *set, uint16_t channel)
{
    return set && set->bytes && channel >= 1 && channel <= set->capacity;
}

uint8_t dr_channel_mask(uint16_t channel)
{
    // Channel 10: (10 - 1) % 8 = 1, so the mask is 0x02 in byte (10 - 1) / 8 = 1.
    return (uint8_t)(1u << ((channel - 1u) % k_dr_bits_per_byte));
}

}  // namespace

void dr_channel_set_init(dr_channel_set *set, uint8_t *bytes, uint16_t length)
{
    set->bytes = bytes;
    // A NULL buffer gives an empty set of length and capacity 0, which every later call then
    // treats as holding nothing.
    set->length = bytes ? length : 0;
    set->capacity = (uint16_t)(set->length * k_dr_bits_per_byte);
    set->count = 0;
    if (bytes && length)
        memset(bytes, 0, length);
}

void dr_channel_set_clear(dr_channel_set *set)
{
    if (!set)
        return;
    if (set->bytes && set->length)
        memset(set->bytes, 0, set->length);
    set->count = 0;
}

int dr_channel_set_add(dr_channel_set *set, uint16_t channel)
{
    if (!dr_channel_in_range(set, channel))
        return 0;
    uint8_t *byte = &set->bytes[(channel - 1u) / k_dr_bits_per_byte];
    uint8_t mask = dr_channel_mask(channel);
    // Adding a member already present changes nothing and answers 0, so count does not grow on
    // duplicates.
    if (*byte & mask)
        return 0;
    *byte |= mask;
    set->count++;
    return 1;
}

int dr_channel_set_remove(dr_channel_set *set, uint16_t channel)
{
    if (!dr_channel_in_range(set, channel))
        return 0;
    uint8_t *byte = &set->bytes[(channel - 1u) / k_dr_bits_per_byte];
    uint8_t mask = dr_channel_mask(channel);
    // Removing a channel that is not a member answers 0 and leaves count alone, so it never
    // underflows.
    if (!(*byte & mask))
        return 0;
    *byte = (uint8_t)(*byte & ~mask);
    set->count--;
    return 1;
}

int dr_channel_set_contains(const dr_channel_set *set, uint16_t channel)
{
    if (!dr_channel_in_range(set, channel))
        return 0;
    return (set->bytes[(channel - 1u) / k_dr_bits_per_byte] & dr_channel_mask(channel)) != 0;
}

uint16_t dr_channel_set_nth(const dr_channel_set *set, uint16_t n)
{
    // n is 0-based: for {3, 5, 9}, n = 0 gives 3, n = 1 gives 5, and n = 3 gives 0.
    if (!set || n >= set->count)
        return 0;
    uint16_t seen = 0;
    // A linear scan over the whole capacity, so the cost grows with the capacity and not with the
    // member count.
    for (uint32_t channel = 1; channel <= set->capacity; channel++) {
        if (dr_channel_set_contains(set, (uint16_t)channel)) {
            if (seen == n)
                return (uint16_t)channel;
            seen++;
        }
    }
    return 0;
}

uint16_t dr_channel_set_load(dr_channel_set *set, const uint8_t *bytes, uint16_t length)
{
    if (!set)
        return length;
    if (!bytes || length == 0 || set->length == 0) {
        dr_channel_set_clear(set);
        return length;
    }
    // A set of 2 bytes loaded from 3 input bytes takes the first 2 and answers 1; 1 input byte
    // into a 2-byte set zeroes the second byte and answers 0.
    uint16_t copied = length < set->length ? length : set->length;
    memset(set->bytes, 0, set->length);
    memcpy(set->bytes, bytes, copied);
    // Bits past the capacity in the last byte are cleared so no channel above capacity can become
    // a member through a load.
    unsigned int spare_bits = (unsigned int)set->length * k_dr_bits_per_byte - set->capacity;
    if (spare_bits)
        set->bytes[set->length - 1] &= (uint8_t)(0xFFu >> spare_bits);
    dr_channel_set_recount(set);
    return (uint16_t)(length - copied);
}

uint16_t dr_channel_set_load_trimmed(dr_channel_set *set, const uint8_t *bytes, uint16_t length)
{
    // Example: a 2-byte set loaded from {0xFF, 0x01, 0x01, 0x00} leaves 2; the trailing 0x00
    // brings it to 1, and the loop stops at the 0x01.
    uint16_t left = dr_channel_set_load(set, bytes, length);
    // Trailing zero bytes of the input carry no channel: they are not lost.
    for (uint16_t end = length; bytes && left > 0 && bytes[end - 1] == 0; end--)
        left--;
    return left;
}

uint16_t dr_channel_set_add_range(dr_channel_set *set, uint16_t first, uint16_t last)
{
    if (!set)
        return 0;
    // Channel 0 does not exist, so a range starting at 0 begins at 1; with capacity 8, first 0 and
    // last 10 add channels 1..8.
    if (first == 0)
        first = 1;
    // The 32-bit counter lets last reach 65535 without wrapping; each channel goes through add or
    // remove, so count stays exact without a recount.
    for (uint32_t channel = first; channel <= last && channel <= set->capacity; channel++)
        dr_channel_set_add(set, (uint16_t)channel);
    return set->count;
}

uint16_t dr_channel_set_remove_range(dr_channel_set *set, uint16_t first, uint16_t last)
{
    if (!set)
        return 0;
    if (first == 0)
        first = 1;
    for (uint32_t channel = first; channel <= last && channel <= set->capacity; channel++)
        dr_channel_set_remove(set, (uint16_t)channel);
    return set->count;
}

namespace {

enum dr_set_op { k_dr_union, k_dr_intersect, k_dr_subtract };

uint16_t dr_channel_set_combine(dr_channel_set *set, const dr_channel_set *other, dr_set_op op)
{
    if (!set || !other || !set->bytes || !other->bytes)
        return 0;
    // Only the shorter length is combined; bytes of set beyond it stay as they were for all three
    // operations.
    uint16_t length = set->length < other->length ? set->length : other->length;
    for (uint16_t i = 0; i < length; i++) {
        switch (op) {
        case k_dr_union:
            set->bytes[i] |= other->bytes[i];
            break;
        case k_dr_intersect:
            set->bytes[i] &= other->bytes[i];
            break;
        case k_dr_subtract:
            set->bytes[i] = (uint8_t)(set->bytes[i] & ~other->bytes[i]);
            break;
        }
    }
    // Bytes changed in bulk, so count is rebuilt from the bits.
    dr_channel_set_recount(set);
    return set->count;
}

}  // namespace

uint16_t dr_channel_set_union(dr_channel_set *set, const dr_channel_set *other)
{
    return dr_channel_set_combine(set, other, k_dr_union);
}

uint16_t dr_channel_set_intersect(dr_channel_set *set, const dr_channel_set *other)
{
    return dr_channel_set_combine(set, other, k_dr_intersect);
}

uint16_t dr_channel_set_subtract(dr_channel_set *set, const dr_channel_set *other)
{
    return dr_channel_set_combine(set, other, k_dr_subtract);
}

int dr_channel_set_next_run(const dr_channel_set *set, uint16_t start, uint16_t *first, uint16_t *last)
{
    if (!set)
        return 0;
    // The search begins after start, so start 0 begins at channel 1. For {2, 3, 4, 7}, start 0
    // gives 2..4, and passing last (4) as the next start gives 7..7.
    uint32_t channel = (uint32_t)start + 1;
    while (channel <= set->capacity && !dr_channel_set_contains(set, (uint16_t)channel))
        channel++;
    if (channel > set->capacity)
        return 0;
    uint32_t end = channel;
    // end + 1 is computed in 32 bits, so the run check cannot wrap at channel 65535.
    while (end + 1 <= set->capacity && dr_channel_set_contains(set, (uint16_t)(end + 1)))
        end++;
    if (first)
        *first = (uint16_t)channel;
    if (last)
        *last = (uint16_t)end;
    return 1;
}

uint16_t dr_channel_set_used_bytes(const dr_channel_set *set)
{
    if (!set || !set->bytes)
        return 0;
    // Scans from the end: for bytes {0x01, 0x80, 0x00, 0x00} the answer is 2, and an all-zero set
    // answers 0.
    for (uint16_t i = set->length; i > 0; i--) {
        if (set->bytes[i - 1])
            return i;
    }
    return 0;
}

int dr_channel_set_equals(const dr_channel_set *a, const dr_channel_set *b)
{
    // Two NULL sets are equal; one NULL and one real set are not.
    if (!a || !b)
        return a == b;
    // Count and length are compared before the bytes, so sets with the same members but different
    // storage lengths count as unequal.
    if (a->count != b->count || a->length != b->length)
        return 0;
    return a->length == 0 || memcmp(a->bytes, b->bytes, a->length) == 0;
}

int dr_channel_set_copy(dr_channel_set *destination, const dr_channel_set *source)
{
    // Same length is required because bytes are copied raw and count is copied rather than
    // recounted.
    if (!destination || !source || destination->length != source->length)
        return 0;
    if (source->length)
        memcpy(destination->bytes, source->bytes, source->length);
    destination->count = source->count;
    return 1;
}

void dr_bits_extract(uint8_t *destination, const uint8_t *source, unsigned int first, unsigned int count)
{
    // The destination is zeroed for ceil(count / 8) bytes, then source bits first..first + count -
    // 1 become bits 0..count - 1. For example, first 10 and count 4 fill bits 0..3 of one byte.
    unsigned int bytes = (count + k_dr_bits_per_byte - 1) / k_dr_bits_per_byte;
    memset(destination, 0, bytes);
    for (unsigned int i = 0; i < count; i++) {
        unsigned int bit = first + i;
        if (source[bit / k_dr_bits_per_byte] & (1u << (bit % k_dr_bits_per_byte)))
            destination[i / k_dr_bits_per_byte] |= (uint8_t)(1u << (i % k_dr_bits_per_byte));
    }
}

void dr_bits_clear(uint8_t *bytes, unsigned int first, unsigned int count)
{
    // Positions here are 0-based bit indexes, not channel numbers: channel n is bit n - 1.
    for (unsigned int bit = first; bit < first + count; bit++)
        bytes[bit / k_dr_bits_per_byte] = (uint8_t)(bytes[bit / k_dr_bits_per_byte] & ~(1u << (bit % k_dr_bits_per_byte)));
}
