// The routing container: sockets, request slots, receive path and domain
// events.

#include "dr_devices.h"

#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "arcp_header.h"
#include "aud_log.h"
#include "dr_batch.h"
#include "dr_device_internal.h"
#include "dr_devices_internal.h"
#include "dr_flow_handle.h"
#include "dr_results.h"
#include "dr_routing_domain.h"

namespace {

// Sixteen zero bytes, which dr_devices_domain_known compares the current domain id against.
const uint8_t k_dr_domain_all_zero[16] = {0};

// Returns 1 only when all 16 bytes of id equal value, and returns 0 at the first byte that
// differs. id must point to at least 16 readable bytes.
int dr_domain_id_is(const uint8_t *id, uint8_t value)
{
    for (unsigned i = 0; i < 16; i++) {
        if (id[i] != value)
            return 0;
    }
    return 1;
}

// Event-loop read callback that dr_devices_register_socket installs for the UDP and UNIX sockets.
// The context is the dr_devices container, and any read error is dropped, so the loop always sees
// success.
aud_error dr_devices_on_socket_readable(int cause, int fd, int set, void *context)
{
    (void)cause;
    (void)set;
    dr_devices_read_dapi_socket((dr_devices *)context, fd);
    return AUD_SUCCESS;
}

// Does nothing when the descriptor is already below zero, so it can run on sockets that were never
// opened. With an event loop, the read callback is removed first, so the loop keeps no handler for
// a closed descriptor.
void dr_devices_close_socket(dr_devices *devices, int *fd, const char *what)
{
    if (*fd < 0)
        return;
    aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: closing arcp %s socket %d\n", "dr_devices_delete",
                   what, *fd);
    if (devices->loop)
        aud_event_loop_set_socket_callback(devices->loop, *fd, AUD_SOCKET_SET_READ, NULL, NULL,
                                           AUD_SOCKET_MODE_DONT_CARE);
    aud_socket_close(fd);
}

// A slot that is not in use is left alone, so slots_in_use drops only once per allocation.
// Releasing the DR_BATCH_HOLD_REQUEST hold here is what ends the request's hold on its batch.
void dr_devices_free_slot(dr_devices *devices, dr_request *request)
{
    if (!request->in_use)
        return;
    request->in_use = 0;
    if (request->batch) {
        dr_batch_release(request->batch, DR_BATCH_HOLD_REQUEST);
        request->batch = NULL;
    }
    memset(&request->progress, 0, sizeof(request->progress));
    request->code = 0;
    request->callback = NULL;
    request->device = NULL;
    devices->slots_in_use--;
}

// Takes devices from the front until the dying list is empty. Each node is unlinked before
// dr_device_delete, so no freed device stays on the list.
void dr_devices_delete_dying(dr_devices *devices)
{
    while (devices->dying_devices.head) {
        dr_device *device = (dr_device *)devices->dying_devices.head->owner;
        aud_list_remove(&device->node);
        dr_device_delete(device);
    }
}

// Runs for the one aud_event_loop_defer that dr_devices_close_device scheduled. Clearing
// deferred_delete_id first lets a later close schedule a fresh pass.
void dr_devices_on_deferred_delete(int cause, aud_event_loop *loop, uint32_t id, void *context)
{
    (void)cause;
    (void)loop;
    (void)id;
    dr_devices *devices = (dr_devices *)context;
    devices->deferred_delete_id = 0;
    dr_devices_delete_dying(devices);
}

// The timer is scheduled at the earliest request deadline by dr_devices_arm_timeout. Expiring
// requests also re-arms it for the next deadline.
void dr_devices_on_timeout(int cause, aud_timer *timer)
{
    (void)cause;
    dr_devices_expire_requests((dr_devices *)aud_timer_get_context(timer));
}

// Acts only without an event loop, where the caller polls through dr_devices_get_sockets. While
// dr_devices_process runs, the notice is postponed through sockets_changed_meanwhile and delivered
// when the pass ends, so the caller is not told in mid-iteration.
void dr_devices_sockets_changed_now(dr_devices *devices)
{
    if (devices->loop)
        return;
    if (devices->processing)
        devices->sockets_changed_meanwhile = 1;
    else if (devices->sockets_changed)
        devices->sockets_changed(devices);
}

void dr_devices_on_component_event(dapi_component *component, const dapi_component_event *event)
{
    dr_devices *devices = (dr_devices *)dapi_component_get_context(component);
    if (!devices || !event)
        return;
    // The record pairs the container with a changed flag. The flag is set to 1 only for
    // ACTIVE_DOMAIN_CHANGED; for CHANGING the callback sees 0 and runs before any device is
    // failed.
    dr_devices_event record = {devices, 0};
    switch (event->type) {
    case DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGED:
        record.changed = 1;
        if (devices->event_callback)
            devices->event_callback(&record, event);
        break;
    case DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGING: {
        if (devices->event_callback)
            devices->event_callback(&record, event);
        // The next node is read before dr_device_set_state, because that call may unlink the
        // current device. Local devices stay open across the change.
        for (aud_list_node *node = devices->open_devices.head; node;) {
            dr_device *device = (dr_device *)node->owner;
            node = node->next;
            if (!device->local)
                dr_device_set_state(device, DR_DEVICE_STATE_ERROR, AUD_ERR_POLICY,
                                    "Device closed due to domain change");
        }
        break;
    }
    // Only non-local devices still in DR_DEVICE_STATE_RESOLVING are touched, and only while in a
    // managed domain.
    case DAPI_COMPONENT_EVENT_DDM_CONNECTION_CHANGED:
        if (!dr_devices_in_managed_domain(devices))
            break;
        for (aud_list_node *node = devices->open_devices.head; node;) {
            dr_device *device = (dr_device *)node->owner;
            node = node->next;
            if (device->local || device->state != DR_DEVICE_STATE_RESOLVING)
                continue;
            // When connected, a lookup is started for each such device that has none pending, and
            // the device fails if the start fails. Any other DDM state cancels pending lookups, so
            // the next connected event can start them again.
            if (event->ddm_state == DAPI_DDM_STATE_CONNECTED) {
                if (device->lookup_pending)
                    continue;
                aud_error result = dr_device_start_lookup(device);
                if (result != AUD_SUCCESS)
                    dr_device_set_state(device, DR_DEVICE_STATE_ERROR, result,
                                        "Creating lookup after connection to DDM");
            } else if (device->lookup_pending) {
                dr_device_cancel_lookup(device);
            }
        }
        break;
    default:
        break;
    }
}

// Messages from the component are passed to the routing domain. They are dropped when no domain
// exists, which is the case when the container was built without a component table.
void dr_devices_on_component_message(const dapi_message *message, void *context)
{
    dr_devices *devices = (dr_devices *)context;
    if (devices && devices->domain)
        dr_routing_domain_handle_message(devices->domain, message);
}

} // namespace

// Returns NULL for a null container or one without env, so every logging call here then receives a
// null log.
aud_log *dr_devices_log(const dr_devices *devices)
{
    return devices && devices->env ? devices->env->log : NULL;
}

// ---------------------------------------------------------------------------
// Creation and deletion

aud_error dr_devices_new_common(aud_env *env, dapi_component_table *table, dr_devices **out)
{
    // Builds the container step by step, and every failure hands the partial object to
    // dr_devices_delete. That works because calloc zeroed it and both descriptors are set to -1
    // before the first failure path, so unopened sockets are skipped. Component events are enabled
    // last, after the INET socket exists.
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    dr_devices *devices = (dr_devices *)calloc(1, sizeof(*devices));
    if (!devices)
        return AUD_ERR_NOMEMORY;
    devices->env = env;
    devices->loop = env ? env->loop : NULL;
    // A value of -1 marks a socket as not open; the enable, close and polling functions all test
    // for below zero.
    devices->udp_fd = -1;
    devices->unix_fd = -1;
    devices->timeout_ms = k_dr_request_timeout_ms;
    aud_list_init(&devices->open_devices);
    aud_list_init(&devices->dying_devices);
    aud_error result = AUD_SUCCESS;
    // Without a component table there is no component and no routing domain, so domain events,
    // dr_devices_set_domain and dr_devices_send_via_domain are unavailable.
    if (table) {
        devices->component = dapi_component_new(table, devices, dr_devices_on_component_event,
                                                 dr_devices_on_component_message);
        if (!devices->component) {
            dr_devices_delete(devices);
            return AUD_ERR_NOMEMORY;
        }
        result = dr_routing_domain_new(devices, &devices->domain);
        if (result != AUD_SUCCESS) {
            dr_devices_delete(devices);
            return result;
        }
    }
    // A missing loopback interface only logs a warning. have_loopback then stays 0, and the
    // loopback getters return NULL and 0.
    if (aud_interface_get_loopback(&devices->loopback) == AUD_SUCCESS) {
        devices->have_loopback = 1;
        aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: Found localhost interface with index %d\n",
                       "dr_devices_new_common", (int)devices->loopback.index);
    } else {
        aud_log_printf(dr_devices_log(devices), AUD_LOG_WARNING,
                       "%s: Error getting localhost interface index: %d\n", "dr_devices_new_common", -1);
    }
    // The slot array starts at k_dr_devices_initial_slots entries; dr_devices_set_max_requests can
    // replace it later.
    devices->num_slots = k_dr_devices_initial_slots;
    devices->slots = (dr_request *)calloc(devices->num_slots, sizeof(dr_request));
    devices->flow_handles = dr_flow_handle_pool_new(k_dr_flow_handle_pool_capacity);
    if (!devices->slots || !devices->flow_handles) {
        dr_devices_delete(devices);
        return AUD_ERR_NOMEMORY;
    }
    // Without an event loop no timer exists, and timeouts expire only when dr_devices_process
    // calls dr_devices_expire_requests.
    if (devices->loop) {
        result = aud_timer_new(devices->loop, dr_devices_on_timeout, devices, &devices->timeout_timer);
        if (result != AUD_SUCCESS) {
            dr_devices_delete(devices);
            return result;
        }
    }
    // The INET datagram socket is always opened at creation. A UNIX socket can be added afterwards
    // through dr_devices_enable_protocol.
    result = dr_devices_enable_protocol(devices, DR_PROTOCOL_INET, NULL);
    if (result != AUD_SUCCESS) {
        dr_devices_delete(devices);
        return result;
    }
    if (devices->component)
        dapi_component_set_events_enabled(devices->component, true);
    aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: opened arcp comms socket %d\n",
                   "dr_devices_new_common", devices->udp_fd);
    *out = devices;
    return AUD_SUCCESS;
}

// Any domain mode other than 1 or 2 is rejected with AUD_ERR_INVALIDDATA before anything is
// allocated.
aud_error dr_devices_new_dapi(dapi *d, dr_devices **out)
{
    if (!d || !out)
        return AUD_ERR_INVALIDPARAMETER;
    aud_env *env = dapi_get_env(d);
    if (!env)
        return AUD_ERR_INVALIDDATA;
    int mode = dapi_get_domain_mode(d);
    if (mode != 1 && mode != 2)
        return AUD_ERR_INVALIDDATA;
    return dr_devices_new_common(env, dapi_get_component_table(d), out);
}

aud_error dr_devices_new_env(aud_env *env, dr_devices **out)
{
    return dr_devices_new_common(env, dapi_components_from_env(env), out);
}

// Refuses with AUD_ERR_INVALIDSTATE while any device is still open, so all devices must be closed
// first. A pending deferred delete is cancelled, and its dying devices are deleted here directly.
aud_error dr_devices_delete(dr_devices *devices)
{
    if (!devices)
        return AUD_ERR_INVALIDPARAMETER;
    if (devices->open_devices.count)
        return AUD_ERR_INVALIDSTATE;
    if (devices->deferred_delete_id && devices->loop)
        aud_event_loop_cancel_deferred(devices->loop, devices->deferred_delete_id, dr_devices_on_deferred_delete,
                                       devices);
    devices->deferred_delete_id = 0;
    dr_devices_delete_dying(devices);
    free(devices->slots);
    devices->slots = NULL;
    dr_flow_handle_pool_destroy(devices->flow_handles);
    if (devices->timeout_timer)
        aud_timer_free(devices->timeout_timer);
    dr_devices_close_socket(devices, &devices->udp_fd, "comms");
    // The UNIX socket's file was created by dr_devices_enable_unix_socket, so it is unlinked after
    // the descriptor is closed.
    if (devices->unix_fd >= 0) {
        dr_devices_close_socket(devices, &devices->unix_fd, "unix comms");
        unlink(devices->unix_path);
    }
    dr_routing_domain_free(devices->domain);
    if (devices->component)
        dapi_component_delete(devices->component);
    free(devices);
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Sockets

aud_error dr_devices_enable_protocol(dr_devices *devices, int family, const aud_sockaddr *address)
{
    // Accepts only DR_PROTOCOL_INET and DR_PROTOCOL_UNIX, and address is used only for UNIX.
    // Enabling a socket that is already open returns success and changes nothing.
    if (!devices)
        return AUD_ERR_INVALIDPARAMETER;
    if (family == DR_PROTOCOL_UNIX)
        return dr_devices_enable_unix_socket(devices, address);
    if (family != DR_PROTOCOL_INET) {
        aud_log_printf(dr_devices_log(devices), AUD_LOG_ERROR, "%s: unsupported protocol %d\n",
                       "dr_devices_enable_protocol", family);
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (devices->udp_fd >= 0)
        return AUD_SUCCESS;
    aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: creating INET socket\n",
                   "dr_devices_enable_protocol");
    aud_error result = aud_socket_open_dgram(&devices->udp_fd, AF_INET);
    if (result != AUD_SUCCESS)
        return result;
    return dr_devices_register_socket(devices, &devices->udp_fd);
}

// Binds not to target itself but to a fresh temporary path made in target's directory. That path
// is stored in unix_path, and it is unlinked on each later failure and on delete.
aud_error dr_devices_enable_unix_socket(dr_devices *devices, const aud_sockaddr *target)
{
    static const char *const k_fn = "dr_devices_enable_unix_socket";
    if (!devices)
        return AUD_ERR_INVALIDPARAMETER;
    if (devices->unix_fd >= 0)
        return AUD_SUCCESS;
    aud_log *log = dr_devices_log(devices);
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: creating UNIX socket\n", k_fn);
    const char *path = target ? aud_sockaddr_get_unix_path(target) : NULL;
    if (!path) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: unable to get sock path\n", k_fn);
        return AUD_ERR_INVALIDPARAMETER;
    }
    // copy holds AUD_SOCKADDR_UNIX_PATH_MAX bytes plus the terminator. A path of exactly that
    // length is accepted; one byte longer is rejected.
    if (strlen(path) >= AUD_SOCKADDR_UNIX_PATH_MAX + 1) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: sock path is too long\n", k_fn);
        return AUD_ERR_INVALIDPARAMETER;
    }
    char copy[AUD_SOCKADDR_UNIX_PATH_MAX + 1];
    // dirname may modify its argument, so it works on a copy, and path stays intact for the log
    // messages below.
    strcpy(copy, path);
    const char *directory = dirname(copy);
    if (!directory) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: unable to get directory for path '%s': %s (%d)\n", k_fn, path,
                       "dirname", 0);
        return AUD_ERR_SYSTEM;
    }
    char unique[AUD_SOCKADDR_UNIX_PATH_MAX + 1];
    aud_error result = aud_make_temp_path(directory, unique, sizeof(unique));
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: unable to get unique path in directory '%s': %d\n", k_fn,
                       directory, result);
        return result;
    }
    aud_sockaddr local;
    result = aud_sockaddr_set_unix(&local, unique);
    if (result != AUD_SUCCESS) {
        unlink(unique);
        aud_log_printf(log, AUD_LOG_ERROR, "%s: unable to init unix socket with path '%s': %d\n", k_fn, unique,
                       result);
        return result;
    }
    result = aud_socket_open_unix(&devices->unix_fd, AF_UNIX, unique, NULL);
    if (result != AUD_SUCCESS) {
        unlink(unique);
        return result;
    }
    strcpy(devices->unix_path, unique);
    result = dr_devices_register_socket(devices, &devices->unix_fd);
    if (result != AUD_SUCCESS)
        unlink(devices->unix_path);
    return result;
}

// Makes the socket non-blocking and, with an event loop, registers the read callback.
// MUST_NOT_EXIST makes registration fail if the descriptor already has a handler, and any failure
// closes the socket through fd. On success a polling caller is told that the socket set changed.
aud_error dr_devices_register_socket(dr_devices *devices, int *fd)
{
    aud_error result = aud_socket_set_blocking(*fd, 0);
    if (result == AUD_SUCCESS && devices->loop)
        result = aud_event_loop_set_socket_callback(devices->loop, *fd, AUD_SOCKET_SET_READ,
                                                    dr_devices_on_socket_readable, devices,
                                                    AUD_SOCKET_MODE_MUST_NOT_EXIST);
    if (result != AUD_SUCCESS) {
        aud_socket_close(fd);
        return result;
    }
    dr_devices_sockets_changed_now(devices);
    return AUD_SUCCESS;
}

// A non-null callback adds a read handler and requires that none exists yet. A null callback
// removes the handler and requires that one exists. Without a loop, only the sockets-changed
// notice is given.
aud_error dr_devices_update_socket(dr_devices *devices, int fd, aud_socket_callback callback, void *context)
{
    if (!devices || fd < 0)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error result = AUD_SUCCESS;
    if (devices->loop)
        result = aud_event_loop_set_socket_callback(
            devices->loop, fd, AUD_SOCKET_SET_READ, callback, context,
            callback ? AUD_SOCKET_MODE_MUST_NOT_EXIST : AUD_SOCKET_MODE_MUST_EXIST);
    if (result == AUD_SUCCESS)
        dr_devices_sockets_changed_now(devices);
    return result;
}

// Only for use without an event loop; with one it returns AUD_ERR_NOTSUPPORTED. Device address
// sockets are added only when dr_devices_domain_known is true, which matches what
// dr_devices_process services.
aud_error dr_devices_get_sockets(dr_devices *devices, aud_runtime_fdsets *fdsets)
{
    if (!devices || !fdsets)
        return AUD_ERR_INVALIDPARAMETER;
    if (devices->loop)
        return AUD_ERR_NOTSUPPORTED;
    aud_log *log = dr_devices_log(devices);
    if (devices->udp_fd >= 0) {
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: adding 'devices' socket %d\n", "dr_devices_get_sockets",
                       devices->udp_fd);
        aud_runtime_fdsets_add(fdsets, AUD_SOCKET_SET_READ, devices->udp_fd);
    }
    if (devices->unix_fd >= 0) {
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: adding 'devices' unix socket %d\n", "dr_devices_get_sockets",
                       devices->unix_fd);
        aud_runtime_fdsets_add(fdsets, AUD_SOCKET_SET_READ, devices->unix_fd);
    }
    if (dr_devices_domain_known(devices)) {
        for (aud_list_node *node = devices->open_devices.head; node; node = node->next)
            dr_device_address_table_get_sockets(((dr_device *)node->owner)->addresses, fdsets);
    }
    return AUD_SUCCESS;
}

// Runs one polling pass: it services the device address sockets, then reads at most one datagram
// from each of the UDP and UNIX sockets. It then expires timed-out requests, delivers a postponed
// sockets-changed notice, and deletes devices closed during the pass. processing stays set the
// whole time, so closes and socket changes are deferred rather than acting while lists are walked.
aud_error dr_devices_process(dr_devices *devices, aud_runtime_fdsets *ready)
{
    if (!devices || !ready)
        return AUD_ERR_INVALIDPARAMETER;
    if (devices->loop)
        return AUD_ERR_NOTSUPPORTED;
    // With no UDP socket nothing is processed at all: not the device sockets, the UNIX socket or
    // request expiry.
    if (devices->udp_fd < 0)
        return AUD_SUCCESS;
    devices->processing = 1;
    if (dr_devices_domain_known(devices)) {
        // node->next is saved first, because handling a device can close it and move it to the
        // dying list.
        for (aud_list_node *node = devices->open_devices.head; node;) {
            dr_device *device = (dr_device *)node->owner;
            node = node->next;
            int resolved = 0;
            device->processing = 1;
            aud_error result = dr_device_addresses_process_sockets(device->addresses, ready, &resolved);
            device->processing = 0;
            if (result != AUD_SUCCESS)
                aud_log_printf(dr_devices_log(devices), AUD_LOG_ERROR, "%s: Error processing sockets: %s",
                               "dr_devices_process", dr_result_message(result, devices->message));
            if (resolved)
                dr_device_on_addresses_resolved(device);
            dr_device_fire_pending_changes(device);
        }
    }
    aud_error result = AUD_SUCCESS;
    int udp_read = 0;
    if (aud_runtime_fdsets_is_set(ready, AUD_SOCKET_SET_READ, devices->udp_fd)) {
        result = dr_devices_read_dapi_socket(devices, devices->udp_fd);
        udp_read = 1;
    }
    // The UNIX socket is skipped when a UDP read was attempted and failed, and that failure is
    // what the function returns. For example, if the UDP read fails while the UNIX socket is
    // ready, the UNIX socket waits for the next pass.
    if ((!udp_read || result == AUD_SUCCESS) && devices->unix_fd >= 0 &&
        aud_runtime_fdsets_is_set(ready, AUD_SOCKET_SET_READ, devices->unix_fd))
        result = dr_devices_read_dapi_socket(devices, devices->unix_fd);
    dr_devices_expire_requests(devices);
    devices->processing = 0;
    if (devices->sockets_changed_meanwhile) {
        devices->sockets_changed_meanwhile = 0;
        if (devices->sockets_changed)
            devices->sockets_changed(devices);
    }
    // This runs last, after every callback, so devices closed during the pass are deleted only
    // once nothing in this pass still walks them.
    dr_devices_delete_dying(devices);
    return result;
}

// Reads one datagram into the shared receive_buffer and source fields, and the next read
// overwrites both. AUD_ERR_INTERRUPTED is passed back, and AUD_ERR_TIMEDOUT counts as success with
// no message handled. Any other error is logged and returned.
aud_error dr_devices_read_dapi_socket(dr_devices *devices, int fd)
{
    size_t length = sizeof(devices->receive_buffer);
    aud_sockaddr_clear(&devices->source);
    aud_error result = aud_socket_recvfrom(fd, devices->receive_buffer, &length, &devices->source);
    if (result == AUD_ERR_INTERRUPTED)
        return result;
    if (result == AUD_ERR_TIMEDOUT)
        return AUD_SUCCESS;
    if (result != AUD_SUCCESS) {
        aud_log_printf(dr_devices_log(devices), AUD_LOG_ERROR, "%s: Error reading socket %d: %s",
                       "dr_devices_read_dapi_socket", fd, dr_result_message(result, devices->message));
        return result;
    }
    dr_devices_process_socket_message(devices, &devices->source, (const dgcp_header *)devices->receive_buffer,
                                      length);
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Requests

aud_error dr_devices_alloc_request(dr_devices *devices, dr_device *device, dr_request_callback callback,
                                   dr_request **out)
{
    // Fails with AUD_ERR_NOBUFS when every slot is taken; otherwise it scans round-robin from
    // next_slot. For example, with 4 slots and next_slot 3 it tries 3, 0, 1, 2, and taking slot 3
    // sets next_slot to 0. A new request has a zero deadline, so it is neither expired nor matched
    // to a response until dr_devices_stamp_request runs.
    if (!devices || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (devices->slots_in_use >= devices->num_slots)
        return AUD_ERR_NOBUFS;
    for (uint32_t i = 0; i < devices->num_slots; i++) {
        uint32_t index = (devices->next_slot + i) % devices->num_slots;
        dr_request *request = &devices->slots[index];
        if (request->in_use)
            continue;
        devices->next_slot = (index + 1) % devices->num_slots;
        devices->slots_in_use++;
        request->in_use = 1;
        request->device = device;
        request->callback = callback;
        request->result = AUD_SUCCESS;
        request->code = 0;
        request->ddp_request_id = 0;
        request->deadline.secs = 0;
        request->deadline.usecs = 0;
        *out = request;
        return AUD_SUCCESS;
    }
    return AUD_ERR_NOBUFS;
}

// capacity is set on every call: the routing domain's maximum payload in a managed domain, and
// zero otherwise.
dgcp_packet *dr_devices_get_request_packet(dr_devices *devices, dr_request *request)
{
    if (!request) {
        aud_log_printf(dr_devices_log(devices), AUD_LOG_ERROR, "%s: Unknown request id %p",
                       "dr_devices_get_request_packet", (void *)request);
        return NULL;
    }
    request->packet.capacity =
        dr_devices_in_managed_domain(devices) ? dr_routing_domain_get_max_payload(devices->domain) : 0;
    return &request->packet;
}

// next_seqnum is a 16-bit counter that wraps from 0xFFFF to 0, and packets sent without a request
// use up numbers too. For a request, the deadline is now plus timeout_ms; 2500 ms gives a wait of
// 2 s and 500000 us. The timer is then re-armed for the earliest deadline.
void dr_devices_stamp_request(dr_devices *devices, dr_request *request, dgcp_packet *packet)
{
    uint16_t seqnum = devices->next_seqnum;
    devices->next_seqnum = (uint16_t)(seqnum + 1);
    dgcp_header *header = dgcp_packet_header(packet);
    dgcp_header_set_seqnum(header, seqnum);
    if (request) {
        request->seqnum = seqnum;
        request->opcode = dgcp_header_get_opcode(header);
        aud_utime now;
        aud_utime_now(&now);
        aud_utime wait = {(int32_t)(devices->timeout_ms / 1000), (int32_t)(devices->timeout_ms % 1000) * 1000};
        request->deadline = aud_utime_add(now, wait);
        dr_devices_arm_timeout(devices);
    }
}

// Stamps before sending, so the request can time out even when every send fails. When the first
// address is AF_UNIX, the packet goes only to it over the UNIX socket; otherwise it goes over UDP
// to every non-null address. The result is success if any send worked and the first error
// otherwise; if the first send fails and the second succeeds, the result is success.
// AUD_ERR_INVALIDSTATE means no address was present.
aud_error dr_devices_send_via_sockets(dr_devices *devices, dr_request *request, dgcp_packet *packet,
                                      const dr_device_address_table *table)
{
    dr_devices_stamp_request(devices, request, packet);
    size_t length = dgcp_packet_get_length(packet);
    const aud_sockaddr *first = dr_device_address_table_get(table, 0);
    if (first && first->addr.sa.sa_family == AF_UNIX) {
        if (devices->unix_fd < 0)
            return AUD_ERR_INVALIDSTATE;
        return aud_socket_sendto(devices->unix_fd, packet->bytes, &length, first);
    }
    aud_error first_error = AUD_SUCCESS;
    int sent = 0;
    int known = 0;
    for (uint32_t i = 0; i < dr_device_address_table_get_count(table); i++) {
        const aud_sockaddr *address = dr_device_address_table_get(table, i);
        if (!address)
            continue;
        known = 1;
        size_t size = length;
        aud_error result = aud_socket_sendto(devices->udp_fd, packet->bytes, &size, address);
        if (result == AUD_SUCCESS)
            sent = 1;
        else if (first_error == AUD_SUCCESS)
            first_error = result;
    }
    if (!known)
        return AUD_ERR_INVALIDSTATE;
    return sent ? AUD_SUCCESS : first_error;
}

// The packet is stamped first, then given a nonzero routing domain request id. The id is kept in
// the request so dr_devices_process_domain_error can find it, and an id of 0 ends with
// AUD_ERR_NODATA.
aud_error dr_devices_send_via_domain(dr_devices *devices, dr_request *request, dgcp_packet *packet,
                                     const dr_routing_domain_address *domain_address)
{
    if (!devices->domain)
        return AUD_ERR_INVALIDSTATE;
    dr_devices_stamp_request(devices, request, packet);
    uint16_t id = dr_routing_domain_next_request_id(devices->domain);
    if (!id)
        return AUD_ERR_NODATA;
    if (request)
        request->ddp_request_id = id;
    return dr_routing_domain_relay(devices->domain, domain_address, id, packet->bytes, dgcp_packet_get_length(packet));
}

// Saves the callback, device and stored result, then frees the slot before calling back, so the
// callback may allocate a new request, even in the same slot. A non-success result stored through
// dr_devices_set_request_result wins over result: a stored error with result AUD_ERR_TIMEDOUT
// delivers the stored error.
aud_error dr_devices_complete_request(dr_devices *devices, dr_request *request, aud_error result)
{
    if (!request || !request->in_use) {
        aud_log_printf(dr_devices_log(devices), AUD_LOG_ERROR, "%s: Unknown request id %p",
                       "dr_devices_complete_request", (void *)request);
        return AUD_ERR_INVALIDPARAMETER;
    }
    dr_request_callback callback = request->callback;
    dr_device *device = request->device;
    aud_error stored = request->result;
    dr_devices_free_slot(devices, request);
    if (callback)
        callback(device, request, stored != AUD_SUCCESS ? stored : result);
    return AUD_SUCCESS;
}

// Returns the slot's progress record, which dr_devices_free_slot zeroes when the request ends.
dr_batch_progress *dr_devices_get_batch_data(dr_devices *devices, dr_request *request)
{
    if (!request) {
        aud_log_printf(dr_devices_log(devices), AUD_LOG_ERROR, "%s: Unknown request id %p",
                       "dr_devices_get_batch_data", (void *)request);
        return NULL;
    }
    return &request->progress;
}

dr_batch *dr_devices_get_req_batch_config(dr_devices *devices, dr_request *request)
{
    if (!request) {
        aud_log_printf(dr_devices_log(devices), AUD_LOG_ERROR, "%s: Unknown request id %p",
                       "dr_devices_get_req_batch_config", (void *)request);
        return NULL;
    }
    return request->batch;
}

// Passing a null batch, or the batch already held, changes nothing.
aud_error dr_devices_set_req_batch_config(dr_devices *devices, dr_request *request, dr_batch *batch)
{
    if (!request) {
        aud_log_printf(dr_devices_log(devices), AUD_LOG_ERROR, "%s: Unknown request id %p",
                       "dr_devices_set_req_batch_config", (void *)request);
        return AUD_ERR_NOTFOUND;
    }
    if (!batch || request->batch == batch)
        return AUD_SUCCESS;
    // The request keeps the batch alive until the slot is freed.
    if (request->batch)
        dr_batch_release(request->batch, DR_BATCH_HOLD_REQUEST);
    request->batch = batch;
    // This hold bit is released by dr_devices_free_slot through dr_batch_release with
    // DR_BATCH_HOLD_REQUEST.
    batch->holds |= DR_BATCH_HOLD_REQUEST;
    return AUD_SUCCESS;
}

// Frees the slot without running its callback, unlike dr_devices_complete_request. The timer is
// not re-armed here; when it fires, expiry skips the free slot and re-arms.
void dr_devices_cancel_request(dr_devices *devices, dr_request *request)
{
    if (devices && request)
        dr_devices_free_slot(devices, request);
}

aud_error dr_devices_set_request_code(dr_devices *devices, dr_request *request, uint32_t code)
{
    if (!request) {
        aud_log_printf(dr_devices_log(devices), AUD_LOG_ERROR, "%s: Unknown request id %p",
                       "dr_devices_set_request_code", (void *)request);
        return AUD_ERR_INVALIDPARAMETER;
    }
    request->code = code;
    return AUD_SUCCESS;
}

uint32_t dr_devices_get_request_code(dr_devices *devices, dr_request *request)
{
    if (!request) {
        aud_log_printf(dr_devices_log(devices), AUD_LOG_ERROR, "%s: Unknown request id %p",
                       "dr_devices_get_request_code", (void *)request);
        return 0;
    }
    return request->code;
}

// A non-success value stored here overrides the result passed to dr_devices_complete_request,
// including timeouts and DDM transport errors.
aud_error dr_devices_set_request_result(dr_devices *devices, dr_request *request, aud_error result)
{
    if (!request) {
        aud_log_printf(dr_devices_log(devices), AUD_LOG_ERROR, "%s: Unknown request id %p",
                       "dr_devices_set_request_result", (void *)request);
        return AUD_ERR_INVALIDPARAMETER;
    }
    request->result = result;
    return AUD_SUCCESS;
}

// Goes by in_use alone, so a pointer to a slot that a later request reused also reads as active.
int dr_devices_is_request_active(dr_devices *devices, dr_request *request)
{
    if (!request) {
        aud_log_printf(dr_devices_log(devices), AUD_LOG_ERROR, "%s: Unknown request id %p",
                       "dr_devices_is_request_active", (void *)request);
        return 0;
    }
    return request->in_use ? 1 : 0;
}

// Neither dr_devices_alloc_request nor dr_devices_free_slot clears word, so it stays across reuse
// of a slot.
void dr_devices_set_request_word(dr_request *request, uint32_t word)
{
    if (request)
        request->word = word;
}

uint32_t dr_devices_get_request_word(const dr_request *request)
{
    return request ? request->word : 0;
}

uint16_t dr_request_get_seqnum(const dr_request *request)
{
    return request ? request->seqnum : 0;
}

dr_device *dr_request_get_device(const dr_request *request)
{
    return request ? request->device : NULL;
}

uint32_t dr_devices_get_max_requests(const dr_devices *devices)
{
    return devices ? devices->num_slots : 0;
}

uint32_t dr_devices_get_num_active_requests(const dr_devices *devices)
{
    return devices ? devices->slots_in_use : 0;
}

// Allowed only while no request is active, and a count of zero is rejected. The old array is
// freed, so pointers to earlier slots become invalid.
aud_error dr_devices_set_max_requests(dr_devices *devices, uint32_t count)
{
    if (!devices || !count)
        return AUD_ERR_INVALIDPARAMETER;
    if (devices->slots_in_use)
        return AUD_ERR_INVALIDSTATE;
    dr_request *slots = (dr_request *)calloc(count, sizeof(dr_request));
    if (!slots)
        return AUD_ERR_NOMEMORY;
    free(devices->slots);
    devices->slots = slots;
    devices->num_slots = count;
    devices->next_slot = 0;
    return AUD_SUCCESS;
}

// Zero restores k_dr_request_timeout_ms. The new value applies only to requests stamped
// afterwards.
void dr_devices_set_request_timeout(dr_devices *devices, uint32_t milliseconds)
{
    if (devices)
        devices->timeout_ms = milliseconds ? milliseconds : (uint32_t)k_dr_request_timeout_ms;
}

// Scans every slot for the earliest nonzero deadline and schedules the timer at it, or cancels the
// timer when none is left. A zero deadline marks a request never stamped. Does nothing without a
// timer.
void dr_devices_arm_timeout(dr_devices *devices)
{
    if (!devices->timeout_timer)
        return;
    const aud_utime *earliest = NULL;
    for (uint32_t i = 0; i < devices->num_slots; i++) {
        const dr_request *request = &devices->slots[i];
        if (!request->in_use || (!request->deadline.secs && !request->deadline.usecs))
            continue;
        if (!earliest || aud_utime_compare(&request->deadline, earliest) < 0)
            earliest = &request->deadline;
    }
    if (earliest) {
        aud_utime at = *earliest;
        aud_timer_schedule(devices->timeout_timer, &at, NULL);
    } else {
        aud_timer_cancel(devices->timeout_timer);
    }
}

// Completes each stamped request whose deadline is not later than now with AUD_ERR_TIMEDOUT.
// device->processing is held at 1 around the completion, then dr_device_fire_pending_changes runs
// for that device. The timer is re-armed after the sweep.
void dr_devices_expire_requests(dr_devices *devices)
{
    if (!devices || !devices->slots)
        return;
    aud_utime now;
    aud_utime_now(&now);
    for (uint32_t i = 0; i < devices->num_slots; i++) {
        dr_request *request = &devices->slots[i];
        if (!request->in_use || (!request->deadline.secs && !request->deadline.usecs))
            continue;
        if (aud_utime_compare(&request->deadline, &now) > 0)
            continue;
        aud_log_printf(dr_devices_log(devices), AUD_LOG_WARNING,
                       "%s: request seqnum=0x%04x opcode=0x%04x timed out\n", "dr_devices_expire_requests",
                       request->seqnum, request->opcode);
        dr_device *device = request->device;
        if (device)
            device->processing = 1;
        dr_devices_complete_request(devices, request, AUD_ERR_TIMEDOUT);
        if (device) {
            device->processing = 0;
            dr_device_fire_pending_changes(device);
        }
    }
    dr_devices_arm_timeout(devices);
}

// ---------------------------------------------------------------------------
// Receiving

dr_request *dr_devices_get_request(dr_devices *devices, const dgcp_header *header)
{
    // Matches a response to an in-use, stamped slot by both sequence number and opcode. A header
    // whose status is zero is never matched and is logged as an unexpected request.
    uint16_t seqnum = dgcp_header_get_seqnum(header);
    uint16_t opcode = dgcp_header_get_opcode(header);
    if (dgcp_header_get_status(header) == 0) {
        aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: Unexpected request seqnum=0x%04x opcode=0x%04x",
                       "dr_devices_get_request", seqnum, opcode);
        return NULL;
    }
    for (uint32_t i = 0; i < devices->num_slots; i++) {
        dr_request *request = &devices->slots[i];
        // The opcode is compared as well: a late answer to an earlier
        // request whose number came round again must not complete this one.
        if (request->in_use && request->seqnum == seqnum && request->opcode == opcode &&
            (request->deadline.secs || request->deadline.usecs))
            return request;
    }
    aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: Unhandled response seqnum=0x%04x opcode=0x%04x",
                   "dr_devices_get_request", seqnum, opcode);
    return NULL;
}

// Drops datagrams that fail dgcp_header_check_length. A matched request without a device is
// ignored, and the device handler receives the request while it is still in use.
void dr_devices_process_socket_message(dr_devices *devices, const aud_sockaddr *source, const dgcp_header *packet,
                                       size_t size)
{
    aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: Got a message (%u bytes)",
                   "dr_devices_process_socket_message", (unsigned)size);
    if (!dgcp_header_check_length(packet, size))
        return;
    dr_request *request = dr_devices_get_request(devices, packet);
    if (request && request->device)
        dr_device_handle_socket_response(request->device, request, source, packet);
    aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: finished", "dr_devices_process_socket_message");
}

// Uses the same matching as the socket path, for replies relayed through the routing domain, so no
// source address is passed.
void dr_devices_process_domain_message(dr_devices *devices, const dgcp_header *packet, size_t size)
{
    aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: Got a message from DDM (%u bytes)",
                   "dr_devices_process_domain_message", (unsigned)size);
    if (!dgcp_header_check_length(packet, size))
        return;
    dr_request *request = dr_devices_get_request(devices, packet);
    if (request && request->device)
        dr_device_handle_domain_response(request->device, request, packet);
}

// Finds the first in-use slot carrying request_id, as set by dr_devices_send_via_domain, and
// completes it with error, wrapped in device->processing as expiry does. An id matching no slot is
// logged and returns AUD_ERR_INVALIDPARAMETER.
aud_error dr_devices_process_domain_error(dr_devices *devices, uint16_t request_id, aud_error error)
{
    aud_log_printf(dr_devices_log(devices), AUD_LOG_DEBUG, "%s: Got a transport layer error from DDM (%u)",
                   "dr_devices_process_domain_error", (unsigned)error);
    for (uint32_t i = 0; i < devices->num_slots; i++) {
        dr_request *request = &devices->slots[i];
        if (request->in_use && request->ddp_request_id == request_id) {
            dr_device *device = request->device;
            if (device)
                device->processing = 1;
            dr_devices_complete_request(devices, request, error);
            if (device) {
                device->processing = 0;
                dr_device_fire_pending_changes(device);
            }
            return AUD_SUCCESS;
        }
    }
    aud_log_printf(dr_devices_log(devices), AUD_LOG_ERROR, "%s: Unknown DDP request id %d",
                   "dr_devices_process_domain_error", request_id);
    return AUD_ERR_INVALIDPARAMETER;
}

// ---------------------------------------------------------------------------
// Device bookkeeping

void dr_devices_add_device(dr_devices *devices, dr_device *device)
{
    // Devices on open_devices are the ones polled, failed on domain change, counted by
    // dr_devices_num_open and checked by dr_devices_delete.
    aud_list_push_back(&devices->open_devices, &device->node);
}

// With close_flag set, each of the device's requests completes with AUD_ERR_CLOSING so its
// callback runs; otherwise the slots are freed without callbacks. The device is unlinked from
// open_devices only if it is on that list.
void dr_devices_release_device_requests(dr_devices *devices, dr_device *device)
{
    for (uint32_t i = 0; i < devices->num_slots; i++) {
        dr_request *request = &devices->slots[i];
        if (!request->in_use || request->device != device)
            continue;
        if (devices->close_flag)
            dr_devices_complete_request(devices, request, AUD_ERR_CLOSING);
        else
            dr_devices_free_slot(devices, request);
    }
    dr_devices_arm_timeout(devices);
    if (device->node.list == &devices->open_devices)
        aud_list_remove(&device->node);
}

// Without an event loop, the device is deleted at once unless dr_devices_process is running; then
// it waits on the dying list for the end of that pass. With a loop it always goes to the dying
// list, and one deferred pass covers the whole list. If scheduling fails, the device is unlinked
// and deleted now.
void dr_devices_close_device(dr_devices *devices, dr_device *device)
{
    dr_devices_release_device_requests(devices, device);
    if (!devices->loop) {
        if (devices->processing) {
            aud_list_push_back(&devices->dying_devices, &device->node);
            return;
        }
        dr_device_delete(device);
        return;
    }
    aud_list_push_back(&devices->dying_devices, &device->node);
    if (devices->deferred_delete_id)
        return;
    if (aud_event_loop_defer(devices->loop, &devices->deferred_delete_id, dr_devices_on_deferred_delete, devices) !=
        AUD_SUCCESS) {
        devices->deferred_delete_id = 0;
        aud_list_remove(&device->node);
        dr_device_delete(device);
    }
}

// ---------------------------------------------------------------------------
// Other operations

void dr_devices_set_context(dr_devices *devices, void *context)
{
    if (devices)
        devices->context = context;
}

void *dr_devices_get_context(const dr_devices *devices)
{
    return devices ? devices->context : NULL;
}

// Ignored when an event loop exists, since dr_devices_sockets_changed_now never notifies in that
// case.
void dr_devices_set_sockets_changed_callback(dr_devices *devices, dr_devices_sockets_changed_callback callback)
{
    if (devices && !devices->loop)
        devices->sockets_changed = callback;
}

dr_devices_sockets_changed_callback dr_devices_get_sockets_changed_callback(const dr_devices *devices)
{
    return devices ? devices->sockets_changed : NULL;
}

void dr_devices_set_event_callback(dr_devices *devices, dr_devices_event_callback callback)
{
    if (devices)
        devices->event_callback = callback;
}

// close_flag is read by dr_devices_release_device_requests, where it chooses between completing
// and silently freeing a device's requests.
void dr_devices_set_close_flag(dr_devices *devices, int flag)
{
    if (devices)
        devices->close_flag = flag;
}

int dr_devices_get_close_flag(const dr_devices *devices)
{
    return devices ? devices->close_flag : 0;
}

void dr_devices_set_stale_notify(dr_devices *devices, int flag)
{
    if (devices)
        devices->stale_notify = flag;
}

int dr_devices_get_stale_notify(const dr_devices *devices)
{
    return devices ? devices->stale_notify : 0;
}

// Needs a component, and returns AUD_ERR_INVALIDPARAMETER without one.
aud_error dr_devices_set_domain(dr_devices *devices, const uint8_t *domain_id)
{
    if (!devices || !devices->component)
        return AUD_ERR_INVALIDPARAMETER;
    return dapi_component_set_domain(devices->component, domain_id);
}

aud_env *dr_devices_get_env(const dr_devices *devices)
{
    return devices ? devices->env : NULL;
}

aud_event_loop *dr_devices_get_event_loop(const dr_devices *devices)
{
    return devices ? devices->loop : NULL;
}

const aud_interface *dr_devices_get_loopback_interface(const dr_devices *devices)
{
    return devices && devices->have_loopback ? &devices->loopback : NULL;
}

uint32_t dr_devices_get_loopback_index(const dr_devices *devices)
{
    return devices && devices->have_loopback ? devices->loopback.index : 0;
}

dr_routing_domain *dr_devices_get_routing_domain(const dr_devices *devices)
{
    return devices ? devices->domain : NULL;
}

dapi_component *dr_devices_get_component(const dr_devices *devices)
{
    return devices ? devices->component : NULL;
}

// Falls back to k_default_domain_info.domain_id when there is no component or it reports no id, so
// the result is never NULL.
const uint8_t *dr_devices_get_domain_id(const dr_devices *devices)
{
    const uint8_t *id = devices && devices->component ? dapi_component_get_domain_id(devices->component) : NULL;
    return id ? id : k_default_domain_info.domain_id;
}

// True unless the 16-byte id is all 0x00 bytes or all 0xFF bytes.
int dr_devices_in_managed_domain(const dr_devices *devices)
{
    const uint8_t *id = dr_devices_get_domain_id(devices);
    return !dr_domain_id_is(id, 0) && !dr_domain_id_is(id, 0xFF);
}

// Compares all 16 bytes with k_dr_domain_all_zero. Any id with a nonzero byte counts as known,
// including the all-0xFF id that dr_devices_in_managed_domain rejects.
int dr_devices_domain_known(const dr_devices *devices)
{
    return memcmp(dr_devices_get_domain_id(devices), k_dr_domain_all_zero, sizeof(k_dr_domain_all_zero)) != 0;
}

uint32_t dr_devices_num_open(const dr_devices *devices)
{
    return devices ? devices->open_devices.count : 0;
}
