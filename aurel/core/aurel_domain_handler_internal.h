// What the domain handler's files share: its record, the pending-work
// flags of the post-processing pass and the helpers each file logs and
// reports through. Not for use outside the handler; see
// aurel_domain_handler.h.

#ifndef AUREL_DOMAIN_HANDLER_INTERNAL_H
#define AUREL_DOMAIN_HANDLER_INTERNAL_H

#include <stdbool.h>
#include <stdint.h>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "aud_log.h"
#include "aurel_domain_handler.h"
#include "ddp.h"
#include "millau_client.h"

// Pending work flags of the post-processing pass.
// Pending work flags of the post-processing pass.
enum : uint16_t {
    k_work_ddm_state_changed = 0x1,
    k_work_check_ddm_connection = 0x2,
    k_work_register = 0x4,
    k_work_remote_policy_changed = 0x10,
    k_work_domain_name_changed = 0x20,
    k_work_policy_phase_finished = 0x40,
    k_work_peer_group_id_changed = 0x80,
};

// Id base until the proxy assigns a dynamic one.
const uint16_t k_default_id_base = 32;

struct ddh_domain {
    uint8_t id[16];
    char name[k_aurel_domain_name_size];
    uint32_t mask;
    uint32_t policy;
};

struct aurel_domain_handler {
    aud_env *env;
    void *owner; // told through dapi_callbacks
    aurel_domain_handler_dapi_callbacks dapi_callbacks;
    int state;
    uint16_t work;
    aud_timer *retry_timer;
    uint16_t retry_count;
    uint16_t pending_request_id;
    aurel_domain_handler_event_callback event_callback;
    void *context;
    aurel_domain_handler_event event;
    bool ddm_policy_received;
    ddh_domain reported;
    ddh_domain current;
    uint32_t local_control_policy;
    bool setup_done;
    millau_client_udp *millau;
    const millau_client_ops *ops;
    int ddm_state;
    uint16_t id_base;
    uint16_t id_count;
    uint8_t peer_group_id[16];
    uint32_t postproc_id;
    // Creation wait.
    aud_timer *setup_timer;
    aud_error setup_result;
};

inline aud_log *ddh_log(const aurel_domain_handler *handler)
{
    return handler->env ? handler->env->log : NULL;
}

inline const char *ddh_error_name(aud_error error)
{
    const char *name = aud_error_get_name(error);
    return name ? name : "???";
}

inline int ddh_public_state(int state)
{
    switch (state) {
    case AUREL_DDH_STATE_NO_CONNECTION:
    case AUREL_DDH_STATE_CONNECTING:
        return AUREL_DOMAIN_HANDLER_STATE_INITIALIZING;
    case AUREL_DDH_STATE_CONNECTED_PROXY:
    case AUREL_DDH_STATE_CONNECTED_DDM:
        return AUREL_DOMAIN_HANDLER_STATE_DISCONNECTED;
    case AUREL_DDH_STATE_READY_DDM:
        return AUREL_DOMAIN_HANDLER_STATE_CONNECTED;
    default:
        return AUREL_DOMAIN_HANDLER_STATE_NONE;
    }
}

// Asks for a post-processing pass after the current dispatch.
void aurel_domain_handler_schedule_postproc(aurel_domain_handler *handler);

// The millau client's packet callback: answers and requests of the DDM and
// the proxy for the handler itself, everything else to the dapi's router.
void aurel_domain_handler_on_packet(millau_client_udp *client, int, const ddp_reader *reader, ddp_packet *);

// The proxy socket path of a configuration (see aurel_domain_handler.h).
const char *ddh_find_proxy_path(const aurel_domain_handler_config *config);

#endif
