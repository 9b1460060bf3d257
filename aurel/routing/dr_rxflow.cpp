// Receive flow reset, merge, compare and stand-alone flows.

#include "dr_rxflow.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "aud_text.h"

namespace {

// dr_rxflow_get_state tests these three masks in this order, and a field_mask counts as matching
// one only when it holds every bit of that mask.
const uint32_t k_dr_state_full_mask = 0xF00;
const uint32_t k_dr_state_strings_mask = 0xC0;
const uint32_t k_dr_state_slots_first_mask = 0x140;

// The lengths are compared first, but the memcmp then covers the whole addr storage and not just
// len bytes, so bytes past the length also count.
bool dr_addresses_differ(const dr_flow_address *a, const dr_flow_address *b)
{
    return a->address.len != b->address.len || memcmp(&a->address.addr, &b->address.addr, sizeof(a->address.addr));
}

// A NULL text stores an empty name, and longer text is cut to fit k_dr_name_size.
void dr_copy_name(char *field, const char *text)
{
    aud_strlcpy(field, text ? text : "", k_dr_name_size);
}

uint16_t dr_min16(uint16_t a, uint16_t b)
{
    return a < b ? a : b;
}

}  // namespace

// Clears every value but keeps the storage pointers and capacities, so a flow can be reused
// without calling dr_rxflow_init_storage again.
void dr_rxflow_reset(dr_rxflow *flow)
{
    if (!flow)
        return;
    flow->head.extra = 0;
    flow->name[0] = flow->default_name[0] = 0;
    flow->cleared = 0;
    flow->config_type = 0;
    flow->flags = 0;
    flow->field_mask = 0;
    flow->latency_ns = 0;
    flow->first_string[0] = flow->second_string[0] = 0;
    flow->num_addresses = 0;
    // All address_capacity records are wiped, not just the num_addresses in use, so stale entries
    // cannot come back when the count grows.
    if (flow->addresses)
        memset(flow->addresses, 0, flow->address_capacity * sizeof(*flow->addresses));
    flow->rx_state = 0;
    flow->status = 0;
    flow->attr_flag = 0;
    memset(&flow->format.body, 0, sizeof(flow->format.body));
    flow->format.is_set = 0;
    // Each channel set up to slot_capacity is emptied, and the loop does nothing when no slot
    // storage was attached.
    for (uint16_t i = 0; flow->slots && i < flow->slot_capacity; i++)
        dr_channel_set_clear(&flow->slots[i]);
    flow->num_slots = 0;
    flow->value_a = flow->value_b = 0;
    memset(&flow->transport, 0, sizeof(flow->transport));
}

// Only the receive state and the per-address status are cleared here; the configuration and the
// addresses themselves stay.
void dr_rxflow_clear_status(dr_rxflow *flow)
{
    if (!flow)
        return;
    flow->rx_state = 0;
    flow->status = 0;
    for (uint16_t i = 0; flow->addresses && i < flow->address_capacity; i++)
        flow->addresses[i].status = 0;
}

// Returns 1 only when the stored custom name changed, and an empty name means the flow uses its
// default name.
int dr_rxflow_set_name(dr_rxflow *flow, const char *name)
{
    if (!flow)
        return 0;
    // A NULL or empty name, or one equal to the default name, clears the custom name. For example,
    // with default "A" and custom name "B", setting "A" empties the field and returns 1, and
    // setting "A" again returns 0.
    if (!name || !name[0] || strcmp(name, flow->default_name) == 0) {
        if (!flow->name[0])
            return 0;
        flow->name[0] = 0;
        return 1;
    }
    // Only the first k_dr_name_size - 1 characters are compared, so a longer name whose prefix
    // matches the stored, truncated name counts as unchanged.
    if (strncmp(name, flow->name, k_dr_name_size - 1) == 0)
        return 0;
    dr_copy_name(flow->name, name);
    return 1;
}

// mask picks the fields whose values are copied from source, and mask_mask picks the field_mask
// bits taken from source. The result has the bit of each field whose value actually changed.
uint32_t dr_rxflow_merge(dr_rxflow *flow, const dr_rxflow *source, uint32_t mask, uint32_t mask_mask,
                         uint32_t *mask_changes)
{
    if (mask_changes)
        *mask_changes = 0;
    if (!flow || !source)
        return 0;
    // For example, flow mask 0101, source mask 0010 and mask_mask 0011 give 0100 | 0010 = 0110.
    // *mask_changes then reports 0110 ^ 0101 = 0011.
    uint32_t field_mask = (flow->field_mask & ~mask_mask) | (source->field_mask & mask_mask);
    if (mask_changes)
        *mask_changes = field_mask ^ flow->field_mask;
    flow->field_mask = field_mask;

    uint32_t changed = 0;
    const struct {
        uint32_t field;
        uint16_t flag;
    } flags[] = {{DR_RXFLOW_FIELD_FLAG0, DR_RXFLOW_FLAG0}, {DR_RXFLOW_FIELD_FLAG1, DR_RXFLOW_FLAG1}};
    // Each flag bit is copied on its own, so the other bits in flags keep their values.
    for (const auto &f : flags) {
        if ((mask & f.field) && (flow->flags & f.flag) != (source->flags & f.flag)) {
            flow->flags = (uint16_t)((flow->flags & ~f.flag) | (source->flags & f.flag));
            changed |= f.field;
        }
    }
    if ((mask & DR_RXFLOW_FIELD_NAME) && dr_rxflow_set_name(flow, source->name))
        changed |= DR_RXFLOW_FIELD_NAME;

    // The format fields depend on the flow's own kind. For video, the value pair is copied only
    // when source has a nonzero one. For ancillary, the format is copied whether or not mask asks
    // for it.
    switch (flow->head.kind) {
    case AUREL_MEDIA_KIND_VIDEO:
        if ((source->value_a || source->value_b)
            && (flow->value_a != source->value_a || flow->value_b != source->value_b)) {
            flow->value_a = source->value_a;
            flow->value_b = source->value_b;
            changed |= DR_RXFLOW_FIELD_VALUE_A;
        }
        break;
    case AUREL_MEDIA_KIND_ANCILLARY:
        if (!aurel_ancillary_format_equals(&flow->format.body.ancillary, &source->format.body.ancillary)) {
            flow->format.body.ancillary = source->format.body.ancillary;
            changed |= DR_RXFLOW_FIELD_SAMPLE_RATE;
        }
        break;
    case AUREL_MEDIA_KIND_AUDIO:
        if (mask & (DR_RXFLOW_FIELD_SAMPLE_RATE | DR_RXFLOW_FIELD_ENCODING)) {
            // A flow with is_set holds a format set instead of a single audio format, so the whole
            // set is compared and copied. The change is then reported under both format bits that
            // mask selected.
            if (flow->format.is_set) {
                if (!aurel_formats_equals(&flow->format.body.audio_set, &source->format.body.audio_set)) {
                    flow->format.body.audio_set = source->format.body.audio_set;
                    changed |= mask & (DR_RXFLOW_FIELD_SAMPLE_RATE | DR_RXFLOW_FIELD_ENCODING);
                }
            } else {
                aurel_audio_format &mine = flow->format.body.audio;
                const aurel_audio_format &theirs = source->format.body.audio;
                if ((mask & DR_RXFLOW_FIELD_SAMPLE_RATE) && mine.sample_rate != theirs.sample_rate) {
                    mine.sample_rate = theirs.sample_rate;
                    changed |= DR_RXFLOW_FIELD_SAMPLE_RATE;
                }
                if ((mask & DR_RXFLOW_FIELD_ENCODING) && mine.encoding != theirs.encoding) {
                    mine.encoding = theirs.encoding;
                    changed |= DR_RXFLOW_FIELD_ENCODING;
                }
            }
        }
        break;
    default:
        break;
    }
    // This runs after the switch, so for video a pair copied above is already equal here and is
    // not counted twice.
    if ((mask & DR_RXFLOW_FIELD_VALUE_A) && flow->value_a != source->value_a) {
        flow->value_a = source->value_a;
        changed |= DR_RXFLOW_FIELD_VALUE_A;
    }
    if ((mask & DR_RXFLOW_FIELD_LATENCY) && flow->latency_ns != source->latency_ns) {
        flow->latency_ns = source->latency_ns;
        changed |= DR_RXFLOW_FIELD_LATENCY;
    }
    // Transports are compared only by kind, but a different kind replaces the whole transport
    // record.
    if ((mask & DR_RXFLOW_FIELD_TRANSPORT) && flow->transport.kind != source->transport.kind) {
        flow->transport = source->transport;
        changed |= DR_RXFLOW_FIELD_TRANSPORT;
    }
    const struct {
        uint32_t field;
        char *mine;
        const char *theirs;
    } strings[] = {{DR_RXFLOW_FIELD_FIRST_STRING, flow->first_string, source->first_string},
                   {DR_RXFLOW_FIELD_SECOND_STRING, flow->second_string, source->second_string}};
    for (const auto &s : strings) {
        // The strings are compared without regard to case, so a change in case alone is not copied
        // and not reported.
        if ((mask & s.field) && strncasecmp(s.mine, s.theirs, k_dr_name_size) != 0) {
            dr_copy_name(s.mine, s.theirs);
            changed |= s.field;
        }
    }
    // Counts from another flow are bounded by this flow's own storage.
    uint16_t slots = dr_min16(source->num_slots, flow->slot_capacity);
    // Only the count is stored here; the slot contents are copied separately below under
    // DR_RXFLOW_FIELD_SLOTS.
    if ((mask & DR_RXFLOW_FIELD_SLOT_COUNT) && flow->num_slots != slots) {
        flow->num_slots = slots;
        changed |= DR_RXFLOW_FIELD_SLOT_COUNT;
    }
    uint16_t addresses = dr_min16(source->num_addresses, flow->address_capacity);
    if ((mask & DR_RXFLOW_FIELD_ADDRESS_COUNT) && flow->num_addresses != addresses) {
        flow->num_addresses = addresses;
        changed |= DR_RXFLOW_FIELD_ADDRESS_COUNT;
    }
    if ((mask & DR_RXFLOW_FIELD_SLOTS) && flow->slots && source->slots) {
        // The copy is bounded by the source's count, the source's storage and this flow's storage,
        // so neither array is read or written past its capacity.
        uint16_t n = dr_min16(dr_min16(source->num_slots, source->slot_capacity), flow->slot_capacity);
        for (uint16_t i = 0; i < n; i++) {
            // The slot is reported as changed only when the sets differ and dr_channel_set_copy
            // returns nonzero.
            if (!dr_channel_set_equals(&flow->slots[i], &source->slots[i])
                && dr_channel_set_copy(&flow->slots[i], &source->slots[i]))
                changed |= DR_RXFLOW_FIELD_SLOTS;
        }
    }
    if ((mask & DR_RXFLOW_FIELD_ADDRESSES) && flow->addresses && source->addresses) {
        uint16_t n = dr_min16(dr_min16(source->num_addresses, source->address_capacity), flow->address_capacity);
        for (uint16_t i = 0; i < n; i++) {
            if (dr_addresses_differ(&flow->addresses[i], &source->addresses[i])) {
                // Only the address is taken, so the per-address status stays as it was; statuses
                // are merged by dr_rxflow_merge_address_status.
                flow->addresses[i].address = source->addresses[i].address;
                changed |= DR_RXFLOW_FIELD_ADDRESSES;
            }
        }
    }
    return changed;
}

uint32_t dr_rxflow_merge_all(dr_rxflow *flow, const dr_rxflow *source, uint32_t *mask_changes)
{
    return dr_rxflow_merge(flow, source, DR_RXFLOW_FIELDS_ALL, DR_RXFLOW_FIELDS_ALL, mask_changes);
}

// Copies each address status and the receive state. Any change is reported as
// DR_RXFLOW_FIELD_ADDRESSES, the only bit this function can return.
uint32_t dr_rxflow_merge_address_status(dr_rxflow *flow, const dr_rxflow *source)
{
    if (!flow || !source)
        return 0;
    uint32_t changed = 0;
    // Only addresses that are in use and stored in both flows are compared.
    uint16_t n = dr_min16(dr_min16(flow->num_addresses, flow->address_capacity),
                          dr_min16(source->num_addresses, source->address_capacity));
    for (uint16_t i = 0; flow->addresses && source->addresses && i < n; i++) {
        if (flow->addresses[i].status != source->addresses[i].status) {
            flow->addresses[i].status = source->addresses[i].status;
            changed = DR_RXFLOW_FIELD_ADDRESSES;
        }
    }
    if (flow->rx_state != source->rx_state) {
        flow->rx_state = source->rx_state;
        changed = DR_RXFLOW_FIELD_ADDRESSES;
    }
    return changed;
}

uint32_t dr_rxflow_compare(const dr_rxflow *a, const dr_rxflow *b, const dr_rxflow_filter *filter)
{
    // Flows of different kinds give 0, which looks like "no differences", so dr_rxflow_equals
    // checks the kind itself before calling this.
    if (!a || !b || a->head.kind != b->head.kind)
        return 0;
    // An include of 0, or no filter at all, selects every field, and exclude then removes bits
    // from that selection.
    uint32_t selection = (filter && filter->include) ? filter->include : ~0u;
    if (filter)
        selection &= ~filter->exclude;
    bool stop = filter && filter->stop;
    // A field present in only one flow counts as a difference without its value being looked at.
    // With stop set, the call returns as soon as any such field is found.
    uint32_t differences = (a->field_mask ^ b->field_mask) & selection;
    if (stop && differences)
        return differences;
    // Values are compared only for fields that both flows have and the filter selects.
    uint32_t present = a->field_mask & b->field_mask & selection;

    struct check {
        uint32_t field;
        bool differs;
    };
    // Sample rate and encoding are read from the single audio format, and only for audio flows.
    bool audio = a->head.kind == AUREL_MEDIA_KIND_AUDIO;
    uint16_t slots = dr_min16(a->num_slots, b->num_slots);
    uint16_t addresses = dr_min16(a->num_addresses, b->num_addresses);
    bool slot_differs = false;
    // The slot and address loops stop at the first mismatch, since the checks need only a yes or
    // no.
    for (uint16_t i = 0; a->slots && b->slots && i < slots && i < a->slot_capacity && i < b->slot_capacity; i++) {
        if (!dr_channel_set_equals(&a->slots[i], &b->slots[i])) {
            slot_differs = true;
            break;
        }
    }
    bool address_differs = false;
    for (uint16_t i = 0; a->addresses && b->addresses && i < addresses && i < a->address_capacity
         && i < b->address_capacity;
         i++) {
        if (dr_addresses_differ(&a->addresses[i], &b->addresses[i])) {
            address_differs = true;
            break;
        }
    }
    const check checks[] = {
        {DR_RXFLOW_FIELD_FLAG0, (a->flags & DR_RXFLOW_FLAG0) != (b->flags & DR_RXFLOW_FLAG0)},
        {DR_RXFLOW_FIELD_FLAG1, (a->flags & DR_RXFLOW_FLAG1) != (b->flags & DR_RXFLOW_FLAG1)},
        {DR_RXFLOW_FIELD_NAME, strcmp(a->name, b->name) != 0},
        {DR_RXFLOW_FIELD_SAMPLE_RATE, audio && a->format.body.audio.sample_rate != b->format.body.audio.sample_rate},
        {DR_RXFLOW_FIELD_ENCODING, audio && a->format.body.audio.encoding != b->format.body.audio.encoding},
        {DR_RXFLOW_FIELD_VALUE_A, a->value_a != b->value_a},
        {DR_RXFLOW_FIELD_LATENCY, a->latency_ns != b->latency_ns},
        {DR_RXFLOW_FIELD_FIRST_STRING, strncasecmp(a->first_string, b->first_string, k_dr_name_size) != 0},
        {DR_RXFLOW_FIELD_SECOND_STRING, strncasecmp(a->second_string, b->second_string, k_dr_name_size) != 0},
        {DR_RXFLOW_FIELD_SLOT_COUNT, a->num_slots != b->num_slots},
        {DR_RXFLOW_FIELD_ADDRESS_COUNT, a->num_addresses != b->num_addresses},
        {DR_RXFLOW_FIELD_SLOTS, slot_differs},
        {DR_RXFLOW_FIELD_ADDRESSES, address_differs},
    };
    for (const check &c : checks) {
        if ((present & c.field) && c.differs) {
            differences |= c.field;
            if (stop)
                return differences;
        }
    }
    return differences;
}

int dr_rxflow_equals(const dr_rxflow *a, const dr_rxflow *b)
{
    // Two NULL flows are equal, and a NULL flow never equals a non-NULL one.
    if (!a || !b)
        return a == b;
    if (a->head.kind != b->head.kind)
        return 0;
    return dr_rxflow_compare(a, b, NULL) == 0;
}

uint32_t dr_rxflow_get_state(const dr_rxflow *flow)
{
    if (!flow)
        return DR_RXFLOW_CONFIG_NONE;
    // An empty field_mask gives TEMPLATE when the flow still has a first string or slots, and NONE
    // otherwise.
    uint32_t mask = flow->field_mask;
    if (mask == 0)
        return (flow->first_string[0] || flow->num_slots) ? DR_RXFLOW_CONFIG_TEMPLATE : DR_RXFLOW_CONFIG_NONE;
    // The order of these checks decides the state: a mask that fills both the full mask and the
    // strings mask is reported as FULL.
    if ((mask & k_dr_state_full_mask) == k_dr_state_full_mask)
        return DR_RXFLOW_CONFIG_FULL;
    if ((mask & k_dr_state_strings_mask) == k_dr_state_strings_mask)
        return DR_RXFLOW_CONFIG_STRINGS;
    if ((mask & k_dr_state_slots_first_mask) == k_dr_state_slots_first_mask)
        return DR_RXFLOW_CONFIG_SLOTS_AND_FIRST;
    return DR_RXFLOW_CONFIG_NONE;
}

// kept_slot is a 0-based slot index. A value at or above slot_capacity matches no slot, so the
// channel is removed from every one.
void dr_rxflow_remove_channel_except(dr_rxflow *flow, uint16_t channel, unsigned int kept_slot)
{
    for (uint16_t i = 0; flow && flow->slots && i < flow->slot_capacity; i++) {
        if (i != kept_slot)
            dr_channel_set_remove(&flow->slots[i], channel);
    }
}

// The bytes buffer is split into slots chunks of set_length bytes, one for each channel set. The
// caller keeps owning sets, bytes and addresses.
aud_error dr_rxflow_init_storage(dr_rxflow *flow, dr_channel_set *sets, uint16_t slots, uint8_t *bytes,
                                 uint16_t set_length, dr_flow_address *addresses, uint16_t interfaces)
{
    if (!flow || (slots && (!sets || !bytes)) || (interfaces && !addresses))
        return AUD_ERR_INVALIDPARAMETER;
    // Records elsewhere may already point at the old storage's counts.
    if ((flow->slots && flow->slot_capacity != slots) || (flow->addresses && flow->address_capacity != interfaces))
        return AUD_ERR_INVALIDSTATE;
    // A count of 0 stores NULL even when a buffer was passed, so a NULL pointer always means there
    // is no storage.
    flow->slots = slots ? sets : NULL;
    flow->slot_capacity = slots;
    for (uint16_t i = 0; i < slots; i++)
        dr_channel_set_init(&flow->slots[i], bytes + (size_t)i * set_length, set_length);
    flow->addresses = interfaces ? addresses : NULL;
    flow->address_capacity = interfaces;
    // The addresses are zeroed, but the sets are left to dr_channel_set_init.
    if (addresses)
        memset(addresses, 0, (size_t)interfaces * sizeof(*addresses));
    return AUD_SUCCESS;
}

// Puts the flow, its sets, its address records and the set bytes in one calloc block. Any zero
// count gives NULL.
dr_rxflow *dr_rxflow_new_standalone(uint16_t slots, uint16_t interfaces, uint16_t channels)
{
    if (!slots || !interfaces || !channels)
        return NULL;
    // There is one bit per channel, rounded up to whole bytes. For example, 20 channels give (20 +
    // 7) / 8 = 3 bytes per slot.
    uint16_t set_bytes = (uint16_t)((channels + 7u) / 8);
    size_t sets_at = sizeof(dr_rxflow);
    size_t addresses_at = sets_at + (size_t)slots * sizeof(dr_channel_set);
    // Address records hold socket addresses: keep them pointer-aligned.
    addresses_at = (addresses_at + alignof(dr_flow_address) - 1) & ~(alignof(dr_flow_address) - 1);
    size_t bytes_at = addresses_at + (size_t)interfaces * sizeof(dr_flow_address);
    uint8_t *block = (uint8_t *)calloc(1, bytes_at + (size_t)slots * set_bytes);
    if (!block)
        return NULL;
    dr_rxflow *flow = (dr_rxflow *)block;
    dr_rxflow_init_storage(flow, (dr_channel_set *)(block + sets_at), slots, block + bytes_at, set_bytes,
                           (dr_flow_address *)(block + addresses_at), interfaces);
    return flow;
}

// The flow and all its storage are one block, so a single free releases them. Use this only on
// flows from dr_rxflow_new_standalone.
void dr_rxflow_free_standalone(dr_rxflow *flow)
{
    free(flow);
}
