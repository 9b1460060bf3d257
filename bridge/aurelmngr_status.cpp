// The status and metering messages the manager registered for: the caches
// of the local device's status, the deferred 0x8A reply, GPIO states and
// metering levels passed on to the serial line.
//
// Every record of a status body is read only where the received body holds
// it: a count from the wire that claims more records than arrived reads
// none of the missing ones.

#include "aurelmngr_internal.h"

#include <stdio.h>
#include <string.h>

#include "aud_text.h"
#include "conmon_metering_message.h"
#include "sshndlr_send.h"

namespace {

// Metering levels go to the main processor on one message in this many.
const uint32_t k_aurelmngr_metering_divider = 10;
// The second level group carries the receive channels' levels.
const unsigned int k_aurelmngr_rx_level_group = 1;

// Bytes of the 0x0086 answer and what they mean for the 0x8A reply.
const unsigned int k_aurelmngr_86_kind_byte = 0;
const unsigned int k_aurelmngr_86_value_byte = 2;
const uint8_t k_aurelmngr_86_kind_two = 2;

// The 0x00C0 versions by index.
const unsigned int k_aurelmngr_c0_first = 0;
const unsigned int k_aurelmngr_c0_second = 1;
const unsigned int k_aurelmngr_c0_third = 2;

// Copies the three version fields one by one, so the cache's version type and the wire's version
// type need not share a layout.
void aurelmngr_copy_version(util_VersionBytes *out, const conmon_lumivane_version *version)
{
    out->major = version->major;
    out->minor = version->minor;
    out->build = version->build;
}

// Fills the versions cache from a versions message. Each version and value is read into a zeroed
// local and the getters' results are ignored, so whatever a getter does not fill is cached as zero
// instead of keeping what an earlier message left.
void aurelmngr_handle_versions(aurelmngr_Context *context, const uint8_t *body, size_t length)
{
    aurelmngr_VersionsCache *cache = &context->versions;
    conmon_lumivane_version version;
    memset(&version, 0, sizeof(version));
    uint32_t value = 0;
    (void)conmon_lumivane_versions_get_first_version(body, length, &version, &value);
    aurelmngr_copy_version(&cache->first, &version);
    cache->first_value = value;
    // Zeroed again before the second read, so that a second version the body lacks does not repeat
    // the first one.
    memset(&version, 0, sizeof(version));
    value = 0;
    (void)conmon_lumivane_versions_get_second_version(body, length, &version, &value);
    aurelmngr_copy_version(&cache->second, &version);
    cache->second_value = value;
    // A missing model id clears the cached one rather than leaving the previous device's bytes
    // behind.
    const uint8_t *model_id = conmon_lumivane_versions_get_model_id(body, length);
    if (model_id)
        memcpy(cache->model_id, model_id, sizeof(cache->model_id));
    else
        memset(cache->model_id, 0, sizeof(cache->model_id));
    cache->capabilities = conmon_lumivane_versions_get_field(body, length, CONMON_LUMIVANE_VERSIONS_CAPABILITIES);
}

// Reads the version at index of a 0x00C0 body into out; when value is null the getter is asked for
// no value at all, and when value is given it receives zero unless the getter writes one.
void aurelmngr_c0_version(const uint8_t *body, size_t length, unsigned int index, util_VersionBytes *out,
                          uint32_t *value)
{
    conmon_lumivane_version version;
    memset(&version, 0, sizeof(version));
    uint32_t read = 0;
    (void)conmon_lumivane_msgc0_get_version(body, length, index, &version, value ? &read : NULL);
    aurelmngr_copy_version(out, &version);
    if (value)
        *value = read;
}

// Fills the 0x00C0 cache that the 0x96 name and the 0x97 block are built from. The name is cleared
// before the bounded copy, so a shorter or missing name leaves no bytes of a longer earlier one;
// the id is likewise zero-filled when absent.
void aurelmngr_handle_c0(aurelmngr_Context *context, const uint8_t *body, size_t length)
{
    aurelmngr_C0Cache *cache = &context->c0;
    const char *name = conmon_lumivane_msgc0_get_second_name(body, length);
    memset(cache->name, 0, sizeof(cache->name));
    if (name)
        aud_strlcpy(cache->name, name, sizeof(cache->name));
    // The third version carries no value: its place in the 0x97 block is four bytes wide, from
    // offset 76 up to the first version at 80.
    aurelmngr_c0_version(body, length, k_aurelmngr_c0_third, &cache->third, NULL);
    aurelmngr_c0_version(body, length, k_aurelmngr_c0_first, &cache->first, &cache->first_value);
    aurelmngr_c0_version(body, length, k_aurelmngr_c0_second, &cache->second, &cache->second_value);
    const uint8_t *id = conmon_lumivane_msgc0_get_second_id(body, length);
    if (id)
        memcpy(cache->id, id, sizeof(cache->id));
    else
        memset(cache->id, 0, sizeof(cache->id));
    cache->extra_value = conmon_lumivane_msgc0_get_extra_value(body, length);
}

// Forwards every GPIO record of a status body to the serial line. The sender's name is looked up
// from the instance id in the head and copied into a zeroed buffer at most AURELMNGR_NAME_SIZE - 1
// bytes long, so it stays terminated, and it is empty when the client knows no such device. The
// loop stops at the first record the body does not hold.
void aurelmngr_handle_gpio_status(conmon_client *client, const conmon_message_head *head, const uint8_t *body,
                                  size_t length)
{
    conmon_instance_id sender;
    conmon_message_head_get_instance_id(head, &sender);
    const char *sender_name = conmon_client_find_device_name(client, &sender);
    uint8_t name[AURELMNGR_NAME_SIZE];
    memset(name, 0, sizeof(name));
    if (sender_name)
        memcpy(name, sender_name, strnlen(sender_name, sizeof(name) - 1));

    uint16_t field = conmon_lumivane_gpio_status_get_field(body, length);
    uint16_t count = conmon_lumivane_gpio_status_get_count(body, length);
    // A zero count returns before the log line, so nothing is printed or forwarded.
    if (count == 0)
        return;
    printf("CONMON_LUMIVANE_MESSAGE_TYPE_GPIO_STATUS name=%s num state=%x\n", (const char *)name, count);
    for (uint16_t i = 0; i < count; i++) {
        uint32_t trigger = 0, input_mask = 0, input_value = 0, output_mask = 0, output_value = 0;
        if (conmon_lumivane_gpio_status_get_record(body, length, i, &trigger, &input_mask, &input_value, &output_mask,
                                                   &output_value) != AUD_SUCCESS)
            break;
        printf("CONMON_LUMIVANE_MESSAGE_TYPE_GPIO_STATUS field=%x trig=%x in mask=%x in val=%x out mask=%x in val=%x\n",
               field, trigger, input_mask, input_value, output_mask, output_value);
        sshndlr_SendGpioStatus(name, field, trigger, input_mask, input_value, output_mask, output_value);
    }
}

} // namespace

void aurelmngr_HandleStatus11(aurelmngr_Context *context, const uint8_t *body, size_t length)
{
    uint16_t count = conmon_lumivane_interface_status_get_count(body, length);
    (void)conmon_lumivane_interface_status_get_value(body, length);
    for (uint16_t i = 0; i < count; i++) {
        conmon_lumivane_interface_record record;
        if (conmon_lumivane_interface_status_get_record(body, length, i, &record) != AUD_SUCCESS)
            break;
    }
    // An interface status also cancels a pending 0x8A reply, as the main
    // processor expects of the bridge.
    context->pending_reply = AURELMNGR_PENDING_NONE;
}

// Stores the mode that the 0x97 block reports at its mode byte after remapping it; the mode is
// kept even when the records that follow are cut short, and the records themselves are walked but
// not kept.
void aurelmngr_HandleStatus14(aurelmngr_Context *context, const uint8_t *body, size_t length)
{
    context->mode = conmon_lumivane_msg14_get_mode(body, length);
    uint16_t count = conmon_lumivane_msg14_get_count(body, length);
    for (uint16_t i = 0; i < count; i++) {
        uint16_t id = 0;
        char name[CONMON_LUMIVANE_MSG14_NAME_SIZE + 1];
        if (conmon_lumivane_msg14_get_record(body, length, i, &id, name) != AUD_SUCCESS)
            break;
    }
}

// Builds the 0x8A reply only while one is pending. Kind 2 with value 0 gives 2, kind 2 with value
// 1 gives 3, a kind above 2 with value 0 gives 1, and with value 1 gives 4; any other pair (kind
// below 2, or value above 1) sends 0. For example, kind 3 and value 1 send 4.
void aurelmngr_HandleStatus86(aurelmngr_Context *context, const uint8_t *body, size_t length)
{
    if (context->pending_reply == AURELMNGR_PENDING_8A) {
        uint8_t kind = conmon_lumivane_msg86_get_byte(body, length, k_aurelmngr_86_kind_byte);
        uint8_t value = conmon_lumivane_msg86_get_byte(body, length, k_aurelmngr_86_value_byte);
        uint8_t result = 0;
        if (kind == k_aurelmngr_86_kind_two && value == 0)
            result = 2;
        else if (kind == k_aurelmngr_86_kind_two && value == 1)
            result = 3;
        else if (kind > k_aurelmngr_86_kind_two && value == 0)
            result = 1;
        else if (kind > k_aurelmngr_86_kind_two && value == 1)
            result = 4;
        sshndlr_SendReply8A(result);
    }
    // Cleared whatever was pending, so a second 0x0086 sends no second reply and also cancels a
    // pending reply of another kind.
    context->pending_reply = AURELMNGR_PENDING_NONE;
}

// Routes a status message by the type read from its body. Messages without a context, head or
// body, or from another vendor, are dropped, and unknown types are ignored.
void aurelmngr_OnStatusMessage(conmon_client *client, uint16_t channel_type, int direction,
                               const conmon_message_head *head, const uint8_t *body)
{
    (void)channel_type;
    (void)direction;
    aurelmngr_Context *context = (aurelmngr_Context *)conmon_client_get_context(client);
    if (!context || !head || !body ||
        !util_VendorIdEquals(conmon_message_head_get_vendor_id(head), CONMON_VENDOR_ID_LUMIVANE))
        return;
    // Every getter below is bounded by this length from the head, not by any count inside the
    // body.
    size_t length = conmon_message_head_get_body_size(head);
    switch (conmon_lumivane_get_message_type(body, length)) {
    case CONMON_LUMIVANE_TYPE_INTERFACE_STATUS:
        aurelmngr_HandleStatus11(context, body, length);
        break;
    case CONMON_LUMIVANE_TYPE_MSG14:
        aurelmngr_HandleStatus14(context, body, length);
        break;
    case CONMON_LUMIVANE_TYPE_VERSIONS:
        aurelmngr_handle_versions(context, body, length);
        break;
    case CONMON_LUMIVANE_TYPE_MSG86:
        aurelmngr_HandleStatus86(context, body, length);
        break;
    case CONMON_LUMIVANE_TYPE_MSGC0:
        aurelmngr_handle_c0(context, body, length);
        break;
    case CONMON_LUMIVANE_TYPE_GPIO_STATUS:
        // Forwarded from any device, whether or not a GPIO request is
        // pending: the main processor sorts them by name.
        aurelmngr_handle_gpio_status(client, head, body, length);
        break;
    default:
        break;
    }
}

// Forwards receive levels on one metering message in ten. The counter advances on every message
// that has a context, head and body, even while metering is off, so forwarding resumes at the next
// multiple of ten: turned on when the count is 13, the first message sent is the 20th.
void aurelmngr_OnMeteringMessage(conmon_client *client, uint16_t channel_type, int direction,
                                 const conmon_message_head *head, const uint8_t *body)
{
    (void)channel_type;
    (void)direction;
    aurelmngr_Context *context = (aurelmngr_Context *)conmon_client_get_context(client);
    if (!context || !head || !body)
        return;
    context->metering_count++;
    if (context->metering_count % k_aurelmngr_metering_divider != 0 ||
        context->metering_flag != AURELMNGR_METERING_ON)
        return;
    size_t length = conmon_message_head_get_body_size(head);
    uint16_t rx_count = 0;
    if (conmon_metering_message_read_head(body, length, NULL, NULL, &rx_count) != AUD_SUCCESS)
        return;
    const uint8_t *levels = conmon_metering_message_get_levels(body, length, k_aurelmngr_rx_level_group);
    // A body without the level group is forwarded only when it claims zero receive channels, so
    // the serial message never carries a count with no levels behind it.
    if (!levels && rx_count != 0)
        return;
    sshndlr_SendMeterLevels(rx_count, levels);
}

// Any value other than AURELMNGR_METERING_ON stops the forwarding; the value is stored as given.
void aurelmngr_SetMeteringFlag(uint8_t value)
{
    aurelmngr_GetContext()->metering_flag = value;
}

uint8_t aurelmngr_GetMeteringFlag(void)
{
    return aurelmngr_GetContext()->metering_flag;
}
