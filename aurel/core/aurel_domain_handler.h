// Domain handler: in which Aurel domain the device is and what it may do.
//
// Through its millau client it follows the link to the domain-manager
// proxy; from the proxy's updates it learns whether the device is enrolled
// in a domain managed by a domain manager (DDM), and when it is, registers
// with the DDM for the domain's policies (0x2033, answered by the DDM and
// updated by it with 0x2035). It keeps the current domain and the local
// control policy, raises events to one application callback, and tells the
// dapi object when the domain or the DDM connection changes. Packets from
// the proxy that are not for the handler go to the dapi's router.
//
// Internal states: NO_CONNECTION -> CONNECTING (link up) -> CONNECTED_PROXY
// -> CONNECTED_DDM (DDM connection reported) -> READY_DDM (policy received,
// refused, or five registers without a usable answer); not enrolled goes
// straight to READY_DDM in the ad hoc domain; losing the link goes back to
// NO_CONNECTION and the millau client reconnects on its own.
//
// Owned by the dapi object, which creates it (blocking up to 30 s until the
// proxy answers) and deletes it. The handler knows nothing of the dapi: it
// is handed the environment to run on and the callbacks to tell its owner
// through. Single-threaded.

#ifndef AUREL_DOMAIN_HANDLER_H
#define AUREL_DOMAIN_HANDLER_H

#include <stdbool.h>
#include <stdint.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_socket.h"

typedef struct aurel_domain_handler aurel_domain_handler;

enum {
    k_aurel_domain_handler_path_size = 256,
    k_aurel_domain_name_size = 128,
};

// Made by dapi_config_new.
typedef struct aurel_domain_handler_config {
    uint16_t word;  // not interpreted
    char millau_path[k_aurel_domain_handler_path_size];
} aurel_domain_handler_config;

// Copies a non-empty path (cut to 255 characters) or empties the field.
aud_error aurel_domain_handler_config_set_millau_path(aurel_domain_handler_config *config, const char *path);

// Internal states.
enum aurel_domain_handler_internal_state {
    AUREL_DDH_STATE_UNKNOWN = 0,
    AUREL_DDH_STATE_NO_CONNECTION = 1,
    AUREL_DDH_STATE_CONNECTING = 2,
    AUREL_DDH_STATE_CONNECTED_PROXY = 3,
    AUREL_DDH_STATE_CONNECTED_DDM = 4,
    AUREL_DDH_STATE_READY_DDM = 5,
};

// Public states.
enum aurel_domain_handler_state {
    AUREL_DOMAIN_HANDLER_STATE_NONE = 0,
    AUREL_DOMAIN_HANDLER_STATE_INITIALIZING = 1,
    AUREL_DOMAIN_HANDLER_STATE_DISCONNECTED = 2,
    AUREL_DOMAIN_HANDLER_STATE_CONNECTED = 3,
};

// Event flags.
enum : uint32_t {
    AUREL_DOMAIN_HANDLER_EVENT_ERROR = 0x1,
    AUREL_DOMAIN_HANDLER_EVENT_STATE = 0x2,
    AUREL_DOMAIN_HANDLER_EVENT_CURRENT_DOMAIN = 0x4,
    AUREL_DOMAIN_HANDLER_EVENT_LOCAL_CONTROL_POLICY = 0x8,
    AUREL_DOMAIN_HANDLER_EVENT_REMOTE_CONTROL_POLICY = 0x10,
    AUREL_DOMAIN_HANDLER_EVENT_PEER_GROUP_ID = 0x20,
};

// Access levels.
enum {
    AUREL_ACCESS_UNDEF = 0,
    AUREL_ACCESS_NO_ACCESS = 1,
    AUREL_ACCESS_READ_ONLY = 2,
    AUREL_ACCESS_READ_WRITE = 3,
};

// DDM states as reported by the proxy.
enum {
    AUREL_DDH_DDM_STATE_UNREPORTED = 0,
    AUREL_DDH_DDM_STATE_NOT_ENROLLED = 1,
    AUREL_DDH_DDM_STATE_ENROLLED = 2,
};

typedef struct aurel_domain_handler_event {
    aurel_domain_handler *handler;
    uint32_t flags;
    uint32_t error;  // never raised by this handler
} aurel_domain_handler_event;

typedef struct aurel_domain_handler_current_domain {
    uint8_t domain_id[16];
    char name[k_aurel_domain_name_size];
    uint32_t remote_control_access;  // an access level
} aurel_domain_handler_current_domain;

typedef void (*aurel_domain_handler_event_callback)(const aurel_domain_handler_event *event);

// The ad hoc domain id the handler reports outside a managed domain: 16
// bytes 0xFF.
extern const uint8_t k_aurel_domain_handler_adhoc_domain_id[16];

// What the handler tells its dapi object; each gets the owner handed to
// aurel_domain_handler_new.
typedef struct aurel_domain_handler_dapi_callbacks {
    aud_error (*deliver_packet)(void *dapi, const uint8_t *bytes, size_t length);
    void (*domain_changed)(void *dapi);
    void (*ddm_state_changed)(void *dapi);
} aurel_domain_handler_dapi_callbacks;

// A handler on env (its log and event loop), telling owner through
// callbacks. Runs the loop until the proxy has answered, at most 30 s
// (AUD_ERR_TIMEDOUT). config NULL: the default proxy path without search.
aud_error aurel_domain_handler_new(aud_env *env, void *owner, const aurel_domain_handler_dapi_callbacks *callbacks,
                                   const aurel_domain_handler_config *config, aurel_domain_handler **out);
// Deregisters from the DDM first when registered. NULL is accepted.
void aurel_domain_handler_delete(aurel_domain_handler *handler);

aud_error aurel_domain_handler_set_event_callback(aurel_domain_handler *handler,
                                                  aurel_domain_handler_event_callback callback);
aud_error aurel_domain_handler_set_context(aurel_domain_handler *handler, void *context);
void *aurel_domain_handler_get_context(const aurel_domain_handler *handler);

aurel_domain_handler *aurel_domain_handler_event_get_handler(const aurel_domain_handler_event *event);
uint32_t aurel_domain_handler_event_get_flags(const aurel_domain_handler_event *event);
uint32_t aurel_domain_handler_event_get_error(const aurel_domain_handler_event *event);
// "[STATE,CURRENT_DOMAIN]"; bit 0 prints "???". Returns buffer.
char *aurel_domain_handler_event_flags_to_string(uint32_t flags, char *buffer, size_t size);

int aurel_domain_handler_get_state(const aurel_domain_handler *handler);
int aurel_domain_handler_get_internal_state(const aurel_domain_handler *handler);
// "NONE", "INITIALIZING", "DISCONNECTED", "CONNECTED", else "???".
const char *aurel_domain_handler_state_to_string(int state);
const char *aurel_domain_handler_internal_state_to_string(int state);
uint32_t aurel_domain_handler_get_local_control_policy(const aurel_domain_handler *handler);
// From the remote permission mask: READ_WRITE, READ_ONLY or NO_ACCESS.
int aurel_domain_handler_get_remote_control_policy(const aurel_domain_handler *handler);
aud_error aurel_domain_handler_get_current_domain(const aurel_domain_handler *handler,
                                                  aurel_domain_handler_current_domain *out);
const uint8_t *aurel_domain_handler_get_current_domain_id(const aurel_domain_handler *handler);
// NULL when the name is empty.
const char *aurel_domain_handler_get_current_domain_name(const aurel_domain_handler *handler);
uint32_t aurel_domain_handler_get_domain_policy(const aurel_domain_handler *handler);
uint32_t aurel_domain_handler_get_remote_permissions(const aurel_domain_handler *handler);
const uint8_t *aurel_domain_handler_get_peer_group_id(const aurel_domain_handler *handler);
int aurel_domain_handler_get_ddm_state(const aurel_domain_handler *handler);
uint16_t aurel_domain_handler_get_id_base(const aurel_domain_handler *handler);
uint16_t aurel_domain_handler_get_id_count(const aurel_domain_handler *handler);
int aurel_domain_handler_get_domain_mode(const aurel_domain_handler *handler);
aud_error aurel_domain_handler_get_local_address(const aurel_domain_handler *handler, unsigned index,
                                                 aud_sockaddr *out);

// Sends a component's packet; AUD_ERR_INVALIDSTATE unless READY_DDM.
aud_error aurel_domain_handler_send_message(aurel_domain_handler *handler, const uint8_t *bytes, size_t length);
// Tells the device's peer group id (0x2050) to component 4.
aud_error aurel_domain_handler_set_peer_group_id(aurel_domain_handler *handler, const uint8_t *peer_group_id);

// Deferred-call entry of the post-processing pass.
void ddh_do_postproc(int cause, struct aud_event_loop *loop, uint32_t id, void *context);

#endif
