// Channel sets: bit sets of 1-based channel numbers over caller storage.
//
// Channel n is bit (n - 1) mod 8 of byte (n - 1) / 8. A set never owns its
// bytes; the routing model points its sets into one block of storage.

#ifndef DR_CHANNEL_SET_H
#define DR_CHANNEL_SET_H

#include <stddef.h>
#include <stdint.h>

typedef struct dr_channel_set {
    uint16_t count;     // members
    uint16_t capacity;  // bits: 8 x length
    uint16_t length;    // bytes
    uint8_t *bytes;
} dr_channel_set;

// An empty set over length bytes of storage (zeroed).
void dr_channel_set_init(dr_channel_set *set, uint8_t *bytes, uint16_t length);
void dr_channel_set_clear(dr_channel_set *set);

// 1 when the set changed; 0 for 0, numbers above the capacity or no change.
int dr_channel_set_add(dr_channel_set *set, uint16_t channel);
int dr_channel_set_remove(dr_channel_set *set, uint16_t channel);
int dr_channel_set_contains(const dr_channel_set *set, uint16_t channel);
// The member with n members before it; 0 when n >= count.
uint16_t dr_channel_set_nth(const dr_channel_set *set, uint16_t n);

// Copies min(length, set length) bytes, masks bits above the capacity and
// recounts; answers the input bytes left over. A set or input of length 0
// clears the set and answers the input length.
uint16_t dr_channel_set_load(dr_channel_set *set, const uint8_t *bytes, uint16_t length);
// The same, less the trailing zero bytes of the leftover input.
uint16_t dr_channel_set_load_trimmed(dr_channel_set *set, const uint8_t *bytes, uint16_t length);

// first..last (first 0 counts as 1), stopping at the capacity; answer the
// member count.
uint16_t dr_channel_set_add_range(dr_channel_set *set, uint16_t first, uint16_t last);
uint16_t dr_channel_set_remove_range(dr_channel_set *set, uint16_t first, uint16_t last);

// Byte-wise over the shorter length into set; answer the member count, 0 for
// a NULL argument.
uint16_t dr_channel_set_union(dr_channel_set *set, const dr_channel_set *other);
uint16_t dr_channel_set_intersect(dr_channel_set *set, const dr_channel_set *other);
uint16_t dr_channel_set_subtract(dr_channel_set *set, const dr_channel_set *other);

// The first member after start and the last member of the run that begins
// there; 0 when there is none.
int dr_channel_set_next_run(const dr_channel_set *set, uint16_t start, uint16_t *first, uint16_t *last);
// Index of the last non-zero byte plus 1.
uint16_t dr_channel_set_used_bytes(const dr_channel_set *set);
int dr_channel_set_equals(const dr_channel_set *a, const dr_channel_set *b);
// 0 unless both have the same length.
int dr_channel_set_copy(dr_channel_set *destination, const dr_channel_set *source);

// count bits from bit first of source into destination from bit 0, masking
// the bits of the last byte beyond count; and clearing count bits from first.
void dr_bits_extract(uint8_t *destination, const uint8_t *source, unsigned int first, unsigned int count);
void dr_bits_clear(uint8_t *bytes, unsigned int first, unsigned int count);

#endif
