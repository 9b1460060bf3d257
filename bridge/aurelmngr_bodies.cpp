// The control bodies the manager sends, all built in its one shared body
// buffer, and the send that carries them.

#include "aurelmngr_internal.h"

#include <string.h>

namespace {

// Head values: the periodic queries carry 1000000, every other body 0.
const uint32_t k_aurelmngr_periodic_head_value = 1000000;
// Every body that is not a periodic query carries 0 in its head. The E1 query's own value is 1.
const uint32_t k_aurelmngr_zero_head_value = 0;
const uint32_t k_aurelmngr_e1_value = 1;
// Every control message of the bridge is of the vendor class.
const uint16_t k_aurelmngr_message_class = 0xFFFF;
// A GPIO control carries a single record, written at index 0 by the GPIO builder.
const uint16_t k_aurelmngr_gpio_field = 1;
const uint16_t k_aurelmngr_gpio_records = 1;

} // namespace

uint8_t *aurelmngr_StartBody(aurelmngr_Context *context)
{
    // The whole shared buffer is cleared, so no byte of the previous body is left in a field the
    // new one does not set. Because every builder writes here, a body must be sent before the next
    // one is built.
    memset(context->body, 0, sizeof(context->body));
    return context->body;
}

size_t aurelmngr_BuildHeadBody(aurelmngr_Context *context, uint16_t type, uint32_t head_value)
{
    conmon_lumivane_init_head(aurelmngr_StartBody(context), type, head_value);
    // The body is the head alone, so its length is the head's size.
    return conmon_lumivane_get_head_size();
}

size_t aurelmngr_BuildQueryBody(aurelmngr_Context *context, int slot)
{
    switch (slot) {
    case AURELMNGR_SLOT_QUERY_E1: {
        uint8_t *body = aurelmngr_StartBody(context);
        conmon_lumivane_msge1_init(body, k_aurelmngr_periodic_head_value);
        conmon_lumivane_msge1_set_value(body, k_aurelmngr_e1_value);
        return conmon_lumivane_msge1_get_size();
    }
    case AURELMNGR_SLOT_QUERY_VERSIONS:
        return aurelmngr_BuildHeadBody(context, CONMON_LUMIVANE_TYPE_VERSIONS_REQUEST,
                                       k_aurelmngr_periodic_head_value);
    case AURELMNGR_SLOT_QUERY_C0:
        return aurelmngr_BuildHeadBody(context, CONMON_LUMIVANE_TYPE_MSGC1, k_aurelmngr_periodic_head_value);
    case AURELMNGR_SLOT_QUERY_INTERFACES:
        return aurelmngr_BuildHeadBody(context, CONMON_LUMIVANE_TYPE_INTERFACE_CONFIG,
                                       k_aurelmngr_periodic_head_value);
    case AURELMNGR_SLOT_QUERY_14:
        conmon_lumivane_msg15_init(aurelmngr_StartBody(context), k_aurelmngr_zero_head_value);
        return conmon_lumivane_msg15_get_size();
    default:
        // An unknown slot gives length 0, which aurelmngr_SendControl refuses with
        // AUD_ERR_INVALIDPARAMETER.
        return 0;
    }
}

size_t aurelmngr_BuildInterfaceConfigBody(aurelmngr_Context *context, uint16_t interface_index, uint32_t address,
                                          uint32_t netmask)
{
    uint8_t *body = aurelmngr_StartBody(context);
    conmon_lumivane_interface_config_init(body, k_aurelmngr_zero_head_value);
    if (address == 0)
        conmon_lumivane_interface_config_set_dynamic(body, interface_index);
    else
        conmon_lumivane_interface_config_set_static(body, interface_index, address, netmask, 0, 0);
    return conmon_lumivane_interface_config_get_size(body, sizeof(context->body));
}

size_t aurelmngr_BuildGpioControlBody(aurelmngr_Context *context, uint32_t mask, uint32_t value)
{
    uint8_t *body = aurelmngr_StartBody(context);
    conmon_lumivane_gpio_control_init(body, k_aurelmngr_zero_head_value, k_aurelmngr_gpio_field,
                                      k_aurelmngr_gpio_records);
    if (conmon_lumivane_gpio_control_set_record(body, 0, mask, value) != AUD_SUCCESS)
        return 0;
    return conmon_lumivane_gpio_control_get_size(body, sizeof(context->body));
}

aud_error aurelmngr_SendControl(aurelmngr_Context *context, const char *target, size_t length,
                                const conmon_ipc_timeout *timeout, conmon_request **handle)
{
    // Without a client the send fails as a state error, before the length is looked at.
    if (!context->client)
        return AUD_ERR_INVALIDSTATE;
    // Refuses the 0 that a failed build returns, and any length beyond the shared buffer.
    if (length == 0 || length > sizeof(context->body))
        return AUD_ERR_INVALIDPARAMETER;
    return conmon_client_send_control_message(context->client, aurelmngr_OnConmonResponse, handle, target,
                                              k_aurelmngr_message_class, CONMON_VENDOR_ID_LUMIVANE, context->body,
                                              length, timeout);
}
