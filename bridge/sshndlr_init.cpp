// sshndlr_Init of both bridge builds from one source: tarvos installs the 30
// request handlers, starts the port watch's debounce counters and programs
// the default VLAN; tarvos-lite (BRIDGE_SWITCHLESS) installs the 27 without
// the switch requests 0x1B, 0x1C and 0x1E and leaves the switch alone but
// for the socket that request 0x19 reads the port registers through.

#include "sshndlr.h"

#include "ssapi.h"
#if !BRIDGE_SWITCHLESS
#include "switch.h"
#endif

#ifndef BRIDGE_SWITCHLESS
#error "the handler table is built once per bridge build: BRIDGE_SWITCHLESS must be 0 or 1"
#endif

namespace {

struct sshndlr_Entry {
    int slot;
    ssapi_Handler handler;
};

// Each request at its dispatch slot; the reply slots, 0xC0 and 0xD0 stay
// empty.
const sshndlr_Entry k_sshndlr_entries[] = {
    {0, sshndlr_RejectReq01},
    {2, sshndlr_GetMacAddress0},
    {4, sshndlr_SetIpAddress0},
    {6, sshndlr_GetIpAddress0},
    {8, sshndlr_RejectReq05},
    {10, sshndlr_RejectReq06},
    {12, sshndlr_SetMetering},
    {14, sshndlr_GetMetering},
    {16, sshndlr_RejectReq09},
    {18, sshndlr_RequestReply8A},
    {20, sshndlr_SetRemoteGpio},
    {22, sshndlr_RejectReq0B},
    {24, sshndlr_GetChannelConfig},
    {26, sshndlr_RejectReq0D},
    {28, sshndlr_RejectReq0E},
    {30, sshndlr_GetDeviceList},
    {32, sshndlr_RejectReq11},
    {34, sshndlr_GetMacAddress1},
    {36, sshndlr_SetIpAddress1},
    {38, sshndlr_GetIpAddress1},
    {40, sshndlr_RejectReq15},
    {42, sshndlr_GetDeviceName},
    {44, sshndlr_GetDeviceStatus},
    {46, sshndlr_RenameDevice},
    {48, sshndlr_GetPortStatus},
    {51, sshndlr_SetAurelRoute},
    {53, sshndlr_GetDomainInfo},
#if !BRIDGE_SWITCHLESS
    {55, sshndlr_AckReq1B},
    {57, sshndlr_EnablePortPolling},
    {59, sshndlr_SetupVlan},
#endif
};

#if BRIDGE_SWITCHLESS
static_assert(sizeof(k_sshndlr_entries) / sizeof(k_sshndlr_entries[0]) == 27, "tarvos-lite has 27 handlers");
#else
static_assert(sizeof(k_sshndlr_entries) / sizeof(k_sshndlr_entries[0]) == 30, "tarvos has 30 handlers");
#endif

ssapi_ProcTable g_sshndlr_table;

} // namespace

int sshndlr_Init(void)
{
    for (const sshndlr_Entry &entry : k_sshndlr_entries)
        g_sshndlr_table.handlers[entry.slot] = entry.handler;
    int result = ssapi_Init(SSHNDLR_SERIAL_PATH, &g_sshndlr_table);

    int sock = sshndlr_OpenSwitchSocket();
    if (sock < 0)
        result = -1;
#if !BRIDGE_SWITCHLESS
    switch_WatchInit(sock);
    // Programmed even without a socket: every access then fails and says
    // so, and start-up fails on the socket anyway.
    (void)switch_SetupVlan(sock, SSHNDLR_DEFAULT_VID, SSHNDLR_DEFAULT_VLAN_MODE);
#endif
    return result;
}
