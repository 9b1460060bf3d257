// The capability sequence of a routing device (capabilities, property
// availability, names) on one request slot, and the rename response.

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "arcp_device.h"
#include "aud_log.h"
#include "aud_text.h"
#include "dc_utils.h"
#include "dr_device_internal.h"
#include "dr_rxchannel.h"
#include "dr_txchannel.h"

namespace {

// Status results 0x030 through 0x03F count as not supported. A property-availability item is four
// bytes, and its flags mark a property available or writable. The two flags2 bits map to the
// no-audio and lockdown status bits.
enum {
    k_status_not_supported_first = 0x030,
    k_status_not_supported_last = 0x03F,
    k_status_no_capabilities_a = 15,
    k_status_no_capabilities_b = 0x601,
    k_prop_avail_item_size = 4,
    k_prop_flag_available = 0x1,
    k_prop_flag_writable = 0x2,
    k_caps2_no_audio = 0x10000,
    k_caps2_lockdown = 0x2,
};

// Only the result field of the status is compared; for example, a result of 0x035 counts as not
// supported and 0x040 does not.
int dr_status_not_supported(uint16_t status)
{
    uint16_t result = status & DGCP_STATUS_RESULT_MASK;
    return result >= k_status_not_supported_first && result <= k_status_not_supported_last;
}

// Body builder for follow-up requests that carry no payload.
aud_error dr_build_nothing(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    (void)packet;
    (void)argument;
    return AUD_SUCCESS;
}

// The state changes to error before the request is completed with the same result.
void dr_device_fail(dr_device *device, dr_request *request, aud_error result, const char *text)
{
    dr_device_set_state(device, DR_DEVICE_STATE_ERROR, result, text);
    dr_devices_complete_request(device->devices, request, result);
}

// Limits of every kind the response names; the kinds-present bits.
uint32_t dr_capabilities_limits(const dgcp_header *packet, dr_model_limits limits[k_dr_kind_count])
{
    // Each slot is zeroed first, so a kind absent from the response, or every kind when packet is
    // NULL, keeps zero limits. Bits are indexed by the kind value, k_dr_kind_first + i, not by i.
    uint32_t present = 0;
    for (uint32_t i = 0; i < k_dr_kind_count; i++) {
        memset(&limits[i], 0, sizeof(limits[i]));
        if (packet && arcp_capabilities_get_limits(packet, k_dr_kind_first + i, &limits[i]) == AUD_SUCCESS)
            present |= 1u << (k_dr_kind_first + i);
    }
    return present;
}

// Builds a new model from the limits of the kinds present. It then gathers the receive channels of
// every kind into one array, initialising each for the device, and initialises each transmit
// channel. Only after everything succeeds are the model, array, channel count and kinds mask
// stored in the device. On any failure the array and model are freed and the device is left as it
// was.
aud_error dr_device_build_model(dr_device *device, const dgcp_header *packet, const dr_model_limits *limits,
                                uint32_t present)
{
    dr_model_sizes sizes;
    dr_model_sizes_init(&sizes);
    // Channel records are sized as the device-side structs, so the casts when initialising receive
    // channels fit the memory the model hands out.
    sizes.rxchannel = sizeof(dr_rxchannel_device);
    sizes.txchannel = sizeof(dr_txchannel_device);
    dr_model *model = NULL;
    aud_error result = dr_model_new(&sizes, &model);
    if (result != AUD_SUCCESS)
        return result;
    for (uint32_t i = 0; i < k_dr_kind_count && result == AUD_SUCCESS; i++) {
        if (present & (1u << (k_dr_kind_first + i)))
            result = dr_model_set_kind_limits(model, k_dr_kind_first + i, &limits[i]);
    }
    if (result == AUD_SUCCESS && packet)
        dr_model_set_num_display_groups(model, arcp_capabilities_get_display_groups(packet));
    if (result == AUD_SUCCESS)
        result = dr_model_build(model);
    for (uint32_t i = 0; i < k_dr_kind_count && result == AUD_SUCCESS; i++) {
        if (present & (1u << (k_dr_kind_first + i)))
            result = dr_model_update_limits(model, k_dr_kind_first + i, &limits[i]);
    }
    if (result == AUD_SUCCESS)
        result = dr_model_commit(model);
    // count spans all kinds and bounds the fill loop, so the array never gets more entries than
    // were allocated.
    uint16_t count = result == AUD_SUCCESS ? dr_model_get_num_rxchannels(model, k_dr_kind_all) : 0;
    dr_rxchannel **channels = NULL;
    if (result == AUD_SUCCESS && count) {
        channels = (dr_rxchannel **)calloc(count, sizeof(*channels));
        if (!channels)
            result = AUD_ERR_NOMEMORY;
    }
    // filled can end below count when a lookup returns NULL; the device records filled, not count.
    uint16_t filled = 0;
    for (uint32_t kind = k_dr_kind_first; result == AUD_SUCCESS && kind < k_dr_kind_first + k_dr_kind_count;
         kind++) {
        uint16_t of_kind = dr_model_get_num_rxchannels(model, kind);
        for (uint16_t number = 1; number <= of_kind && filled < count; number++) {
            dr_rxchannel *channel = dr_model_rxchannel_by_kind(model, kind, number);
            if (!channel)
                continue;
            dr_rxchannel_init((dr_rxchannel_device *)channel, device);
            channels[filled++] = channel;
        }
    }
    uint16_t txcount = result == AUD_SUCCESS ? dr_model_get_num_txchannels(model, k_dr_kind_all) : 0;
    for (uint16_t i = 0; i < txcount; i++)
        dr_txchannel_init(device, dr_model_txchannel_at(model, i));
    if (result != AUD_SUCCESS) {
        free(channels);
        dr_model_free(model);
        return result;
    }
    device->model = model;
    device->rxchannels = channels;
    device->num_rxchannels = filled;
    device->kinds_present = present;
    return AUD_SUCCESS;
}

// Returns 1 only when a model exists, the kinds-present mask is unchanged and every present kind
// has the same interface, channel, flow and slot limits. For the audio kind, transmit labels must
// also match.
int dr_device_limits_match(const dr_device *device, const dr_model_limits *limits, uint32_t present)
{
    if (!device->model || present != device->kinds_present)
        return 0;
    for (uint32_t i = 0; i < k_dr_kind_count; i++) {
        uint32_t kind = k_dr_kind_first + i;
        if (!(present & (1u << kind)))
            continue;
        // max_limits is indexed by position from the first kind, while the present bits are
        // indexed by the kind value itself.
        const dr_model_limits *have = &device->model->max_limits[i];
        const dr_model_limits *want = &limits[i];
        if (have->interfaces != want->interfaces || have->tx_channels != want->tx_channels ||
            have->rx_channels != want->rx_channels || have->tx_flows != want->tx_flows ||
            have->rx_flows != want->rx_flows || have->tx_slots != want->tx_slots ||
            have->rx_slots != want->rx_slots || (kind == AUREL_MEDIA_KIND_AUDIO && have->tx_labels != want->tx_labels))
            return 0;
    }
    return 1;
}

// Stores a device name reported by the device; 1 when it changed. A change
// of case is a change: the device shows the name as it was given.
int dr_device_store_name(char *field, size_t size, const char *name)
{
    // A NULL name is taken as empty, and the name is cut to k_dr_device_name_size bytes before it
    // is compared and stored.
    char bounded[k_dr_device_name_size];
    aud_strlcpy(bounded, name ? name : "", sizeof(bounded));
    if (strcmp(field, bounded) == 0)
        return 0;
    aud_strlcpy(field, bounded, size);
    return 1;
}

void dr_device_mark_everything_stale(dr_device *device)
{
    // Every component from 0 to DR_DEVICE_COMPONENT_COUNT - 1 is marked stale, with 0 as the third
    // argument.
    for (unsigned int component = 0; component < DR_DEVICE_COMPONENT_COUNT; component++)
        dr_device_mark_component_stale(device, component, 0);
}

} // namespace

// Handles the capabilities response. A failed status is treated as a device without capabilities:
// no limits, the NO_AUDIO status and nothing pending. While querying, a fresh model with its
// labels, display groups and flow statistics replaces the old one. While active, any change of
// flags or limits fails the device with DR_ERR_CAPABILITIES_CHANGED. In any other state the
// request completes with AUD_ERR_INVALIDSTATE.
void dr_device_handle_capabilities(dr_device *device, dr_request *request, const dgcp_header *packet,
                                   uint16_t status)
{
    int bare = !dr_response_is_success(status);
    uint32_t flags = 0;
    uint32_t status_flags = DR_DEVICE_STATUS_NO_AUDIO;
    dr_model_limits limits[k_dr_kind_count];
    uint32_t present = dr_capabilities_limits(bare ? NULL : packet, limits);
    if (!bare) {
        flags = arcp_capabilities_get_flags(packet);
        status_flags = 0;
        // flags2 is read only when both the device's recorded ARCP version and the packet header's
        // version exceed k_arcp_version_caps_flags2_above. Without NAMES_BEFORE_ACTIVE the names
        // query is dropped, and a remote device with an advertised name takes it as its name.
        if (device->arcp_version > k_arcp_version_caps_flags2_above &&
            dgcp_header_get_version(packet) > k_arcp_version_caps_flags2_above) {
            uint32_t flags2 = arcp_capabilities_get_flags2(packet);
            device->capability_flags2 = flags2;
            if (!(flags2 & ARCP_CAPABILITY2_NAMES_BEFORE_ACTIVE)) {
                device->pending &= ~DR_PENDING_NAMES;
                if (!device->local && device->advertised_name[0])
                    aud_strlcpy(device->name, device->advertised_name, sizeof(device->name));
            }
            // For example, flags2 of 0x10002 without NAMES_BEFORE_ACTIVE gives NO_AUDIO plus
            // LOCKDOWN.
            status_flags = ((flags2 & ARCP_CAPABILITY2_NAMES_BEFORE_ACTIVE) ? DR_DEVICE_STATUS_NAME_DIFFERS : 0) |
                           ((flags2 & k_caps2_no_audio) ? DR_DEVICE_STATUS_NO_AUDIO : 0) |
                           ((flags2 & k_caps2_lockdown) ? DR_DEVICE_STATUS_LOCKDOWN : 0);
        } else if (!(flags & ARCP_CAPABILITY_NEW_OPCODES)) {
            const dr_model_limits *audio = &limits[0];
            // On this path, a first kind with neither transmit nor receive channels counts as no
            // audio. With new opcodes but no flags2, status_flags stays 0.
            status_flags = (!audio->tx_channels && !audio->rx_channels) ? DR_DEVICE_STATUS_NO_AUDIO : 0;
        }
    } else {
        // A device without capabilities: nothing more to ask.
        device->pending = 0;
    }
    if (device->state == DR_DEVICE_STATE_QUERYING) {
        device->capability_flags = flags;
        device->status_flags = status_flags;
        // The label and display group tables point into the model they
        // were made for: they go with it and are made again for the new one.
        dr_device_labels_free(device);
        dr_device_display_groups_free(device);
        // A bare response passes NULL, so the model gets no display-group count and flow stats
        // start without packet data.
        aud_error result = dr_device_build_model(device, bare ? NULL : packet, limits, present);
        if (result == AUD_SUCCESS && dr_model_get_num_txlabels(device->model, AUREL_MEDIA_KIND_AUDIO))
            result = dr_device_labels_new(device);
        if (result == AUD_SUCCESS && device->model && device->model->num_display_groups)
            result = dr_device_display_groups_new(device);
        if (result == AUD_SUCCESS)
            result = dr_device_flow_stats_init(device, bare ? NULL : packet);
        // On any failure after the model was built, the model is retired and the device and
        // request are failed.
        if (result != AUD_SUCCESS) {
            dr_device_retire_model(device);
            dr_device_fail(device, request, result, "Querying capabilities");
            return;
        }
        dr_device_mark_everything_stale(device);
    } else if (device->state == DR_DEVICE_STATE_ACTIVE) {
        // A running device cannot take new flags or limits; only its status flags may change, and
        // that change is announced with the STATUS change bit.
        if (flags != device->capability_flags || !dr_device_limits_match(device, limits, present)) {
            dr_device_retire_model(device);
            dr_device_fail(device, request, DR_ERR_CAPABILITIES_CHANGED, "Querying capabilities");
            return;
        }
        dr_device_mark_everything_stale(device);
        if (status_flags != device->status_flags) {
            device->status_flags = status_flags;
            dr_device_notify(device, DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_STATUS));
        }
    } else {
        dr_devices_complete_request(device->devices, request, AUD_ERR_INVALIDSTATE);
        return;
    }
    dr_device_continue_query(device, request);
}

// Sends pending follow-ups one at a time, property availability first and then names. Each bit is
// cleared before sending, so when the response handler calls back here it moves on to the next.
// When none remain, a querying device becomes active and the request completes with success.
void dr_device_continue_query(dr_device *device, dr_request *request)
{
    if (device->pending & DR_PENDING_PROP_AVAIL) {
        device->pending &= ~DR_PENDING_PROP_AVAIL;
        aud_error result = dr_device_send_follow_up(device, request, ARCP_OP_PROPERTY_AVAILABILITY, 0,
                                                    dr_build_nothing, NULL);
        if (result != AUD_SUCCESS)
            dr_device_fail(device, request, result, "QueryCapabilities: Error sending PROP_AVAIL query");
        return;
    }
    if (device->pending & DR_PENDING_NAMES) {
        device->pending &= ~DR_PENDING_NAMES;
        // The extended names opcode is used when the capability flags allow it.
        uint16_t opcode = (device->capability_flags & ARCP_CAPABILITY_NAMES_EXTENDED) ? ARCP_OP_NAMES_EXTENDED
                                                                                       : ARCP_OP_NAMES;
        aud_error result = dr_device_send_follow_up(device, request, opcode, 0, dr_build_nothing, NULL);
        if (result != AUD_SUCCESS)
            dr_device_fail(device, request, result, "QueryCapabilities: Error sending NAMES query");
        return;
    }
    if (device->state == DR_DEVICE_STATE_QUERYING)
        dr_device_set_state(device, DR_DEVICE_STATE_ACTIVE, AUD_SUCCESS, NULL);
    dr_devices_complete_request(device->devices, request, AUD_SUCCESS);
}

// Handles the property-availability response. Each four-byte item holds a big-endian property id
// and flags; ids without a property bit are skipped. The loop ends at the first index with no
// item. For example, flags 0x3 mark a property both available and writable.
void dr_device_handle_prop_avail(dr_device *device, dr_request *request, const dgcp_header *packet,
                                 uint16_t status)
{
    if (!dr_response_is_success(status)) {
        dr_device_fail(device, request, arcp_status_to_result(status & DGCP_STATUS_RESULT_MASK),
                       "QueryCapabilities: Error handling PROP_AVAIL");
        return;
    }
    uint32_t available = 0;
    uint32_t writable = 0;
    for (unsigned int i = 0;; i++) {
        const uint8_t *item = (const uint8_t *)dgcp_header_get_item(packet, i, k_prop_avail_item_size);
        if (!item)
            break;
        int bit = dr_device_property_bit(dgcp_be16_load(item));
        if (bit < 0)
            continue;
        uint16_t flags = dgcp_be16_load(item + 2);
        if (flags & k_prop_flag_available)
            available |= 1u << bit;
        if (flags & k_prop_flag_writable)
            writable |= 1u << bit;
    }
    // While querying, the masks are simply taken. Once active, any difference fails the device
    // like a capabilities change.
    if (device->state == DR_DEVICE_STATE_QUERYING) {
        device->prop_available = available;
        device->prop_writable = writable;
    } else if (available != device->prop_available || writable != device->prop_writable) {
        dr_device_fail(device, request, DR_ERR_CAPABILITIES_CHANGED, "QueryCapabilities: Error updating PROP_AVAIL");
        return;
    }
    dr_device_continue_query(device, request);
}

// Handles the names response, both as a step of the capability query (code DR_REQUEST_CODE_NONE)
// and as a request of its own. In the query, a not-supported status falls back to the advertised
// name for a remote device and continues. Other failures complete the request with the mapped
// error. Changes are notified before the request moves on in every case.
void dr_device_handle_names(dr_device *device, dr_request *request, const dgcp_header *packet, uint16_t status)
{
    uint32_t code = request->code;
    dr_device_changes changes = 0;
    aud_error result = AUD_SUCCESS;
    if (!dr_response_is_success(status)) {
        result = arcp_status_to_result(status & DGCP_STATUS_RESULT_MASK);
        if (dr_status_not_supported(status) && code == DR_REQUEST_CODE_NONE) {
            if (!device->local && device->advertised_name[0] &&
                dr_device_store_name(device->name, sizeof(device->name), device->advertised_name))
                changes |= DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_NAME);
            result = AUD_SUCCESS;
        }
    } else {
        arcp_names names;
        result = arcp_names_read(packet, &names);
        if (result == AUD_SUCCESS) {
            uint32_t old_status = device->status_flags;
            // A plain NAMES reply carries only the name. For a remote device, NAME_DIFFERS is
            // recomputed by comparing the name and advertised name without regard to case.
            if (dgcp_header_get_opcode(packet) == ARCP_OP_NAMES) {
                if (dr_device_store_name(device->name, sizeof(device->name), names.name))
                    changes |= DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_NAME);
                if (!device->local) {
                    int differs = device->advertised_name[0] && strcasecmp(device->name, device->advertised_name);
                    device->status_flags = differs ? (device->status_flags | DR_DEVICE_STATUS_NAME_DIFFERS)
                                                   : (device->status_flags & ~DR_DEVICE_STATUS_NAME_DIFFERS);
                }
            } else {
                if (dr_device_store_name(device->name, sizeof(device->name), names.name))
                    changes |= DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_NAME);
                // The default name falls back to the current name when the reply has none.
                if (dr_device_store_name(device->default_name, sizeof(device->default_name),
                                         names.default_name ? names.default_name : names.name))
                    changes |= DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_NAME);
                // The advertised name is kept only when it differs from the device name other than
                // in case; otherwise it is cleared and NAME_DIFFERS dropped.
                if (names.advertised_name && names.advertised_name[0] &&
                    strcasecmp(names.advertised_name, device->name) != 0) {
                    if (strcmp(device->advertised_name, names.advertised_name) != 0) {
                        aud_strlcpy(device->advertised_name, names.advertised_name, sizeof(device->advertised_name));
                        changes |= DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_NAME);
                    }
                    device->status_flags |= DR_DEVICE_STATUS_NAME_DIFFERS;
                } else {
                    if (device->advertised_name[0]) {
                        device->advertised_name[0] = '\0';
                        changes |= DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_NAME);
                    }
                    device->status_flags &= ~DR_DEVICE_STATUS_NAME_DIFFERS;
                }
                // Same layout as router_vers from the TXT record; for example, 3.1.4 gives
                // 0x03010400.
                device->software_version = (uint32_t)names.software_version[0] << 24 |
                                           (uint32_t)names.software_version[1] << 16 |
                                           (uint32_t)names.software_version[2] << 8;
                // A zero ARCP version in the reply keeps the value taken from the TXT record.
                if (names.arcp_version)
                    device->arcp_version = names.arcp_version;
            }
            if (old_status != device->status_flags)
                changes |= DR_DEVICE_CHANGE_BIT(DR_DEVICE_CHANGE_STATUS);
        }
    }
    dr_device_notify(device, changes);
    // Only a successful query step continues the query. A names request of its own, or any
    // failure, completes the request here.
    if (code == DR_REQUEST_CODE_NONE && result == AUD_SUCCESS) {
        dr_device_continue_query(device, request);
        return;
    }
    dr_devices_complete_request(device->devices, request, result);
}

// Handles the rename response; a failed status puts the device into the error state. A local
// device re-reads its names with a follow-up under code DR_REQUEST_CODE_NONE. Any other device
// ends in the error state with AUD_ERR_DONE, and the request completes with it.
void dr_device_handle_rename(dr_device *device, dr_request *request, const dgcp_header *packet, uint16_t status)
{
    (void)packet;
    if (!dr_response_is_success(status)) {
        dr_device_fail(device, request, arcp_status_to_result(status & DGCP_STATUS_RESULT_MASK),
                       "DeviceRename: Error renaming");
        return;
    }
    if (device->local) {
        uint16_t opcode = (device->capability_flags & ARCP_CAPABILITY_NAMES_EXTENDED) ? ARCP_OP_NAMES_EXTENDED
                                                                                       : ARCP_OP_NAMES;
        aud_error result = dr_device_send_follow_up(device, request, opcode, DR_REQUEST_CODE_NONE,
                                                    dr_build_nothing, NULL);
        if (result != AUD_SUCCESS)
            dr_device_fail(device, request, result, "QueryDeviceName: Error sending NAMES query");
        return;
    }
    // The device will be found again under its new name.
    dr_device_set_state(device, DR_DEVICE_STATE_ERROR, AUD_ERR_DONE, "Device re-name done");
    dr_devices_complete_request(device->devices, request, AUD_ERR_DONE);
}
