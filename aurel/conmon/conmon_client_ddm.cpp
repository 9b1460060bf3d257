// The domain part of the conmon client. See conmon_client_ddm.h.

#include "conmon_client_ddm.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "aud_list.h"
#include "aud_text.h"
#include "conmon_client_internal.h"
#include "ddm_lookup.h"
#include "ddp_ddm_messages.h"
#include "ddp_lookup_messages.h"

namespace {

// One target device, looked up by name.
struct ccd_lookup {
    // Back-pointer used by the lookup callbacks, which only receive the record as context, to
    // reach the part's lists and to schedule a pass.
    conmon_client_ddm *part;
    char name[CONMON_DEVICE_NAME_SIZE];
    // Set from each lookup update; a pass sends this record's queued messages as soon as it is
    // nonzero.
    uint32_t address;  // IPv4, host order; 0 while unresolved
    uint16_t port;
    // Id the lookup client returned when the lookup started; conmon_client_ddm_on_ddm_connection
    // restarts a record only while this is 0, and ccd_drop_lookup cancels by it.
    uint32_t lookup_id;  // 0 when no lookup runs
    aud_list_node node;
};

// A control message waiting for its device's address.
struct ccd_pending {
    // Record whose address the message waits for; set to NULL once the message is taken off the
    // pending list, so nothing reads a record that may already be freed.
    ccd_lookup *lookup;
    // Copied from the record when a pass takes the message, because completing other messages can
    // free that record before this one is sent.
    uint32_t address;  // where a pass sends it, once taken off the queue
    uint8_t message[CONMON_MESSAGE_MAX_SIZE];  // head and body
    // Head plus body in bytes, so always at least CONMON_MESSAGE_HEAD_SIZE; ccd_write_control
    // subtracts the head size from it to get the body length.
    size_t length;
    // Held while queued and released by ccd_send_pending; its ddm_request_id stays 0 until the
    // message is actually sent.
    conmon_request *request;  // reports the outcome; NULL when nobody asked
    // Absolute time after which a pass fails the message with AUD_ERR_NOTFOUND if the name has not
    // resolved.
    aud_utime deadline;
    aud_list_node node;
};

// Used when the caller gives no timeout, or one whose seconds and microseconds are both zero.
const aud_utime k_default_timeout = {CONMON_CLIENT_DDM_DEFAULT_TIMEOUT_SECS, 0};
// Armed after a registration is sent; a registration response cancels it.
const aud_utime k_registration_wait = {CONMON_CLIENT_DDM_REGISTRATION_SECS, 0};
const uint32_t k_usecs_per_sec = 1000000u;
// Cap on a caller's timeout in whole seconds, applied before the wait is added to the current
// time.
const uint32_t k_longest_wait_secs = 0x10000000u;
// Control messages go to the device's conmon endpoint: component id 0.
const uint16_t k_device_component_id = 0;

// The DDM's response status, by status code.
const aud_error k_response_errors[] = {
    AUD_SUCCESS,           // 0
    AUD_ERR_FAULT,         // 1
    AUD_ERR_NOTSUPPORTED,  // 2
    AUD_ERR_VERSION,       // 3
    AUD_ERR_INVALIDDATA,   // 4
    AUD_ERR_INVALIDDATA,   // 5
    AUD_ERR_POLICY,        // 6
};

// Why the DDM refused a lookup, by its status.
const aud_error k_lookup_refusal_errors[] = {
    AUD_ERR_SYSTEM,            // 0
    AUD_ERR_SYSTEM,            // 1
    AUD_ERR_INVALIDPARAMETER,  // 2
    AUD_ERR_INVALIDPARAMETER,  // 3
    AUD_ERR_SYSTEM,            // 4
    AUD_ERR_INVALIDDATA,       // 5
    AUD_ERR_POLICY,            // 6
};

} // namespace

// Per-client state for talking to the DDM: name lookups, control messages queued until their
// target resolves, one deferred pass at a time, and the outstanding registration.
struct conmon_client_ddm {
    aud_env *env;
    conmon_client *client;
    dapi_component *component;
    ddm_lookup_client *lookups_client;
    // Owns ccd_lookup records, at most one per name as matched by ccd_find_lookup
    // (case-insensitive).
    aud_list lookups;
    // Owns ccd_pending messages in queue order; each points at a record in lookups until it is
    // taken off.
    aud_list pending;
    // Present only when the environment has an event loop; armed for the earliest pending
    // deadline.
    aud_timer *timer;
    aud_timer *registration_timer;
    // Nonzero while a deferred pass is queued on the event loop; conmon_client_ddm_schedule uses
    // it to queue at most one.
    uint32_t deferred_id;
    // Request id of the last registration sent, 0 when none is outstanding; since ids are never 0,
    // a response with id 0 cannot match it.
    uint16_t registration_id;
    // Shared by every DDM request this part starts, so ids from one part do not repeat until the
    // counter wraps.
    uint16_t request_counter;
    // Sequence number for conmon heads this client builds.
    uint16_t message_counter;
};

namespace {

// Returns NULL when there is no environment; the log calls here receive that NULL as it is.
aud_log *ccd_log(const conmon_client_ddm *part)
{
    return part->env ? part->env->log : NULL;
}

// Zero is never handed out: it means "no request" on the wire.
uint16_t ccd_next(uint16_t *counter)
{
    // Pre-increments and skips zero: at 65535 the counter wraps to 0 and is bumped to 1, so the
    // sequence runs 65534, 65535, 1, 2.
    if (++*counter == 0)
        *counter = 1;
    return *counter;
}

aud_error ccd_response_error(uint16_t status)
{
    // Maps a DDM status to an error through the seven-entry table; status 5 gives
    // AUD_ERR_INVALIDDATA, and status 9 is past the table, so it gives AUD_ERR_FAULT.
    return status < sizeof(k_response_errors) / sizeof(k_response_errors[0]) ? k_response_errors[status]
                                                                               : AUD_ERR_FAULT;
}

aud_error ccd_lookup_error(int reason, uint16_t status)
{
    // Any close other than an explicit refusal (a cancel, for example) counts as not found.
    if (reason != DDM_LOOKUP_CLOSE_REFUSED)
        return AUD_ERR_NOTFOUND;
    // Refusal statuses 0 to 6 map through the table, so status 6 gives AUD_ERR_POLICY; anything
    // higher gives AUD_ERR_SYSTEM.
    return status < sizeof(k_lookup_refusal_errors) / sizeof(k_lookup_refusal_errors[0])
               ? k_lookup_refusal_errors[status]
               : AUD_ERR_SYSTEM;
}

void ccd_log_error(const conmon_client_ddm *part, const char *format, aud_error error)
{
    aud_log_printf(ccd_log(part), AUD_LOG_ERROR, format, aud_error_get_name(error));
}

void ccd_complete(conmon_client_ddm *part, conmon_request *request, aud_error result)
{
    // Only completes a slot that is in use and belongs to the DDM kind, so a stale or NULL pointer
    // from a queued message that never got a slot is ignored.
    if (request && request->in_use && request->kind == CONMON_REQUEST_KIND_DDM)
        conmon_client_complete_request(part->client, request, result);
}

const uint8_t *ccd_domain_id(const conmon_client_ddm *part)
{
    return dapi_component_get_domain_id(part->component);
}

// ---- Building and sending ----

// Starts a DDM request in the dapi's packet buffer: to the DDM, or to a
// device's conmon endpoint when address is not 0.
aud_error ccd_start(conmon_client_ddm *part, ddp_packet *packet, ddp_message_writer *writer, uint16_t opcode,
                    uint32_t address, uint16_t *request_id)
{
    // Fails with AUD_ERR_NOTINITIALISED before any id is consumed when the component has no port
    // yet.
    dapi_component_port *port = dapi_component_get_port(part->component);
    if (!port)
        return AUD_ERR_NOTINITIALISED;
    // A nonzero address sends the request straight to that device's component 0 rather than to the
    // DDM.
    aud_error result = address ? dapi_port_init_request_to(port, packet, address, k_device_component_id)
                               : dapi_port_init_request(port, packet);
    if (result != AUD_SUCCESS)
        return result;
    *request_id = ccd_next(&part->request_counter);
    // The id is reported through request_id even if writing the header fails, so callers must
    // check the result before using it.
    return ddp_message_init_request(packet, writer, opcode, *request_id);
}

// Sends a built request whose response completes a slot of the caller's.
aud_error ccd_send_tracked(conmon_client_ddm *part, ddp_packet *packet, uint16_t request_id,
                           conmon_request_callback callback, conmon_request **handle)
{
    // The slot is taken before sending, so a response that arrives immediately still finds it by
    // ddm_request_id.
    conmon_request *request = conmon_client_alloc_ddm_request(part->client);
    if (!request)
        return AUD_ERR_NOBUFS;
    request->ddm_request_id = request_id;
    request->callback = callback;
    aud_error result = dapi_port_send(dapi_component_get_port(part->component), packet);
    if (result != AUD_SUCCESS) {
        ccd_log_error(part, "Error sending packet (%s)\n", result);
        // A failed send gives the slot back at once, so the caller's callback is never run for it.
        conmon_client_release_request(part->client, request);
        return result;
    }
    // A handle is written only after a successful send; on failure the caller's variable is left
    // as it was.
    if (handle)
        *handle = request;
    return AUD_SUCCESS;
}

// The conmon head of a message this client originates.
void ccd_build_head(conmon_client_ddm *part, uint8_t *out, uint16_t message_class, const uint8_t *vendor_id,
                    size_t body_length)
{
    conmon_message_head *head = (conmon_message_head *)out;
    // Zeroing first leaves instance id and vendor id as zero when either is absent.
    memset(head, 0, sizeof(*head));
    conmon_message_head_set_class(head, message_class);
    // Total size counts the head as well, so a 10-byte body gives CONMON_MESSAGE_HEAD_SIZE + 10.
    conmon_message_head_set_total_size(head, (uint16_t)(body_length + CONMON_MESSAGE_HEAD_SIZE));
    // Each built head uses the next sequence number, even if the message is never sent.
    conmon_message_head_set_seqnum(head, ccd_next(&part->message_counter));
    const conmon_instance_id *own = conmon_client_get_instance_id(part->client);
    if (own)
        conmon_message_head_set_instance_id(head, own);
    if (vendor_id)
        conmon_message_head_set_vendor_id(head, vendor_id);
}

// DDM 0x2002 with a built head and body, to the device at address.
aud_error ccd_write_control(conmon_client_ddm *part, ddp_packet *packet, uint32_t address, const uint8_t *message,
                            size_t length, uint16_t *request_id)
{
    ddp_message_writer writer;
    // Builds opcode k_ddm_opcode_conmon_control addressed directly to the device, not to the DDM.
    aud_error result = ccd_start(part, packet, &writer, k_ddm_opcode_conmon_control, address, request_id);
    if (result == AUD_SUCCESS)
        result = ddm_write_conmon_control(&writer, CONMON_CHANNEL_TYPE_CONTROL, message, CONMON_MESSAGE_HEAD_SIZE,
                                          message + CONMON_MESSAGE_HEAD_SIZE, length - CONMON_MESSAGE_HEAD_SIZE);
    if (result != AUD_SUCCESS)
        ccd_log_error(part, "Error writing control message (%s)\n", result);
    return result;
}

// ---- Lookup records and pending messages ----

ccd_lookup *ccd_find_lookup(const conmon_client_ddm *part, const char *name)
{
    // Linear scan; the list holds one record per distinct target name, so it stays as short as the
    // number of targets in use.
    for (aud_list_node *node = part->lookups.head; node; node = node->next) {
        ccd_lookup *lookup = (ccd_lookup *)node->owner;
        // Compares case-insensitively and at most sizeof(name) - 1 characters, so two names that
        // differ only in case, or only past that length, share one record.
        if (strncasecmp(lookup->name, name, sizeof(lookup->name) - 1) == 0)
            return lookup;
    }
    return NULL;
}

// Moves the pending messages of lookup (all of them for NULL) to out, so
// that callbacks run while completing them find them gone.
void ccd_take_messages(conmon_client_ddm *part, const ccd_lookup *lookup, aud_list *out)
{
    // Initialises out, so callers pass an uninitialised list.
    aud_list_init(out);
    aud_list_node *node = part->pending.head;
    while (node) {
        // The next node is read before this one is unlinked, so the walk survives the removal.
        aud_list_node *next = node->next;
        ccd_pending *message = (ccd_pending *)node->owner;
        if (!lookup || message->lookup == lookup) {
            aud_list_remove(node);
            // Clearing the back-pointer lets the caller free the record afterwards while the
            // messages are still in hand.
            message->lookup = NULL;
            aud_list_push_back(out, node);
        }
        node = next;
    }
}

// Sends one message to its device; the response completes its request.
void ccd_send_pending(conmon_client_ddm *part, ccd_pending *message, uint32_t address)
{
    ddp_packet packet;
    uint16_t request_id = 0;
    // Builds the packet for the address the caller passes, not the one stored on the record.
    aud_error result = ccd_write_control(part, &packet, address, message->message, message->length, &request_id);
    if (result == AUD_SUCCESS) {
        result = dapi_port_send(dapi_component_get_port(part->component), &packet);
        if (result != AUD_SUCCESS)
            ccd_log_error(part, "Error sending packet (%s)\n", result);
    }
    // Releases the hold placed when the message was queued, whether or not the send worked, so a
    // failed send can then be completed.
    conmon_client_hold_request(part->client, message->request, 0);
    // A failure completes the request with the send error; on success the request waits for the
    // device's response, which ccd_on_response matches by this id.
    if (result != AUD_SUCCESS)
        ccd_complete(part, message->request, result);
    else if (message->request)
        message->request->ddm_request_id = request_id;
}

// Completes (or, with an address, sends) every message of list and frees
// them.
void ccd_finish_messages(conmon_client_ddm *part, aud_list *list, uint32_t address, aud_error error)
{
    // Each message is unlinked before it is sent or completed, so a callback that walks the
    // pending list or the caller's list does not meet it.
    while (list->head) {
        ccd_pending *message = (ccd_pending *)list->head->owner;
        aud_list_remove(&message->node);
        // Address 0 means the target never resolved, so the message is completed with error
        // instead of being sent.
        if (address)
            ccd_send_pending(part, message, address);
        else
            ccd_complete(part, message->request, error);
        // The message record is freed here in both cases; its request slot is handled by the send
        // or completion path.
        free(message);
    }
}

void ccd_free_lookup(ccd_lookup *lookup)
{
    // Unlinks the record from lookups before freeing it; the caller must first have moved any
    // messages that point at it.
    aud_list_remove(&lookup->node);
    free(lookup);
}

void ccd_on_lookup_updated(void *context, const ddm_device_record *record, uint32_t lookup_id)
{
    ccd_lookup *lookup = (ccd_lookup *)context;
    (void)lookup_id;
    // Ignores updates that bring the address already stored, including a second report of 0, so
    // only a real change schedules a pass.
    if (!lookup || !record || record->ipv4_address == lookup->address)
        return;
    lookup->address = record->ipv4_address;
    // Sent from a pass of its own, outside the lookup client's handling.
    conmon_client_ddm_schedule(lookup->part);
}

// The lookup ended: its record goes. A device the lookup found still gets
// the messages that waited for it; the DDM answers a lookup with its final
// update, and those messages would otherwise fail although the address
// came.
void ccd_on_lookup_closed(void *context, int reason, uint16_t status)
{
    ccd_lookup *lookup = (ccd_lookup *)context;
    if (!lookup)
        return;
    conmon_client_ddm *part = lookup->part;
    // The address is captured before the record is freed; a lookup that resolved and then closed
    // still has its queued messages sent.
    uint32_t address = lookup->address;
    aud_list messages;
    ccd_take_messages(part, lookup, &messages);
    ccd_free_lookup(lookup);
    // Nonzero address: every waiting message is sent there. Zero address: each fails with the
    // error derived from the close reason and status.
    ccd_finish_messages(part, &messages, address, ccd_lookup_error(reason, status));
}

aud_error ccd_start_lookup(conmon_client_ddm *part, ccd_lookup *lookup)
{
    ddm_device_lookup_request request;
    // Zeroed so every field not set below reaches the lookup client as zero.
    memset(&request, 0, sizeof(request));
    // Looks the name up in the component's current domain; after a domain change
    // conmon_client_ddm_on_domain_changing drops every record, so no record keeps an old domain.
    memcpy(request.domain_id, ccd_domain_id(part), sizeof(request.domain_id));
    request.field_flags = DDM_DEVICE_LOOKUP_BY_NAME;
    aud_strlcpy(request.name, lookup->name, sizeof(request.name));
    // The record itself is the callback context, which is how both callbacks find their record
    // and, through it, the part.
    aud_error result = ddm_device_lookup_start(part->lookups_client, lookup, ccd_on_lookup_updated,
                                               ccd_on_lookup_closed, &request);
    if (result == AUD_SUCCESS)
        lookup->lookup_id = request.lookup_id;
    return result;
}

// Ends the record's lookup and fails its messages with AUD_ERR_NOTFOUND.
void ccd_drop_lookup(conmon_client_ddm *part, ccd_lookup *lookup)
{
    // A record whose lookup never started, or whose cancel reports AUD_ERR_NOTFOUND, has no close
    // callback to clean it up, so it is torn down directly below.
    uint32_t id = lookup->lookup_id;
    // A running lookup closes as cancelled, which frees the record.
    if (id && ddm_device_lookup_cancel(part->lookups_client, id) != AUD_ERR_NOTFOUND)
        return;
    aud_list messages;
    ccd_take_messages(part, lookup, &messages);
    ccd_free_lookup(lookup);
    // Messages fail with AUD_ERR_NOTFOUND regardless of why the record was dropped.
    ccd_finish_messages(part, &messages, 0, AUD_ERR_NOTFOUND);
}

// ---- Processing pass ----

void ccd_arm_timer(conmon_client_ddm *part)
{
    // Without an event loop there is no timer; deadlines then pass only when some call runs a
    // pass.
    if (!part->timer)
        return;
    const aud_utime *earliest = NULL;
    // Finds the earliest deadline among all pending messages.
    for (aud_list_node *node = part->pending.head; node; node = node->next) {
        ccd_pending *message = (ccd_pending *)node->owner;
        if (!earliest || aud_utime_compare(&message->deadline, earliest) < 0)
            earliest = &message->deadline;
    }
    // Nothing pending: the timer is left as it is, and any expiry only schedules a pass with
    // nothing to do.
    if (!earliest)
        return;
    const aud_utime *current = aud_timer_get_deadline(part->timer);
    // Only pulls the timer earlier. For example, pending deadlines of 3 s and 5 s with the timer
    // at 4 s move it to 3 s; with the timer at 2 s it stays at 2 s.
    if (current && aud_utime_compare(current, earliest) <= 0)
        return;
    aud_timer_schedule(part->timer, earliest, NULL);
}

// One pass: sends each queued message whose target has resolved, fails each whose deadline has
// passed, then rearms the timer for whatever is still waiting.
void ccd_process(conmon_client_ddm *part, const aud_utime *now)
{
    aud_list due;
    aud_list expired;
    aud_list_init(&due);
    aud_list_init(&expired);
    aud_list_node *node = part->pending.head;
    while (node) {
        aud_list_node *next = node->next;
        ccd_pending *message = (ccd_pending *)node->owner;
        // Resolved takes precedence: a message whose address arrived is sent even if its deadline
        // has also passed.
        if (message->lookup->address || aud_utime_compare(&message->deadline, now) <= 0) {
            // Completing a message runs the application's callback, which
            // may drop lookup records; what the pass needs is taken now.
            message->address = message->lookup->address;
            message->lookup = NULL;
            aud_list_remove(node);
            // The split is by address: a message taken only because its deadline passed has
            // address 0 and goes to expired.
            aud_list_push_back(message->address ? &due : &expired, node);
        }
        node = next;
    }
    // Sent before any expired message is completed, so callbacks from the expired ones cannot
    // change what goes out in this pass.
    while (due.head) {
        ccd_pending *message = (ccd_pending *)due.head->owner;
        aud_list_remove(&message->node);
        ccd_send_pending(part, message, message->address);
        free(message);
    }
    ccd_finish_messages(part, &expired, 0, AUD_ERR_NOTFOUND);
    // Rearming comes last, after callbacks may have queued new messages.
    ccd_arm_timer(part);
}

void ccd_on_deferred(int cause, aud_event_loop *loop, uint32_t id, void *context)
{
    (void)loop;
    (void)id;
    conmon_client_ddm *part = (conmon_client_ddm *)context;
    // Cleared first so that conmon_client_ddm_schedule can queue another pass from within this
    // one, or when this one was cancelled.
    part->deferred_id = 0;
    // A nonzero cause skips the pass; only cause 0 processes.
    if (cause != 0)
        return;
    aud_utime now;
    aud_utime_now(&now);
    ccd_process(part, &now);
}

// Both timers use this callback, so when either expires the only effect is a pass scheduled from
// the event loop; the work never runs inside the timer callback.
void ccd_on_timer(int cause, aud_timer *timer)
{
    if (cause == 0)
        conmon_client_ddm_schedule((conmon_client_ddm *)aud_timer_get_context(timer));
}

void ccd_cancel_deferred(conmon_client_ddm *part)
{
    // Cancels through the loop only when one is queued and a loop exists; deferred_id is cleared
    // either way.
    if (part->deferred_id && part->env && part->env->loop)
        aud_event_loop_cancel_deferred(part->env->loop, part->deferred_id, ccd_on_deferred, part);
    part->deferred_id = 0;
}

// ---- Received messages ----

aud_error ccd_answer(conmon_client_ddm *part, const dapi_message *message)
{
    const ddp_message *received = dapi_message_get_ddp_message(message);
    ddp_packet packet;
    // The reply goes back to whoever sent the request, with the received opcode and request id,
    // and is sent as an acknowledgement only.
    aud_error result = dapi_message_init_response(message, &packet);
    if (result != AUD_SUCCESS)
        return result;
    ddp_message_writer writer;
    result = ddp_message_init_response_with_payload(&packet, &writer, received->opcode,
                                                    ddp_message_get_request_id(received), 0, 0);
    if (result != AUD_SUCCESS)
        return result;
    return dapi_port_send(dapi_component_get_port(part->component), &packet);
}

void ccd_on_response(conmon_client_ddm *part, const ddp_message *message)
{
    uint16_t request_id = ddp_message_get_request_id(message);
    // Zero is checked first because registration_id is 0 when no registration is outstanding, and
    // an unsolicited id-0 message must not match it.
    if (request_id != 0 && request_id == part->registration_id) {
        // A registration response ends the wait, and the response is not matched against request
        // slots.
        aud_timer_cancel(part->registration_timer);
        part->registration_id = 0;
        return;
    }
    // Responses with no matching slot, such as a message sent without a callback or handle, are
    // dropped.
    conmon_request *request = conmon_client_find_ddm_request(part->client, request_id);
    if (request)
        ccd_complete(part, request, ccd_response_error(ddp_message_get_status(message)));
}

// A conmon message the DDM relayed; the head and body are copied first, for
// the application's callback may send through the buffers they came in.
void ccd_deliver(conmon_client_ddm *part, const ddm_conmon_message *in, const char *sender)
{
    // Rejects a missing buffer, one shorter than a head or longer than the maximum message, and an
    // out-of-range channel type before reading the head.
    if (!in->data || in->data_length < CONMON_MESSAGE_HEAD_SIZE || in->data_length > CONMON_MESSAGE_MAX_SIZE ||
        in->channel_type >= CONMON_CHANNEL_TYPE_COUNT)
        return;
    // The application reads as much body as the head states: a head that
    // claims more than the DDM carried would hand it bytes of no message.
    uint16_t total = conmon_message_head_get_total_size((const conmon_message_head *)in->data);
    // For example, data_length 40 with a head claiming 64 is dropped, while a head claiming 32 is
    // delivered and the last 8 bytes go unread.
    if (total < CONMON_MESSAGE_HEAD_SIZE || total > in->data_length)
        return;
    uint8_t copy[CONMON_MESSAGE_MAX_SIZE];
    // Copies data_length bytes, which the earlier check keeps within the CONMON_MESSAGE_MAX_SIZE
    // buffer.
    memcpy(copy, in->data, in->data_length);
    char name[CONMON_DEVICE_NAME_SIZE];
    // The sender name is copied too, and truncated to CONMON_DEVICE_NAME_SIZE by aud_strlcpy.
    if (sender)
        aud_strlcpy(name, sender, sizeof(name));
    conmon_client_dispatch_named_message(part->client, in->channel_type, sender ? name : NULL,
                                         (const conmon_message_head *)copy, copy + CONMON_MESSAGE_HEAD_SIZE);
}

void ccd_on_monitoring(conmon_client_ddm *part, const dapi_message *message, const ddp_message *m, bool request)
{
    ddm_conmon_message in;
    uint16_t request_id = 0;
    // Monitoring can arrive as a DDM request, which this acknowledges when it carries an id, or as
    // a message with no id.
    if (request) {
        if (ddm_read_conmon_monitoring_request(m, &request_id, &in) != AUD_SUCCESS)
            return;
        // A request id of 0 asks for no answer.
        if (request_id != 0)
            ccd_answer(part, message);
    } else {
        // A non-request with a nonzero id is the DDM's response to a monitoring message this
        // client sent, not a relayed message.
        if (ddp_message_get_request_id(m) != 0) {
            ccd_on_response(part, m);
            return;
        }
        if (ddm_read_conmon_monitoring(m, &request_id, &in) != AUD_SUCCESS)
            return;
    }
    // Vendor broadcasts are delivered without a sender name; other monitoring carries the device
    // name the DDM supplied.
    ccd_deliver(part, &in, m->opcode == k_ddm_opcode_conmon_vendor_broadcast ? NULL : in.device_name);
}

void ccd_apply_subscription(conmon_client_ddm *part, const ddm_conmon_subscription *in)
{
    conmon_subscription record;
    conmon_subscription_clear(&record);
    // The received record's values fill the key in this order: second_value, device_name,
    // third_value.
    conmon_subscription_rx_key key = {in->second_value, in->device_name, in->third_value};
    conmon_subscription_init_rx(&record, &key, in->fourth_value);
    conmon_instance_id id;
    memcpy(id.device_id, in->id, sizeof(id.device_id));
    id.process_id = in->fifth_value;
    conmon_subscription_set_instance_id(&record, &id);
    // Connection mask and connections are set only when the DDM marked them present; otherwise
    // they keep the values conmon_subscription_clear gave.
    if (in->present & DDM_CONMON_SUBSCRIPTION_HAS_FIRST_STATUS)
        conmon_subscription_set_connection_mask(&record, in->first_status);
    if (in->present & DDM_CONMON_SUBSCRIPTION_HAS_SECOND_STATUS)
        conmon_subscription_set_connections(&record, in->second_status);
    conmon_subscription *changed = NULL;
    // Slot in_first_value of the receive table is overwritten; on failure nobody is told.
    if (conmon_subscription_table_set(part->client->rx_table, in->first_value, &record, &changed) != AUD_SUCCESS)
        return;
    // The application is told about one changed subscription at a time, and only when the table
    // reports a change.
    if (changed && part->client->subscriptions_changed_callback)
        part->client->subscriptions_changed_callback(part->client, 1, &changed);
}

} // namespace

void conmon_client_ddm_schedule(conmon_client_ddm *part)
{
    // At most one deferred pass is queued; further calls while one is pending do nothing.
    if (!part || part->deferred_id)
        return;
    // Without an event loop the pass runs at once, inside the caller's stack, including any
    // completion callbacks.
    if (!part->env || !part->env->loop) {
        aud_utime now;
        aud_utime_now(&now);
        ccd_process(part, &now);
        return;
    }
    // The timer is cancelled because the coming pass rearms it for the earliest remaining
    // deadline.
    if (part->timer)
        aud_timer_cancel(part->timer);
    // If deferring fails, deferred_id is left at 0, so a later call can try to queue again.
    if (aud_event_loop_defer(part->env->loop, &part->deferred_id, ccd_on_deferred, part) != AUD_SUCCESS)
        part->deferred_id = 0;
}

aud_error conmon_client_ddm_new(conmon_client *client, dapi_component *component, conmon_client_ddm **out)
{
    // The output is cleared only after the arguments check, so it is left untouched when any
    // argument is NULL.
    if (!client || !component || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = NULL;
    // calloc leaves ids, counters and both timer pointers at zero, which the delete path relies on
    // when creation fails partway.
    conmon_client_ddm *part = (conmon_client_ddm *)calloc(1, sizeof(*part));
    if (!part)
        return AUD_ERR_NOMEMORY;
    part->env = conmon_client_get_env(client);
    part->client = client;
    part->component = component;
    aud_list_init(&part->lookups);
    aud_list_init(&part->pending);
    aud_error result = ddm_device_lookup_client_new(part->env, component, &part->lookups_client);
    // Timers are made only when an event loop exists; without one, pending deadlines are checked
    // only by explicit passes.
    if (result == AUD_SUCCESS && part->env && part->env->loop) {
        result = aud_timer_new(part->env->loop, ccd_on_timer, part, &part->timer);
        if (result == AUD_SUCCESS)
            result = aud_timer_new(part->env->loop, ccd_on_timer, part, &part->registration_timer);
    }
    if (result != AUD_SUCCESS) {
        // A partly built part is torn down by the same delete path, which skips whichever timers
        // are still NULL.
        conmon_client_ddm_delete(part);
        return result;
    }
    *out = part;
    return AUD_SUCCESS;
}

void conmon_client_ddm_delete(conmon_client_ddm *part)
{
    if (!part)
        return;
    // Timers and the deferred pass go first, so no callback can run a pass over lists that are
    // being freed.
    if (part->timer)
        aud_timer_free(part->timer);
    if (part->registration_timer)
        aud_timer_free(part->registration_timer);
    ccd_cancel_deferred(part);
    ddm_device_lookup_client_delete(part->lookups_client);
    // Queued messages are freed without completing their requests.
    while (part->pending.head) {
        ccd_pending *message = (ccd_pending *)part->pending.head->owner;
        aud_list_remove(&message->node);
        free(message);
    }
    // Records are freed after the lookup client is gone, so no close callback can reach a freed
    // record.
    while (part->lookups.head)
        ccd_free_lookup((ccd_lookup *)part->lookups.head->owner);
    free(part);
}

aud_error conmon_client_ddm_send_control_message(conmon_client_ddm *part, conmon_request_callback callback,
                                                 conmon_request **handle, const char *target_name,
                                                 uint16_t message_class, const uint8_t *vendor_id,
                                                 const uint8_t *body, size_t length,
                                                 const conmon_ipc_timeout *timeout)
{
    // Target name must be nonempty; a body pointer is needed only when length is nonzero, and the
    // body may not exceed CONMON_MESSAGE_MAX_BODY_SIZE.
    if (!part || !target_name || !target_name[0] || (length && !body) || length > CONMON_MESSAGE_MAX_BODY_SIZE)
        return AUD_ERR_INVALIDPARAMETER;
    ccd_lookup *lookup = ccd_find_lookup(part, target_name);
    // Remembers that the record was made by this call, so a later failure removes it again without
    // touching a record other messages share.
    int created = 0;
    if (!lookup) {
        lookup = (ccd_lookup *)calloc(1, sizeof(*lookup));
        aud_error result = lookup ? AUD_SUCCESS : AUD_ERR_NOMEMORY;
        if (lookup) {
            lookup->part = part;
            aud_strlcpy(lookup->name, target_name, sizeof(lookup->name));
            aud_list_node_init(&lookup->node, lookup);
            // The lookup starts before the record joins the list; if it fails, the record is
            // simply freed.
            result = ccd_start_lookup(part, lookup);
        }
        if (result != AUD_SUCCESS) {
            ccd_log_error(part, "Error adding lookup (%s)\n", result);
            free(lookup);
            return result;
        }
        aud_list_push_back(&part->lookups, &lookup->node);
        created = 1;
    }
    uint8_t message[CONMON_MESSAGE_MAX_SIZE];
    // The head is built with the next sequence number even on the queued path, so the number is
    // fixed at submission, not at sending.
    ccd_build_head(part, message, message_class, vendor_id, length);
    if (length)
        memcpy(message + CONMON_MESSAGE_HEAD_SIZE, body, length);
    size_t total = CONMON_MESSAGE_HEAD_SIZE + length;

    // A resolved target is sent at once, with a slot taken only after the packet is built.
    if (lookup->address) {
        ddp_packet packet;
        uint16_t request_id = 0;
        aud_error result = ccd_write_control(part, &packet, lookup->address, message, total, &request_id);
        if (result != AUD_SUCCESS)
            return result;
        return ccd_send_tracked(part, &packet, request_id, callback, handle);
    }

    // Queued. A caller who gave a callback or a handle learns the outcome,
    // so either takes a slot.
    ccd_pending *pending = (ccd_pending *)calloc(1, sizeof(*pending));
    // A caller with neither callback nor handle gets a queued message with no slot, whose result
    // nobody learns.
    aud_error result = pending ? AUD_SUCCESS : AUD_ERR_NOMEMORY;
    if (pending && (callback || handle)) {
        pending->request = conmon_client_alloc_ddm_request(part->client);
        if (!pending->request)
            result = AUD_ERR_NOBUFS;
    }
    if (result != AUD_SUCCESS) {
        ccd_log_error(part, "Error adding control message (%s)\n", result);
        free(pending);
        // Only a record made by this call is dropped; an existing record may still serve other
        // messages.
        if (created)
            ccd_drop_lookup(part, lookup);
        return result;
    }
    pending->lookup = lookup;
    memcpy(pending->message, message, total);
    pending->length = total;
    if (pending->request) {
        pending->request->callback = callback;
        // No DDM request id until it is sent; 0 is never one.
        pending->request->ddm_request_id = 0;
        // The hold keeps the slot reserved while the message waits; ccd_send_pending releases it.
        conmon_client_hold_request(part->client, pending->request, 1);
    }
    aud_utime wait = k_default_timeout;
    // A timeout of all zeros counts as no timeout and leaves the default.
    if (timeout && (timeout->seconds || timeout->microseconds)) {
        // Whole seconds inside microseconds carry over: seconds 2 and microseconds 2500000 give 4
        // s and 500000 µs.
        uint32_t secs = timeout->seconds + timeout->microseconds / k_usecs_per_sec;
        // A deadline beyond the clock's range would never come.
        wait.secs = (int32_t)(secs < k_longest_wait_secs ? secs : k_longest_wait_secs);
        wait.usecs = (int32_t)(timeout->microseconds % k_usecs_per_sec);
    }
    aud_utime now;
    aud_utime_now(&now);
    // The deadline is absolute, so the timer and passes compare it directly with the current time.
    pending->deadline = aud_utime_add(now, wait);
    aud_list_node_init(&pending->node, pending);
    aud_list_push_back(&part->pending, &pending->node);
    if (handle)
        *handle = pending->request;
    // The new deadline may be earlier than the armed one; a lookup that resolves first triggers
    // its own pass.
    ccd_arm_timer(part);
    return AUD_SUCCESS;
}

aud_error conmon_client_ddm_send_monitoring_message(conmon_client_ddm *part, conmon_request_callback callback,
                                                    conmon_request **handle, uint16_t channel_type,
                                                    uint16_t message_class, const uint8_t *vendor_id,
                                                    const uint8_t *body, size_t length)
{
    if (!part || (length && !body) || length > CONMON_MESSAGE_MAX_BODY_SIZE)
        return AUD_ERR_INVALIDPARAMETER;
    // Vendor broadcasts go to the group from the client's configuration; a group of 0 means none
    // is configured.
    uint32_t group = conmon_client_get_config(part->client)->vendor_broadcast_address;
    if (channel_type == CONMON_CHANNEL_TYPE_VENDOR_BROADCAST && group == 0)
        return AUD_ERR_NOTSUPPORTED;
    uint8_t head[CONMON_MESSAGE_HEAD_SIZE];
    ccd_build_head(part, head, message_class, vendor_id, length);
    ddp_packet packet;
    ddp_message_writer writer;
    uint16_t request_id = 0;
    // Only vendor broadcasts use their own opcode; every other channel type goes out as plain
    // monitoring.
    uint16_t opcode = channel_type == CONMON_CHANNEL_TYPE_VENDOR_BROADCAST ? k_ddm_opcode_conmon_vendor_broadcast
                                                                           : k_ddm_opcode_conmon_monitoring;
    // Address 0: monitoring goes to the DDM, which relays it, not to a device.
    aud_error result = ccd_start(part, &packet, &writer, opcode, 0, &request_id);
    if (result == AUD_SUCCESS) {
        if (opcode == k_ddm_opcode_conmon_vendor_broadcast)
            result = ddm_write_conmon_vendor_broadcast(&writer, channel_type, group, head, sizeof(head), body, length);
        else
            result = ddm_write_conmon_monitoring(&writer, channel_type, NULL, head, sizeof(head), body, length);
    }
    if (result != AUD_SUCCESS) {
        ccd_log_error(part, "Error writing monitoring message (%s)\n", result);
        return result;
    }
    return ccd_send_tracked(part, &packet, request_id, callback, handle);
}

aud_error conmon_client_ddm_register_monitoring(conmon_client_ddm *part, conmon_request_callback callback,
                                                conmon_request **handle, uint16_t channel_type, uint16_t direction,
                                                uint16_t port, int registering)
{
    if (!part)
        return AUD_ERR_INVALIDPARAMETER;
    ddm_conmon_register record;
    memset(&record, 0, sizeof(record));
    // Flag 1 registers and 0 unregisters; every other field is the same for both.
    record.flag = registering ? 1 : 0;
    record.channel_type = channel_type;
    record.direction = direction;
    record.port = port;
    memcpy(record.domain_id, ccd_domain_id(part), sizeof(record.domain_id));
    // The value is always marked present, and stays 0 for every channel except vendor broadcast.
    record.present = DDM_CONMON_REGISTER_HAS_VALUE;
    if (channel_type == CONMON_CHANNEL_TYPE_VENDOR_BROADCAST) {
        record.value = conmon_client_get_config(part->client)->vendor_broadcast_address;
        if (record.value == 0)
            return AUD_ERR_NOTSUPPORTED;
    }
    ddp_packet packet;
    ddp_message_writer writer;
    uint16_t request_id = 0;
    aud_error result = ccd_start(part, &packet, &writer, k_ddm_opcode_conmon_register, 0, &request_id);
    if (result == AUD_SUCCESS)
        result = ddm_write_conmon_register(&writer, &record);
    if (result != AUD_SUCCESS)
        return result;
    // Completion comes from the DDM's response, matched by request id in ccd_on_response.
    return ccd_send_tracked(part, &packet, request_id, callback, handle);
}

aud_error conmon_client_ddm_subscribe(conmon_client_ddm *part, conmon_request_callback callback,
                                      conmon_request **handle, uint16_t channel_type, const char *device_name,
                                      uint16_t port, int subscribing)
{
    if (!part)
        return AUD_ERR_INVALIDPARAMETER;
    ddm_conmon_subscribe record;
    memset(&record, 0, sizeof(record));
    // Asks for CONMON_CLIENT_DDM_SUBSCRIBE_RECORDS as the first value in every subscribe request.
    record.first_value = CONMON_CLIENT_DDM_SUBSCRIBE_RECORDS;
    record.flag = subscribing ? 1 : 0;
    record.channel_type = channel_type;
    record.port = port;
    // An empty name is sent as no name at all.
    record.device_name = device_name && device_name[0] ? device_name : NULL;
    memcpy(record.domain_id, ccd_domain_id(part), sizeof(record.domain_id));
    // Metering is sent to this address, so a metering subscription needs
    // it; the others are answered through the DDM.
    aud_sockaddr local;
    // Cleared so a failed query leaves a family that is not AF_INET.
    aud_sockaddr_clear(&local);
    aud_error result = dapi_component_get_local_address(part->component, 0, &local);
    // Any IPv4 local address is sent, whatever the channel type.
    if (result == AUD_SUCCESS && local.addr.sa.sa_family == AF_INET)
        record.address = local.addr.in.sin_addr.s_addr;
    else if (channel_type == CONMON_CHANNEL_TYPE_METERING)
        return result != AUD_SUCCESS ? result : AUD_ERR_AFNOSUPPORT;
    ddp_packet packet;
    ddp_message_writer writer;
    uint16_t request_id = 0;
    result = ccd_start(part, &packet, &writer, k_ddm_opcode_conmon_subscribe, 0, &request_id);
    if (result == AUD_SUCCESS)
        result = ddm_write_conmon_subscribe(&writer, &record);
    if (result != AUD_SUCCESS)
        return result;
    return ccd_send_tracked(part, &packet, request_id, callback, handle);
}

aud_error conmon_client_ddm_send_noop(conmon_client_ddm *part)
{
    (void)part;
    // Always fails with AUD_ERR_NOTSUPPORTED; nothing is sent.
    return AUD_ERR_NOTSUPPORTED;
}

void conmon_client_ddm_cancel_message(conmon_client_ddm *part, conmon_request *request)
{
    if (!part || !request)
        return;
    // Only queued messages can be cancelled this way; one already sent is not found and the call
    // does nothing.
    for (aud_list_node *node = part->pending.head; node; node = node->next) {
        ccd_pending *message = (ccd_pending *)node->owner;
        if (message->request == request) {
            // Removes the first queued message with this request; the request slot is not
            // completed or released here.
            aud_list_remove(node);
            free(message);
            return;
        }
    }
}

aud_error conmon_client_ddm_register(conmon_client_ddm *part)
{
    if (!part)
        return AUD_ERR_INVALIDPARAMETER;
    // A new registration replaces any outstanding one, so the old response can no longer end the
    // wait.
    if (part->registration_timer)
        aud_timer_cancel(part->registration_timer);
    // Cleared before sending, so if sending fails no registration is outstanding.
    part->registration_id = 0;
    // The DDM knows the ad hoc domain as no domain at all.
    uint8_t domain_id[CONMON_DOMAIN_ID_SIZE];
    memcpy(domain_id, ccd_domain_id(part), sizeof(domain_id));
    // For the ad hoc identity the domain is sent as 16 zero bytes.
    if (conmon_client_identity_is_adhoc(part->client))
        memset(domain_id, 0, sizeof(domain_id));
    ddp_packet packet;
    ddp_message_writer writer;
    uint16_t request_id = 0;
    aud_error result = ccd_start(part, &packet, &writer, k_ddm_opcode_conmon_client_registration, 0, &request_id);
    if (result == AUD_SUCCESS)
        result = ddm_write_conmon_client_registration(&writer, domain_id);
    // Sent without a request slot: the response is recognised by registration_id instead.
    if (result == AUD_SUCCESS)
        result = dapi_port_send(dapi_component_get_port(part->component), &packet);
    if (result != AUD_SUCCESS)
        return result;
    part->registration_id = request_id;
    // Armed with k_registration_wait as a relative wait rather than an absolute deadline; expiry
    // only schedules an ordinary pass.
    if (part->registration_timer)
        aud_timer_schedule(part->registration_timer, NULL, &k_registration_wait);
    return AUD_SUCCESS;
}

void conmon_client_ddm_on_domain_changing(conmon_client_ddm *part)
{
    if (!part)
        return;
    aud_list messages;
    // Messages are taken before the records are freed, because each message points at its record.
    ccd_take_messages(part, NULL, &messages);
    while (part->lookups.head)
        ccd_free_lookup((ccd_lookup *)part->lookups.head->owner);
    // Running lookups are cancelled after the records are gone, while the lookup client still
    // holds them as context.
    ddm_device_lookup_cancel_all(part->lookups_client);
    if (part->timer)
        aud_timer_cancel(part->timer);
    // Timer and deferred pass are stopped because nothing is left queued for them.
    ccd_cancel_deferred(part);
    // Requests complete last, so callbacks see a part with no records and no queue, and anything
    // they send starts fresh lookups.
    ccd_finish_messages(part, &messages, 0, AUD_ERR_NOTFOUND);
}

void conmon_client_ddm_on_ddm_connection(conmon_client_ddm *part, int connected)
{
    if (!part)
        return;
    // Walk a snapshot: dropping a record completes requests whose
    // callbacks may send again.
    aud_list records;
    aud_list_init(&records);
    // Every record is moved to a private list, and each is put back on lookups before it is
    // handled, so records added by callbacks are not visited in this walk.
    while (part->lookups.head) {
        aud_list_node *node = part->lookups.head;
        aud_list_remove(node);
        aud_list_push_back(&records, node);
    }
    while (records.head) {
        ccd_lookup *lookup = (ccd_lookup *)records.head->owner;
        aud_list_remove(&lookup->node);
        aud_list_push_back(&part->lookups, &lookup->node);
        if (connected) {
            // On connect, only records whose lookup never started are started; a record that fails
            // to start is dropped and its messages fail.
            if (lookup->lookup_id == 0 && ccd_start_lookup(part, lookup) != AUD_SUCCESS)
                ccd_drop_lookup(part, lookup);
        } else {
            // On disconnect every record is dropped: running lookups are cancelled, and messages
            // of records with nothing to cancel fail with AUD_ERR_NOTFOUND at once.
            ccd_drop_lookup(part, lookup);
        }
    }
}

void conmon_client_ddm_on_message(conmon_client_ddm *part, const dapi_message *message)
{
    const ddp_message *m = message ? dapi_message_get_ddp_message(message) : NULL;
    if (!part || !m)
        return;
    // Whether the DDM sent this as a request decides, per opcode, if it is a response to match or
    // something to act on and answer.
    bool request = ddp_message_get_kind(m) == DDP_PACKET_KIND_REQUEST;
    ddm_conmon_subscription subscription;
    uint16_t request_id = 0;
    switch (m->opcode) {
    case k_ddm_opcode_conmon_control:
    case k_ddm_opcode_conmon_register:
    case k_ddm_opcode_conmon_client_registration:
        // For these opcodes only responses matter; an incoming request is ignored.
        if (!request)
            ccd_on_response(part, m);
        break;
    case k_ddm_opcode_conmon_monitoring:
    case k_ddm_opcode_conmon_vendor_broadcast:
        ccd_on_monitoring(part, message, m, request);
        break;
    case k_ddm_opcode_device_lookup:
    case k_ddm_opcode_device_lookup_cancel:
    case k_ddm_opcode_device_lookup_update:
        // Lookup traffic goes to the lookup client, which calls back into ccd_on_lookup_updated
        // and ccd_on_lookup_closed.
        ddm_device_lookup_handle_message(part->lookups_client, message);
        break;
    case k_ddm_opcode_conmon_subscribe:
        if (request)
            break;
        // A successful subscribe response carrying a subscription updates the table before the
        // request completes, so the callback sees the new state.
        if (ddp_message_get_status(m) == 0 &&
            ddm_read_conmon_subscription(m, &request_id, &subscription) == AUD_SUCCESS)
            ccd_apply_subscription(part, &subscription);
        ccd_on_response(part, m);
        break;
    case k_ddm_opcode_conmon_subscription_status:
        if (!request)
            break;
        // Status updates the DDM pushes are applied and then acknowledged, even when the record
        // cannot be read.
        if (ddm_read_conmon_subscription_status(m, &request_id, &subscription) == AUD_SUCCESS)
            ccd_apply_subscription(part, &subscription);
        ccd_answer(part, message);
        break;
    default:
        break;
    }
}

unsigned conmon_client_ddm_pending_count(const conmon_client_ddm *part)
{
    unsigned count = 0;
    // A NULL part counts as empty.
    for (aud_list_node *node = part ? part->pending.head : NULL; node; node = node->next)
        count++;
    return count;
}

unsigned conmon_client_ddm_lookup_count(const conmon_client_ddm *part)
{
    unsigned count = 0;
    // Counts records, including those whose lookup has not resolved.
    for (aud_list_node *node = part ? part->lookups.head : NULL; node; node = node->next)
        count++;
    return count;
}

void conmon_client_ddm_process_at(conmon_client_ddm *part, const aud_utime *now)
{
    // Runs one pass at a caller-chosen time instead of the clock, for example to fail messages
    // whose deadlines fall before that time.
    if (part && now)
        ccd_process(part, now);
}
