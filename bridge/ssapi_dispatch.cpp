// The dispatcher's two builds from one source: tarvos, and with
// BRIDGE_SWITCHLESS set the switchless tarvos-lite, which has no slots for
// the switch requests 0x1B, 0x1C, 0x1E, their replies and 0xD0, dispatches
// no 0x9F, and has a receive buffer one byte shorter.

#include <stdio.h>

#include "ssapi.h"
#include "sslink.h"
#include "uart.h"

#ifndef BRIDGE_SWITCHLESS
#error "the dispatcher is built once per bridge build: BRIDGE_SWITCHLESS must be 0 or 1"
#endif

namespace {

const int k_ssapi_no_slot = -1;
const uint8_t k_ssapi_request_mask = 0x7F;
// Ids at and above this (once the reply bit is off) have no request.
const uint8_t k_ssapi_request_limit = 0x20;
const uint8_t k_ssapi_id_meter_levels = 0xC0;
const int k_ssapi_slot_meter_levels = 50;
#if BRIDGE_SWITCHLESS
const uint8_t k_ssapi_id_reply_9f = 0x9F;
#else
const uint8_t k_ssapi_id_port_link = 0xD0;
const int k_ssapi_slot_port_link = 61;
#endif

// Null: the slot answers with default_msg_handler.
ssapi_Handler ssapi_slots[SSAPI_SLOT_COUNT];
uint8_t ssapi_rx_buffer[SSAPI_RX_CAPACITY];

// The slot of a request and, one after it, of its reply.
int ssapi_pair_slot(uint8_t request)
{
    if (request >= 0x01 && request <= 0x0A)
        return 2 * (request - 0x01);
    if (request == 0x1D)
        return 20;
    if (request >= 0x0B && request <= 0x0F)
        return 22 + 2 * (request - 0x0B);
    if (request >= 0x11 && request <= 0x19)
        return 32 + 2 * (request - 0x11);
    if (request == 0x1A)
        return 51;
    if (request == 0x1F)
        return 53;
#if !BRIDGE_SWITCHLESS
    if (request == 0x1B)
        return 55;
    if (request == 0x1C)
        return 57;
    if (request == 0x1E)
        return 59;
#endif
    return k_ssapi_no_slot;
}

int ssapi_slot_of(uint8_t id)
{
    if (id == k_ssapi_id_meter_levels)
        return k_ssapi_slot_meter_levels;
#if !BRIDGE_SWITCHLESS
    if (id == k_ssapi_id_port_link)
        return k_ssapi_slot_port_link;
#endif
#if BRIDGE_SWITCHLESS
    // The switchless build keeps slot 54 so that its table has the common
    // layout, but dispatches no 0x9F there: a stray 0x9F gets the default
    // reply like the other switch replies.
    if (id == k_ssapi_id_reply_9f)
        return k_ssapi_no_slot;
#endif
    uint8_t request = (uint8_t)(id & k_ssapi_request_mask);
    if (request >= k_ssapi_request_limit)
        return k_ssapi_no_slot;
    int slot = ssapi_pair_slot(request);
    if (slot == k_ssapi_no_slot)
        return k_ssapi_no_slot;
    return (id & SSAPI_REPLY_BIT) ? slot + 1 : slot;
}

} // namespace

int ssapi_Init(const char *device_path, const ssapi_ProcTable *table)
{
    sslink_Config config = {
        device_path,    uart_Open,       uart_ReadByte, uart_Write,
        ssapi_Dispatch, ssapi_rx_buffer, (int)sizeof(ssapi_rx_buffer),
    };
    int result = sslink_Init(&config);
    if (!table) {
        printf("ERROR: %s's proc_ptr argument is NULL\n", "ssapi_Init");
        return -1;
    }
    for (int k = 0; k < SSAPI_SLOT_COUNT; k++) {
        if (table->handlers[k])
            ssapi_slots[k] = table->handlers[k];
    }
    return result;
}

void ssapi_Dispatch(const uint8_t *frame, size_t length)
{
    if (!frame || length == 0)
        return;
    int slot = ssapi_slot_of(frame[0]);
    ssapi_Handler handler = slot == k_ssapi_no_slot ? nullptr : ssapi_slots[slot];
    if (handler)
        handler(frame, length);
    else
        default_msg_handler(frame, length);
}
