// The switch control socket, an AF_INET datagram socket that serves only as
// the handle of the MII register ioctls on "eth0", and the port status
// request 0x19, which both builds answer through it.

#include "sshndlr.h"

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ssapi.h"
#include "switch.h"

namespace {

const size_t k_sshndlr_data = 4;
const size_t k_sshndlr_port_status_reply_length = 11;
// Reply 0x99: link, duplex and speed of port 0, then of port 3.
const size_t k_sshndlr_port_fields = 3;

int g_sshndlr_switch_socket = -1;

// Link (bit 11), duplex (bit 10) and speed (bits 9-8) of a port status
// register, one byte each.
void sshndlr_put_port_status(uint8_t *at, uint16_t status)
{
    at[0] = (status & SWITCH_STATUS_LINK) ? 1 : 0;
    at[1] = (status & SWITCH_STATUS_DUPLEX) ? 1 : 0;
    at[2] = (uint8_t)((status >> SWITCH_STATUS_SPEED_SHIFT) & SWITCH_STATUS_SPEED_MASK);
}

} // namespace

int sshndlr_OpenSwitchSocket(void)
{
    sshndlr_CloseSwitchSocket();
    g_sshndlr_switch_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_sshndlr_switch_socket < 0) {
        printf("ERROR: Cannot get switch control socket\n");
        g_sshndlr_switch_socket = -1;
    }
    return g_sshndlr_switch_socket;
}

int sshndlr_GetSwitchSocket(void)
{
    return g_sshndlr_switch_socket;
}

void sshndlr_CloseSwitchSocket(void)
{
    if (g_sshndlr_switch_socket >= 0)
        close(g_sshndlr_switch_socket);
    g_sshndlr_switch_socket = -1;
}

void sshndlr_GetPortStatus(const uint8_t *frame, size_t length)
{
    (void)length;
    int sock = g_sshndlr_switch_socket;
    if (sock < 0) {
        sshndlr_SendFailure(frame, k_sshndlr_port_status_reply_length, SSAPI_CODE_FAILED);
        return;
    }
    uint16_t primary = 0;
    uint16_t secondary = 0;
    bool primary_read = switch_ReadReg(sock, SWITCH_DEVICE_PORT0, SWITCH_PORT_STATUS, &primary) == 0;
    if (!primary_read)
        printf("ERROR: Cannot get driver information for primary interface\n");
    bool secondary_read = switch_ReadReg(sock, SWITCH_DEVICE_PORT3, SWITCH_PORT_STATUS, &secondary) == 0;
    if (!secondary_read)
        printf("ERROR: Cannot get driver information for secondary interface\n");
    if (!primary_read || !secondary_read) {
        sshndlr_SendFailure(frame, k_sshndlr_port_status_reply_length, SSAPI_CODE_FAILED);
        return;
    }
    uint8_t *reply =
        sshndlr_StartReply(frame, k_sshndlr_port_status_reply_length, SSAPI_STATUS_OK, SSAPI_CODE_NONE);
    sshndlr_put_port_status(reply + k_sshndlr_data, primary);
    sshndlr_put_port_status(reply + k_sshndlr_data + k_sshndlr_port_fields, secondary);
    ssapi_Send(reply, k_sshndlr_port_status_reply_length);
}
