// Transmit flow configuration: creation, setters, slots and the commit that
// writes the flow as one record of the device's protocol generation.

#include "dr_txflow_config.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include "arcp_channel.h"
#include "arcp_device.h"
#include "arcp_flow_legacy.h"
#include "arcp_flow_records.h"
#include "arcp_header.h"
#include "arcp_rxflow_record.h"
#include "aud_text.h"
#include "dr_device_internal.h"
#include "dr_device_kind.h"
#include "dr_txchannel.h"
#include "dr_txflow_table.h"

namespace {

enum {
    k_dr_ns_per_us = 1000,
    // Devices from this software version take the configured format as it
    // is; older ones expect the format their channels carry.
    k_dr_configured_format_major = 3,
    // The major version sits in the top eight bits of software_version: 0x03010000 >> 24 gives 3,
    // which is enough to take the configured format.
    k_dr_version_major_shift = 24,
};

// Frees the slot array and the configuration; the channels the slots point at are not freed here.
void dr_config_release(dr_txflow_config *config)
{
    free(config->embedded.slots);
    free(config);
}

// Only an IPv4 entry counts as holding a destination; a NULL pointer or any other family counts as
// empty.
int dr_holds_address(const dr_flow_address *entry)
{
    return entry && entry->address.addr.sa.sa_family == AF_INET;
}

// A copied configuration keeps the flow's own transport and flags.
aud_error dr_check_new(const dr_txflow_config *config)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    return config->handle_type == DR_TXFLOW_CONFIG_COPIED ? AUD_ERR_INVALIDSTATE : AUD_SUCCESS;
}

// A NULL channel passes, so put_slot can empty a slot; a non-NULL one must come from the
// configuration's device and share the flow's kind.
aud_error dr_check_slot(const dr_txflow_config *config, uint16_t slot, const dr_txchannel *channel)
{
    if (!config || slot >= config->embedded.num_slots)
        return AUD_ERR_INVALIDPARAMETER;
    if (channel
        && (dr_txchannel_get_device(channel) != config->device || channel->head.kind != config->embedded.head.kind))
        return AUD_ERR_INVALIDDATA;
    return AUD_SUCCESS;
}

aud_error dr_config_make(dr_device *device, uint32_t kind, uint16_t number, uint16_t slots, dr_txflow_config **out)
{
    // calloc leaves the name, addresses, format body, latency and value zero, and every slot NULL,
    // until setters fill them.
    dr_txflow_config *config = (dr_txflow_config *)calloc(1, sizeof(*config));
    if (!config)
        return AUD_ERR_NOMEMORY;
    config->embedded.slots = (dr_txchannel **)calloc(slots, sizeof(*config->embedded.slots));
    // If the slot array cannot be allocated, the configuration is freed and AUD_ERR_NOMEMORY
    // returned without touching *out.
    if (!config->embedded.slots) {
        free(config);
        return AUD_ERR_NOMEMORY;
    }
    config->handle_type = DR_TXFLOW_CONFIG_NEW;
    config->device = device;
    config->flow = &config->embedded;
    dr_txflow &flow = config->embedded;
    flow.head.id = number;
    flow.head.number = number;
    flow.head.kind = kind;
    flow.flags = DR_TXFLOW_FLAG1;
    // One destination per network interface, and a record carries two.
    uint16_t interfaces = dr_model_get_interfaces(device->model, kind);
    // Capped at two: a device with one interface gets one entry, one with three still gets two.
    flow.num_addresses = interfaces < k_dr_txflow_config_addresses ? interfaces
                                                                    : (uint16_t)k_dr_txflow_config_addresses;
    // Both flow.addresses and address_entries point into this configuration's own array, so the
    // struct must not be copied by value or the copy would write through to the original.
    flow.addresses = config->addresses;
    for (uint16_t i = 0; i < k_dr_txflow_config_addresses; i++)
        config->address_entries[i] = &config->addresses[i];
    flow.num_slots = slots;
    flow.format.kind = kind;
    flow.transport.kind = k_arcp_transport_plain;
    *out = config;
    return AUD_SUCCESS;
}

}  // namespace

aud_error dr_txflow_config_new(const dr_device_kind *context, uint16_t number, uint16_t slots,
                               dr_txflow_config **out)
{
    // *out is cleared right after this check, so every later failure returns NULL through it.
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = NULL;
    dr_device *device = dr_device_kind_get_device(context);
    // The slot count must lie in 1 to the kind's transmit flow slots; with 8 allowed, 0 and 9 are
    // both refused.
    if (!device || !device->model || !slots || slots > dr_device_kind_txflow_slots(context))
        return AUD_ERR_INVALIDPARAMETER;
    return dr_config_make(device, dr_device_kind_get_kind(context), number, slots, out);
}

aud_error dr_txflow_config_new_audio(dr_device *device, uint16_t number, uint16_t slots, dr_txflow_config **out)
{
    return dr_txflow_config_new(dr_device_get_kind(device, AUREL_MEDIA_KIND_AUDIO), number, slots, out);
}

aud_error dr_txflow_config_new_audio_transport(dr_device *device, uint16_t number, uint16_t slots,
                                               dr_txflow_config **out)
{
    aud_error result = dr_txflow_config_new_audio(device, number, slots, out);
    // Applied only on success, since *out is NULL after a failure.
    if (result == AUD_SUCCESS)
        (*out)->embedded.transport.kind = k_dr_transport_rtp;
    return result;
}

aud_error dr_txflow_config_from_flow(const dr_flow_handle *handle, dr_txflow_config **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = NULL;
    const dr_txflow_table_entry *entry =
        (const dr_txflow_table_entry *)dr_flow_handle_target(handle, DR_FLOW_HANDLE_TX);
    if (!entry || !entry->flow || !entry->device)
        return DR_ERR_INVALID_HANDLE;
    const dr_txflow *flow = entry->flow;
    // Fixed flows and audio flows whose transport is not plain cannot be copied.
    if ((flow->flags & DR_TXFLOW_FLAG_FIXED)
        || (flow->head.kind == AUREL_MEDIA_KIND_AUDIO && flow->transport.kind != k_arcp_transport_plain))
        return AUD_ERR_INVALIDPARAMETER;
    // The flow's own slot count passes through the same limit, so a flow with more slots than the
    // kind now allows is refused.
    aud_error result = dr_txflow_config_new(dr_device_get_kind(entry->device, flow->head.kind), flow->head.number,
                                            flow->num_slots, out);
    if (result != AUD_SUCCESS)
        return result;
    // Channel pointers are copied, not the channels: the configuration shares them with the
    // device's flow.
    memcpy((*out)->embedded.slots, flow->slots, flow->num_slots * sizeof(*flow->slots));
    (*out)->handle_type = DR_TXFLOW_CONFIG_COPIED;
    return AUD_SUCCESS;
}

void dr_txflow_config_free(dr_txflow_config *config)
{
    if (config)
        dr_config_release(config);
}

aud_error dr_txflow_config_set_name(dr_txflow_config *config, const char *name)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    // NULL or empty clears the name without validation; any other name must pass
    // arcp_name_is_valid, and aud_strlcpy truncates it to the buffer.
    if (name && name[0] && !arcp_name_is_valid(name))
        return AUD_ERR_INVALIDPARAMETER;
    aud_strlcpy(config->embedded.name, name ? name : "", sizeof(config->embedded.name));
    return AUD_SUCCESS;
}

aud_error dr_txflow_config_set_sample_rate(dr_txflow_config *config, uint32_t sample_rate)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    config->embedded.format.body.audio.sample_rate = sample_rate;
    return AUD_SUCCESS;
}

aud_error dr_txflow_config_set_encoding(dr_txflow_config *config, uint16_t encoding)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    config->embedded.format.body.audio.encoding = encoding;
    return AUD_SUCCESS;
}

aud_error dr_txflow_config_set_latency_us(dr_txflow_config *config, uint32_t latency_us)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    // Stored in nanoseconds: 500 us becomes 500000 ns.
    config->embedded.latency_ns = latency_us * k_dr_ns_per_us;
    return AUD_SUCCESS;
}

aud_error dr_txflow_config_set_value(dr_txflow_config *config, uint16_t value)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    config->embedded.value = value;
    return AUD_SUCCESS;
}

aud_error dr_txflow_config_set_address(dr_txflow_config *config, uint16_t index, const aud_sockaddr *address)
{
    // The index is bounded by the flow's address count, which can be below the two entries kept.
    if (!config || index >= config->embedded.num_addresses)
        return AUD_ERR_INVALIDPARAMETER;
    if (address && address->addr.sa.sa_family != AF_INET)
        return AUD_ERR_INVALIDPARAMETER;
    dr_flow_address *entry = config->address_entries[index];
    // The whole entry is zeroed first, so no field of the previous destination survives.
    memset(entry, 0, sizeof(*entry));
    if (address)
        entry->address = *address;
    else
        aud_sockaddr_clear(&entry->address);
    return AUD_SUCCESS;
}

namespace {

// A flag bit of a configuration for a new flow, set or cleared.
aud_error dr_set_flag(dr_txflow_config *config, uint32_t bit, int set)
{
    aud_error result = dr_check_new(config);
    if (result != AUD_SUCCESS)
        return result;
    if (set)
        config->embedded.flags |= bit;
    else
        config->embedded.flags &= ~bit;
    return AUD_SUCCESS;
}

}  // namespace

aud_error dr_txflow_config_set_flag1(dr_txflow_config *config, int on)
{
    return dr_set_flag(config, DR_TXFLOW_FLAG1, on);
}

aud_error dr_txflow_config_set_flag4_clear(dr_txflow_config *config, int on)
{
    return dr_set_flag(config, DR_TXFLOW_FLAG4, !on);
}

aud_error dr_txflow_config_set_transport(dr_txflow_config *config, uint16_t kind)
{
    aud_error result = dr_check_new(config);
    if (result != AUD_SUCCESS)
        return result;
    if (kind > k_dr_transport_rtp)
        return AUD_ERR_INVALIDPARAMETER;
    // Any kind up to k_dr_transport_rtp is kept as given, except 0, which becomes plain.
    config->embedded.transport.kind = kind ? kind : (uint16_t)k_arcp_transport_plain;
    return AUD_SUCCESS;
}

aud_error dr_txflow_config_set_slot(dr_txflow_config *config, dr_txchannel *channel, uint16_t slot)
{
    if (!channel)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = dr_check_slot(config, slot, channel);
    if (result != AUD_SUCCESS)
        return result;
    dr_txflow &flow = config->embedded;
    // Already in place: return before the loop so the slot is not emptied and refilled.
    if (flow.slots[slot] == channel)
        return AUD_SUCCESS;
    // Clearing every other slot holding the channel keeps it in at most one slot; moving it from
    // slot 0 to slot 3 leaves slot 0 NULL.
    for (uint16_t s = 0; s < flow.num_slots; s++) {
        if (flow.slots[s] == channel)
            flow.slots[s] = NULL;
    }
    flow.slots[slot] = channel;
    return AUD_SUCCESS;
}

aud_error dr_txflow_config_put_slot(dr_txflow_config *config, uint16_t slot, dr_txchannel *channel)
{
    aud_error result = dr_check_slot(config, slot, channel);
    if (result != AUD_SUCCESS)
        return result;
    // No removal elsewhere, so the same channel can end up in several slots.
    config->embedded.slots[slot] = channel;
    return AUD_SUCCESS;
}

aud_error dr_txflow_config_remove_channel(dr_txflow_config *config, const dr_txchannel *channel)
{
    if (!config || !channel)
        return AUD_ERR_INVALIDPARAMETER;
    // Every slot holding the channel is emptied; a channel in no slot still gives AUD_SUCCESS.
    for (uint16_t s = 0; s < config->embedded.num_slots; s++) {
        if (config->embedded.slots[s] == channel)
            config->embedded.slots[s] = NULL;
    }
    return AUD_SUCCESS;
}

uint16_t dr_txflow_config_get_slot_count(const dr_txflow_config *config)
{
    return config ? config->embedded.num_slots : 0;
}

dr_txchannel *dr_txflow_config_get_slot(const dr_txflow_config *config, uint16_t slot)
{
    // NULL for a NULL configuration, a slot past the count, or an empty slot.
    return config && slot < config->embedded.num_slots ? config->embedded.slots[slot] : NULL;
}

// ---------------------------------------------------------------------------
// Commit

namespace {

// What a commit writes, kept alive while the record is built.
struct dr_commit_wire {
    const dr_txflow_config *config;
    uint16_t num_addresses;
    arcp_sockaddr addresses[k_dr_txflow_config_addresses];
    // Sized for the largest slot list; dr_build_commit refuses more slots before any are written
    // here.
    uint16_t slots[k_arcp_slot_list_max];
    aurel_media_format format;
    // desc.addresses, desc.slots and desc.format point into this same struct, so it must outlive
    // every use of desc.
    dr_txflow_desc desc;
};

// The destinations up to the last entry that holds one (when none does,
// as many as the flow has entries). A multicast group without a port goes
// out on the default port.
void dr_commit_addresses(const dr_txflow_config *config, dr_commit_wire *wire)
{
    // Entries [empty, IPv4] give count 2, the first written as family none; [IPv4, empty] give
    // count 1.
    uint16_t count = 0;
    for (uint16_t i = 0; i < k_dr_txflow_config_addresses; i++) {
        if (dr_holds_address(config->address_entries[i]))
            count = (uint16_t)(i + 1);
    }
    // With no destination at all, placeholders are still sent, one per address entry the flow has.
    if (!count)
        count = config->embedded.num_addresses < k_dr_txflow_config_addresses
            ? config->embedded.num_addresses
            : (uint16_t)k_dr_txflow_config_addresses;
    wire->num_addresses = count;
    for (uint16_t i = 0; i < count; i++) {
        const dr_flow_address *entry = config->address_entries[i];
        if (!dr_holds_address(entry)) {
            arcp_sockaddr_init(&wire->addresses[i], k_arcp_sockaddr_family_none);
            continue;
        }
        uint16_t port = aud_sockaddr_get_port(&entry->address);
        // A multicast group given with port 0 takes k_arcp_multicast_default_port; a unicast
        // destination keeps port 0.
        if (!port && aud_sockaddr_is_multicast(&entry->address))
            port = k_arcp_multicast_default_port;
        // sin_addr is in network byte order; ntohl hands arcp_sockaddr_set_ipv4 a host-order
        // value.
        arcp_sockaddr_set_ipv4(&wire->addresses[i], ntohl(entry->address.addr.in.sin_addr.s_addr), port);
    }
}

// Only FLAG1 and FLAG4 carry over from the configuration; DR_TXFLOW_FLAG_ADDRESSES is added only
// with FLAG1 and at least one IPv4 entry, so FLAG1 with entries [empty, IPv4] gives FLAG1 plus
// ADDRESSES.
uint32_t dr_commit_flags(const dr_txflow_config *config)
{
    uint32_t flags = 0;
    int with_addresses = dr_holds_address(config->address_entries[0]) || dr_holds_address(config->address_entries[1]);
    if (config->embedded.flags & DR_TXFLOW_FLAG1)
        flags |= DR_TXFLOW_FLAG1 | (with_addresses ? (uint32_t)DR_TXFLOW_FLAG_ADDRESSES : 0u);
    if (config->embedded.flags & DR_TXFLOW_FLAG4)
        flags |= DR_TXFLOW_FLAG4;
    return flags;
}

void dr_commit_desc(dr_commit_wire *wire)
{
    const dr_txflow_config *config = wire->config;
    const dr_txflow &flow = config->embedded;
    dr_commit_addresses(config, wire);
    dr_txflow_desc &desc = wire->desc;
    // Zeroed first so fields not set below, such as format and the audio fields of non-audio
    // flows, read as 0 or NULL.
    memset(&desc, 0, sizeof(desc));
    desc.id = flow.head.number;
    desc.kind = (uint16_t)flow.head.kind;
    desc.number = flow.head.number;
    desc.flags = dr_commit_flags(config);
    desc.name = dr_txflow_record_name(&flow);
    desc.latency_ns = flow.latency_ns;
    desc.num_addresses = wire->num_addresses;
    desc.addresses = wire->addresses;
    desc.num_slots = flow.num_slots;
    for (uint16_t s = 0; s < desc.num_slots; s++)
        wire->slots[s] = flow.slots[s] ? flow.slots[s]->head.number : 0;
    desc.slots = wire->slots;
    if (flow.head.kind == AUREL_MEDIA_KIND_AUDIO) {
        desc.audio_value = flow.value;
        // Any transport other than RTP goes out as plain.
        desc.transport_kind = flow.transport.kind == k_dr_transport_rtp ? (uint16_t)k_dr_transport_rtp
                                                                         : (uint16_t)k_arcp_transport_plain;
    }
}

// The older record's audio format: the configured one where the device
// takes it, else what the first filled slot's channel carries.
aud_error dr_commit_legacy_format(dr_device *device, const dr_txflow &flow, aurel_media_format *format)
{
    memset(format, 0, sizeof(*format));
    format->kind = AUREL_MEDIA_KIND_AUDIO;
    format->body.audio = flow.format.body.audio;
    // A local device, or one at major 3 or above, takes the configured format unchanged.
    uint32_t major = device->software_version >> k_dr_version_major_shift;
    if (device->local || major >= k_dr_configured_format_major)
        return AUD_SUCCESS;
    // Only the first filled slot is consulted; a non-audio channel or one with no format set there
    // fails with AUD_ERR_INVALIDDATA.
    for (uint16_t s = 0; s < flow.num_slots; s++) {
        const dr_txchannel *channel = flow.slots[s];
        if (!channel)
            continue;
        if (channel->head.kind != AUREL_MEDIA_KIND_AUDIO || !channel->format.is_set)
            return AUD_ERR_INVALIDDATA;
        uint8_t record[k_arcp_audio_format_record_size];
        // The channel's format summary is written to a record and read back, turning it into the
        // audio format the older record carries.
        aud_error result = arcp_format_summary_write(&channel->format.body.audio_set, record);
        if (result != AUD_SUCCESS)
            return result;
        arcp_audio_format_record_read(record, &format->body.audio);
        return AUD_SUCCESS;
    }
    // No slot filled: the configuration's own format stands in for the
    // device's default.
    return AUD_SUCCESS;
}

aud_error dr_build_commit(dr_device *device, dgcp_packet *packet, const void *argument)
{
    dr_commit_wire *wire = (dr_commit_wire *)argument;
    const dr_txflow &flow = wire->config->embedded;
    // More slots than a record can list are refused, never cut.
    if (flow.num_slots > k_arcp_slot_list_max)
        return AUD_ERR_INVALIDPARAMETER;
    dr_commit_desc(wire);
    if (device->capability_flags & ARCP_CAPABILITY_NEW_OPCODES) {
        const aurel_audio_format &audio = flow.format.body.audio;
        // The format goes in only for audio with a rate or encoding set; otherwise desc.format
        // stays NULL from dr_commit_desc.
        if (flow.head.kind == AUREL_MEDIA_KIND_AUDIO && (audio.sample_rate || audio.encoding)) {
            wire->format = flow.format;
            wire->format.is_set = 0;
            wire->desc.format = &wire->format;
        }
        // Current opcodes: the packet holds one record in an offset list.
        if (!dgcp_packet_init_offset_list(packet, 1))
            return AUD_ERR_NOBUFS;
        return arcp_txflow_record_write(packet, &wire->desc);
    }
    // The older record carries audio only; other kinds get AUD_ERR_NOTSUPPORTED.
    if (flow.head.kind != AUREL_MEDIA_KIND_AUDIO)
        return AUD_ERR_NOTSUPPORTED;
    aud_error result = dr_commit_legacy_format(device, flow, &wire->format);
    if (result != AUD_SUCCESS)
        return result;
    wire->desc.format = &wire->format;
    if (!dgcp_packet_init_array(packet, 1, sizeof(uint16_t)))
        return AUD_ERR_NOBUFS;
    return arcp_txflow_legacy_add(packet, &wire->desc) ? AUD_SUCCESS : AUD_ERR_NOBUFS;
}

}  // namespace

aud_error dr_txflow_config_commit(dr_txflow_config *config, dr_request_callback callback, dr_request **out)
{
    // out is cleared even when config is NULL.
    if (out)
        *out = NULL;
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    dr_device *device = config->device;
    // An inactive device skips the send and the stale marking, but the configuration is still
    // released below.
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_ACTIVE);
    if (result == AUD_SUCCESS) {
        dr_commit_wire *wire = (dr_commit_wire *)calloc(1, sizeof(*wire));
        if (!wire) {
            result = AUD_ERR_NOMEMORY;
        } else {
            wire->config = config;
            // dr_device_prepare_query picks between the current and the older create opcode for
            // this device.
            uint16_t opcode =
                dr_device_prepare_query(device, ARCP_OP_TXFLOW_CREATE, ARCP_OP_TXFLOW_CREATE_TYPED, NULL);
            result = dr_device_send_request(device, callback, out, opcode, DR_REQUEST_CODE_NONE, dr_build_commit,
                                            wire);
            // The wire is freed as soon as dr_device_send_request returns, so dr_build_commit may
            // use it only within that call.
            free(wire);
        }
        // Transmit flows are marked stale whether or not the send succeeded, once the device was
        // active.
        dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXFLOWS, 0);
    }
    // Released on every path past the NULL check, so the caller must not touch config after
    // commit.
    dr_config_release(config);
    return result;
}
