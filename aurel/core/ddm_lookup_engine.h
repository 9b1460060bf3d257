// The machinery every kind of DDM lookup shares: pending lookups, their ids,
// the start with its bounded retries, cancels, the DDM's updates and the
// answers to them. A kind (devices in the core, AES67 sessions in browsing)
// differs only in its three opcodes, its request and update codecs and the
// shape of its callbacks; it names those in a traits record:
//
//   struct kind {
//       typedef ... request;      // body of the start request
//       typedef ... update;       // read from the update request and the start response
//       typedef ... updated_fn;   // void (*)(void *, const record *, uint32_t)
//       typedef ... closed_fn;
//       static const uint16_t k_opcode_start, k_opcode_cancel, k_opcode_update;
//       static aud_error add_start_body(ddp_message_writer *, const request *);
//       static aud_error read_update(const ddp_message *, update *);
//       static void notify_closed(closed_fn, void *context, int reason, uint16_t status);
//   };
//
// Internal to the lookup clients: the public surfaces are ddm_lookup.h and
// browse_dm_sdp_lookup.h. Single-threaded.

#ifndef DDM_LOOKUP_ENGINE_H
#define DDM_LOOKUP_ENGINE_H

#include <stdint.h>
#include <stdlib.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_list.h"
#include "aud_utime.h"
#include "dapi.h"
#include "ddm_lookup.h"
#include "ddp_lookup_messages.h"
#include "millau_client.h"

// Between two attempts of a start whose send timed out.
extern const aud_utime k_ddm_lookup_start_retry_delay;

// The answer to a DDM update request: the opcode echoed with status, no body.
aud_error ddm_lookup_engine_answer(dapi_component *component, const dapi_message *message, uint16_t status);
// One request through the component's port: a start (body written by
// add_body from request) or, when add_body is NULL, a cancel of lookup_id.
aud_error ddm_lookup_engine_send(dapi_component *component, uint16_t *request_sequence, uint16_t opcode,
                                 aud_error (*add_body)(ddp_message_writer *, const void *), const void *request,
                                 uint32_t lookup_id, uint16_t *out_request_id);

template <typename Kind>
struct ddm_lookup_engine {
    struct lookup {
        uint32_t lookup_id;
        void *context;
        typename Kind::updated_fn updated;
        typename Kind::closed_fn closed;
        uint16_t status;
        uint16_t request_id;
        aud_list_node node;
    };

    aud_env *env;
    dapi_component *component;
    uint16_t request_sequence;
    uint16_t lookup_counter;
    aud_list lookups;

    void init(aud_env *owner_env, dapi_component *owner_component)
    {
        env = owner_env;
        component = owner_component;
        request_sequence = 1;
        lookup_counter = 0;
        aud_list_init(&lookups);
    }

    // The first pending lookup whose field equals value.
    template <typename Field>
    lookup *find_by(Field lookup::*field, Field value) const
    {
        for (aud_list_node *node = lookups.head; node; node = node->next) {
            lookup *candidate = (lookup *)node->owner;
            if (candidate->*field == value) {
                return candidate;
            }
        }
        return NULL;
    }

    lookup *find(uint32_t lookup_id) const { return find_by(&lookup::lookup_id, lookup_id); }

    // The next lookup id: the counter in the low 16 bits, the component's id
    // in the high ones. The counter wraps after 65535 lookups, and a lookup
    // may stay pending that long (one that keeps taking updates): an id still
    // held is passed over, or the DDM's updates and a cancel would reach the
    // wrong lookup. False when every id is held.
    bool next_id(uint32_t *out)
    {
        uint32_t component_bits = (uint32_t)dapi_component_get_id(component) << 16;
        for (uint32_t tries = 0; tries <= 0xFFFF; ++tries) {
            lookup_counter++;
            uint32_t id = (uint32_t)lookup_counter | component_bits;
            if (!find(id)) {
                *out = id;
                return true;
            }
        }
        return false;
    }

    // Reason 0 frees without the callback.
    static void close(lookup *closing, int reason)
    {
        aud_list_remove(&closing->node);
        if (reason != 0 && closing->closed) {
            Kind::notify_closed(closing->closed, closing->context, reason, closing->status);
        }
        free(closing);
    }

    static aud_error add_start_body(ddp_message_writer *writer, const void *request)
    {
        return Kind::add_start_body(writer, (const typename Kind::request *)request);
    }

    aud_error send_cancel(uint32_t lookup_id)
    {
        return ddm_lookup_engine_send(component, &request_sequence, Kind::k_opcode_cancel, NULL, NULL, lookup_id,
                                      NULL);
    }

    aud_error start(void *context, typename Kind::updated_fn updated, typename Kind::closed_fn closed,
                    typename Kind::request *request)
    {
        lookup *started = (lookup *)calloc(1, sizeof(*started));
        if (!started) {
            return AUD_ERR_NOMEMORY;
        }
        if (!next_id(&started->lookup_id)) {
            free(started);
            return AUD_ERR_NOMEMORY;
        }
        started->context = context;
        started->updated = updated;
        started->closed = closed;
        aud_list_node_init(&started->node, started);
        aud_list_push_back(&lookups, &started->node);
        request->lookup_id = started->lookup_id;

        // A send times out while the proxy's queue is full. This runs on the
        // program's only thread, so the wait for room is short and bounded: a
        // proxy that stays full is reported, not waited for.
        aud_error result = AUD_ERR_TIMEDOUT;
        uint16_t request_id = 0;
        for (int attempt = 0; attempt < k_ddm_lookup_start_attempts; ++attempt) {
            if (attempt > 0) {
                aud_utime_sleep(&k_ddm_lookup_start_retry_delay);
            }
            result = ddm_lookup_engine_send(component, &request_sequence, Kind::k_opcode_start, add_start_body,
                                            request, 0, &request_id);
            if (result != AUD_ERR_TIMEDOUT) {
                break;
            }
        }
        if (result != AUD_SUCCESS) {
            close(started, 0);
            return result;
        }
        started->request_id = request_id;
        return AUD_SUCCESS;
    }

    aud_error cancel(uint32_t lookup_id)
    {
        lookup *cancelled = find(lookup_id);
        if (!cancelled) {
            return AUD_ERR_NOTFOUND;
        }
        aud_error result = send_cancel(lookup_id);
        close(cancelled, DDM_LOOKUP_CLOSE_CANCELLED);
        return result;
    }

    aud_error cancel_all()
    {
        aud_error last = AUD_SUCCESS;
        while (lookups.head) {
            lookup *cancelled = (lookup *)lookups.head->owner;
            aud_error result = send_cancel(cancelled->lookup_id);
            if (result != AUD_SUCCESS) {
                last = result;
            }
            close(cancelled, 0);
        }
        return last;
    }

    aud_error apply_update(const typename Kind::update *update)
    {
        lookup *updated = find(update->lookup_id);
        if (!updated) {
            return AUD_ERR_NOTFOUND;
        }
        uint32_t lookup_id = updated->lookup_id;
        if (update->record_present && updated->updated) {
            updated->updated(updated->context, &update->record, lookup_id);
            // The callback may have cancelled the lookup.
            updated = find(lookup_id);
        }
        if (updated && update->final) {
            close(updated, DDM_LOOKUP_CLOSE_FINAL);
        }
        return AUD_SUCCESS;
    }

    aud_error handle_message(const dapi_message *message)
    {
        const ddp_address_extensions *addresses = dapi_message_get_addresses(message);
        const ddp_message *received = dapi_message_get_ddp_message(message);
        if (!addresses || !received) {
            return AUD_ERR_INVALIDPARAMETER;
        }
        if (addresses->kind == DDP_PACKET_KIND_REQUEST) {
            uint16_t status = DDP_STATUS_ERROR_UNSUPPORTED_OPCODE;
            if (received->opcode == Kind::k_opcode_update) {
                typename Kind::update update;
                aud_error result = Kind::read_update(received, &update);
                if (result == AUD_SUCCESS) {
                    result = apply_update(&update);
                }
                status = result == AUD_SUCCESS ? DDP_STATUS_NO_ERROR
                         : (result == AUD_ERR_INVALIDDATA || result == AUD_ERR_NOTFOUND)
                             ? DDP_STATUS_ERROR_INVALID_DATA
                             : DDP_STATUS_ERROR_OTHER;
            }
            return ddm_lookup_engine_answer(component, message, status);
        }
        if (addresses->kind == DDP_PACKET_KIND_RESPONSE) {
            if (received->opcode != Kind::k_opcode_start) {
                return AUD_SUCCESS;
            }
            uint16_t status = ddp_message_get_status(received);
            if (status == DDP_STATUS_NO_ERROR) {
                typename Kind::update update;
                if (Kind::read_update(received, &update) == AUD_SUCCESS) {
                    apply_update(&update);
                }
                return AUD_SUCCESS;
            }
            lookup *refused = find_by(&lookup::request_id, (uint16_t)ddp_message_get_request_id(received));
            if (!refused) {
                return AUD_ERR_NOTFOUND;
            }
            refused->status = status;
            close(refused, DDM_LOOKUP_CLOSE_REFUSED);
            return AUD_SUCCESS;
        }
        return AUD_ERR_INVALIDDATA;
    }

    unsigned count() const { return lookups.count; }
};

#endif
