// The request handlers of the serial bridge: one per request id, each
// answering with one reply frame built in the shared reply buffer of the
// notification senders (sshndlr_send.h) and sent before the next frame is
// built. Requests 0x0A and 0x1D have no immediate reply: their answers come
// later, from the Aurel manager's status callback.
//
// Every handler first checks that the frame holds the fields it reads: a
// frame too short for them is answered with status 2 / code 2 and nothing
// else happens, so that no handler ever acts on bytes an earlier, longer
// frame left in the receive buffer. Names read from a frame never reach past
// it: the rename's name must end with a NUL inside the frame, the
// subscription's and the GPIO request's names are taken at their fixed
// 32-byte width.
//
// While the Aurel manager holds no Aurel API objects (a rename whose reopen
// failed, until the tick's reopen succeeds) the requests that need them are
// answered 2/3; the others are served as usual.
//
// The files: sshndlr.cpp the handlers served from the Aurel manager and the
// bridge's own state; sshndlr_port.cpp the switch control socket and the
// port status (0x19), which both builds have; sshndlr_switch.cpp the switch
// requests 0x1B, 0x1C and 0x1E, which only tarvos links; sshndlr_reply.cpp
// what they share. sshndlr_init.cpp holds sshndlr_Init once per build
// (tarvos: 30 handlers, the port watch's debounce counters and the default
// VLAN; tarvos-lite, BRIDGE_SWITCHLESS: 27 handlers, neither switch step).

#ifndef SSHNDLR_H
#define SSHNDLR_H

#include <stddef.h>
#include <stdint.h>

// The path of the serial line to the main processor.
#define SSHNDLR_SERIAL_PATH "/dev/ttyS1"

// The VLAN programmed at start-up, in mode 0.
#define SSHNDLR_DEFAULT_VID 2
#define SSHNDLR_DEFAULT_VLAN_MODE 0

// Installs the build's handlers, opens the serial line ("/dev/ttyS1") and the
// switch control socket, and (tarvos) starts the port watch and programs the
// default VLAN. 0; -1 when the line or the socket could not be opened (every
// step is still tried).
int sshndlr_Init(void);

// ---- The switch control socket (sshndlr_port.cpp) ----

// Opens the switch control socket that carries the MII ioctls, replacing
// any earlier one; its descriptor, or -1 with "ERROR: Cannot get switch
// control socket" on stdout.
int sshndlr_OpenSwitchSocket(void);
// The switch control socket, -1 while there is none.
int sshndlr_GetSwitchSocket(void);
// Closes the switch control socket (start-up failure paths and tests).
void sshndlr_CloseSwitchSocket(void);

// ---- The request handlers (frame[0] is the id, length counts every byte
// through the checksum) ----

void sshndlr_RejectReq01(const uint8_t *frame, size_t length);
void sshndlr_GetMacAddress0(const uint8_t *frame, size_t length);
void sshndlr_SetIpAddress0(const uint8_t *frame, size_t length);
void sshndlr_GetIpAddress0(const uint8_t *frame, size_t length);
void sshndlr_RejectReq05(const uint8_t *frame, size_t length);
void sshndlr_RejectReq06(const uint8_t *frame, size_t length);
void sshndlr_SetMetering(const uint8_t *frame, size_t length);
void sshndlr_GetMetering(const uint8_t *frame, size_t length);
void sshndlr_RejectReq09(const uint8_t *frame, size_t length);
void sshndlr_RequestReply8A(const uint8_t *frame, size_t length);
void sshndlr_RejectReq0B(const uint8_t *frame, size_t length);
void sshndlr_GetChannelConfig(const uint8_t *frame, size_t length);
void sshndlr_RejectReq0D(const uint8_t *frame, size_t length);
void sshndlr_RejectReq0E(const uint8_t *frame, size_t length);
void sshndlr_GetDeviceList(const uint8_t *frame, size_t length);
void sshndlr_RejectReq11(const uint8_t *frame, size_t length);
void sshndlr_GetMacAddress1(const uint8_t *frame, size_t length);
void sshndlr_SetIpAddress1(const uint8_t *frame, size_t length);
void sshndlr_GetIpAddress1(const uint8_t *frame, size_t length);
void sshndlr_RejectReq15(const uint8_t *frame, size_t length);
void sshndlr_GetDeviceName(const uint8_t *frame, size_t length);
void sshndlr_GetDeviceStatus(const uint8_t *frame, size_t length);
void sshndlr_RenameDevice(const uint8_t *frame, size_t length);
void sshndlr_GetPortStatus(const uint8_t *frame, size_t length);
void sshndlr_SetAurelRoute(const uint8_t *frame, size_t length);
void sshndlr_SetRemoteGpio(const uint8_t *frame, size_t length);
void sshndlr_GetDomainInfo(const uint8_t *frame, size_t length);

// The switch requests (tarvos only; sshndlr_switch.cpp).
void sshndlr_AckReq1B(const uint8_t *frame, size_t length);
void sshndlr_EnablePortPolling(const uint8_t *frame, size_t length);
void sshndlr_SetupVlan(const uint8_t *frame, size_t length);

// ---- What the handler files share (sshndlr_reply.cpp) ----

// The shared reply buffer cleared over length bytes, with the request's id |
// 0x80, the length, status and code written.
uint8_t *sshndlr_StartReply(const uint8_t *frame, size_t length, uint8_t status, uint8_t code);
// Sends a reply of length bytes with status 2 and code, its data zero.
void sshndlr_SendFailure(const uint8_t *frame, size_t length, uint8_t code);
// Sends the 5-byte reply {id | 0x80, 5, status, code} to the request frame.
void sshndlr_SendStatus(const uint8_t *frame, uint8_t status, uint8_t code);
// Sends the 5-byte reply of an operation: 1/0 when it was done, else 2/3.
void sshndlr_SendOutcome(const uint8_t *frame, bool done);
// True when the frame is long enough to carry the bytes up to and including
// offset last_field (and its checksum after them); otherwise answers it 2/2
// and returns false.
bool sshndlr_HasFields(const uint8_t *frame, size_t length, size_t last_field);

#endif
