// SAP listener: the socket and its group membership, the list of announced
// sessions kept in step with the browse tree, and their expiry.

#include "sap_browse.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aud_interface.h"
#include "aud_list.h"
#include "aud_log.h"
#include "aud_socket.h"
#include "sap_packet.h"

namespace {

// Measured from a session's arrival, not from its latest announcement.
const int32_t k_sap_lifetime_secs = DB_SAP_SESSION_LIFETIME;

}  // namespace

// One announced session the tree holds.
typedef struct db_sap_session {
    // The node's owner is the entry itself, which is what lets db_sap_session_of go from node back
    // to entry.
    aud_list_node node;
    aud_utime arrival;
    // The name the tree holds this session under, with the SAP key. It can differ from the hash's
    // text: it may carry a suffix or be inherited from an older entry of the same origin.
    char key[SAP_KEY_TEXT_SIZE];
    // The SAP message hash from the header; a later packet with it is taken as a repeat.
    uint16_t hash;
    uint64_t origin_session_id;
    // The version last stored; later announcements and deletions of the origin are compared
    // against it.
    uint64_t origin_session_version;
    uint16_t origin_family;
    uint32_t origin_address;
} db_sap_session;

// The socket is -1 while closed. timer stays NULL without a loop or when creating it failed, and
// then the caller must drive process and expire itself.
struct db_sap_browse {
    aud_env *env;
    aud_event_loop *loop;
    db_browse_tree *tree;
    aud_list sessions;
    int socket;
    // One datagram; reused by every process call.
    uint8_t buffer[SAP_MAX_PACKET];
    aud_timer *timer;
    aud_utime next_expiry;
    db_sap_clock clock;
    void *clock_context;
};

namespace {

aud_log *db_sap_browse_log(const db_sap_browse *listener)
{
    return listener->env ? listener->env->log : NULL;
}

// The injected clock when one is set, so tests can move time; otherwise the current time.
aud_utime db_sap_browse_now(const db_sap_browse *listener)
{
    aud_utime now = AUD_UTIME_ZERO;
    if (listener->clock) {
        listener->clock(listener->clock_context, &now);
    } else {
        aud_utime_now(&now);
    }
    return now;
}

db_sap_session *db_sap_session_of(aud_list_node *node)
{
    return (db_sap_session *)node->owner;
}

// First entry with the hash, in list order, which is the order entries were added.
db_sap_session *db_sap_browse_find_hash(const db_sap_browse *listener, uint16_t hash)
{
    for (aud_list_node *node = listener->sessions.head; node; node = node->next) {
        if (db_sap_session_of(node)->hash == hash) {
            return db_sap_session_of(node);
        }
    }
    return NULL;
}

// Same origin rule as the tree's: session id and address, version ignored.
db_sap_session *db_sap_browse_find_origin(const db_sap_browse *listener, const sdp_session *origin)
{
    for (aud_list_node *node = listener->sessions.head; node; node = node->next) {
        db_sap_session *entry = db_sap_session_of(node);
        if (entry->origin_session_id == origin->origin_session_id
            && entry->origin_address == origin->origin_address) {
            return entry;
        }
    }
    return NULL;
}

bool db_sap_browse_key_listed(const db_sap_browse *listener, const char *key)
{
    for (aud_list_node *node = listener->sessions.head; node; node = node->next) {
        if (strcmp(db_sap_session_of(node)->key, key) == 0) {
            return true;
        }
    }
    return false;
}

// The key text of a new entry: the hash's "%x", unless a listed entry
// already goes by it (an entry that took over an older one keeps that one's
// key text); then a suffix keeps the two apart, since one key text names
// one tree session.
void db_sap_browse_new_key(const db_sap_browse *listener, uint16_t hash, char key[SAP_KEY_TEXT_SIZE])
{
    sap_key_text(hash, key);
    // Example: with "1a2b" already listed, hash 0x1a2b becomes "1a2b-1", or "1a2b-2" when that is
    // taken too.
    for (unsigned int suffix = 1; db_sap_browse_key_listed(listener, key); suffix++) {
        snprintf(key, SAP_KEY_TEXT_SIZE, "%x-%u", (unsigned int)hash, suffix);
    }
}

// An entry is live only while the tree still holds its key under the SAP key; the tree drops it
// when another source wins the origin or the name is reused.
bool db_sap_browse_tree_holds(const db_sap_browse *listener, const db_sap_session *entry)
{
    return db_browse_tree_find_session(listener->tree, DB_BROWSE_SESSION_KEY_SAP, entry->key) != NULL;
}

void db_sap_session_set_origin(db_sap_session *entry, const sdp_session *session)
{
    entry->origin_session_id = session->origin_session_id;
    entry->origin_session_version = session->origin_session_version;
    entry->origin_family = session->origin_family;
    entry->origin_address = session->origin_address;
}

// Unlinks and frees the entry only; the tree is not touched.
void db_sap_browse_forget(db_sap_session *entry)
{
    aud_list_remove(&entry->node);
    free(entry);
}

// Takes the entry's session out of the tree and the entry off the list.
void db_sap_browse_remove(db_sap_browse *listener, db_sap_session *entry)
{
    // changed stays 0 when the tree no longer held the session, and then no change notice is sent.
    int changed = 0;
    db_browse_tree_remove_session(listener->tree, DB_BROWSE_SESSION_KEY_SAP, entry->key, &changed);
    db_sap_browse_forget(entry);
    if (changed) {
        db_browse_tree_notify_changed(listener->tree);
    }
}

// Copies and parses the SDP text of a deletion.
aud_error db_sap_browse_parse_copy(const char *text, size_t length, sdp_session *session)
{
    // The text comes in read-only, while sdp_session_parse takes a writable buffer.
    char *copy = (char *)malloc(length);
    if (!copy) {
        return AUD_ERR_NOMEMORY;
    }
    memcpy(copy, text, length);
    aud_error result = sdp_session_parse(session, copy, length);
    free(copy);
    return result;
}

aud_error db_sap_browse_handle_deletion(db_sap_browse *listener, const char *text, size_t length)
{
    sdp_session session;
    aud_error result = db_sap_browse_parse_copy(text, length, &session);
    if (result != AUD_SUCCESS) {
        return result;
    }
    db_sap_session *entry = db_sap_browse_find_origin(listener, &session);
    // A deletion removes only a version it matches or outdates: ours 7 and deletion 6 keeps ours,
    // deletion 7 or 8 removes it.
    if (entry && entry->origin_session_version <= session.origin_session_version) {
        db_sap_browse_remove(listener, entry);
    }
    return AUD_SUCCESS;
}

aud_error db_sap_browse_handle_announcement(db_sap_browse *listener, uint16_t hash, const char *text,
                                            size_t length)
{
    sdp_object *object = NULL;
    aud_error result = sdp_object_new(text, length, &object);
    if (result != AUD_SUCCESS) {
        return result;
    }
    // Copied by value because the tree may free the object inside
    // db_browse_tree_add_session_stored, and the origin is still read afterward.
    const sdp_session offered = object->session;
    db_sap_session *old = db_sap_browse_find_origin(listener, &offered);
    char key[SAP_KEY_TEXT_SIZE];
    if (old) {
        // Equal or older versions are dropped, including a repeat of the origin under a new hash.
        if (old->origin_session_version >= offered.origin_session_version) {
            sdp_object_free(object);
            return AUD_SUCCESS;
        }
        // The newer version keeps the old key text, so in the tree it replaces the old one under
        // the same name.
        memcpy(key, old->key, sizeof key);
    } else {
        db_sap_browse_new_key(listener, hash, key);
    }

    db_sap_session *entry = old;
    if (!entry) {
        entry = (db_sap_session *)calloc(1, sizeof *entry);
        if (!entry) {
            sdp_object_free(object);
            return AUD_ERR_NOMEMORY;
        }
        aud_list_node_init(&entry->node, entry);
        memcpy(entry->key, key, sizeof entry->key);
    }

    int changed = 0;
    int stored = 0;
    // The tree takes the object only on success; on an error it is still ours to free.
    result = db_browse_tree_add_session_stored(listener->tree, DB_BROWSE_SESSION_KEY_SAP, key, object, &changed,
                                               &stored);
    if (result != AUD_SUCCESS) {
        sdp_object_free(object);
        if (!old) {
            free(entry);
        }
        return result;
    }
    // A stored version resets arrival, so a newer version starts a fresh lifetime.
    if (stored) {
        entry->hash = hash;
        entry->arrival = db_sap_browse_now(listener);
        db_sap_session_set_origin(entry, &offered);
        if (!old) {
            aud_list_push_back(&listener->sessions, &entry->node);
        }
    } else if (!old) {
        // The tree keeps a stronger session of this origin from elsewhere;
        // nothing of ours is in it to list.
        free(entry);
    } else if (!db_sap_browse_tree_holds(listener, old)) {
        db_sap_browse_forget(old);
    }
    if (changed) {
        db_browse_tree_notify_changed(listener->tree);
    }
    return AUD_SUCCESS;
}

aud_error db_sap_browse_on_socket(int cause, int fd, int set, void *context)
{
    (void)cause;
    (void)fd;
    (void)set;
    // Reads at most one datagram per wake-up and then runs expiry.
    return db_sap_browse_process((db_sap_browse *)context, NULL);
}

void db_sap_browse_on_timer(int cause, aud_timer *timer)
{
    (void)cause;
    // Expiry also schedules the timer for the next due session.
    db_sap_browse_expire((db_sap_browse *)aud_timer_get_context(timer), NULL);
}

void db_sap_browse_close(db_sap_browse *listener)
{
    // Already closed.
    if (listener->socket < 0) {
        return;
    }
    // Deregistered before closing, so the loop never watches a closed descriptor.
    if (listener->loop) {
        aud_event_loop_set_socket_callback(listener->loop, listener->socket, AUD_SOCKET_SET_READ, NULL, NULL,
                                           AUD_SOCKET_MODE_DONT_CARE);
    }
    aud_socket_close(&listener->socket);
}

// The open steps after the socket exists; the caller closes it on failure.
aud_error db_sap_browse_open_socket(db_sap_browse *listener, uint32_t interface_index, const aud_sockaddr *group)
{
    static const char *const function = "db_sap_browse_open";
    aud_log *log = db_sap_browse_log(listener);
    int fd = listener->socket;
    // Whoever waits on this socket keeps it in a select() set of
    // AUD_FDSET_SIZE bits; a descriptor past it would be written outside.
    if (fd >= AUD_FDSET_SIZE) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: socket %d is beyond the select set\n", function, fd);
        return AUD_ERR_MFILE;
    }
    // A failed reuse option only warns; the bind below decides whether opening goes on.
    aud_error result = aud_socket_set_reuseaddr(fd, 1);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_WARNING, "%s: failed to setopt for reusing aes67 sap address : erronum (%d)",
                       function, result);
    }
    result = aud_socket_set_reuseport(fd, 1);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_WARNING, "%s: failed to setopt for reusing aes67 sap port : erronum (%d)",
                       function, result);
    }
    // Reads come from the loop or from a caller's select(): a wake-up whose
    // datagram is gone must not block the thread.
    result = aud_socket_set_blocking(fd, 0);
    if (result != AUD_SUCCESS) {
        return result;
    }
    aud_sockaddr address;
    // Bound to any address on the SAP port; the group membership below decides which traffic
    // arrives.
    aud_sockaddr_set_inet_any(&address, AF_INET, SAP_PORT);
    result = aud_socket_bind(fd, &address);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: failed to listen bind() for aes67", function);
        return result;
    }
    aud_interface *interfaces = NULL;
    unsigned int count = 0;
    result = aud_interfaces_get(listener->env, &interfaces, &count);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: failed to get interface list: %s (%d)", function,
                       aud_error_get_name(result), result);
        aud_interfaces_free(interfaces);
        return result;
    }
    const aud_interface *chosen = NULL;
    // The first interface whose index matches exactly.
    for (unsigned int i = 0; i < count && !chosen; i++) {
        if (interfaces[i].index == interface_index) {
            chosen = &interfaces[i];
        }
    }
    if (!chosen) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: failed to get active interface index : %d", function,
                       (int)interface_index);
        aud_interfaces_free(interfaces);
        return AUD_ERR_NODEV;
    }
    // The interface list is freed whether or not the join worked.
    result = aud_socket_join_multicast(fd, group, chosen);
    aud_interfaces_free(interfaces);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: failed to add membership to interface index %d, %s (%d)", function,
                       (int)interface_index, aud_error_get_name(result), result);
        return result;
    }
    if (listener->loop) {
        // MUST_NOT_EXIST makes registration fail if the descriptor already has a callback.
        result = aud_event_loop_set_socket_callback(listener->loop, fd, AUD_SOCKET_SET_READ, db_sap_browse_on_socket,
                                                    listener, AUD_SOCKET_MODE_MUST_NOT_EXIST);
        if (result != AUD_SUCCESS) {
            return result;
        }
    }
    return AUD_SUCCESS;
}

}  // namespace

// Works without a loop; then there is no timer and expiry runs only through process and expire
// calls. A failed timer is logged but does not fail creation.
aud_error db_sap_browse_new(aud_env *env, db_browse_tree *tree, db_sap_browse **out)
{
    if (!env || !tree || !out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    db_sap_browse *listener = (db_sap_browse *)calloc(1, sizeof *listener);
    if (!listener) {
        return AUD_ERR_NOMEMORY;
    }
    listener->env = env;
    listener->loop = env->loop;
    listener->tree = tree;
    listener->socket = -1;
    aud_list_init(&listener->sessions);
    if (listener->loop) {
        aud_error result = aud_timer_new(listener->loop, db_sap_browse_on_timer, listener, &listener->timer);
        if (result != AUD_SUCCESS) {
            char message[AUD_ERROR_MESSAGE_SIZE];
            aud_log_printf(env->log, AUD_LOG_ERROR, "%s: Error initialising timer : %s (%d)", "db_sap_browse_new",
                           aud_error_message(result, message), result);
            listener->timer = NULL;
        }
    }
    *out = listener;
    return AUD_SUCCESS;
}

void db_sap_browse_delete(db_sap_browse *listener)
{
    if (!listener) {
        return;
    }
    // Stop closes the socket and takes every listed session out of the tree before the memory
    // goes.
    db_sap_browse_stop(listener, 0);
    if (listener->timer) {
        aud_timer_free(listener->timer);
    }
    free(listener);
}

aud_error db_sap_browse_open(db_sap_browse *listener, uint32_t interface_index, const char *group)
{
    // Interface index 0 is refused; a real interface is needed for the join.
    if (!listener || interface_index == 0 || !group) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (listener->socket >= 0) {
        return AUD_ERR_INVALIDSTATE;
    }
    aud_sockaddr group_address;
    // The group must parse as IPv4 and be a multicast address.
    if (aud_sockaddr_set_inet_string(&group_address, AF_INET, group, SAP_PORT) != AUD_SUCCESS
        || !aud_sockaddr_is_multicast(&group_address)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_error result = aud_socket_open_dgram(&listener->socket, AF_INET);
    if (result != AUD_SUCCESS) {
        aud_log_printf(db_sap_browse_log(listener), AUD_LOG_ERROR, "%s: failed to create aes67 udp socket",
                       "db_sap_browse_open");
        listener->socket = -1;
        return result;
    }
    result = db_sap_browse_open_socket(listener, interface_index, &group_address);
    if (result != AUD_SUCCESS) {
        db_sap_browse_close(listener);
        return result;
    }
    // Drops sessions that aged past their lifetime while closed and schedules the timer.
    db_sap_browse_expire(listener, NULL);
    return AUD_SUCCESS;
}

// next_timeout is in and out: zero means unset, otherwise it is lowered to the next expiry when
// that comes sooner.
aud_error db_sap_browse_process(db_sap_browse *listener, aud_utime *next_timeout)
{
    if (!listener) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (listener->socket >= 0) {
        size_t length = sizeof listener->buffer;
        // One datagram per call; the loop calls again on the next readiness.
        aud_error result = aud_socket_recv(listener->socket, listener->buffer, &length);
        // AUD_ERR_TIMEDOUT: nothing waits on the non-blocking socket.
        if (result != AUD_SUCCESS && result != AUD_ERR_TIMEDOUT) {
            aud_log_printf(db_sap_browse_log(listener), AUD_LOG_ERROR,
                           "%s: failed to get aes67 socket data - errno - %d", "db_sap_browse_process", result);
            return result;
        }
        // An empty datagram is ignored, without an error.
        if (result == AUD_SUCCESS && length > 0
            && db_sap_browse_handle_packet(listener, listener->buffer, length) != AUD_SUCCESS) {
            aud_log_printf(db_sap_browse_log(listener), AUD_LOG_ERROR, "%s: failed to parse SAP + SDP packet",
                           "db_sap_browse_process");
            return AUD_ERR_INVALIDDATA;
        }
    }
    db_sap_browse_expire(listener, next_timeout);
    return AUD_SUCCESS;
}

aud_error db_sap_browse_handle_packet(db_sap_browse *listener, const uint8_t *packet, size_t length)
{
    if (!listener) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    sap_header header;
    const char *text = NULL;
    size_t text_length = 0;
    if (parse_sap_header(packet, length, &header, &text, &text_length) != AUD_SUCCESS) {
        return AUD_ERR_INVALIDDATA;
    }
    // The hash is looked up before any SDP parsing, so a repeat of a live session costs no parse.
    db_sap_session *entry = db_sap_browse_find_hash(listener, header.hash);
    if (entry && !db_sap_browse_tree_holds(listener, entry)) {
        // The tree let the session go for a stronger one from elsewhere: the
        // entry no longer stands for anything, and this packet is news.
        db_sap_browse_forget(entry);
        entry = NULL;
    }
    if (entry) {
        // Re-announcements do not renew: a session lives one lifetime from
        // its first announcement, and the next one after that brings it back.
        if (header.deletion) {
            db_sap_browse_remove(listener, entry);
        }
        return AUD_SUCCESS;
    }
    // A deletion with an unknown hash is matched by its SDP origin instead.
    if (header.deletion) {
        return db_sap_browse_handle_deletion(listener, text, text_length);
    }
    return db_sap_browse_handle_announcement(listener, header.hash, text, text_length);
}

void db_sap_browse_expire(db_sap_browse *listener, aud_utime *next_timeout)
{
    if (!listener) {
        return;
    }
    const aud_utime now = db_sap_browse_now(listener);
    const aud_utime lifetime = {k_sap_lifetime_secs, 0};
    // The next check is due when the oldest remaining session expires, so
    // that each goes one lifetime after its arrival and not later.
    aud_utime next = aud_utime_add(now, lifetime);
    aud_list_node *node = listener->sessions.head;
    while (node) {
        aud_list_node *following = node->next;
        db_sap_session *entry = db_sap_session_of(node);
        aud_utime due = aud_utime_add(entry->arrival, lifetime);
        // Due at or before now expires. Example: arrival at t=100 and now at 100 plus the lifetime
        // makes due equal to now, so the session goes.
        if (aud_utime_compare(&due, &now) <= 0) {
            db_sap_browse_remove(listener, entry);
        } else if (aud_utime_compare(&due, &next) < 0) {
            next = due;
        }
        node = following;
    }
    listener->next_expiry = next;
    // Written when the caller passed zero (unset) or a later time; an earlier deadline is kept.
    if (next_timeout
        && ((next_timeout->secs == 0 && next_timeout->usecs == 0) || aud_utime_compare(next_timeout, &next) > 0)) {
        *next_timeout = next;
    }
    if (listener->timer) {
        // Scheduled even with the list empty, at one lifetime from now.
        aud_timer_schedule(listener->timer, &next, NULL);
    }
}

aud_error db_sap_browse_stop(db_sap_browse *listener, int notify)
{
    (void)notify;
    if (!listener) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    db_sap_browse_close(listener);
    if (listener->timer) {
        aud_timer_cancel(listener->timer);
    }
    // Each removal unlinks the head, so the loop ends once the list is empty.
    while (listener->sessions.head) {
        db_sap_browse_remove(listener, db_sap_session_of(listener->sessions.head));
    }
    return AUD_SUCCESS;
}

int db_sap_browse_get_socket(const db_sap_browse *listener)
{
    return listener ? listener->socket : -1;
}

unsigned int db_sap_browse_get_num_sessions(const db_sap_browse *listener)
{
    // The number of listed entries; one listener alone on its tree should match the tree's session
    // count.
    return listener ? listener->sessions.count : 0;
}

void db_sap_browse_set_clock(db_sap_browse *listener, db_sap_clock clock, void *context)
{
    if (listener) {
        // A NULL clock goes back to the current time.
        listener->clock = clock;
        listener->clock_context = context;
    }
}
