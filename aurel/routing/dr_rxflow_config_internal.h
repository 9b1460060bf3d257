// What the receive flow configuration's files share: the device's audio
// receive channels and the commit of templates. Not for callers of
// dr_rxflow_config.h.

#ifndef DR_RXFLOW_CONFIG_INTERNAL_H
#define DR_RXFLOW_CONFIG_INTERNAL_H

#include <stdint.h>

#include "dr_rxflow_config.h"

enum {
    // Templates and the 44-byte flow record from this protocol version on.
    k_dr_flow_config_template_version = 0x2700,
};

// The device's current audio receive channel count (0 without a model).
uint16_t dr_flow_config_audio_channels(const dr_device *device);
// The channel's number when it is one of the configuration device's
// current audio receive channels, else 0.
uint16_t dr_flow_config_channel_number(const dr_flow_config *config, const dr_rxchannel *channel);
int dr_flow_config_is_template(const dr_flow_config *config);
// Commit of a type-4 or type-5 configuration on a device of protocol
// 0x2700 or later (0x3241).
aud_error dr_flow_config_commit_template(dr_flow_config *config, dr_request_callback callback, dr_request **out);

#endif
