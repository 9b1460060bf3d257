// Receive channels of a routing device: the device's part of each model
// record, how receive channel responses update it, and the two requests an
// application makes on a channel, rename and subscribe.
//
// A channel handle (dr_rxchannel *) comes from dr_device_get_rxchannels or
// dr_device_get_rxchannel_by_number. It stays readable until the device is
// deleted; once the device leaves ACTIVE (or its model is retired) requests
// on it answer AUD_ERR_INVALIDSTATE.

#ifndef DR_RXCHANNEL_H
#define DR_RXCHANNEL_H

#include <stdint.h>

#include "arcp_rxchannel.h"
#include "dr_device.h"
#include "dr_model.h"

enum {
    // "channel@device" with both names at their longest and the NUL.
    k_dr_subscription_text_size = 2 * k_dr_name_size,
};

// The model record followed by the device's part.
typedef struct dr_rxchannel_device {
    dr_rxchannel model;
    dr_device *device;
    uint16_t flow_id;
    uint8_t interface_mask;
    uint8_t interface_bits;
    char subscription[k_dr_subscription_text_size];
    uint32_t stale;
} dr_rxchannel_device;

// Requests.
aud_error dr_rxchannel_subscribe(dr_rxchannel *channel, dr_request_callback callback, dr_request **out,
                                 const char *device_name, const char *channel_name);
aud_error dr_rxchannel_set_name(dr_rxchannel *channel, dr_request_callback callback, dr_request **out,
                                const char *name);
// Asks the device about one channel: 0x3030 without the flag, 0x3031 with
// it, the channel's id in a range query. The channel is stale until the
// channel query reads it again.
aud_error dr_rxchannel_query_request(dr_rxchannel *channel, dr_request_callback callback, dr_request **out,
                                     int flag);

// Getters (0 or NULL for a channel not in use where it matters).
uint16_t dr_rxchannel_get_id(const dr_rxchannel *channel);
uint16_t dr_rxchannel_get_number(const dr_rxchannel *channel);
dr_device *dr_rxchannel_get_device(const dr_rxchannel *channel);
int dr_rxchannel_is_stale(const dr_rxchannel *channel);
const char *dr_rxchannel_get_default_name(const dr_rxchannel *channel);
uint8_t dr_rxchannel_get_subscription_status(const dr_rxchannel *channel);
// "channel@device", NULL when not subscribed.
const char *dr_rxchannel_get_subscription(const dr_rxchannel *channel);
const char *dr_rxchannel_get_subscribed_channel(const dr_rxchannel *channel);
const char *dr_rxchannel_get_subscribed_device(const dr_rxchannel *channel);
int dr_rxchannel_allows_local_subscription(const dr_rxchannel *channel);
int16_t dr_rxchannel_get_reference_level(const dr_rxchannel *channel);
uint32_t dr_rxchannel_get_kind(const dr_rxchannel *channel);

// Used by the device.
void dr_rxchannel_init(dr_rxchannel_device *channel, dr_device *device);
// A standalone channel (not in use: number 0) owned by the caller; NULL
// without memory. dr_rxchannel_free ignores NULL. Never free a channel of a
// device's model this way.
dr_rxchannel *dr_rxchannel_new(dr_device *device);
void dr_rxchannel_free(dr_rxchannel *channel);
// Takes the channel out of use: requests on it are refused from now on.
void dr_rxchannel_detach(dr_rxchannel_device *channel);
// Sets the channel's own stale flag; 1 when it was not set.
int dr_rxchannel_mark_stale_now(dr_rxchannel_device *channel);
// Apply one decoded answer about the channel: an item of the old layout or a
// record of the new one.
aud_error dr_rxchannel_read_item(dr_rxchannel_device *channel, const arcp_rxchannel_info *item,
                                 const dgcp_header *packet, int *changed);
aud_error dr_rxchannel_read_record(dr_rxchannel_device *channel, const arcp_rxchannel_info *record,
                                   const dgcp_header *packet, int *changed);
aud_error dr_rxchannel_set_names(dr_rxchannel_device *channel, const char *name, const char *default_name,
                                 int *changed);
aud_error dr_rxchannel_update_subscription(dr_rxchannel_device *channel, uint16_t flow_id,
                                           const char *channel_name, const char *device_name, uint8_t status,
                                           int *changed);


// Used by the receive flow code.
// The slot (1-based, 0 for none) of the flow the channel receives in.
void dr_rxchannel_set_flow(dr_rxchannel *channel, uint16_t slot);
// The mark says the channel's subscription changed since the receive flow
// code last delivered it.
void dr_rxchannel_set_changed_mark(dr_rxchannel *channel, int changed);
int dr_rxchannel_get_changed_mark(const dr_rxchannel *channel);
// The flow that gave the channel its slot is gone: no slot is left behind and
// the change is marked.
void dr_rxchannel_release_flows(dr_rxchannel *channel);

#endif
