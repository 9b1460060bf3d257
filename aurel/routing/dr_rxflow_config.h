// Receive flow configuration: a caller describes a receive flow and commits
// it to the device as one request. Three configuration types exist:
//   3  a flow given by its slots (each a set of receive channels) and its
//      source addresses, optionally with RTP parameters taken from an SDP
//      session; sent as the older record (0x3201), which every device takes;
//   4  a template naming the transmitter by two names, its slots named per
//      receive channel;
//   5  a template naming the transmitter by one name and each slot by a
//      transmit channel name.
// Templates need protocol 0x2700 and go out as a 44-byte flow record with
// its slot table (0x3241). A configuration made from an existing flow
// changes that flow.
//
// The configuration belongs to the caller until a commit that sent it, or
// dr_flow_config_free.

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

// One named slot of a template: the transmit channel name (empty while the
// slot is free) and the receive channels it feeds.
typedef struct dr_flow_config_named_slot {
    char name[k_dr_name_size];
    dr_channel_set channels;
} dr_flow_config_named_slot;

typedef struct dr_flow_config {
    uint32_t type;  // configuration type 3, 4 or 5; 0 until a creator sets it
    uint32_t mode;
    dr_device *device;
    dr_rxflow *flow;  // stand-alone, with its own storage
    uint16_t num_named_slots;
    dr_flow_config_named_slot *named_slots;  // one block with the set bytes
    uint8_t *named_slot_bytes;
} dr_flow_config;

// ---- Creation (the out pointer is filled only on success) ----

// The building block of the creators below: an untyped configuration
// (type 0) whose flow has the number as id and number, kind audio, the
// given slot and address counts and slot sets over the device's audio
// receive channels, with that many named slots. AUD_ERR_NOMEMORY.
aud_error dr_flow_config_new(dr_device *device, uint16_t flow_number, uint16_t slots, uint16_t addresses,
                             uint16_t named_slots, dr_flow_config **out);
// AUD_ERR_INVALIDPARAMETER for slots 0 or above the audio kind's slots per
// receive flow, AUD_ERR_VERSION below protocol 0x2600; address entries for
// the device's interfaces.
aud_error dr_flow_config_new_manual(dr_device *device, uint16_t flow_number, uint16_t slots, dr_flow_config **out);
// The same with RTP transport: flag bits 0 and 1, or bit 0 only.
aud_error dr_flow_config_new_rtp3(dr_device *device, uint16_t flow_number, uint16_t slots, dr_flow_config **out);
aud_error dr_flow_config_new_rtp1(dr_device *device, uint16_t flow_number, uint16_t slots, dr_flow_config **out);
// Type 5 with one named slot per slot. AUD_ERR_VERSION below 0x2700,
// AUD_ERR_INVALIDSTATE (or AUD_ERR_CLOSING) unless the device is ACTIVE,
// AUD_ERR_INVALIDPARAMETER for a NULL name, AUD_ERR_INVALIDDATA for a name
// that is not a valid channel name, AUD_ERR_INVALIDPARAMETER for slots 0 or
// above the audio kind's slots per receive flow.
aud_error dr_flow_config_new_channel_template(dr_device *device, uint16_t flow_number, const char *name,
                                              uint16_t slots, dr_flow_config **out);
// Type 4 with as many named slots as the audio kind has slots per receive
// flow; the same checks for both names.
aud_error dr_flow_config_new_flow_template(dr_device *device, uint16_t flow_number, const char *first_name,
                                           const char *second_name, dr_flow_config **out);
// A type-3 configuration of an existing manual flow: its id and slots, no
// addresses.
aud_error dr_flow_config_from_manual_flow(const dr_flow_handle *handle, dr_flow_config **out);
// A type-4 or type-5 configuration of an existing template flow, whose
// commit sends only the slot table. DR_ERR_INVALID_HANDLE, then
// AUD_ERR_INVALIDPARAMETER for a flow without fields, AUD_ERR_VERSION below
// 0x2600, AUD_ERR_INVALIDPARAMETER for a flow that is not a template. The
// flow's names are not copied.
aud_error dr_flow_config_from_template_flow(const dr_flow_handle *handle, dr_flow_config **out);
// NULL is harmless.
void dr_flow_config_free(dr_flow_config *config);

// ---- Getters ----

aud_error dr_flow_config_get_num_slots(const dr_flow_config *config, uint16_t *out);
aud_error dr_flow_config_get_sample_rate(const dr_flow_config *config, uint32_t *out);
aud_error dr_flow_config_get_encoding(const dr_flow_config *config, uint16_t *out);
// NULL when empty.
const char *dr_flow_config_get_first_name(const dr_flow_config *config);
const char *dr_flow_config_get_second_name(const dr_flow_config *config);
aud_error dr_flow_config_set_encoding(dr_flow_config *config, uint16_t encoding);

// ---- Named slots (types 4 and 5; AUD_ERR_INVALIDSTATE for others) ----

// AUD_ERR_INVALIDDATA without named slots or for an invalid name,
// AUD_ERR_INVALIDPARAMETER for NULL or a channel the device's audio
// receive channels do not hold, AUD_ERR_ALREADY for a channel already in a
// named slot, AUD_ERR_NOBUFS when no named slot is left (and, for type 5,
// once the named slots hold 32 channels). Type 5: the slot already named so
// (case-sensitive) takes the channel, else the first free slot. Type 4:
// always the first free slot.
aud_error dr_flow_config_add_named_channel(dr_flow_config *config, const dr_rxchannel *channel, const char *name);
// The first slot holding the channel loses it, and its name once empty.
// AUD_ERR_NOTFOUND when no named slot holds it.
aud_error dr_flow_config_remove_named_channel(dr_flow_config *config, const dr_rxchannel *channel);
// The named slot holding the channel, NULL when none.
const dr_flow_config_named_slot *dr_flow_config_find_named_slot(const dr_flow_config *config,
                                                                const dr_rxchannel *channel);

// ---- Slots of type 3 ----

uint16_t dr_flow_config_get_slot_size(const dr_flow_config *config, uint16_t slot);
// The receive channel that is the n-th member (from 0) of the slot; NULL
// out of range.
dr_rxchannel *dr_flow_config_get_slot_channel(const dr_flow_config *config, uint16_t slot, uint16_t n);
// The channel leaves every other slot and joins this one.
aud_error dr_flow_config_set_channel_slot(dr_flow_config *config, const dr_rxchannel *channel, uint16_t slot);
// The same on a configuration that may still change its addresses (not one
// made from a manual flow).
aud_error dr_flow_config_assign_channel(dr_flow_config *config, const dr_rxchannel *channel, uint16_t slot);
aud_error dr_flow_config_remove_channel(dr_flow_config *config, const dr_rxchannel *channel);
aud_error dr_flow_config_clear_slot(dr_flow_config *config, uint16_t slot);

// ---- Addresses and transport of type 3 ----

// NULL clears the entry; otherwise an IPv4 multicast address (network
// order) with its port, or address 0 with a port inside the device's
// receive port range (unicast reception).
aud_error dr_flow_config_set_address_entry(dr_flow_config *config, uint16_t index, const dr_rxflow_address *entry);
aud_error dr_flow_config_set_multicast_address(dr_flow_config *config, uint16_t index, uint32_t address);
// Transport kind 0 means 1; above 2 is refused.
aud_error dr_flow_config_set_transport(dr_flow_config *config, uint16_t kind);
aud_error dr_flow_config_set_origin(dr_flow_config *config, uint64_t session_id, uint32_t origin_address);
aud_error dr_flow_config_set_media_clock_offset(dr_flow_config *config, uint32_t offset);

// ---- Any type ----

// AUD_ERR_INVALIDSTATE for a configuration made from a manual flow or of no
// known type; AUD_ERR_RANGE unless the latency lies within the device's
// receive latency range.
aud_error dr_flow_config_set_latency_us(dr_flow_config *config, uint32_t latency_us);
aud_error dr_flow_config_set_flag0(dr_flow_config *config, int on);
aud_error dr_flow_config_set_flag1(dr_flow_config *config, int on);
// An AES67 stream of as many channels as slots at 48000 Hz in L16 or L24:
// encoding, media clock offset, origin and address 0 from the session.
// AUD_ERR_NOTSUPPORTED for a session of this system's own devices,
// AUD_ERR_INVALIDPARAMETER (nothing changed) for one that does not match.
aud_error dr_flow_config_set_from_sdp(dr_flow_config *config, const sdp_session *session);
// Sends the configuration; frees it once the request is out.
// AUD_ERR_INVALIDSTATE for an untyped configuration, AUD_ERR_VERSION for a
// template on a device below 0x2700.
aud_error dr_flow_config_commit(dr_flow_config *config, dr_request_callback callback, dr_request **out);

#endif
