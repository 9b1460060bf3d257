// Receive flow templates: configurations that name the transmitter rather
// than list addresses (type 4 by two names, type 5 by one name with a
// transmit channel name per slot), their named slots, and their commit as a
// 44-byte flow record with its slot table (0x3241).

#include <stdlib.h>
#include <string.h>

#include "arcp_header.h"
#include "arcp_name_items.h"
#include "arcp_rxflow_record.h"
#include "aud_text.h"
#include "dr_device_internal.h"
#include "dr_rxflow.h"
#include "dr_rxflow_config.h"
#include "dr_rxflow_config_internal.h"

namespace {

// The two template kinds map onto existing config types: a flow template uses the strings type,
// and a channel template uses the slots-and-first type.
enum {
    k_dr_config_type_flow_template = DR_RXFLOW_CONFIG_STRINGS,
    k_dr_config_type_channel_template = DR_RXFLOW_CONFIG_SLOTS_AND_FIRST,
    // Receive channels a channel template feeds at most.
    k_dr_channel_template_max_members = 32,
    // The request code that template commits are sent with.
    k_dr_request_code_plain = 0,
};

// Fields set on a new flow template: the flag plus both names.
const uint32_t k_dr_flow_template_fields =
    DR_RXFLOW_FIELD_FLAG0 | DR_RXFLOW_FIELD_FIRST_STRING | DR_RXFLOW_FIELD_SECOND_STRING;
// Fields set on a new channel template: the flag, value A, the single name and the slot count.
const uint32_t k_dr_channel_template_fields =
    DR_RXFLOW_FIELD_FLAG0 | DR_RXFLOW_FIELD_VALUE_A | DR_RXFLOW_FIELD_FIRST_STRING | DR_RXFLOW_FIELD_SLOT_COUNT;

// One request is built at a time, on the loop's thread: the string table and
// the slot list (some 5 KB) live here rather than on the stack.
arcp_string_table g_arcp_labels;
// Backing entries for g_arcp_channels. dr_fill_slot_list resets the list's count on every build,
// so a previous commit's entries are never sent again.
arcp_slot_entry g_arcp_channel_entries[k_arcp_slot_list_max];
arcp_slot_list g_arcp_channels = {0, k_arcp_slot_list_max, 0, g_arcp_channel_entries};

// What both template creators check before anything else.
aud_error dr_template_check_device(const dr_device *device, dr_flow_config **out)
{
    // Checks run in a fixed order: arguments first, then the negotiated version (AUD_ERR_VERSION),
    // then the ACTIVE state, and last a model. The first failure is returned.
    if (!device || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (dr_device_negotiated_version(device) < k_dr_flow_config_template_version)
        return AUD_ERR_VERSION;
    aud_error result = dr_device_check_state(device, DR_DEVICE_STATE_ACTIVE);
    if (result == AUD_SUCCESS && !device->model)
        result = AUD_ERR_INVALIDSTATE;
    return result;
}

aud_error dr_template_check_name(const char *name)
{
    if (!name)
        return AUD_ERR_INVALIDPARAMETER;
    // A NULL name is a parameter error (AUD_ERR_INVALIDPARAMETER); a name that arcp_name_is_valid
    // rejects is a data error (AUD_ERR_INVALIDDATA).
    return arcp_name_is_valid(name) ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
}

aud_error dr_check_named(const dr_flow_config *config)
{
    if (!config || !config->flow)
        return AUD_ERR_INVALIDPARAMETER;
    if (!dr_flow_config_is_template(config))
        return AUD_ERR_INVALIDSTATE;
    // Named-slot operations need a template config that has a named-slot array with at least one
    // slot.
    return config->named_slots && config->num_named_slots ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
}

dr_flow_config_named_slot *dr_named_slot_holding(const dr_flow_config *config, uint16_t number)
{
    // The first slot whose set holds the number wins. dr_flow_config_add_named_channel refuses a
    // number that is already held, so at most one slot holds a given channel.
    for (uint16_t i = 0; i < config->num_named_slots; i++) {
        if (dr_channel_set_contains(&config->named_slots[i].channels, number))
            return &config->named_slots[i];
    }
    return NULL;
}

uint32_t dr_named_members(const dr_flow_config *config)
{
    uint32_t total = 0;
    // Sums member counts over every named slot. Example: slots holding 3 and 2 channels give 5,
    // which is checked against the 32-member limit.
    for (uint16_t i = 0; i < config->num_named_slots; i++)
        total += config->named_slots[i].channels.count;
    return total;
}

}  // namespace

int dr_flow_config_is_template(const dr_flow_config *config)
{
    // A NULL config is not a template.
    return config
        && (config->type == k_dr_config_type_flow_template || config->type == k_dr_config_type_channel_template);
}

// ---------------------------------------------------------------------------
// Creation

aud_error dr_flow_config_new_channel_template(dr_device *device, uint16_t flow_number, const char *name,
                                              uint16_t slots, dr_flow_config **out)
{
    aud_error result = dr_template_check_device(device, out);
    if (result == AUD_SUCCESS)
        result = dr_template_check_name(name);
    if (result != AUD_SUCCESS)
        return result;
    // The flow slot count must be from 1 up to the model's audio receive flow slot count; 0 or
    // more fails before any config is allocated.
    if (!slots || slots > dr_model_get_rxflow_slots(device->model, AUREL_MEDIA_KIND_AUDIO))
        return AUD_ERR_INVALIDPARAMETER;
    dr_flow_config *config = NULL;
    // The channel template gets as many named slots as flow slots, one transmit channel name per
    // slot.
    result = dr_flow_config_new(device, flow_number, slots, 0, slots, &config);
    if (result != AUD_SUCCESS)
        return result;
    config->type = k_dr_config_type_channel_template;
    config->flow->field_mask |= k_dr_channel_template_fields;
    config->flow->flags |= DR_RXFLOW_FLAG0;
    // The name was validated above; aud_strlcpy still bounds the copy to the first_string buffer.
    aud_strlcpy(config->flow->first_string, name, sizeof(config->flow->first_string));
    *out = config;
    return AUD_SUCCESS;
}

aud_error dr_flow_config_new_flow_template(dr_device *device, uint16_t flow_number, const char *first_name,
                                           const char *second_name, dr_flow_config **out)
{
    aud_error result = dr_template_check_device(device, out);
    if (result == AUD_SUCCESS)
        result = dr_template_check_name(first_name);
    if (result == AUD_SUCCESS)
        result = dr_template_check_name(second_name);
    if (result != AUD_SUCCESS)
        return result;
    dr_flow_config *config = NULL;
    // A flow template has no flow slots of its own but as many named slots as the model allows
    // audio flows.
    result = dr_flow_config_new(device, flow_number, 0, 0,
                                dr_model_get_rxflow_slots(device->model, AUREL_MEDIA_KIND_AUDIO), &config);
    if (result != AUD_SUCCESS)
        return result;
    config->type = k_dr_config_type_flow_template;
    config->flow->field_mask |= k_dr_flow_template_fields;
    config->flow->flags |= DR_RXFLOW_FLAG0;
    aud_strlcpy(config->flow->first_string, first_name, sizeof(config->flow->first_string));
    aud_strlcpy(config->flow->second_string, second_name, sizeof(config->flow->second_string));
    *out = config;
    return AUD_SUCCESS;
}

aud_error dr_flow_config_from_template_flow(const dr_flow_handle *handle, dr_flow_config **out)
{
    const dr_rxflow_table_item *item =
        (const dr_rxflow_table_item *)dr_flow_handle_target(handle, DR_FLOW_HANDLE_RX);
    if (!item || !item->device)
        return DR_ERR_INVALID_HANDLE;
    const dr_rxflow &flow = item->flow;
    if (!out || !flow.field_mask)
        return AUD_ERR_INVALIDPARAMETER;
    // This path checks k_arcp_version_caps_extended, whereas the two creators check
    // k_dr_flow_config_template_version.
    if (dr_device_negotiated_version(item->device) < k_arcp_version_caps_extended)
        return AUD_ERR_VERSION;
    if (!item->device->model)
        return AUD_ERR_INVALIDSTATE;
    uint32_t type = dr_rxflow_get_state(&flow);
    uint16_t slots = 0;
    uint16_t named;
    // Example: a channel template flow with 4 slots yields 4 flow slots and 4 named slots. A flow
    // template yields 0 flow slots and the model's slot count as named slots. Any other type is
    // refused.
    if (type == k_dr_config_type_flow_template)
        named = dr_model_get_rxflow_slots(item->device->model, AUREL_MEDIA_KIND_AUDIO);
    else if (type == k_dr_config_type_channel_template)
        named = slots = flow.num_slots;
    else
        return AUD_ERR_INVALIDPARAMETER;
    dr_flow_config *config = NULL;
    aud_error result = dr_flow_config_new(item->device, flow.head.number, slots, 0, named, &config);
    if (result != AUD_SUCCESS)
        return result;
    // Only the id, field_mask and flags are taken from the flow; its strings and slot contents are
    // not read here.
    config->flow->head.id = flow.head.id;
    config->flow->field_mask = flow.field_mask;
    config->flow->flags = flow.flags;
    config->type = type;
    // Because of this mode, the commit sends only the slot table, not a new flow record.
    config->mode = DR_FLOW_CONFIG_MODE_FROM_TEMPLATE;
    *out = config;
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Named slots

aud_error dr_flow_config_add_named_channel(dr_flow_config *config, const dr_rxchannel *channel, const char *name)
{
    aud_error result = dr_check_named(config);
    if (result != AUD_SUCCESS)
        return result;
    if (!channel || !name)
        return AUD_ERR_INVALIDPARAMETER;
    if (!arcp_name_is_valid(name))
        return AUD_ERR_INVALIDDATA;
    // A number of 0 means the config could not number the channel, and the call fails with
    // AUD_ERR_INVALIDPARAMETER.
    uint16_t number = dr_flow_config_channel_number(config, channel);
    if (!number)
        return AUD_ERR_INVALIDPARAMETER;
    // A channel already held by any slot gets AUD_ERR_ALREADY, even when the name is the same.
    if (dr_named_slot_holding(config, number))
        return AUD_ERR_ALREADY;
    dr_flow_config_named_slot *target = NULL;
    if (config->type == k_dr_config_type_channel_template) {
        if (dr_named_members(config) >= k_dr_channel_template_max_members)
            return AUD_ERR_NOBUFS;
        // Receive channels fed by the same transmit channel share its slot.
        for (uint16_t i = 0; !target && i < config->num_named_slots; i++) {
            if (strcmp(config->named_slots[i].name, name) == 0)
                target = &config->named_slots[i];
        }
    }
    // Otherwise the first slot with an empty name is taken. In a flow template two channels with
    // the same name take two slots, since only channel templates share.
    for (uint16_t i = 0; !target && i < config->num_named_slots; i++) {
        if (!config->named_slots[i].name[0])
            target = &config->named_slots[i];
    }
    if (!target)
        return AUD_ERR_NOBUFS;
    // The name is written only into a free slot; a shared slot keeps the name it has, which equals
    // name.
    if (!target->name[0])
        aud_strlcpy(target->name, name, sizeof(target->name));
    dr_channel_set_add(&target->channels, number);
    return AUD_SUCCESS;
}

aud_error dr_flow_config_remove_named_channel(dr_flow_config *config, const dr_rxchannel *channel)
{
    aud_error result = dr_check_named(config);
    if (result != AUD_SUCCESS)
        return result;
    // A NULL channel is treated like a channel the config cannot number.
    uint16_t number = channel ? dr_flow_config_channel_number(config, channel) : 0;
    if (!number)
        return AUD_ERR_INVALIDPARAMETER;
    dr_flow_config_named_slot *slot = dr_named_slot_holding(config, number);
    if (!slot)
        return AUD_ERR_NOTFOUND;
    dr_channel_set_remove(&slot->channels, number);
    // An empty slot is free again, for any transmit channel.
    if (!slot->channels.count)
        slot->name[0] = 0;
    return AUD_SUCCESS;
}

const dr_flow_config_named_slot *dr_flow_config_find_named_slot(const dr_flow_config *config,
                                                                const dr_rxchannel *channel)
{
    // Every failure, whether a bad config or an unknown channel, answers NULL with no error code.
    if (dr_check_named(config) != AUD_SUCCESS)
        return NULL;
    uint16_t number = dr_flow_config_channel_number(config, channel);
    return number ? dr_named_slot_holding(config, number) : NULL;
}

// ---------------------------------------------------------------------------
// Commit

namespace {

// One entry per receive channel of each named slot, in slot order and
// channel order, each naming its slot's transmit channel.
aud_error dr_fill_slot_list(const dr_flow_config *config, arcp_slot_list *list)
{
    const dr_model *model = config->device->model;
    // flow_id and count are set before the model check, so the list is empty and carries the
    // flow's id even on AUD_ERR_INVALIDSTATE.
    list->count = 0;
    list->flow_id = config->flow->head.id;
    if (!model)
        return AUD_ERR_INVALIDSTATE;
    for (uint16_t i = 0; i < config->num_named_slots; i++) {
        const dr_flow_config_named_slot &slot = config->named_slots[i];
        // Channel numbers are walked from 1 up to the set's capacity, so entries come out in
        // ascending channel order within each slot. An empty slot is skipped without scanning.
        for (uint32_t number = 1; slot.channels.count && number <= slot.channels.capacity; number++) {
            if (!dr_channel_set_contains(&slot.channels, (uint16_t)number))
                continue;
            const dr_rxchannel *channel = dr_model_rxchannel_by_kind(model, AUREL_MEDIA_KIND_AUDIO, (uint16_t)number);
            // The device lost channels since they were named: sending the
            // rest would quietly drop a subscription.
            if (!channel)
                return AUD_ERR_INVALIDDATA;
            // Running past the list's capacity fails the whole fill with AUD_ERR_NOBUFS instead of
            // sending part of the entries.
            if (list->count >= list->capacity)
                return AUD_ERR_NOBUFS;
            arcp_slot_entry &entry = list->entries[list->count++];
            memset(&entry, 0, sizeof(entry));
            // The entry holds the channel's id from its head, not the number it was looked up by.
            entry.channel = channel->head.id;
            aud_strlcpy(entry.name, slot.name, sizeof(entry.name));
        }
    }
    return AUD_SUCCESS;
}

struct dr_template_argument {
    const dr_flow_config *config;
};

aud_error dr_build_template(dr_device *device, dgcp_packet *packet, const void *argument)
{
    (void)device;
    const dr_flow_config *config = ((const dr_template_argument *)argument)->config;
    // A body that cannot be started is reported as AUD_ERR_NOMEMORY, as is a slot table that does
    // not fit.
    if (!arcp_rxflow_config_body_init(packet))
        return AUD_ERR_NOMEMORY;
    // The label table is reset on every build, so labels from an earlier request do not carry
    // over.
    arcp_string_table_reset(&g_arcp_labels, k_arcp_string_table_max);
    aud_error result = dr_fill_slot_list(config, &g_arcp_channels);
    if (result != AUD_SUCCESS)
        return result;
    // A configuration of an existing template changes only its slots: the
    // table goes on the body's own list, without a flow record.
    if (config->mode == DR_FLOW_CONFIG_MODE_NEW)
        return arcp_rxflow_record_write(packet, config->flow, &g_arcp_channels, NULL, NULL, &g_arcp_labels);
    return arcp_slot_table_write(packet, NULL, &g_arcp_channels, &g_arcp_labels) ? AUD_SUCCESS : AUD_ERR_NOMEMORY;
}

}  // namespace

// On success the config is freed here and the caller must not use it again. On a failed send it
// stays the caller's and can be committed again or freed.
aud_error dr_flow_config_commit_template(dr_flow_config *config, dr_request_callback callback, dr_request **out)
{
    dr_template_argument argument = {config};
    aud_error result = dr_device_send_request(config->device, callback, out, ARCP_OP_RXFLOW_CONFIGURE_RECORD,
                                              k_dr_request_code_plain, dr_build_template, &argument);
    if (result == AUD_SUCCESS)
        dr_flow_config_free(config);
    return result;
}
