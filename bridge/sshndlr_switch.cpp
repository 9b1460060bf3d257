// The handlers of the switch requests, which only tarvos has: the
// acknowledged request 0x1B, the start of the port watch (0x1C) and the VLAN
// setup (0x1E).

#include "sshndlr.h"

#include "ssapi.h"
#include "switch.h"

namespace {

// Request 0x1E: [2..3] VLAN id, least significant byte first; [4] mode.
const size_t k_sshndlr_vlan_id = 2;
const size_t k_sshndlr_vlan_mode = 4;

} // namespace

void sshndlr_AckReq1B(const uint8_t *frame, size_t length)
{
    (void)length;
    sshndlr_SendStatus(frame, SSAPI_STATUS_OK, SSAPI_CODE_NONE);
}

void sshndlr_EnablePortPolling(const uint8_t *frame, size_t length)
{
    (void)length;
    sshndlr_SendStatus(frame, SSAPI_STATUS_OK, SSAPI_CODE_NONE);
    switch_EnablePortWatch();
}

void sshndlr_SetupVlan(const uint8_t *frame, size_t length)
{
    if (!sshndlr_HasFields(frame, length, k_sshndlr_vlan_mode))
        return;
    uint16_t vid = (uint16_t)(frame[k_sshndlr_vlan_id] | frame[k_sshndlr_vlan_id + 1] << 8);
    // A switch that took none of the setup (no driver, an id it cannot
    // carry) must not be reported as programmed.
    sshndlr_SendOutcome(frame, switch_SetupVlan(sshndlr_GetSwitchSocket(), vid, frame[k_sshndlr_vlan_mode]) == 0);
}
