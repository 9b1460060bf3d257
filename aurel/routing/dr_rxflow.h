// Receive flow records of the routing model: reset, names, merge and
// compare by field mask, the configuration type, and stand-alone flows that
// carry their own storage.

#ifndef DR_RXFLOW_H
#define DR_RXFLOW_H

#include <stdint.h>

#include "dr_model.h"

// Configuration types (dr_rxflow_get_state).
enum dr_rxflow_config_type {
    DR_RXFLOW_CONFIG_NONE = 1,
    DR_RXFLOW_CONFIG_TEMPLATE = 2,
    DR_RXFLOW_CONFIG_FULL = 3,
    DR_RXFLOW_CONFIG_STRINGS = 4,
    DR_RXFLOW_CONFIG_SLOTS_AND_FIRST = 5,
};

typedef struct dr_rxflow_filter {
    uint32_t include;  // 0: every field
    uint32_t exclude;
    uint32_t stop;     // answer at the first difference
} dr_rxflow_filter;

// Clears what the flow carries; its kind, number, owner and storage stay.
void dr_rxflow_reset(dr_rxflow *flow);
void dr_rxflow_clear_status(dr_rxflow *flow);
// An empty or NULL name, or the default name, clears the custom name.
// Answers 1 when the name changed.
int dr_rxflow_set_name(dr_rxflow *flow, const char *name);

// Copies the field-mask bits selected by mask_mask (changes to
// *mask_changes) and then each field selected by mask that differs; answers
// the bits of the fields copied. Counts never exceed the flow's storage.
uint32_t dr_rxflow_merge(dr_rxflow *flow, const dr_rxflow *source, uint32_t mask, uint32_t mask_mask,
                         uint32_t *mask_changes);
uint32_t dr_rxflow_merge_all(dr_rxflow *flow, const dr_rxflow *source, uint32_t *mask_changes);
// Address statuses (over the shorter list) and the receive state;
// DR_RXFLOW_FIELD_ADDRESSES when anything changed.
uint32_t dr_rxflow_merge_address_status(dr_rxflow *flow, const dr_rxflow *source);

// The bits of the fields that differ; 0 for flows of different kinds.
uint32_t dr_rxflow_compare(const dr_rxflow *a, const dr_rxflow *b, const dr_rxflow_filter *filter);
int dr_rxflow_equals(const dr_rxflow *a, const dr_rxflow *b);

uint32_t dr_rxflow_get_state(const dr_rxflow *flow);
// Removes the receive channel from every slot set but the kept one.
void dr_rxflow_remove_channel_except(dr_rxflow *flow, uint16_t channel, unsigned int kept_slot);

// Hands the flow its slot sets (each over set_length bytes of bytes) and
// address entries. Storage already given is replaced only by storage of the
// same counts: AUD_ERR_INVALIDSTATE otherwise.
aud_error dr_rxflow_init_storage(dr_rxflow *flow, dr_channel_set *sets, uint16_t slots, uint8_t *bytes,
                                 uint16_t set_length, dr_flow_address *addresses, uint16_t interfaces);

// A flow with its own storage in one block {flow, slot sets, addresses,
// slot bytes}; NULL when any count is 0 or memory runs out. The kind is set
// by the caller. Freed by dr_rxflow_free_standalone (NULL is harmless).
dr_rxflow *dr_rxflow_new_standalone(uint16_t slots, uint16_t interfaces, uint16_t channels);
void dr_rxflow_free_standalone(dr_rxflow *flow);

#endif
