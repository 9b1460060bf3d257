// Receive flow configuration: the common building block, manual flows
// (type 3) with their slots, addresses and RTP parameters, the settings of
// every type, and the commit, which sends a manual flow as an older receive
// flow record and hands templates to dr_rxflow_template.cpp.

#include "dr_rxflow_config.h"

#include <stdlib.h>
#include <string.h>

#include "arcp_flow_legacy.h"
#include "arcp_flow_records.h"
#include "arcp_header.h"
#include "dr_device_internal.h"
#include "dr_rxflow.h"
#include "dr_rxflow_config_internal.h"

namespace {

// Limits used by the checks below: the manual type is configuration type 3, an SDP session must
// run at 48000 Hz with encoding 16 or 24, and transport kinds above 2 are refused.
enum {
    k_dr_config_type_manual = DR_RXFLOW_CONFIG_FULL,
    k_dr_sdp_sample_rate = 48000,
    k_dr_sdp_l16 = 16,
    k_dr_sdp_l24 = 24,
    k_dr_transport_max = 2,
    // The fixed record form from this version on.
    k_dr_fixed_record_version = 0x2800,
    k_dr_request_code_new = 1,
    k_dr_request_code_change = 2,
    k_dr_ns_per_us = 1000,
};

// Every manual configuration starts with these four field bits, so its commit always carries slot
// counts, address counts, slots and addresses.
const uint32_t k_dr_manual_fields = DR_RXFLOW_FIELD_SLOT_COUNT | DR_RXFLOW_FIELD_ADDRESS_COUNT
    | DR_RXFLOW_FIELD_SLOTS | DR_RXFLOW_FIELD_ADDRESSES;
// An RTP-transport commit is refused unless both bits are set, which takes
// dr_flow_config_set_origin and dr_flow_config_set_media_clock_offset (or
// dr_flow_config_set_from_sdp, which calls both).
const uint32_t k_dr_rtp_fields = DR_RXFLOW_FIELD_MEDIA_CLOCK | DR_RXFLOW_FIELD_ORIGIN;

// Lifts a count of 0 to 1 for dr_rxflow_new_standalone, which returns NULL when any count is 0;
// for example, 0 slots gets storage for 1 while the flow still reports 0.
uint16_t dr_at_least_one(uint16_t count)
{
    return count ? count : 1;
}

// Checks run in this order: parameters, then the slot count against the model's audio slots per
// receive flow, then the protocol version. The flow gets one address entry per audio interface of
// the model, and *out is written only on success.
aud_error dr_manual_new(dr_device *device, uint16_t number, uint16_t slots, uint16_t transport, uint16_t flags,
                        dr_flow_config **out)
{
    // The model is needed for the slot limit and the interface count.
    if (!device || !out || !device->model)
        return AUD_ERR_INVALIDPARAMETER;
    if (!slots || slots > dr_model_get_rxflow_slots(device->model, AUREL_MEDIA_KIND_AUDIO))
        return AUD_ERR_INVALIDPARAMETER;
    if (dr_device_negotiated_version(device) < k_arcp_version_caps_extended)
        return AUD_ERR_VERSION;
    dr_flow_config *config = NULL;
    aud_error result = dr_flow_config_new(device, number, slots,
                                          dr_model_get_interfaces(device->model, AUREL_MEDIA_KIND_AUDIO), 0, &config);
    if (result != AUD_SUCCESS)
        return result;
    // dr_flow_config_new leaves the type at 0, which commit refuses, so the type must be set here.
    config->type = k_dr_config_type_manual;
    // Replaces the whole mask rather than adding to it, so any bits set earlier are dropped.
    config->flow->field_mask = k_dr_manual_fields;
    config->flow->transport.kind = transport;
    config->flow->flags = flags;
    *out = config;
    return AUD_SUCCESS;
}

// Slot operations need a manual configuration with slot sets; editable ones
// also one not made from an existing manual flow.
aud_error dr_check_manual(const dr_flow_config *config, int editable)
{
    if (!config || !config->flow)
        return AUD_ERR_INVALIDPARAMETER;
    // With editable set, only mode FROM_MANUAL is refused, because NEW (0) and FROM_TEMPLATE (1)
    // both pass the comparison.
    if (config->type != k_dr_config_type_manual || (editable && config->mode > DR_FLOW_CONFIG_MODE_FROM_TEMPLATE))
        return AUD_ERR_INVALIDSTATE;
    // A configuration with named slots is refused even when its type is 3, and so is one with no
    // slot storage or zero slots.
    if (config->named_slots || !config->flow->slots || !config->flow->num_slots)
        return AUD_ERR_INVALIDDATA;
    return AUD_SUCCESS;
}

// Every address and transport setter and dr_flow_config_assign_channel uses this check. A
// configuration made from a manual flow fails the editable test first, with AUD_ERR_INVALIDSTATE.
aud_error dr_check_addresses(const dr_flow_config *config)
{
    aud_error result = dr_check_manual(config, 1);
    if (result == AUD_SUCCESS && (!config->flow->addresses || !config->flow->num_addresses))
        result = AUD_ERR_INVALIDDATA;
    return result;
}

// A receive flow takes a multicast group, or unicast traffic sent to any of
// the device's addresses on a port the device keeps for receive flows.
bool dr_address_acceptable(const dr_device *device, const dr_rxflow_address *entry)
{
    // Any multicast group is taken, whatever its port.
    if (aud_ipv4_is_multicast(entry->address))
        return true;
    // Address 0 stands for unicast reception, and only then is the port checked. Any other
    // non-multicast address is refused.
    return entry->address == 0 && dr_device_port_in_range(device, entry->port);
}

// Puts a channel into one slot of a manual flow. Both limits are checked because num_slots is the
// count the flow reports, while slot_capacity is the count its storage holds.
aud_error dr_place_channel(dr_flow_config *config, const dr_rxchannel *channel, uint16_t slot)
{
    dr_rxflow *flow = config->flow;
    uint16_t number = dr_flow_config_channel_number(config, channel);
    if (!number || slot >= flow->num_slots || slot >= flow->slot_capacity)
        return AUD_ERR_INVALIDPARAMETER;
    // A flow of one encoding can only feed channels that take it.
    uint16_t encoding = flow->format.body.audio.encoding;
    // Encoding 0 means none has been chosen, so any channel passes. Only audio channels whose
    // format is a set are checked against it.
    if (encoding && channel->format.kind == AUREL_MEDIA_KIND_AUDIO && channel->format.is_set
        && !aurel_formats_supports_encoding(&channel->format.body.audio_set, encoding))
        return AUD_ERR_INVALIDDATA;
    // Removing the channel from the other slots first keeps each channel in one slot. The target
    // slot is kept, so placing a channel where it already sits changes nothing.
    dr_rxflow_remove_channel_except(flow, number, slot);
    dr_channel_set_add(&flow->slots[slot], number);
    return AUD_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers shared with the templates

uint16_t dr_flow_config_audio_channels(const dr_device *device)
{
    // Answers 0 without a device or model; callers that size storage lift this to 1.
    return device && device->model ? dr_model_get_num_rxchannels(device->model, AUREL_MEDIA_KIND_AUDIO) : 0;
}

// Answers 0 for a channel that cannot be used, and every caller treats 0 as refusal.
uint16_t dr_flow_config_channel_number(const dr_flow_config *config, const dr_rxchannel *channel)
{
    // Slot sets hold channel numbers: a channel of another device or kind
    // would name some other channel of this one.
    if (!channel || !config->device->model || channel->side != config->device->model->rxside
        || channel->head.kind != AUREL_MEDIA_KIND_AUDIO || !channel->head.number
        || channel->head.number > dr_flow_config_audio_channels(config->device))
        return 0;
    return channel->head.number;
}

// ---------------------------------------------------------------------------
// Creation

aud_error dr_flow_config_new(dr_device *device, uint16_t flow_number, uint16_t slots, uint16_t addresses,
                             uint16_t named_slots, dr_flow_config **out)
{
    if (!device || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // At least one channel, so each slot set gets at least one byte.
    uint16_t channels = dr_at_least_one(dr_flow_config_audio_channels(device));
    // Stand-alone storage wants at least one of each; the flow reports the
    // counts asked for.
    dr_flow_config *config = (dr_flow_config *)calloc(1, sizeof(*config));
    dr_rxflow *flow = dr_rxflow_new_standalone(dr_at_least_one(slots), dr_at_least_one(addresses), channels);
    // One bit per channel, rounded up to whole bytes; for example, 20 channels give (20 + 7) / 8 =
    // 3 bytes.
    uint16_t set_length = (uint16_t)((channels + 7u) / 8u);
    dr_flow_config_named_slot *named = NULL;
    if (named_slots)
        named = (dr_flow_config_named_slot *)calloc(1, (size_t)named_slots * (sizeof(*named) + set_length));
    // free and dr_rxflow_free_standalone both accept NULL, so whatever was partly allocated is
    // released here.
    if (!config || !flow || (named_slots && !named)) {
        free(config);
        free(named);
        dr_rxflow_free_standalone(flow);
        return AUD_ERR_NOMEMORY;
    }
    if (named) {
        config->num_named_slots = named_slots;
        config->named_slots = named;
        // The set bytes begin just past the last struct. Slot i uses the bytes at offset i ×
        // set_length.
        config->named_slot_bytes = (uint8_t *)(named + named_slots);
        for (uint16_t i = 0; i < named_slots; i++)
            dr_channel_set_init(&named[i].channels, config->named_slot_bytes + (size_t)i * set_length, set_length);
    }
    // The flow number serves as both id and number.
    flow->head.id = flow->head.number = flow_number;
    flow->head.kind = AUREL_MEDIA_KIND_AUDIO;
    flow->format.kind = AUREL_MEDIA_KIND_AUDIO;
    // The flow reports the counts asked for, even 0, while its storage holds at least one of each.
    flow->num_slots = slots;
    flow->num_addresses = addresses;
    config->device = device;
    config->flow = flow;
    *out = config;
    return AUD_SUCCESS;
}

aud_error dr_flow_config_new_manual(dr_device *device, uint16_t flow_number, uint16_t slots, dr_flow_config **out)
{
    // Transport 0 and no flags are stored as given, without the mapping that
    // dr_flow_config_set_transport applies.
    return dr_manual_new(device, flow_number, slots, 0, 0, out);
}

aud_error dr_flow_config_new_rtp3(dr_device *device, uint16_t flow_number, uint16_t slots, dr_flow_config **out)
{
    // RTP transport with flag bits 0 and 1.
    return dr_manual_new(device, flow_number, slots, k_dr_transport_rtp, DR_RXFLOW_FLAG0 | DR_RXFLOW_FLAG1, out);
}

aud_error dr_flow_config_new_rtp1(dr_device *device, uint16_t flow_number, uint16_t slots, dr_flow_config **out)
{
    // RTP transport with flag bit 0 only.
    return dr_manual_new(device, flow_number, slots, k_dr_transport_rtp, DR_RXFLOW_FLAG0, out);
}

aud_error dr_flow_config_from_manual_flow(const dr_flow_handle *handle, dr_flow_config **out)
{
    const dr_rxflow_table_item *item =
        (const dr_rxflow_table_item *)dr_flow_handle_target(handle, DR_FLOW_HANDLE_RX);
    // The handle is checked before out, so a bad handle reports DR_ERR_INVALID_HANDLE even when
    // out is NULL.
    if (!item || !item->device)
        return DR_ERR_INVALID_HANDLE;
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    if (dr_device_negotiated_version(item->device) < k_arcp_version_caps_extended)
        return AUD_ERR_VERSION;
    const dr_rxflow &flow = item->flow;
    // Only a table flow whose state is type 3 and that has slot sets can be copied.
    if (dr_rxflow_get_state(&flow) != k_dr_config_type_manual || !flow.num_slots || !flow.slots)
        return AUD_ERR_INVALIDPARAMETER;
    dr_flow_config *config = NULL;
    // No addresses are asked for, so num_addresses is 0. The mode set below also keeps the address
    // setters from running.
    aud_error result = dr_flow_config_new(item->device, flow.head.id, flow.num_slots, 0, 0, &config);
    if (result != AUD_SUCCESS)
        return result;
    // The table's sets may be sized for another channel count than the
    // configuration's: members are carried over as far as both reach.
    for (uint16_t s = 0; s < flow.num_slots && s < flow.slot_capacity; s++)
        dr_channel_set_union(&config->flow->slots[s], &flow.slots[s]);
    aurel_audio_format audio = flow.format.body.audio;
    // A flow carrying a format set is reduced to its sample rate and default encoding, so the
    // configuration holds one encoding, which dr_place_channel checks channels against.
    if (flow.format.is_set)
        audio = aurel_audio_format{flow.format.body.audio_set.sample_rate, flow.format.body.audio_set.default_encoding};
    config->flow->format.body.audio = audio;
    config->flow->field_mask = k_dr_manual_fields;
    config->type = k_dr_config_type_manual;
    // This mode makes the commit send a change request, and it refuses address, transport and
    // latency edits.
    config->mode = DR_FLOW_CONFIG_MODE_FROM_MANUAL;
    *out = config;
    return AUD_SUCCESS;
}

void dr_flow_config_free(dr_flow_config *config)
{
    if (!config)
        return;
    // The set bytes share this block, so one free releases both.
    free(config->named_slots);
    dr_rxflow_free_standalone(config->flow);
    free(config);
}

// ---------------------------------------------------------------------------
// Getters

aud_error dr_flow_config_get_num_slots(const dr_flow_config *config, uint16_t *out)
{
    if (!config || !config->flow || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = config->flow->num_slots;
    return AUD_SUCCESS;
}

aud_error dr_flow_config_get_sample_rate(const dr_flow_config *config, uint32_t *out)
{
    if (!config || !config->flow || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = config->flow->format.body.audio.sample_rate;
    return AUD_SUCCESS;
}

aud_error dr_flow_config_get_encoding(const dr_flow_config *config, uint16_t *out)
{
    if (!config || !config->flow || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = config->flow->format.body.audio.encoding;
    return AUD_SUCCESS;
}

const char *dr_flow_config_get_first_name(const dr_flow_config *config)
{
    // An empty string is reported as NULL.
    return config && config->flow && config->flow->first_string[0] ? config->flow->first_string : NULL;
}

const char *dr_flow_config_get_second_name(const dr_flow_config *config)
{
    return config && config->flow && config->flow->second_string[0] ? config->flow->second_string : NULL;
}

aud_error dr_flow_config_set_encoding(dr_flow_config *config, uint16_t encoding)
{
    if (!config || !config->flow)
        return AUD_ERR_INVALIDPARAMETER;
    config->flow->format.body.audio.encoding = encoding;
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Slots of manual flows

uint16_t dr_flow_config_get_slot_size(const dr_flow_config *config, uint16_t slot)
{
    // Answers 0 both for an empty slot and for a configuration or slot that cannot be used; the
    // two cases cannot be told apart.
    if (dr_check_manual(config, 0) != AUD_SUCCESS || slot >= config->flow->num_slots)
        return 0;
    return config->flow->slots[slot].count;
}

dr_rxchannel *dr_flow_config_get_slot_channel(const dr_flow_config *config, uint16_t slot, uint16_t n)
{
    if (dr_check_manual(config, 0) != AUD_SUCCESS || slot >= config->flow->num_slots || !config->device->model)
        return NULL;
    // When n is past the last member the answer is 0, which gives NULL here.
    uint16_t number = dr_channel_set_nth(&config->flow->slots[slot], n);
    return number ? dr_model_rxchannel_by_kind(config->device->model, AUREL_MEDIA_KIND_AUDIO, number) : NULL;
}

aud_error dr_flow_config_set_channel_slot(dr_flow_config *config, const dr_rxchannel *channel, uint16_t slot)
{
    aud_error result = dr_check_manual(config, 0);
    // This uses the non-editable check, so it also works on a configuration made from a manual
    // flow.
    return result == AUD_SUCCESS ? dr_place_channel(config, channel, slot) : result;
}

aud_error dr_flow_config_assign_channel(dr_flow_config *config, const dr_rxchannel *channel, uint16_t slot)
{
    // This needs an editable configuration with address storage.
    aud_error result = dr_check_addresses(config);
    return result == AUD_SUCCESS ? dr_place_channel(config, channel, slot) : result;
}

aud_error dr_flow_config_remove_channel(dr_flow_config *config, const dr_rxchannel *channel)
{
    aud_error result = dr_check_manual(config, 0);
    if (result != AUD_SUCCESS)
        return result;
    uint16_t number = dr_flow_config_channel_number(config, channel);
    if (!number)
        return AUD_ERR_INVALIDPARAMETER;
    // slot_capacity is an index that no slot has, so the channel leaves every slot.
    dr_rxflow_remove_channel_except(config->flow, number, config->flow->slot_capacity);
    return AUD_SUCCESS;
}

aud_error dr_flow_config_clear_slot(dr_flow_config *config, uint16_t slot)
{
    aud_error result = dr_check_manual(config, 0);
    if (result != AUD_SUCCESS)
        return result;
    if (slot >= config->flow->num_slots || slot >= config->flow->slot_capacity)
        return AUD_ERR_INVALIDPARAMETER;
    dr_channel_set_clear(&config->flow->slots[slot]);
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Addresses and transport of manual flows

aud_error dr_flow_config_set_address_entry(dr_flow_config *config, uint16_t index, const dr_rxflow_address *entry)
{
    aud_error result = dr_check_addresses(config);
    if (result != AUD_SUCCESS)
        return result;
    dr_rxflow *flow = config->flow;
    // The index is checked against both the reported count and the storage.
    if (index >= flow->num_addresses || index >= flow->address_capacity)
        return AUD_ERR_INVALIDPARAMETER;
    if (!entry) {
        // NULL clears the whole entry, not just the address.
        memset(&flow->addresses[index], 0, sizeof(flow->addresses[index]));
        return AUD_SUCCESS;
    }
    if (!dr_address_acceptable(config->device, entry))
        return AUD_ERR_INVALIDPARAMETER;
    // Any failure from aud_sockaddr_set_inet is passed back to the caller.
    return aud_sockaddr_set_inet(&flow->addresses[index].address, entry->address, entry->port);
}

aud_error dr_flow_config_set_multicast_address(dr_flow_config *config, uint16_t index, uint32_t address)
{
    dr_rxflow_address entry = {address, k_arcp_multicast_default_port};
    // Checked here so that a non-multicast address is refused with the default port before the
    // configuration is examined.
    if (!aud_ipv4_is_multicast(address))
        return AUD_ERR_INVALIDPARAMETER;
    return dr_flow_config_set_address_entry(config, index, &entry);
}

aud_error dr_flow_config_set_transport(dr_flow_config *config, uint16_t kind)
{
    aud_error result = dr_check_addresses(config);
    if (result != AUD_SUCCESS)
        return result;
    if (kind > k_dr_transport_max)
        return AUD_ERR_INVALIDPARAMETER;
    // For example, kind 0 becomes plain transport, 1 and 2 are kept, and 3 is refused above.
    config->flow->transport.kind = kind ? kind : (uint16_t)k_arcp_transport_plain;
    return AUD_SUCCESS;
}

aud_error dr_flow_config_set_origin(dr_flow_config *config, uint64_t session_id, uint32_t origin_address)
{
    aud_error result = dr_check_addresses(config);
    if (result != AUD_SUCCESS)
        return result;
    config->flow->transport.origin_session_id = session_id;
    config->flow->transport.origin_address = origin_address;
    // Setting this bit is half of what an RTP commit requires.
    config->flow->field_mask |= DR_RXFLOW_FIELD_ORIGIN;
    return AUD_SUCCESS;
}

aud_error dr_flow_config_set_media_clock_offset(dr_flow_config *config, uint32_t offset)
{
    aud_error result = dr_check_addresses(config);
    if (result != AUD_SUCCESS)
        return result;
    config->flow->transport.media_clock_offset = offset;
    config->flow->field_mask |= DR_RXFLOW_FIELD_MEDIA_CLOCK;
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Settings of every type

aud_error dr_flow_config_set_latency_us(dr_flow_config *config, uint32_t latency_us)
{
    if (!config || !config->flow)
        return AUD_ERR_INVALIDPARAMETER;
    // The known types are manual and the templates.
    bool known = config->type == k_dr_config_type_manual || dr_flow_config_is_template(config);
    if (!known || (config->type == k_dr_config_type_manual && config->mode == DR_FLOW_CONFIG_MODE_FROM_MANUAL))
        return AUD_ERR_INVALIDSTATE;
    // Compared in 64 bits: a large value in microseconds must not wrap into
    // the range on its way to nanoseconds. A device that reports no range
    // takes no latency.
    uint64_t latency_ns = (uint64_t)latency_us * k_dr_ns_per_us;
    // The device's minimum and maximum receive latency, in nanoseconds.
    uint32_t minimum = dr_device_get_8302_ns(config->device);
    uint32_t maximum = dr_device_get_8306_ns(config->device);
    // For example, 1000 µs becomes 1,000,000 ns and must lie within [minimum, maximum]. A maximum
    // of 0 refuses every value.
    if (!maximum || latency_ns < minimum || latency_ns > maximum)
        return AUD_ERR_RANGE;
    // The cast cannot lose bits, because the value is no larger than a uint32_t maximum.
    config->flow->latency_ns = (uint32_t)latency_ns;
    config->flow->field_mask |= DR_RXFLOW_FIELD_LATENCY;
    return AUD_SUCCESS;
}

aud_error dr_flow_config_set_flag0(dr_flow_config *config, int on)
{
    if (!config || !config->flow)
        return AUD_ERR_INVALIDPARAMETER;
    // The cast is needed because ~ and | promote to int.
    config->flow->flags = (uint16_t)(on ? config->flow->flags | DR_RXFLOW_FLAG0 : config->flow->flags & ~DR_RXFLOW_FLAG0);
    return AUD_SUCCESS;
}

aud_error dr_flow_config_set_flag1(dr_flow_config *config, int on)
{
    if (!config || !config->flow)
        return AUD_ERR_INVALIDPARAMETER;
    config->flow->flags = (uint16_t)(on ? config->flow->flags | DR_RXFLOW_FLAG1 : config->flow->flags & ~DR_RXFLOW_FLAG1);
    return AUD_SUCCESS;
}

aud_error dr_flow_config_set_from_sdp(dr_flow_config *config, const sdp_session *session)
{
    // The configuration is checked before the session, so type and mode errors come first.
    aud_error result = dr_check_addresses(config);
    if (result != AUD_SUCCESS)
        return result;
    if (!session)
        return AUD_ERR_INVALIDPARAMETER;
    if (sdp_session_is_aurel(session))
        return AUD_ERR_NOTSUPPORTED;
    uint16_t encoding = sdp_session_get_encoding(session);
    // The channel count must equal the reported slot count; for example, a 2-slot flow takes only
    // a 2-channel session.
    if (sdp_session_get_channel_count(session) != config->flow->num_slots
        || sdp_session_get_sample_rate(session) != k_dr_sdp_sample_rate
        || (encoding != k_dr_sdp_l16 && encoding != k_dr_sdp_l24))
        return AUD_ERR_INVALIDPARAMETER;
    // The session's connection address and media port become the candidate for address entry 0,
    // checked like any other entry.
    dr_rxflow_address entry = {sdp_session_get_connection_address(session), sdp_session_get_media_port(session)};
    if (!dr_address_acceptable(config->device, &entry))
        return AUD_ERR_INVALIDPARAMETER;
    // Checked before anything changes: a session that does not match leaves
    // the configuration as it was.
    dr_rxflow *flow = config->flow;
    flow->format.body.audio.sample_rate = k_dr_sdp_sample_rate;
    flow->format.body.audio.encoding = encoding;
    // dr_check_addresses has already passed, so these setters pass it again and set the media
    // clock and origin field bits.
    dr_flow_config_set_media_clock_offset(config, sdp_session_get_media_clock_offset(session));
    dr_flow_config_set_origin(config, sdp_session_get_origin_session_id(session),
                              sdp_session_get_origin_address(session));
    // Only the origin session version has no setter of its own.
    flow->transport.origin_session_version = sdp_session_get_origin_session_version(session);
    return dr_flow_config_set_address_entry(config, 0, &entry);
}

// ---------------------------------------------------------------------------
// Commit

namespace {

// Wraps the configuration so the builder callback can receive it through a const void pointer.
struct dr_commit_argument {
    const dr_flow_config *config;
};

// Passed to dr_device_send_request as the builder that writes the older receive flow record into
// the packet.
aud_error dr_build_commit(dr_device *device, dgcp_packet *packet, const void *argument)
{
    const dr_flow_config *config = ((const dr_commit_argument *)argument)->config;
    // The packet array is prepared before the record is written; if this fails, the result is
    // AUD_ERR_NOMEMORY.
    if (!dgcp_packet_init_array(packet, 1, sizeof(uint16_t)))
        return AUD_ERR_NOMEMORY;
    // Devices from protocol 0x2800 on get the fixed record form.
    int fixed = dr_device_negotiated_version(device) >= k_dr_fixed_record_version;
    aud_error result = arcp_rxflow_legacy_write(packet, config->flow, fixed, dr_flow_config_audio_channels(device));
    // Addresses that are all unset are the caller's to mend; anything else
    // that fails here is a record that does not fit.
    return result == AUD_SUCCESS || result == AUD_ERR_INVALIDDATA ? result : AUD_ERR_NOMEMORY;
}

}  // namespace

aud_error dr_flow_config_commit(dr_flow_config *config, dr_request_callback callback, dr_request **out)
{
    if (!config || !config->flow)
        return AUD_ERR_INVALIDPARAMETER;
    // An untyped configuration comes only from calling dr_flow_config_new directly.
    if (!config->type)
        return AUD_ERR_INVALIDSTATE;
    // Templates go to the template commit on devices new enough for it. On older devices they fall
    // through and get AUD_ERR_VERSION because they are not type 3.
    if (dr_flow_config_is_template(config)
        && dr_device_negotiated_version(config->device) >= k_dr_flow_config_template_version)
        return dr_flow_config_commit_template(config, callback, out);
    if (config->type != k_dr_config_type_manual)
        return AUD_ERR_VERSION;
    const dr_rxflow *flow = config->flow;
    // With RTP transport, both the origin and the media clock bits must be set; other transports
    // need neither.
    if (flow->transport.kind == k_dr_transport_rtp && (flow->field_mask & k_dr_rtp_fields) != k_dr_rtp_fields)
        return AUD_ERR_INVALIDPARAMETER;
    dr_commit_argument argument = {config};
    // Only mode NEW sends the new-flow code; both FROM_TEMPLATE and FROM_MANUAL send the change
    // code.
    uint32_t code = config->mode == DR_FLOW_CONFIG_MODE_NEW ? k_dr_request_code_new : k_dr_request_code_change;
    aud_error result = dr_device_send_request(config->device, callback, out, ARCP_OP_RXFLOW_CONFIGURE, code,
                                              dr_build_commit, &argument);
    // The configuration is freed only when the request went out. On failure it still belongs to
    // the caller, who may change it and commit again.
    if (result == AUD_SUCCESS)
        dr_flow_config_free(config);
    return result;
}
