// Transmit flow configuration: what a caller fills to create a transmit
// flow on a device (or to change one it copied from an existing flow), then
// commits as one request. The caller owns a configuration until it commits
// or frees it; committing consumes it whatever the result.

#ifndef DR_TXFLOW_CONFIG_H
#define DR_TXFLOW_CONFIG_H

#include <stdint.h>

#include "aud_socket.h"
#include "dr_device.h"
#include "dr_flow_handle.h"
#include "dr_model.h"

enum {
    DR_TXFLOW_CONFIG_NEW = 1,
    DR_TXFLOW_CONFIG_COPIED = 2,
    k_dr_txflow_config_addresses = 2,
};

struct dr_device_kind;

typedef struct dr_txflow_config {
    uint32_t handle_type;
    dr_device *device;
    dr_txflow *flow;  // the embedded flow below
    dr_txflow embedded;
    dr_flow_address *address_entries[k_dr_txflow_config_addresses];
    dr_flow_address addresses[k_dr_txflow_config_addresses];
} dr_txflow_config;

// AUD_ERR_INVALIDPARAMETER for a NULL context or device, slot count 0 or
// more slots than the kind's current slots per transmit flow (0 unless the
// device is ACTIVE); AUD_ERR_NOMEMORY.
aud_error dr_txflow_config_new(const struct dr_device_kind *context, uint16_t number, uint16_t slots,
                               dr_txflow_config **out);
aud_error dr_txflow_config_new_audio(dr_device *device, uint16_t number, uint16_t slots, dr_txflow_config **out);
// The same with transport kind 2 (RTP).
aud_error dr_txflow_config_new_audio_transport(dr_device *device, uint16_t number, uint16_t slots,
                                               dr_txflow_config **out);
// A configuration of the flow's kind, number and slots: DR_ERR_INVALID_HANDLE
// for a handle that is not a transmit flow handle, AUD_ERR_INVALIDPARAMETER
// for a flow the device made itself or an audio flow with parameters.
aud_error dr_txflow_config_from_flow(const dr_flow_handle *handle, dr_txflow_config **out);
void dr_txflow_config_free(dr_txflow_config *config);

// Setters: AUD_ERR_INVALIDPARAMETER for NULL; the flag and transport setters
// refuse a copied configuration with AUD_ERR_INVALIDSTATE.
aud_error dr_txflow_config_set_name(dr_txflow_config *config, const char *name);
aud_error dr_txflow_config_set_sample_rate(dr_txflow_config *config, uint32_t sample_rate);
aud_error dr_txflow_config_set_encoding(dr_txflow_config *config, uint16_t encoding);
aud_error dr_txflow_config_set_latency_us(dr_txflow_config *config, uint32_t latency_us);
aud_error dr_txflow_config_set_value(dr_txflow_config *config, uint16_t value);
// IPv4 only; NULL clears the entry. AUD_ERR_INVALIDPARAMETER for an index
// not below the address count.
aud_error dr_txflow_config_set_address(dr_txflow_config *config, uint16_t index, const aud_sockaddr *address);
aud_error dr_txflow_config_set_flag1(dr_txflow_config *config, int on);
// on clears flag bit 4, off sets it.
aud_error dr_txflow_config_set_flag4_clear(dr_txflow_config *config, int on);
// 0 means 1 (plain); above 2: AUD_ERR_INVALIDPARAMETER.
aud_error dr_txflow_config_set_transport(dr_txflow_config *config, uint16_t kind);

// Slots: AUD_ERR_INVALIDPARAMETER for NULL or a slot not below the count,
// AUD_ERR_INVALIDDATA for a channel of another device or kind. set_slot
// moves the channel (it leaves every other slot); put_slot stores without
// that (NULL empties the slot).
aud_error dr_txflow_config_set_slot(dr_txflow_config *config, dr_txchannel *channel, uint16_t slot);
aud_error dr_txflow_config_put_slot(dr_txflow_config *config, uint16_t slot, dr_txchannel *channel);
aud_error dr_txflow_config_remove_channel(dr_txflow_config *config, const dr_txchannel *channel);
uint16_t dr_txflow_config_get_slot_count(const dr_txflow_config *config);
dr_txchannel *dr_txflow_config_get_slot(const dr_txflow_config *config, uint16_t slot);

// Sends the flow (0x2601 with a current record, else 0x2201 with an older
// one) and frees the configuration; the device's transmit flows are marked
// stale. The request through out on success.
aud_error dr_txflow_config_commit(dr_txflow_config *config, dr_request_callback callback, dr_request **out);

#endif
