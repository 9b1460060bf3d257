// The Aurel manager of the serial bridge: the one owner of every Aurel API
// object of the bridge (the dapi object with its environment, runtime and
// domain handler, the routing devices object with the local Aurel device,
// the browse object and the conmon client). It turns the request handlers'
// needs into Aurel API calls, keeps caches of the local device's status that
// the conmon status messages bring, registers for those messages and for
// metering, sends the vendor queries that fill the caches, and forwards
// metering levels, GPIO states and the one deferred reply (0x8A) to the
// serial line through the notification senders.
//
// Everything runs on the main loop's thread. The Aurel API calls the
// manager's callbacks from inside aud_runtime_process_fdsets, either in the
// main loop or in the manager's own waits (aurelmngr_WaitForResponse), which
// run only inside aurelmngr_Open.
//
// The manager may hold no Aurel API objects: before the first open, after a
// failed open, and after a rename whose reopen failed (until a later tick
// reopens). aurelmngr_GetRuntime is then null, and every operation that
// needs the objects fails cleanly (-1 or an error) without touching any.

#ifndef AURELMNGR_H
#define AURELMNGR_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "aud_runtime.h"
#include "aud_utime.h"

// Size of a name field of the bridge protocol. The names the bridge writes
// (device, domain) hold at most 31 characters and a terminating zero; a
// channel name the main processor sends may fill all 32 bytes.
#define AURELMNGR_NAME_SIZE 32
// Bytes of a domain id.
#define AURELMNGR_DOMAIN_ID_SIZE 16
// Bytes of the reply frame that aurelmngr_GetDeviceStatus fills (4 to 125).
#define AURELMNGR_STATUS_FRAME_SIZE 127

// Values of the metering notification flag.
#define AURELMNGR_METERING_ON 1
#define AURELMNGR_METERING_OFF 2

// Pending reply ids: what a later status message answers.
#define AURELMNGR_PENDING_NONE 0x00
#define AURELMNGR_PENDING_8A 0x8A
#define AURELMNGR_PENDING_9D 0x9D

typedef struct aurelmngr_Context aurelmngr_Context;

// ---- Lifecycle ----

// Creates every Aurel API object (the dapi object waits up to 30 s for the
// domain-manager proxy; the local device's queries are repeated until
// answered; the conmon connect is repeated every second until it is
// accepted). 0, or -1 on any failure, after which nothing is held.
int aurelmngr_Open(void);
// Frees every Aurel API object; harmless when none is held.
void aurelmngr_Close(void);
// Every main-loop pass: once a second sends the periodic registrations and
// queries still owed and, after a rename whose reopen failed, tries the
// reopen again.
void aurelmngr_Tick(void);
// One pass of the Aurel API outside the main loop (select over the runtime's
// sockets and extra_fd when it is not -1, then its callbacks); set may be
// null. Records runtime as the one the main loop drives.
aud_error aurelmngr_RunOnce(aud_runtime *runtime, int extra_fd, aud_runtime_fdsets *set);
// Runs passes until a response clears the wait flag or the time has passed:
// the answer's result, AUD_ERR_TIMEDOUT, a pass's error, or
// AUD_ERR_INVALIDSTATE without a runtime.
aud_error aurelmngr_WaitForResponse(aurelmngr_Context *context, const aud_utime *time);
// The runtime the main loop drives; null while the manager holds no Aurel
// API objects (the loop then serves the serial line alone). A rename
// replaces it from inside a request handler, so the loop asks for it anew
// at the start of every pass.
aud_runtime *aurelmngr_GetRuntime(void);

// ---- Operations for the request handlers ----

// From the conmon server's networks table, first octet first: -1 without a
// table, with no network, or for interface 1 unless there are exactly two
// (interfaces above 1 are refused likewise).
int aurelmngr_GetMacAddress(uint8_t *mac, uint8_t interface_index);
int aurelmngr_GetIpAddress(uint8_t *address, uint8_t interface_index);
// Sends the interface configuration of a.b.c.d (0.0.0.0: dynamic) to the
// local device. 0 when sent; -1 for an address the device must not take, an
// interface the device does not have, or a failed send.
int aurelmngr_SetIpAddress(const uint8_t *address, uint8_t interface_index);
// The local device's transmit and receive channel counts: 0, or -1 (both 0)
// while no local device is held.
int aurelmngr_GetChannelCounts(uint16_t *tx_count, uint16_t *rx_count);
// One 0x8F frame per browsed device, or the single empty entry when there is
// none; -1 (nothing sent) without a browse tree.
int aurelmngr_ReportDeviceList(void);
void aurelmngr_SetMeteringFlag(uint8_t value);
uint8_t aurelmngr_GetMeteringFlag(void);
// 32 bytes: the cached 0x00C0 name, zero-filled, at most 31 characters. 0.
int aurelmngr_GetDeviceName(uint8_t *name);
// Fills bytes 4 to 125 of the 127-byte reply frame 0x97 from the cached
// statuses. -1 (the bytes written all the same) when the local device's
// status flags cannot be read.
int aurelmngr_GetDeviceStatus(uint8_t *frame);
// Renames the local device: close, rename, reopen. 0 only when all of it
// succeeded; -1 for a name the device must not take (nothing is closed
// then), without a local device, or when the rename or the reopen failed.
int aurelmngr_RenameDevice(const char *name);
// Subscribes receive channel number rx_channel (from 1) to tx_channel@
// tx_device, or unsubscribes it for an empty or null device name. 0 when the
// request was sent; -1 for channel 0, a channel past the receive count, or a
// failed send (no request is sent then).
int aurelmngr_SetAurelRoute(uint16_t rx_channel, const char *tx_channel, const char *tx_device);
// The cached domain id (16 bytes), its name with at most name_size - 1
// characters and a terminating zero (empty in the ad hoc domain), and the
// DDM-connected flag. 0.
int aurelmngr_GetDomainInfo(uint8_t *domain_id, char *name, size_t name_size, uint8_t *ddm_connected);
// Sends the 0x0087 query to the local device and records reply_id as
// pending; a failed send leaves nothing pending and returns its error.
aud_error aurelmngr_SendQuery87(uint8_t reply_id);
aud_error aurelmngr_SendQuery13(uint8_t reply_id);
// Subscribes to the named device's status messages and sends it the GPIO
// control {mask, value}; reply_id is pending once both were sent.
aud_error aurelmngr_SendGpioControl(uint8_t reply_id, const char *device_name, uint32_t mask, uint32_t value);

#endif
