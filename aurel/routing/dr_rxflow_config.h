// Receive flow configuration: a caller fills a description of a receive
// flow given by its slots (each a set of receive channels) and its source
// addresses, optionally with RTP parameters taken from an SDP session, and
// commits it to the device as one request (0x3201, the older record form,
// which every device takes). The configuration belongs to the caller until
// a commit that sent it, or dr_flow_config_free.

#ifndef DR_RXFLOW_CONFIG_H
#define DR_RXFLOW_CONFIG_H

#include <stdint.h>

#include "dr_device.h"
#include "dr_model.h"
#include "dr_rxflow_table.h"
#include "sdp.h"

enum {
    DR_FLOW_CONFIG_MODE_NEW = 0,
    DR_FLOW_CONFIG_MODE_FROM_TEMPLATE = 1,
    DR_FLOW_CONFIG_MODE_FROM_MANUAL = 2,
};

typedef struct dr_flow_config {
    uint32_t type;  // configuration type: 3
    uint32_t mode;
    dr_device *device;
    dr_rxflow *flow;  // stand-alone, with its own storage
} dr_flow_config;

// AUD_ERR_INVALIDPARAMETER for slots 0 or above the audio kind's slots per
// receive flow, AUD_ERR_VERSION below protocol 0x2600; address entries for
// the device's interfaces.
aud_error dr_flow_config_new_manual(dr_device *device, uint16_t flow_number, uint16_t slots, dr_flow_config **out);
// The same with RTP transport: flag bits 0 and 1, or bit 0 only.
aud_error dr_flow_config_new_rtp3(dr_device *device, uint16_t flow_number, uint16_t slots, dr_flow_config **out);
aud_error dr_flow_config_new_rtp1(dr_device *device, uint16_t flow_number, uint16_t slots, dr_flow_config **out);
// A type-3 configuration of an existing manual flow: its id and slots, no
// addresses.
aud_error dr_flow_config_from_manual_flow(const dr_flow_handle *handle, dr_flow_config **out);
void dr_flow_config_free(dr_flow_config *config);

aud_error dr_flow_config_get_num_slots(const dr_flow_config *config, uint16_t *out);
uint16_t dr_flow_config_get_slot_size(const dr_flow_config *config, uint16_t slot);
// The channel leaves every other slot and joins this one.
aud_error dr_flow_config_set_channel_slot(dr_flow_config *config, const dr_rxchannel *channel, uint16_t slot);
aud_error dr_flow_config_remove_channel(dr_flow_config *config, const dr_rxchannel *channel);
aud_error dr_flow_config_set_encoding(dr_flow_config *config, uint16_t encoding);
// NULL clears the entry; otherwise an IPv4 multicast address (network
// order) with its port.
aud_error dr_flow_config_set_address_entry(dr_flow_config *config, uint16_t index, const dr_rxflow_address *entry);
aud_error dr_flow_config_set_multicast_address(dr_flow_config *config, uint16_t index, uint32_t address);
// Transport kind 0 means 1; above 2 is refused.
aud_error dr_flow_config_set_transport(dr_flow_config *config, uint16_t kind);
aud_error dr_flow_config_set_origin(dr_flow_config *config, uint64_t session_id, uint32_t origin_address);
aud_error dr_flow_config_set_media_clock_offset(dr_flow_config *config, uint32_t offset);
aud_error dr_flow_config_set_flag0(dr_flow_config *config, int on);
aud_error dr_flow_config_set_flag1(dr_flow_config *config, int on);
// An AES67 stream of as many channels as slots at 48000 Hz in L16 or L24:
// encoding, media clock offset, origin and address 0 from the session.
// AUD_ERR_NOTSUPPORTED for a session of this system's own devices,
// AUD_ERR_INVALIDPARAMETER (nothing changed) for one that does not match.
aud_error dr_flow_config_set_from_sdp(dr_flow_config *config, const sdp_session *session);
// Sends the configuration; frees it once the request is out.
aud_error dr_flow_config_commit(dr_flow_config *config, dr_request_callback callback, dr_request **out);

#endif
