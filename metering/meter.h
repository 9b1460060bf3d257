// The metering listener: one select() loop that passes the local Aurel
// device's metering levels to the main processor as level frames on the
// serial line, tunnels UDP datagrams between port 49494 and that line both
// ways, and turns a "FACTORY RESET" command from the line into the vendor
// control message to the local Aurel interface.
//
// Everything runs on one thread; the conmon callbacks run inside
// aud_runtime_process_fdsets, in the loop or in the start-up waits. The
// state is one static record (meter_GetState).

#ifndef METER_H
#define METER_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "app_util.h"
#include "aud_error.h"
#include "aud_runtime.h"
#include "aud_utime.h"
#include "conmon_client.h"
#include "dapi.h"
#include "meter_levels.h"
#include "meter_serial.h"
#include "meter_tunnel.h"

#define METER_CLIENT_NAME "levora"
#define METER_SLIP_OUT_SIZE 600
#define METER_COMMAND_FACTORY_RESET "FACTORY RESET"
#define METER_COMMAND_KIND 'I'

// Exit statuses of the program.
enum {
    METER_EXIT_OK = 0,
    METER_EXIT_UDP = 1,
    METER_EXIT_SERIAL = 2,
    // The serial line opened, but the Aurel API or the conmon server could
    // not be set up: the listener cannot do its job and must not look as
    // if it ended well.
    METER_EXIT_AUREL = 3,
};

typedef struct meter_State {
    int8_t levels[METER_LEVEL_COUNT];
    int levels_changed;
    int waiting;
    aud_error result;
    dapi *api;
    aud_env *env;
    aud_runtime *runtime;
    conmon_client *client;
    // The metering registration of the current link: null while it is to
    // be sent (not before register_after), the request in flight, or
    // METER_REQUEST_DONE.
    conmon_request *registration;
    aud_utime register_after;
    // The report of a wait for the conmon server.
    util_WaitReport conmon_wait;
    int udp_fd;
    int serial_fd;
    // After a hang-up or read error the line reads as ready for ever; it is
    // left out of select() until this time so that the loop does not spin.
    aud_utime serial_resume;
    meter_SerialRing ring;
    uint8_t frame[METER_SERIAL_RING_SIZE];
    uint8_t level_frame[METER_LEVEL_FRAME_SIZE];
    uint8_t slip_out[METER_SLIP_OUT_SIZE];
    uint8_t tunnel_frame[METER_TUNNEL_FRAME_SIZE];
    struct sockaddr_in last_sender;
} meter_State;

meter_State *meter_GetState(void);
// Levels back to their start, no descriptors, no Aurel API objects.
void meter_StateReset(meter_State *state);

// Start-up and the endless loop; returns only when start-up failed, with
// the exit status.
int meter_Run(void);

// ---- Conmon callbacks ----
void meter_OnMeteringMessage(conmon_client *client, uint16_t channel_type, int direction,
                             const conmon_message_head *head, const uint8_t *body);
void meter_OnResponse(conmon_client *client, conmon_request *request, aud_error result);
void meter_OnNetworksChanged(conmon_client *client);

// ---- The link to the conmon server ----
// The registration of the current link was accepted.
extern conmon_request *const METER_REQUEST_DONE;
// Starts the client's automatic connection, which keeps the link alive and
// builds it again whenever it is lost, and waits up to time for the first
// one: AUD_SUCCESS once connected, else why not (the server's socket
// missing, the Connect refused or unanswered).
aud_error meter_Connect(meter_State *state, const aud_utime *time);
void meter_OnConnectionState(conmon_client *client, int unused);
// Says why the link is down, between the client's attempts: the first time
// at once, then at most every 10 s.
void meter_ReportConmonWait(meter_State *state);
// Once per pass: the metering registration sent again on a new link.
void meter_KeepRegistered(meter_State *state);

// ---- Waiting for the Aurel API ----
// One pass of the Aurel API outside the main loop.
aud_error meter_RunOnce(aud_runtime *runtime, int extra_fd, aud_runtime_fdsets *set);
// Runs passes until meter_OnResponse clears the wait flag or the time has
// passed: the answer's result, AUD_ERR_TIMEDOUT, or a pass's error.
aud_error meter_WaitForResponse(conmon_client *client, aud_runtime *runtime, const aud_utime *time);

// ---- Serial side ----
// Sends the level frame when a level changed since the last one.
void meter_SendLevels(meter_State *state);
// Tunnels one datagram waiting on the UDP socket to the serial line.
void meter_ForwardDatagram(meter_State *state);
// Reads what waits on the serial line and handles every whole frame.
void meter_ReadSerial(meter_State *state);
// 1 when the serial line is to be watched in this pass.
int meter_SerialWatched(const meter_State *state);
// One decoded serial frame (its first byte is its kind).
void meter_HandleFrame(meter_State *state, const uint8_t *frame, size_t length);
// SLIP-encodes a frame and writes it to the serial line; 0 when all of it
// went out.
int meter_SendFrame(meter_State *state, const uint8_t *frame, size_t length);

// ---- Commands ----
// 1 when the command (the bytes after the kind, length of them) starts with
// "FACTORY RESET"; a command shorter than that never matches.
int meter_IsFactoryReset(const uint8_t *command, size_t length);
void meter_HandleCommand(const uint8_t *command, size_t length);
// Writes the factory reset body (type 0x0090, value 1); its size.
size_t meter_FactoryResetBody(uint8_t *body);
// Sends the factory reset to the local Aurel interface over a dapi object
// and conmon client of its own; the result of the send.
aud_error meter_FactoryReset(void);

#endif
