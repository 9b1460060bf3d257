// The on-demand requests of the handlers: the interface addresses from the
// conmon server's networks table, the interface configuration, the status
// queries whose answer is a deferred reply, and the GPIO control.

#include "aurelmngr_internal.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

const conmon_ipc_timeout k_aurelmngr_on_demand_timeout = {5, 0};
const conmon_ipc_timeout k_aurelmngr_query13_timeout = {2, 0};
const uint32_t k_aurelmngr_query_head_value = 0;

// Address classes by first octet.
const uint8_t k_aurelmngr_loopback_net = 127;
const uint8_t k_aurelmngr_last_unicast_net = 223;
const uint8_t k_aurelmngr_class_a_last = 126;
const uint8_t k_aurelmngr_class_b_first = 128;
const uint8_t k_aurelmngr_class_b_last = 191;
const uint8_t k_aurelmngr_broadcast_host = 255;
const uint32_t k_aurelmngr_mask_a = 0xFF000000u;
const uint32_t k_aurelmngr_mask_b = 0xFFFF0000u;
const uint32_t k_aurelmngr_mask_c = 0xFFFFFF00u;

// The network of an interface, or null: there is none without a table, with
// no network, or for interface 1 unless the device has exactly two.
const conmon_network *aurelmngr_network(uint8_t interface_index)
{
    aurelmngr_Context *context = aurelmngr_GetContext();
    const conmon_networks *networks = context->client ? conmon_client_get_networks(context->client) : NULL;
    if (!networks || networks->count == 0)
        return NULL;
    if (interface_index > 1 || (interface_index == 1 && networks->count != CONMON_MAX_NETWORKS))
        return NULL;
    return &networks->networks[interface_index];
}

bool aurelmngr_address_acceptable(const uint8_t *a)
{
    bool all_zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    if (!((a[0] != 0 && a[3] != 0) || all_zero))
        return false;
    return a[0] != k_aurelmngr_loopback_net && a[0] <= k_aurelmngr_last_unicast_net &&
           a[3] != k_aurelmngr_broadcast_host;
}

uint32_t aurelmngr_netmask(uint8_t first_octet)
{
    if (first_octet >= 1 && first_octet <= k_aurelmngr_class_a_last)
        return k_aurelmngr_mask_a;
    if (first_octet >= k_aurelmngr_class_b_first && first_octet <= k_aurelmngr_class_b_last)
        return k_aurelmngr_mask_b;
    return k_aurelmngr_mask_c;
}

// Sends the body in the shared buffer to target with reply_id pending; a
// failed send leaves nothing pending, so its request gets no reply.
aud_error aurelmngr_send_awaited(aurelmngr_Context *context, uint8_t reply_id, const char *target, size_t length,
                                 const conmon_ipc_timeout *timeout)
{
    context->pending_reply = reply_id;
    aud_error result = aurelmngr_SendControl(context, target, length, timeout, &context->on_demand);
    if (result != AUD_SUCCESS)
        context->pending_reply = AURELMNGR_PENDING_NONE;
    return result;
}

// A head-only query to the local device, answered by a status message.
aud_error aurelmngr_send_query(uint8_t reply_id, uint16_t type, const conmon_ipc_timeout *timeout)
{
    aurelmngr_Context *context = aurelmngr_GetContext();
    if (!context->client)
        return AUD_ERR_INVALIDSTATE;
    size_t length = aurelmngr_BuildHeadBody(context, type, k_aurelmngr_query_head_value);
    return aurelmngr_send_awaited(context, reply_id, NULL, length, timeout);
}

} // namespace

int aurelmngr_GetMacAddress(uint8_t *mac, uint8_t interface_index)
{
    const conmon_network *network = aurelmngr_network(interface_index);
    if (!network || !mac)
        return -1;
    memcpy(mac, network->mac, CONMON_MAC_SIZE);
    return 0;
}

int aurelmngr_GetIpAddress(uint8_t *address, uint8_t interface_index)
{
    const conmon_network *network = aurelmngr_network(interface_index);
    if (!network || !address)
        return -1;
    uint32_t host = ntohl(network->address);
    address[0] = (uint8_t)(host >> 24);
    address[1] = (uint8_t)(host >> 16);
    address[2] = (uint8_t)(host >> 8);
    address[3] = (uint8_t)host;
    return 0;
}

int aurelmngr_SetIpAddress(const uint8_t *address, uint8_t interface_index)
{
    aurelmngr_Context *context = aurelmngr_GetContext();
    if (!address || !aurelmngr_address_acceptable(address))
        return -1;
    // Only an interface the device has takes an address: the rule of the
    // address reads.
    if (!aurelmngr_network(interface_index))
        return -1;
    uint32_t host = (uint32_t)address[0] << 24 | (uint32_t)address[1] << 16 | (uint32_t)address[2] << 8 | address[3];
    size_t length = aurelmngr_BuildInterfaceConfigBody(context, interface_index, htonl(host),
                                                       host ? htonl(aurelmngr_netmask(address[0])) : 0);
    if (length == 0)
        return -1;
    aud_error result = aurelmngr_SendControl(context, NULL, length, &k_aurelmngr_on_demand_timeout,
                                             &context->on_demand);
    return result == AUD_SUCCESS ? 0 : -1;
}

aud_error aurelmngr_SendQuery87(uint8_t reply_id)
{
    return aurelmngr_send_query(reply_id, CONMON_LUMIVANE_TYPE_MSG87, &k_aurelmngr_on_demand_timeout);
}

aud_error aurelmngr_SendQuery13(uint8_t reply_id)
{
    return aurelmngr_send_query(reply_id, CONMON_LUMIVANE_TYPE_INTERFACE_CONFIG, &k_aurelmngr_query13_timeout);
}

aud_error aurelmngr_SendGpioControl(uint8_t reply_id, const char *device_name, uint32_t mask, uint32_t value)
{
    aurelmngr_Context *context = aurelmngr_GetContext();
    if (!context->client)
        return AUD_ERR_INVALIDSTATE;
    if (!device_name)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = conmon_client_subscribe(context->client, aurelmngr_OnConmonResponse, &context->on_demand,
                                               CONMON_CHANNEL_TYPE_STATUS, device_name);
    if (result != AUD_SUCCESS)
        return result;
    size_t length = aurelmngr_BuildGpioControlBody(context, mask, value);
    return aurelmngr_send_awaited(context, reply_id, device_name, length, &k_aurelmngr_on_demand_timeout);
}
