// Domain handler: the device's Aurel domain as the domain-manager proxy and
// the DDM report it; the state machine, its timers, creation and sending.
// See aurel_domain_handler.h.

#include "aurel_domain_handler.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aud_record.h"
#include "aurel_domain_handler_internal.h"
#include "ddp_domain_messages.h"

// Reported as the domain id, with an empty name and the ad hoc mask and policy, whenever the DDM
// state is anything but enrolled; process then hands it on through apply_domain.
const uint8_t k_aurel_domain_handler_adhoc_domain_id[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

namespace {

const char k_client_name[] = "EmbeddedDAPI";
// Passed to the millau client's config as the number of ids to ask for; the number actually
// granted is read back into id_count once the client connects.
const uint32_t k_requested_id_count = 8;
const uint16_t k_peer_group_component = 4;
const size_t k_peer_group_extra_room = 40;
// Bounds the wait in aurel_domain_handler_setup: when this one-shot timer fires first,
// setup_result becomes AUD_ERR_TIMEDOUT and creation fails.
const aud_utime k_setup_timeout = {30, 0};
// Each register attempt re-arms the retry timer with this delay, so with k_register_attempts at 4
// the handler gives up about ten seconds after the first send.
const aud_utime k_retry_period = {2, 0};
const uint16_t k_register_attempts = 4;
// An interrupted send is repeated at once, but not for ever.
const int k_interrupted_send_attempts = 3;
// Used both as the ad hoc domain's mask and as the reported mask when the proxy reports read-write
// remote access.
const uint32_t k_adhoc_access_mask = 0x1fffffff;
const uint32_t k_adhoc_domain_policy = 5;
const uint32_t k_proxy_domain_policy = 2;
const uint32_t k_remote_read_only_mask = 0x1;

}  // namespace

// ---- Post-processing and the millau client's state ----

namespace {

// Moves the handler to a new internal state and logs it. The public event flag is raised only when
// the public state differs, because several internal states can map to the same public one; a move
// to the current state is dropped without a log line.
void to_internal_state(aurel_domain_handler *handler, int state)
{
    if (handler->state == state) {
        return;
    }
    aud_log_printf(ddh_log(handler), AUD_LOG_NOTICE, "%s: %s->%s\n", __func__,
                   aurel_domain_handler_internal_state_to_string(handler->state),
                   aurel_domain_handler_internal_state_to_string(state));
    if (ddh_public_state(handler->state) != ddh_public_state(state)) {
        handler->event.flags |= AUREL_DOMAIN_HANDLER_EVENT_STATE;
    }
    handler->state = state;
}

// Tells the owner through the optional DAPI callback that the DDM side changed; it passes only the
// owner, so the callback must read the new state itself.
void ddh_notify_ddm_state(aurel_domain_handler *handler)
{
    if (handler->dapi_callbacks.ddm_state_changed) {
        handler->dapi_callbacks.ddm_state_changed(handler->owner);
    }
}

// Each of id, name, mask and policy is optional (NULL).
void aurel_domain_handler_apply_domain(aurel_domain_handler *handler, const uint8_t *id, const char *name,
                                       const uint32_t *mask, const uint32_t *policy)
{
    // Gathers whether any part changed, so that domain_changed is called at most once per call,
    // however many fields differ.
    bool changed = false;
    if (id && memcmp(id, handler->current.id, sizeof(handler->current.id)) != 0) {
        memcpy(handler->current.id, id, sizeof(handler->current.id));
        handler->event.flags |= AUREL_DOMAIN_HANDLER_EVENT_CURRENT_DOMAIN;
        changed = true;
    }
    // The bounded compare and the size - 1 copy into a zeroed field keep current.name terminated
    // even when name is as long as the field or longer.
    if (name && strncmp(name, handler->current.name, sizeof(handler->current.name)) != 0) {
        memset(handler->current.name, 0, sizeof(handler->current.name));
        strncpy(handler->current.name, name, sizeof(handler->current.name) - 1);
        handler->event.flags |= AUREL_DOMAIN_HANDLER_EVENT_CURRENT_DOMAIN;
        changed = true;
    }
    // Mask and policy share one event flag, so a change to either one raises it and only the parts
    // actually passed in are stored.
    if ((mask && *mask != handler->current.mask) || (policy && *policy != handler->current.policy)) {
        if (mask) {
            handler->current.mask = *mask;
        }
        if (policy) {
            handler->current.policy = *policy;
        }
        handler->event.flags |= AUREL_DOMAIN_HANDLER_EVENT_REMOTE_CONTROL_POLICY;
        changed = true;
    }
    if (changed && handler->dapi_callbacks.domain_changed) {
        handler->dapi_callbacks.domain_changed(handler->owner);
    }
}

// Pushes the whole reported domain, including its mask and policy, into the current one.
void aurel_domain_handler_apply_reported(aurel_domain_handler *handler)
{
    aurel_domain_handler_apply_domain(handler, handler->reported.id, handler->reported.name, &handler->reported.mask,
                                      &handler->reported.policy);
}

void aurel_domain_handler_process(aurel_domain_handler *handler);

}  // namespace

// Asks for one pass of aurel_domain_handler_process. Once setup is done the pass is deferred to
// the loop, and a nonzero postproc_id means one is already queued, so repeated calls collapse into
// a single pass.
void aurel_domain_handler_schedule_postproc(aurel_domain_handler *handler)
{
    if (!handler->setup_done) {
        // While creation waits, the pass runs at once: it is what moves the
        // handler on to CONNECTED_PROXY and so ends the wait.
        aurel_domain_handler_process(handler);
        return;
    }
    if (handler->postproc_id != 0 || !handler->env || !handler->env->loop) {
        return;
    }
    uint32_t id = 0;
    if (aud_event_loop_defer(handler->env->loop, &id, ddh_do_postproc, handler) == AUD_SUCCESS) {
        // An id of 0 would read as "nothing queued", so it is stored as 1; ddh_do_postproc clears
        // it before running the pass.
        handler->postproc_id = id ? id : 1;
    }
}

namespace {

// Sends raw through the millau client. An interrupted send is repeated at
// once a few times.
aud_error ddh_send_raw(aurel_domain_handler *handler, const ddp_packet *packet)
{
    aud_error result = AUD_ERR_INTERRUPTED;
    // Stops at the first result that is not AUD_ERR_INTERRUPTED, so a success or any other error
    // comes back after one call and at most three sends are tried.
    for (int attempt = 0; attempt < k_interrupted_send_attempts && result == AUD_ERR_INTERRUPTED; ++attempt) {
        result = handler->ops->send_raw(handler->millau, packet->buffer, packet->length);
        if (result == AUD_ERR_INTERRUPTED) {
            aud_log_printf(ddh_log(handler), AUD_LOG_WARNING, "%s: Interrupted while sending message, retrying now\n",
                           "send_domain_policy_register");
        }
    }
    return result;
}

// Builds a 0x2033 or 0x2034 for the reported domain id in the millau
// client's transmit buffer.
aud_error ddh_build_policy_message(aurel_domain_handler *handler, ddp_packet *packet, uint16_t opcode,
                                   uint16_t *out_request_id)
{
    aud_log *log = ddh_log(handler);
    // The packet lives in the millau client's transmit buffer; every caller releases it with
    // release_tx_packet whether or not building succeeded.
    aud_error result = handler->ops->init_request_packet(handler->millau, packet, 0);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error initialising packet\n", __func__);
        return result;
    }
    // The request id is taken from the client before the head is written and handed back only on
    // success, so a failed build leaves pending_request_id untouched.
    uint16_t request_id = millau_client_next_request_id(handler->millau);
    ddp_message_writer writer;
    result = ddp_message_init_request(packet, &writer, opcode, request_id);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error allocating packet request head\n", __func__);
        return result;
    }
    result = aurel_domain_msg_add_policy_register_body(&writer, handler->reported.id);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error writing message payload\n", __func__);
        return result;
    }
    ddp_packet_set_kind(packet, DDP_PACKET_KIND_REQUEST);
    // Addressed to the DDM component through the proxy, with the handler's id_base as the source.
    result = ddp_packet_add_addresses(packet, 0, k_millau_component_ddm, 0, handler->id_base);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error adding location destination\n", __func__);
        return result;
    }
    *out_request_id = request_id;
    return AUD_SUCCESS;
}

void send_domain_policy_register(aurel_domain_handler *handler)
{
    aud_log *log = ddh_log(handler);
    ddp_packet packet;
    uint16_t request_id = 0;
    aud_error result =
        ddh_build_policy_message(handler, &packet, k_aurel_domain_opcode_policy_register, &request_id);
    if (result == AUD_SUCCESS) {
        result = ddh_send_raw(handler, &packet);
        if (result == AUD_SUCCESS) {
            // Only a send that went out records its request id; timeouts and other errors leave
            // the earlier id in place and rely on the retry timer.
            handler->pending_request_id = request_id;
        } else if (result == AUD_ERR_TIMEDOUT) {
            aud_log_printf(log, AUD_LOG_WARNING, "%s: Send timed out, retry on next timer event\n", __func__);
        } else {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Error sending message, return code %d\n", __func__, result);
        }
    }
    // Whatever happened to this attempt, the retry timer decides what comes
    // next: without it a failed send would leave the handler waiting in
    // CONNECTED_DDM for an answer that can never come.
    if (handler->retry_timer) {
        aud_timer_schedule(handler->retry_timer, NULL, &k_retry_period);
    }
    handler->ops->release_tx_packet(handler->millau);
}

// Sends once with no retry timer; a failed build or send is only logged, since the caller goes on
// with deletion.
void send_domain_policy_deregister(aurel_domain_handler *handler)
{
    ddp_packet packet;
    uint16_t request_id = 0;
    if (ddh_build_policy_message(handler, &packet, k_aurel_domain_opcode_policy_deregister, &request_id) ==
        AUD_SUCCESS) {
        if (ddh_send_raw(handler, &packet) != AUD_SUCCESS) {
            aud_log_printf(ddh_log(handler), AUD_LOG_ERROR, "%s: Error sending message\n", __func__);
        }
    }
    handler->ops->release_tx_packet(handler->millau);
}

// Runs one pass of the state machine. Before setup only the CONNECTING to CONNECTED_PROXY move and
// event delivery happen, and work bits are kept. After setup, the work bits gathered by the millau
// callbacks are acted on in a fixed order (DDM link, enrolment or re-register, name and policy,
// policy phase end, peer group id), then events are delivered and work is cleared.
void aurel_domain_handler_process(aurel_domain_handler *handler)
{
    if (handler->state == AUREL_DDH_STATE_CONNECTING) {
        to_internal_state(handler, AUREL_DDH_STATE_CONNECTED_PROXY);
    }
    if (handler->setup_done) {
        // A local copy, so that a DDM link found up can add k_work_register for this pass only
        // without touching the stored bits.
        uint16_t work = handler->work;
        if (work & k_work_check_ddm_connection) {
            bool ddm_connected = millau_client_udp_is_ddm_connected(handler->millau);
            // Losing the DDM link drops back to CONNECTED_PROXY and stops the retry timer; an
            // enrolled device also loses the DDM's policy, so mask and policy fall to zero.
            if (!ddm_connected && (handler->state == AUREL_DDH_STATE_CONNECTED_DDM ||
                                   handler->state == AUREL_DDH_STATE_READY_DDM)) {
                to_internal_state(handler, AUREL_DDH_STATE_CONNECTED_PROXY);
                if (handler->retry_timer) {
                    aud_timer_cancel(handler->retry_timer);
                }
                ddh_notify_ddm_state(handler);
                if (handler->ddm_state == AUREL_DDH_DDM_STATE_ENROLLED) {
                    handler->ddm_policy_received = false;
                    const uint32_t zero = 0;
                    aurel_domain_handler_apply_domain(handler, NULL, NULL, &zero, &zero);
                }
            } else if (ddm_connected && handler->state < AUREL_DDH_STATE_CONNECTED_DDM) {
                to_internal_state(handler, AUREL_DDH_STATE_CONNECTED_DDM);
                work |= k_work_register;
            }
        }
        if (work & (k_work_ddm_state_changed | k_work_register)) {
            if (handler->ddm_state == AUREL_DDH_DDM_STATE_ENROLLED) {
                if (work & k_work_register) {
                    // Re-registering from READY_DDM moves back to CONNECTED_DDM; the owner hears
                    // of it only when the public state was CONNECTED before the move.
                    bool was_connected = ddh_public_state(handler->state) == AUREL_DOMAIN_HANDLER_STATE_CONNECTED;
                    to_internal_state(handler, AUREL_DDH_STATE_CONNECTED_DDM);
                    if (was_connected) {
                        ddh_notify_ddm_state(handler);
                    }
                }
                memcpy(handler->reported.id, millau_client_udp_get_domain_id(handler->millau),
                       sizeof(handler->reported.id));
                // Without a DDM link only the id is applied; with one, a fresh registration starts
                // with the retry count at zero so that it gets all its attempts.
                if (handler->state < AUREL_DDH_STATE_CONNECTED_DDM) {
                    aurel_domain_handler_apply_domain(handler, handler->reported.id, NULL, NULL, NULL);
                } else {
                    handler->retry_count = 0;
                    send_domain_policy_register(handler);
                }
            } else {
                // A device that is not enrolled needs no registration, so it goes straight to
                // READY_DDM with the ad hoc domain.
                if (handler->state == AUREL_DDH_STATE_CONNECTED_PROXY ||
                    handler->state == AUREL_DDH_STATE_CONNECTED_DDM) {
                    to_internal_state(handler, AUREL_DDH_STATE_READY_DDM);
                }
                memcpy(handler->reported.id, k_aurel_domain_handler_adhoc_domain_id, sizeof(handler->reported.id));
                memset(handler->reported.name, 0, sizeof(handler->reported.name));
                handler->reported.mask = k_adhoc_access_mask;
                handler->reported.policy = k_adhoc_domain_policy;
                aurel_domain_handler_apply_reported(handler);
            }
        }
        // Name and policy updates from the proxy reach the current domain only in READY_DDM; in
        // CONNECTED_DDM they wait until the policy phase ends and apply_reported copies everything
        // at once.
        if (handler->state == AUREL_DDH_STATE_READY_DDM) {
            if (work & k_work_domain_name_changed) {
                aurel_domain_handler_apply_domain(handler, NULL, handler->reported.name, NULL, NULL);
            }
            if (work & k_work_remote_policy_changed) {
                aurel_domain_handler_apply_domain(handler, NULL, NULL, &handler->reported.mask,
                                                  &handler->reported.policy);
            }
        }
        // Reads the stored work, not the local copy, because the retry timer sets this bit on the
        // handler and calls process directly.
        if (handler->work & k_work_policy_phase_finished) {
            if (handler->state == AUREL_DDH_STATE_CONNECTED_DDM) {
                to_internal_state(handler, AUREL_DDH_STATE_READY_DDM);
                ddh_notify_ddm_state(handler);
                aurel_domain_handler_apply_reported(handler);
            } else if (handler->state == AUREL_DDH_STATE_READY_DDM) {
                aurel_domain_handler_apply_domain(handler, NULL, NULL, &handler->reported.mask,
                                                  &handler->reported.policy);
            }
        }
        if (work & k_work_peer_group_id_changed) {
            handler->event.flags |= AUREL_DOMAIN_HANDLER_EVENT_PEER_GROUP_ID;
        }
    }
    if (handler->event.flags) {
        if (handler->event_callback) {
            handler->event_callback(&handler->event);
        }
        handler->event.flags = 0;
    }
    // Work is cleared only after setup, so bits gathered during the creation wait survive until
    // the first deferred pass handles them.
    if (handler->setup_done) {
        handler->work = 0;
    }
}

// ---- Millau client callbacks ----

void aurel_domain_handler_on_millau_state(millau_client_udp *client, int state)
{
    // The context was set to the handler at creation; a client without one is ignored.
    aurel_domain_handler *handler = (aurel_domain_handler *)millau_client_udp_get_context(client);
    if (!handler) {
        return;
    }
    if (state == MILLAU_CLIENT_STATE_CONNECTED) {
        // Only a handler with no link starts connecting, so a repeated CONNECTED report does not
        // reset the id base or the reported policy.
        if (handler->state == AUREL_DDH_STATE_UNKNOWN || handler->state == AUREL_DDH_STATE_NO_CONNECTION) {
            to_internal_state(handler, AUREL_DDH_STATE_CONNECTING);
            handler->id_base = millau_client_udp_get_component_id(client);
            handler->id_count = millau_client_udp_get_granted_id_count(client);
            handler->ddm_policy_received = false;
            handler->reported.mask = 0;
            handler->reported.policy = 0;
            aurel_domain_handler_schedule_postproc(handler);
        }
        return;
    }
    // Any other client state counts as lost. Only a handler past CONNECTING is reset: the reported
    // domain is zeroed and applied, ids go back to the default and the DDM state becomes
    // unreported.
    if (handler->state > AUREL_DDH_STATE_CONNECTING) {
        to_internal_state(handler, AUREL_DDH_STATE_NO_CONNECTION);
        if (handler->retry_timer) {
            aud_timer_cancel(handler->retry_timer);
        }
        memset(&handler->reported, 0, sizeof(handler->reported));
        handler->ddm_policy_received = false;
        aurel_domain_handler_apply_reported(handler);
        handler->id_base = k_default_id_base;
        handler->id_count = 0;
        handler->ddm_state = AUREL_DDH_DDM_STATE_UNREPORTED;
        aurel_domain_handler_schedule_postproc(handler);
    }
}

void aurel_domain_handler_on_millau_flags(millau_client_udp *client, uint32_t flags)
{
    aurel_domain_handler *handler = (aurel_domain_handler *)millau_client_udp_get_context(client);
    if (!handler) {
        return;
    }
    // Snapshots taken so that a pass is asked for only when these flags actually changed work or
    // events.
    uint16_t work_before = handler->work;
    uint32_t events_before = handler->event.flags;
    bool schedule = false;
    if (flags & MILLAU_EVENT_DDM_CONNECTED_CHANGED) {
        handler->work |= k_work_check_ddm_connection;
    }
    // Work is flagged only when the enrolment really changed; a repeated report of the same state
    // does nothing.
    if (flags & MILLAU_EVENT_ENROLMENT_REPORTED) {
        int ddm_state = millau_client_udp_is_enrolled(client) ? AUREL_DDH_DDM_STATE_ENROLLED
                                                              : AUREL_DDH_DDM_STATE_NOT_ENROLLED;
        if (ddm_state != handler->ddm_state) {
            handler->ddm_state = ddm_state;
            handler->work |= k_work_ddm_state_changed;
        }
    }
    if (flags & MILLAU_EVENT_LOCAL_ACCESS_CHANGED) {
        uint32_t policy = millau_client_udp_get_local_access_policy(client);
        if (policy != handler->local_control_policy) {
            handler->local_control_policy = policy;
            handler->event.flags |= AUREL_DOMAIN_HANDLER_EVENT_LOCAL_CONTROL_POLICY;
        }
    }
    // Once the DDM's policy has been received it wins, and remote access reports from the proxy
    // are ignored. Example: a read-only level gives mask 0x1 with policy 2, and any level other
    // than read-only or read-write gives mask 0.
    if ((flags & MILLAU_EVENT_REMOTE_ACCESS_CHANGED) && !handler->ddm_policy_received) {
        uint8_t level = millau_client_udp_get_remote_access_level(client);
        uint32_t mask = level == AUREL_ACCESS_READ_ONLY    ? k_remote_read_only_mask
                        : level == AUREL_ACCESS_READ_WRITE ? k_adhoc_access_mask
                                                           : 0;
        if (mask != handler->reported.mask || handler->reported.policy != k_proxy_domain_policy) {
            handler->work |= k_work_remote_policy_changed;
        }
        handler->reported.mask = mask;
        handler->reported.policy = k_proxy_domain_policy;
    }
    // A re-register request counts only when the DDM link is in use; in other states it is
    // dropped.
    if ((flags & MILLAU_EVENT_REREGISTER) && (handler->state == AUREL_DDH_STATE_CONNECTED_DDM ||
                                              handler->state == AUREL_DDH_STATE_READY_DDM)) {
        handler->work |= k_work_register;
    }
    if (flags & MILLAU_EVENT_PEER_GROUP_ID_CHANGED) {
        const uint8_t *id = millau_client_udp_get_peer_group_id(client);
        if (memcmp(id, handler->peer_group_id, sizeof(handler->peer_group_id)) != 0) {
            memcpy(handler->peer_group_id, id, sizeof(handler->peer_group_id));
            handler->work |= k_work_peer_group_id_changed;
            // When the name changed too, the name block below decides whether to schedule.
            if (!(flags & MILLAU_EVENT_DOMAIN_NAME_CHANGED)) {
                schedule = true;
            }
        }
    }
    if (flags & MILLAU_EVENT_DOMAIN_NAME_CHANGED) {
        const char *name = millau_client_udp_get_domain_name(client);
        // Copied into a zeroed buffer of the field's size, so a null name compares as empty and a
        // long name is cut at size - 1 characters.
        char updated[k_aurel_domain_name_size] = {0};
        if (name) {
            strncpy(updated, name, sizeof(updated) - 1);
        }
        if (strncmp(updated, handler->reported.name, sizeof(updated)) != 0) {
            memcpy(handler->reported.name, updated, sizeof(updated));
            handler->work |= k_work_domain_name_changed;
            schedule = true;
        }
    }
    if (handler->work != work_before || handler->event.flags != events_before) {
        schedule = true;
    }
    if (schedule) {
        aurel_domain_handler_schedule_postproc(handler);
    }
}

// ---- Timers ----

void aurel_domain_handler_on_retry_timer(int, aud_timer *timer)
{
    // Does nothing unless a registration is still waiting for its answer, so a stale expiry after
    // the state moved on is harmless.
    aurel_domain_handler *handler = (aurel_domain_handler *)aud_timer_get_context(timer);
    if (handler->state != AUREL_DDH_STATE_CONNECTED_DDM) {
        return;
    }
    // Example: first send at 0 s; fires at 2, 4, 6 and 8 s with counts 1 to 4 and resends; at 10 s
    // the count is 5 and the handler gives up.
    handler->retry_count++;
    if (handler->retry_count <= k_register_attempts) {
        send_domain_policy_register(handler);
        return;
    }
    // The DDM never answered usefully: go on with what the proxy reported.
    handler->work |= k_work_policy_phase_finished;
    // Called directly rather than deferred, so the move to READY_DDM happens within this timer
    // callback.
    aurel_domain_handler_process(handler);
}

void setup_timer_fired(int, aud_timer *timer)
{
    // The handler is the timer's context, set in aurel_domain_handler_setup.
    aurel_domain_handler *handler = (aurel_domain_handler *)aud_timer_get_context(timer);
    aud_log_printf(ddh_log(handler), AUD_LOG_WARNING, "%s: Timer expired", __func__);
    handler->setup_result = AUD_ERR_TIMEDOUT;
    // A one-shot timer frees itself after firing.
    handler->setup_timer = NULL;
}

// Runs the event loop until the handler reaches CONNECTED_PROXY or a later state, or until the
// setup timer sets setup_result. While setup_done is false, schedule_postproc runs the pass
// inline, so the state changes during run_once itself. The setup timer is freed on the way out
// unless it has already fired.
aud_error aurel_domain_handler_setup(aurel_domain_handler *handler)
{
    aud_log *log = ddh_log(handler);
    aud_event_loop *loop = handler->env->loop;
    aud_error result = aud_timer_new_oneshot(loop, setup_timer_fired, NULL, &k_setup_timeout, handler,
                                             &handler->setup_timer);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: failed to allocate timer", __func__);
        return result;
    }
    int last_state = handler->state;
    for (;;) {
        // Checked before the state so that a timeout ends the wait even if the state never moves.
        if (handler->setup_result != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_WARNING, "%s: failed: %s (%d)", "setup_in_progress",
                           ddh_error_name(handler->setup_result), handler->setup_result);
            break;
        }
        if (handler->state != last_state) {
            aud_log_printf(log, AUD_LOG_INFO, "%s: state updated %d -> %d", __func__, last_state, handler->state);
            last_state = handler->state;
        }
        if (handler->state >= AUREL_DDH_STATE_CONNECTED_PROXY) {
            break;
        }
        // Loop errors are logged but do not end the wait; only the state or the setup timer does.
        aud_error pass = aud_event_loop_run_once(loop, NULL, NULL);
        if (pass != AUD_SUCCESS && pass != AUD_ERR_INTERRUPTED) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: process failure: %s (%d)", __func__, ddh_error_name(pass), pass);
        }
    }
    // Still set only when the timer has not fired; a fired one-shot timer is freed by the timer
    // set at the end of its pass.
    if (handler->setup_timer) {
        aud_timer_free(handler->setup_timer);
        handler->setup_timer = NULL;
    }
    return handler->setup_result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and deletion

aud_error aurel_domain_handler_new(aud_env *env, void *owner, const aurel_domain_handler_dapi_callbacks *callbacks,
                                   const aurel_domain_handler_config *config, aurel_domain_handler **out)
{
    // out is cleared only after owner and out are known to be valid, so the caller's pointer is
    // left alone when out is null.
    if (!owner || !out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = NULL;
    if (!env || !env->loop) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Zeroed, so the state starts as 0 and no timers, client or deferred id exist yet; delete
    // relies on this to clean up a half-built handler.
    aurel_domain_handler *handler = (aurel_domain_handler *)calloc(1, sizeof(*handler));
    if (!handler) {
        return AUD_ERR_NOMEMORY;
    }
    aud_log *log = env->log;
    handler->env = env;
    handler->owner = owner;
    if (callbacks) {
        handler->dapi_callbacks = *callbacks;
    }

    // A reusable timer, so it can be cancelled and re-armed for each register attempt.
    aud_error result = aud_timer_new(env->loop, aurel_domain_handler_on_retry_timer, handler, &handler->retry_timer);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error initialising timeout timer: %s (%u)\n", __func__,
                       ddh_error_name(result), (unsigned)result);
        free(handler);
        return result;
    }

    millau_client_config *millau_config = millau_client_config_new(MILLAU_CLIENT_TYPE_CUSTOM);
    aud_sockaddr proxy_address;
    if (!millau_config) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error initialising client config\n", __func__);
        result = AUD_ERR_NOMEMORY;
    } else {
        // The proxy is reached through a Unix socket whose path is chosen from config.
        result = aud_sockaddr_set_unix(&proxy_address, ddh_find_proxy_path(config));
        if (result == AUD_SUCCESS) {
            millau_client_config_set_address(millau_config, &proxy_address);
            millau_client_config_set_auto_response(millau_config, false);
            millau_client_config_set_name(millau_config, k_client_name);
            millau_client_config_set_id_count(millau_config, k_requested_id_count);
        }
    }

    // Set before the client exists, because a failed creation still passes through delete, and
    // because the first connection report overwrites them.
    handler->id_base = k_default_id_base;
    handler->id_count = 0;
    handler->event.handler = handler;

    if (result == AUD_SUCCESS) {
        result = millau_client_udp_new(env, millau_config, &handler->millau);
        if (result != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "Error initialising millau client: %s (%u)", ddh_error_name(result),
                           (unsigned)result);
        }
    }
    // Freed on every path once the client has been made from it or creation has failed.
    millau_client_config_free(millau_config);

    if (result == AUD_SUCCESS) {
        handler->ops = millau_client_get_ops(handler->millau);
        millau_client_udp_set_context(handler->millau, handler);
        millau_client_udp_set_state_callback(handler->millau, aurel_domain_handler_on_millau_state);
        millau_client_udp_set_event_flags_callback(handler->millau, aurel_domain_handler_on_millau_flags);
        // The callbacks are set before connect, since connect may report a state change at once.
        handler->ops->set_packet_callback(handler->millau, aurel_domain_handler_on_packet);
        result = handler->ops->connect(handler->millau);
        if (result != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "Error connecting millau client: %s (%u)", ddh_error_name(result),
                           (unsigned)result);
        }
    }
    if (result == AUD_SUCCESS) {
        // Connecting may already have run the first pass; the wait starts
        // from NO_CONNECTION unless the link is up.
        if (handler->state == AUREL_DDH_STATE_UNKNOWN) {
            handler->state = AUREL_DDH_STATE_NO_CONNECTION;
        }
        result = aurel_domain_handler_setup(handler);
    }
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "Failed to setup domain handler: %s (%u)", ddh_error_name(result),
                       (unsigned)result);
        // Delete releases whatever was made so far: the retry timer, the client if any, and the
        // handler itself.
        aurel_domain_handler_delete(handler);
        return result;
    }
    // From here on, passes are deferred to the application's loop instead of running inline.
    handler->setup_done = true;
    // What arrived during the wait (the first update usually does) is
    // handled by the first pass on the application's loop.
    aurel_domain_handler_schedule_postproc(handler);
    *out = handler;
    return AUD_SUCCESS;
}

void aurel_domain_handler_delete(aurel_domain_handler *handler)
{
    if (!handler) {
        return;
    }
    // A deregister goes out only when the DDM's policy was received in READY_DDM; in any other
    // state the DDM holds no registration to withdraw.
    if (handler->state == AUREL_DDH_STATE_READY_DDM && handler->ddm_policy_received && handler->millau) {
        send_domain_policy_deregister(handler);
    }
    if (handler->retry_timer) {
        aud_timer_free(handler->retry_timer);
    }
    if (handler->setup_timer) {
        aud_timer_free(handler->setup_timer);
    }
    if (handler->millau) {
        millau_client_free(handler->millau);
    }
    // A queued pass would otherwise run on freed memory; cancelling it with the same callback and
    // context removes it.
    if (handler->postproc_id && handler->env && handler->env->loop) {
        aud_event_loop_cancel_deferred(handler->env->loop, handler->postproc_id, ddh_do_postproc, handler);
    }
    free(handler);
}

void ddh_do_postproc(int cause, aud_event_loop *, uint32_t, void *context)
{
    aurel_domain_handler *handler = (aurel_domain_handler *)context;
    if (!handler) {
        return;
    }
    // Cleared for every cause, so that a later schedule_postproc can queue a new pass even when
    // this one was cancelled rather than run.
    handler->postproc_id = 0;
    if (cause != AUD_DEFER_CAUSE_RUN) {
        return;
    }
    aurel_domain_handler_process(handler);
}

// ---------------------------------------------------------------------------
// Sending

aud_error aurel_domain_handler_send_message(aurel_domain_handler *handler, const uint8_t *bytes, size_t length)
{
    if (!handler || !bytes || !length) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Raw messages pass only once the domain is settled in READY_DDM; in other states they are
    // refused with AUD_ERR_INVALIDSTATE.
    if (handler->state != AUREL_DDH_STATE_READY_DDM) {
        return AUD_ERR_INVALIDSTATE;
    }
    aud_log *log = ddh_log(handler);
    ddp_reader reader;
    aud_error result = ddp_reader_init(&reader, bytes, length);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: ddp packet read failed %s (%d)\n", __func__, ddh_error_name(result),
                       result);
        return result;
    }
    // The address extensions are read only to check that the bytes parse; the message is sent
    // unchanged.
    ddp_address_extensions addresses;
    result = ddp_read_address_extensions(&reader, &addresses);
    if (result != AUD_SUCCESS) {
        return result;
    }
    result = handler->ops->send_raw(handler->millau, bytes, length);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: ddp packet send failed %s (%d)\n", __func__, ddh_error_name(result),
                       result);
    }
    return result;
}

aud_error aurel_domain_handler_set_peer_group_id(aurel_domain_handler *handler, const uint8_t *peer_group_id)
{
    if (!handler) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_log *log = ddh_log(handler);
    ddp_packet packet;
    // Asks for extra room in the transmit buffer beyond the default, for the peer group id
    // request's body.
    aud_error result = handler->ops->init_request_packet(handler->millau, &packet, k_peer_group_extra_room);
    if (result == AUD_SUCCESS) {
        result = aurel_domain_msg_add_peer_group_id_request(&packet, millau_client_next_request_id(handler->millau),
                                                            peer_group_id);
        if (result != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Error creating populating message\n", __func__);
        }
    }
    if (result == AUD_SUCCESS) {
        ddp_packet_set_kind(&packet, DDP_PACKET_KIND_REQUEST);
        result = ddp_packet_add_addresses(&packet, 0, k_peer_group_component, 0, handler->id_base);
        if (result != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Error adding local destination\n", __func__);
        }
    }
    if (result == AUD_SUCCESS) {
        result = handler->ops->send_message(handler->millau, &packet, k_peer_group_component);
        if (result != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Error sending message\n", __func__);
        }
    }
    // Released on every path, as with the other senders, since init_request_packet claims the
    // client's transmit buffer.
    handler->ops->release_tx_packet(handler->millau);
    return result;
}
