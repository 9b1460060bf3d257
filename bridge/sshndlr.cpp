// The request handlers both bridge builds share that are served from the
// Aurel manager and the bridge's own state.

#include "sshndlr.h"

#include <stdio.h>
#include <string.h>

#include "aurelmngr.h"
#include "ssapi.h"
#include "sshndlr_send.h"

namespace {

// Offsets of a frame.
const size_t k_sshndlr_id = 0;
const size_t k_sshndlr_length = 1;
const size_t k_sshndlr_status = 2;
const size_t k_sshndlr_code = 3;
const size_t k_sshndlr_data = 4;
const size_t k_sshndlr_payload = 2;
// Bytes of a frame around its payload: id and length before, checksum after.
const size_t k_sshndlr_frame_overhead = 3;

// Reply lengths, checksum included.
const size_t k_sshndlr_mac_reply_length = 11;
const size_t k_sshndlr_ip_reply_length = 9;
const size_t k_sshndlr_reply86_length = 21;
const size_t k_sshndlr_metering_reply_length = 6;
const size_t k_sshndlr_reply8a_length = 6;
const size_t k_sshndlr_channel_config_reply_length = 6;
const size_t k_sshndlr_reply8e_length = 6;
const size_t k_sshndlr_device_list_reply_length = 40;
const size_t k_sshndlr_name_reply_length = 37;
const size_t k_sshndlr_domain_reply_length = 147;
static_assert(AURELMNGR_STATUS_FRAME_SIZE <= SSHNDLR_REPLY_BUFFER_SIZE, "the status block fits the reply buffer");
static_assert(k_sshndlr_domain_reply_length <= SSHNDLR_REPLY_BUFFER_SIZE, "the domain reply fits the reply buffer");

const size_t k_sshndlr_mac_size = 6;
const size_t k_sshndlr_ipv4_size = 4;
// A name field of the protocol: 32 bytes, NUL-terminated when shorter.
const size_t k_sshndlr_name_field = AURELMNGR_NAME_SIZE;

// Request 0x1A: [2] receive channel, [3..34] transmit channel name,
// [35..66] transmit device name.
const size_t k_sshndlr_route_channel = 2;
const size_t k_sshndlr_route_tx_channel = 3;
const size_t k_sshndlr_route_tx_device = k_sshndlr_route_tx_channel + k_sshndlr_name_field;
const size_t k_sshndlr_route_last = k_sshndlr_route_tx_device + k_sshndlr_name_field - 1;

// Request 0x1D: [2..33] device name, [34] mask, [35] value.
const size_t k_sshndlr_gpio_name = 2;
const size_t k_sshndlr_gpio_mask = k_sshndlr_gpio_name + k_sshndlr_name_field;
const size_t k_sshndlr_gpio_value = k_sshndlr_gpio_mask + 1;

// Reply 0x9F: [2..17] domain id, [18..49] name, [50] DDM-connected flag.
const size_t k_sshndlr_domain_id = 2;
const size_t k_sshndlr_domain_name = k_sshndlr_domain_id + AURELMNGR_DOMAIN_ID_SIZE;
const size_t k_sshndlr_domain_flag = k_sshndlr_domain_name + k_sshndlr_name_field;

// Reply 0x8C: the channel layout code the main processor knows for equal
// transmit and receive counts.
const uint8_t k_sshndlr_layout_16 = 1;
const uint8_t k_sshndlr_layout_8 = 1;
const uint8_t k_sshndlr_layout_4 = 2;
const uint8_t k_sshndlr_layout_2 = 3;

const uint8_t k_sshndlr_id_reply_8a = 0x8A;
const uint8_t k_sshndlr_id_gpio = 0x9D;

// The Aurel API objects are gone only after a rename whose reopen failed;
// the requests that need them are refused until a reopen succeeds.
bool sshndlr_aurel_available(void)
{
    return aurelmngr_GetRuntime() != NULL;
}

// A fixed-width name field of a request, NUL-terminated: a name that fills
// the field is taken whole, never read past it.
void sshndlr_copy_name(char (&name)[AURELMNGR_NAME_SIZE + 1], const uint8_t *field)
{
    memcpy(name, field, k_sshndlr_name_field);
    name[k_sshndlr_name_field] = '\0';
}

void sshndlr_get_mac(const uint8_t *frame, uint8_t interface_index)
{
    uint8_t mac[k_sshndlr_mac_size];
    if (aurelmngr_GetMacAddress(mac, interface_index) != 0) {
        sshndlr_SendFailure(frame, k_sshndlr_mac_reply_length, SSAPI_CODE_FAILED);
        return;
    }
    uint8_t *reply = sshndlr_StartReply(frame, k_sshndlr_mac_reply_length, SSAPI_STATUS_OK, SSAPI_CODE_NONE);
    memcpy(reply + k_sshndlr_data, mac, sizeof(mac));
    ssapi_Send(reply, k_sshndlr_mac_reply_length);
}

void sshndlr_get_ip(const uint8_t *frame, uint8_t interface_index)
{
    uint8_t address[k_sshndlr_ipv4_size];
    if (aurelmngr_GetIpAddress(address, interface_index) != 0) {
        sshndlr_SendFailure(frame, k_sshndlr_ip_reply_length, SSAPI_CODE_FAILED);
        return;
    }
    uint8_t *reply = sshndlr_StartReply(frame, k_sshndlr_ip_reply_length, SSAPI_STATUS_OK, SSAPI_CODE_NONE);
    memcpy(reply + k_sshndlr_data, address, sizeof(address));
    ssapi_Send(reply, k_sshndlr_ip_reply_length);
}

void sshndlr_set_ip(const uint8_t *frame, size_t length, uint8_t interface_index)
{
    if (!sshndlr_HasFields(frame, length, k_sshndlr_payload + k_sshndlr_ipv4_size - 1))
        return;
    uint8_t address[k_sshndlr_ipv4_size];
    memcpy(address, frame + k_sshndlr_payload, sizeof(address));
    sshndlr_SendOutcome(frame, aurelmngr_SetIpAddress(address, interface_index) == 0);
}

uint8_t sshndlr_layout_of(uint16_t count)
{
    switch (count) {
    case 2:
        return k_sshndlr_layout_2;
    case 4:
        return k_sshndlr_layout_4;
    case 8:
        return k_sshndlr_layout_8;
    case 16:
        return k_sshndlr_layout_16;
    default:
        return 0;
    }
}

} // namespace

// ---- Requests the bridge does not implement ----

void sshndlr_RejectReq01(const uint8_t *frame, size_t length)
{
    (void)length;
    sshndlr_SendStatus(frame, SSAPI_STATUS_FAILED, SSAPI_CODE_NOT_SUPPORTED);
}

void sshndlr_RejectReq05(const uint8_t *frame, size_t length)
{
    (void)length;
    sshndlr_SendStatus(frame, SSAPI_STATUS_FAILED, SSAPI_CODE_NOT_SUPPORTED);
}

void sshndlr_RejectReq06(const uint8_t *frame, size_t length)
{
    (void)length;
    // The reply keeps the 21-byte layout the main processor reads for 0x86.
    sshndlr_SendFailure(frame, k_sshndlr_reply86_length, SSAPI_CODE_NOT_SUPPORTED);
}

void sshndlr_RejectReq09(const uint8_t *frame, size_t length)
{
    (void)length;
    sshndlr_SendStatus(frame, SSAPI_STATUS_FAILED, SSAPI_CODE_NOT_SUPPORTED);
}

void sshndlr_RejectReq0B(const uint8_t *frame, size_t length)
{
    (void)length;
    sshndlr_SendStatus(frame, SSAPI_STATUS_FAILED, SSAPI_CODE_NOT_SUPPORTED);
}

void sshndlr_RejectReq0D(const uint8_t *frame, size_t length)
{
    (void)length;
    sshndlr_SendStatus(frame, SSAPI_STATUS_FAILED, SSAPI_CODE_NOT_SUPPORTED);
}

void sshndlr_RejectReq0E(const uint8_t *frame, size_t length)
{
    (void)length;
    sshndlr_SendFailure(frame, k_sshndlr_reply8e_length, SSAPI_CODE_NOT_SUPPORTED);
}

void sshndlr_RejectReq11(const uint8_t *frame, size_t length)
{
    (void)length;
    sshndlr_SendStatus(frame, SSAPI_STATUS_FAILED, SSAPI_CODE_NOT_SUPPORTED);
}

void sshndlr_RejectReq15(const uint8_t *frame, size_t length)
{
    (void)length;
    sshndlr_SendStatus(frame, SSAPI_STATUS_FAILED, SSAPI_CODE_NOT_SUPPORTED);
}

// ---- Interface addresses ----

void sshndlr_GetMacAddress0(const uint8_t *frame, size_t length)
{
    (void)length;
    sshndlr_get_mac(frame, 0);
}

void sshndlr_GetMacAddress1(const uint8_t *frame, size_t length)
{
    (void)length;
    sshndlr_get_mac(frame, 1);
}

void sshndlr_SetIpAddress0(const uint8_t *frame, size_t length)
{
    sshndlr_set_ip(frame, length, 0);
}

void sshndlr_SetIpAddress1(const uint8_t *frame, size_t length)
{
    sshndlr_set_ip(frame, length, 1);
}

void sshndlr_GetIpAddress0(const uint8_t *frame, size_t length)
{
    (void)length;
    sshndlr_get_ip(frame, 0);
}

void sshndlr_GetIpAddress1(const uint8_t *frame, size_t length)
{
    (void)length;
    sshndlr_get_ip(frame, 1);
}

// ---- Metering ----

void sshndlr_SetMetering(const uint8_t *frame, size_t length)
{
    if (!sshndlr_HasFields(frame, length, k_sshndlr_payload))
        return;
    uint8_t value = frame[k_sshndlr_payload];
    if (value != AURELMNGR_METERING_ON && value != AURELMNGR_METERING_OFF) {
        sshndlr_SendStatus(frame, SSAPI_STATUS_FAILED, SSAPI_CODE_OUT_OF_RANGE);
        return;
    }
    aurelmngr_SetMeteringFlag(value);
    sshndlr_SendStatus(frame, SSAPI_STATUS_OK, SSAPI_CODE_NONE);
}

void sshndlr_GetMetering(const uint8_t *frame, size_t length)
{
    (void)length;
    uint8_t *reply =
        sshndlr_StartReply(frame, k_sshndlr_metering_reply_length, SSAPI_STATUS_OK, SSAPI_CODE_NONE);
    reply[k_sshndlr_data] = aurelmngr_GetMeteringFlag();
    ssapi_Send(reply, k_sshndlr_metering_reply_length);
}

// ---- The deferred reply 0x8A ----

void sshndlr_RequestReply8A(const uint8_t *frame, size_t length)
{
    (void)length;
    if (!sshndlr_aurel_available()) {
        sshndlr_SendFailure(frame, k_sshndlr_reply8a_length, SSAPI_CODE_FAILED);
        return;
    }
    // The answer comes with the local device's 0x0086 status; a query that
    // could not be sent has nothing to wait for and gets no reply.
    aud_error result = aurelmngr_SendQuery87(k_sshndlr_id_reply_8a);
    if (result != AUD_SUCCESS)
        printf("ERROR: query for reply 0x8A not sent: %s\n", aud_error_get_name(result));
}

// ---- Local device ----

void sshndlr_GetChannelConfig(const uint8_t *frame, size_t length)
{
    (void)length;
    uint16_t tx = 0;
    uint16_t rx = 0;
    if (aurelmngr_GetChannelCounts(&tx, &rx) != 0) {
        sshndlr_SendFailure(frame, k_sshndlr_channel_config_reply_length, SSAPI_CODE_FAILED);
        return;
    }
    uint8_t layout = tx == rx ? sshndlr_layout_of(tx) : 0;
    if (layout == 0) {
        sshndlr_SendFailure(frame, k_sshndlr_channel_config_reply_length, SSAPI_CODE_NO_VALUE);
        return;
    }
    uint8_t *reply =
        sshndlr_StartReply(frame, k_sshndlr_channel_config_reply_length, SSAPI_STATUS_OK, SSAPI_CODE_NONE);
    reply[k_sshndlr_data] = layout;
    ssapi_Send(reply, k_sshndlr_channel_config_reply_length);
}

void sshndlr_GetDeviceList(const uint8_t *frame, size_t length)
{
    (void)length;
    if (aurelmngr_ReportDeviceList() != 0)
        sshndlr_SendFailure(frame, k_sshndlr_device_list_reply_length, SSAPI_CODE_FAILED);
}

void sshndlr_GetDeviceName(const uint8_t *frame, size_t length)
{
    (void)length;
    uint8_t *reply = sshndlr_StartReply(frame, k_sshndlr_name_reply_length, SSAPI_STATUS_OK, SSAPI_CODE_NONE);
    aurelmngr_GetDeviceName(reply + k_sshndlr_data);
    ssapi_Send(reply, k_sshndlr_name_reply_length);
}

void sshndlr_GetDeviceStatus(const uint8_t *frame, size_t length)
{
    (void)length;
    uint8_t *reply = sshndlr_StartReply(frame, AURELMNGR_STATUS_FRAME_SIZE, SSAPI_STATUS_OK, SSAPI_CODE_NONE);
    if (aurelmngr_GetDeviceStatus(reply) != 0) {
        reply[k_sshndlr_status] = SSAPI_STATUS_FAILED;
        reply[k_sshndlr_code] = SSAPI_CODE_FAILED;
    }
    ssapi_Send(reply, AURELMNGR_STATUS_FRAME_SIZE);
}

void sshndlr_RenameDevice(const uint8_t *frame, size_t length)
{
    // The name must end inside the payload: the checksum byte is no
    // terminator, and nothing past the frame is ever read.
    size_t payload = length >= k_sshndlr_frame_overhead ? length - k_sshndlr_frame_overhead : 0;
    if (!memchr(frame + k_sshndlr_payload, '\0', payload)) {
        sshndlr_SendStatus(frame, SSAPI_STATUS_FAILED, SSAPI_CODE_OUT_OF_RANGE);
        return;
    }
    // The reply reports the whole rename and goes out once the manager has
    // been closed and opened again.
    const char *name = reinterpret_cast<const char *>(frame + k_sshndlr_payload);
    sshndlr_SendOutcome(frame, aurelmngr_RenameDevice(name) == 0);
}

void sshndlr_SetAurelRoute(const uint8_t *frame, size_t length)
{
    if (!sshndlr_HasFields(frame, length, k_sshndlr_route_last))
        return;
    char tx_channel[AURELMNGR_NAME_SIZE + 1];
    char tx_device[AURELMNGR_NAME_SIZE + 1];
    sshndlr_copy_name(tx_channel, frame + k_sshndlr_route_tx_channel);
    sshndlr_copy_name(tx_device, frame + k_sshndlr_route_tx_device);
    // Only the request is reported here; its result is printed when the
    // local device answers.
    sshndlr_SendOutcome(frame, aurelmngr_SetAurelRoute(frame[k_sshndlr_route_channel], tx_channel, tx_device) == 0);
}

void sshndlr_SetRemoteGpio(const uint8_t *frame, size_t length)
{
    if (!sshndlr_HasFields(frame, length, k_sshndlr_gpio_value))
        return;
    if (!sshndlr_aurel_available()) {
        sshndlr_SendStatus(frame, SSAPI_STATUS_FAILED, SSAPI_CODE_FAILED);
        return;
    }
    char device[AURELMNGR_NAME_SIZE + 1];
    sshndlr_copy_name(device, frame + k_sshndlr_gpio_name);
    // The device's GPIO status messages answer as 0x9D frames; a control
    // that could not be sent has nothing to answer it.
    aud_error result =
        aurelmngr_SendGpioControl(k_sshndlr_id_gpio, device, frame[k_sshndlr_gpio_mask], frame[k_sshndlr_gpio_value]);
    if (result != AUD_SUCCESS)
        printf("ERROR: GPIO control to \"%s\" not sent: %s\n", device, aud_error_get_name(result));
}

void sshndlr_GetDomainInfo(const uint8_t *frame, size_t length)
{
    (void)length;
    // No status bytes: the domain id starts at [2].
    uint8_t *reply = sshndlr_ReplyBuffer(k_sshndlr_domain_reply_length);
    reply[k_sshndlr_id] = (uint8_t)(frame[k_sshndlr_id] | SSAPI_REPLY_BIT);
    reply[k_sshndlr_length] = (uint8_t)k_sshndlr_domain_reply_length;
    // One byte more than the field: a name of 32 characters or more fills
    // the field without a terminator, as the main processor expects.
    char name[k_sshndlr_name_field + 1];
    uint8_t connected = 0;
    aurelmngr_GetDomainInfo(reply + k_sshndlr_domain_id, name, sizeof(name), &connected);
    memcpy(reply + k_sshndlr_domain_name, name, strnlen(name, k_sshndlr_name_field));
    reply[k_sshndlr_domain_flag] = connected;
    ssapi_Send(reply, k_sshndlr_domain_reply_length);
}
