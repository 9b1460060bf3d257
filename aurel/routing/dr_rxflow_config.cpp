// Receive flow configuration of a manual flow and its commit as an older
// receive flow record.

#include "dr_rxflow_config.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "arcp_flow_legacy.h"
#include "arcp_flow_records.h"
#include "arcp_header.h"
#include "dr_device_internal.h"
#include "dr_rxflow.h"

namespace {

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
};

const uint32_t k_dr_manual_fields = DR_RXFLOW_FIELD_SLOT_COUNT | DR_RXFLOW_FIELD_ADDRESS_COUNT
    | DR_RXFLOW_FIELD_SLOTS | DR_RXFLOW_FIELD_ADDRESSES;
const uint32_t k_dr_rtp_fields = DR_RXFLOW_FIELD_MEDIA_CLOCK | DR_RXFLOW_FIELD_ORIGIN;

uint16_t dr_audio_channels(const dr_device *device)
{
    return device->model ? dr_model_get_num_rxchannels(device->model, AUREL_MEDIA_KIND_AUDIO) : 0;
}

aud_error dr_config_new(dr_device *device, uint16_t number, uint16_t slots, uint16_t addresses,
                        dr_flow_config **out)
{
    uint16_t channels = dr_audio_channels(device);
    dr_flow_config *config = (dr_flow_config *)calloc(1, sizeof(*config));
    dr_rxflow *flow = dr_rxflow_new_standalone(slots, addresses ? addresses : 1, channels ? channels : 1);
    if (!config || !flow) {
        free(config);
        dr_rxflow_free_standalone(flow);
        return AUD_ERR_NOMEMORY;
    }
    flow->head.id = flow->head.number = number;
    flow->head.kind = AUREL_MEDIA_KIND_AUDIO;
    flow->format.kind = AUREL_MEDIA_KIND_AUDIO;
    flow->num_slots = slots;
    flow->num_addresses = addresses;
    flow->field_mask = k_dr_manual_fields;
    config->type = k_dr_config_type_manual;
    config->device = device;
    config->flow = flow;
    *out = config;
    return AUD_SUCCESS;
}

aud_error dr_manual_new(dr_device *device, uint16_t number, uint16_t slots, uint16_t transport, uint16_t flags,
                        dr_flow_config **out)
{
    if (!device || !out || !device->model)
        return AUD_ERR_INVALIDPARAMETER;
    if (!slots || slots > dr_model_get_rxflow_slots(device->model, AUREL_MEDIA_KIND_AUDIO))
        return AUD_ERR_INVALIDPARAMETER;
    if (dr_device_negotiated_version(device) < k_arcp_version_caps_extended)
        return AUD_ERR_VERSION;
    dr_flow_config *config = NULL;
    aud_error result =
        dr_config_new(device, number, slots, dr_model_get_interfaces(device->model, AUREL_MEDIA_KIND_AUDIO), &config);
    if (result != AUD_SUCCESS)
        return result;
    config->flow->transport.kind = transport;
    config->flow->flags = flags;
    *out = config;
    return AUD_SUCCESS;
}

// Slot and address operations need a manual configuration with storage;
// addresses and transport also one not made from an existing flow.
aud_error dr_check_manual(const dr_flow_config *config, int editable)
{
    if (!config || !config->flow)
        return AUD_ERR_INVALIDPARAMETER;
    if (config->type != k_dr_config_type_manual || (editable && config->mode > DR_FLOW_CONFIG_MODE_FROM_TEMPLATE))
        return AUD_ERR_INVALIDSTATE;
    return config->flow->slots ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
}

aud_error dr_check_addresses(const dr_flow_config *config)
{
    aud_error result = dr_check_manual(config, 1);
    if (result == AUD_SUCCESS && !config->flow->addresses)
        result = AUD_ERR_INVALIDDATA;
    return result;
}

}  // namespace

aud_error dr_flow_config_new_manual(dr_device *device, uint16_t flow_number, uint16_t slots, dr_flow_config **out)
{
    return dr_manual_new(device, flow_number, slots, 0, 0, out);
}

aud_error dr_flow_config_new_rtp3(dr_device *device, uint16_t flow_number, uint16_t slots, dr_flow_config **out)
{
    return dr_manual_new(device, flow_number, slots, k_dr_transport_rtp, DR_RXFLOW_FLAG0 | DR_RXFLOW_FLAG1, out);
}

aud_error dr_flow_config_new_rtp1(dr_device *device, uint16_t flow_number, uint16_t slots, dr_flow_config **out)
{
    return dr_manual_new(device, flow_number, slots, k_dr_transport_rtp, DR_RXFLOW_FLAG0, out);
}

aud_error dr_flow_config_from_manual_flow(const dr_flow_handle *handle, dr_flow_config **out)
{
    const dr_rxflow_table_item *item =
        (const dr_rxflow_table_item *)dr_flow_handle_target(handle, DR_FLOW_HANDLE_RX);
    if (!item || !item->device)
        return DR_ERR_INVALID_HANDLE;
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    if (dr_device_negotiated_version(item->device) < k_arcp_version_caps_extended)
        return AUD_ERR_VERSION;
    const dr_rxflow &flow = item->flow;
    if (dr_rxflow_get_state(&flow) != k_dr_config_type_manual || !flow.num_slots)
        return AUD_ERR_INVALIDPARAMETER;
    dr_flow_config *config = NULL;
    aud_error result = dr_config_new(item->device, flow.head.id, flow.num_slots, 0, &config);
    if (result != AUD_SUCCESS)
        return result;
    for (uint16_t s = 0; s < flow.num_slots && s < flow.slot_capacity; s++)
        dr_channel_set_copy(&config->flow->slots[s], &flow.slots[s]);
    config->flow->format = flow.format;
    config->mode = DR_FLOW_CONFIG_MODE_FROM_MANUAL;
    *out = config;
    return AUD_SUCCESS;
}

void dr_flow_config_free(dr_flow_config *config)
{
    if (!config)
        return;
    dr_rxflow_free_standalone(config->flow);
    free(config);
}

aud_error dr_flow_config_get_num_slots(const dr_flow_config *config, uint16_t *out)
{
    if (!config || !config->flow || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = config->flow->num_slots;
    return AUD_SUCCESS;
}

uint16_t dr_flow_config_get_slot_size(const dr_flow_config *config, uint16_t slot)
{
    if (dr_check_manual(config, 0) != AUD_SUCCESS || slot >= config->flow->num_slots)
        return 0;
    return config->flow->slots[slot].count;
}

aud_error dr_flow_config_set_channel_slot(dr_flow_config *config, const dr_rxchannel *channel, uint16_t slot)
{
    aud_error result = dr_check_manual(config, 0);
    if (result != AUD_SUCCESS)
        return result;
    dr_rxflow *flow = config->flow;
    if (!channel || slot >= flow->num_slots || channel->head.kind != AUREL_MEDIA_KIND_AUDIO
        || !channel->head.number || channel->head.number > dr_audio_channels(config->device))
        return AUD_ERR_INVALIDPARAMETER;
    // A flow of one encoding can only feed channels that take it.
    uint16_t encoding = flow->format.body.audio.encoding;
    if (encoding && channel->format.kind == AUREL_MEDIA_KIND_AUDIO && channel->format.is_set
        && !aurel_formats_supports_encoding(&channel->format.body.audio_set, encoding))
        return AUD_ERR_INVALIDDATA;
    dr_rxflow_remove_channel_except(flow, channel->head.number, slot);
    dr_channel_set_add(&flow->slots[slot], channel->head.number);
    return AUD_SUCCESS;
}

aud_error dr_flow_config_remove_channel(dr_flow_config *config, const dr_rxchannel *channel)
{
    aud_error result = dr_check_manual(config, 0);
    if (result != AUD_SUCCESS)
        return result;
    if (!channel)
        return AUD_ERR_INVALIDPARAMETER;
    dr_rxflow_remove_channel_except(config->flow, channel->head.number, config->flow->slot_capacity);
    return AUD_SUCCESS;
}

aud_error dr_flow_config_set_encoding(dr_flow_config *config, uint16_t encoding)
{
    if (!config || !config->flow)
        return AUD_ERR_INVALIDPARAMETER;
    config->flow->format.body.audio.encoding = encoding;
    return AUD_SUCCESS;
}

aud_error dr_flow_config_set_address_entry(dr_flow_config *config, uint16_t index, const dr_rxflow_address *entry)
{
    aud_error result = dr_check_addresses(config);
    if (result != AUD_SUCCESS)
        return result;
    dr_rxflow *flow = config->flow;
    if (index >= flow->num_addresses || index >= flow->address_capacity)
        return AUD_ERR_INVALIDPARAMETER;
    if (!entry) {
        memset(&flow->addresses[index], 0, sizeof(flow->addresses[index]));
        return AUD_SUCCESS;
    }
    // Unicast reception needs the device's receive port range, which this
    // client does not hold: only multicast groups are taken.
    if (!aud_ipv4_is_multicast(entry->address))
        return AUD_ERR_INVALIDPARAMETER;
    return aud_sockaddr_set_inet(&flow->addresses[index].address, entry->address, entry->port);
}

aud_error dr_flow_config_set_multicast_address(dr_flow_config *config, uint16_t index, uint32_t address)
{
    dr_rxflow_address entry = {address, k_arcp_multicast_default_port};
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

aud_error dr_flow_config_set_flag0(dr_flow_config *config, int on)
{
    if (!config || !config->flow)
        return AUD_ERR_INVALIDPARAMETER;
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
    aud_error result = dr_check_addresses(config);
    if (result != AUD_SUCCESS)
        return result;
    if (!session)
        return AUD_ERR_INVALIDPARAMETER;
    if (sdp_session_is_aurel(session))
        return AUD_ERR_NOTSUPPORTED;
    uint16_t encoding = sdp_session_get_encoding(session);
    if (sdp_session_get_channel_count(session) != config->flow->num_slots
        || sdp_session_get_sample_rate(session) != k_dr_sdp_sample_rate
        || (encoding != k_dr_sdp_l16 && encoding != k_dr_sdp_l24))
        return AUD_ERR_INVALIDPARAMETER;
    dr_rxflow_address entry = {sdp_session_get_connection_address(session), sdp_session_get_media_port(session)};
    if (!aud_ipv4_is_multicast(entry.address))
        return AUD_ERR_INVALIDPARAMETER;
    // Checked before anything changes: a session that does not match leaves
    // the configuration as it was.
    dr_rxflow *flow = config->flow;
    flow->format.body.audio.sample_rate = k_dr_sdp_sample_rate;
    flow->format.body.audio.encoding = encoding;
    dr_flow_config_set_media_clock_offset(config, sdp_session_get_media_clock_offset(session));
    dr_flow_config_set_origin(config, sdp_session_get_origin_session_id(session),
                              sdp_session_get_origin_address(session));
    flow->transport.origin_session_version = sdp_session_get_origin_session_version(session);
    return dr_flow_config_set_address_entry(config, 0, &entry);
}

namespace {

struct dr_commit_argument {
    const dr_flow_config *config;
};

aud_error dr_build_commit(dr_device *device, dgcp_packet *packet, const void *argument)
{
    const dr_flow_config *config = ((const dr_commit_argument *)argument)->config;
    if (!dgcp_packet_init_array(packet, 1, sizeof(uint16_t)))
        return AUD_ERR_NOBUFS;
    int fixed = dr_device_negotiated_version(device) >= k_dr_fixed_record_version;
    return arcp_rxflow_legacy_write(packet, config->flow, fixed, dr_audio_channels(device));
}

}  // namespace

aud_error dr_flow_config_commit(dr_flow_config *config, dr_request_callback callback, dr_request **out)
{
    if (!config || !config->flow)
        return AUD_ERR_INVALIDPARAMETER;
    if (!config->type)
        return AUD_ERR_INVALIDSTATE;
    if (config->type != k_dr_config_type_manual)
        return AUD_ERR_VERSION;
    const dr_rxflow *flow = config->flow;
    if (flow->transport.kind == k_dr_transport_rtp && (flow->field_mask & k_dr_rtp_fields) != k_dr_rtp_fields)
        return AUD_ERR_INVALIDPARAMETER;
    dr_commit_argument argument = {config};
    uint32_t code = config->mode == DR_FLOW_CONFIG_MODE_NEW ? k_dr_request_code_new : k_dr_request_code_change;
    aud_error result = dr_device_send_request(config->device, callback, out, ARCP_OP_RXFLOW_CONFIGURE, code,
                                              dr_build_commit, &argument);
    if (result == AUD_SUCCESS)
        dr_flow_config_free(config);
    return result;
}
