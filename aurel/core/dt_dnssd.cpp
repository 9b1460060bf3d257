// DNS-SD wrapper over the event loop.

#include "dt_dnssd.h"

#include <stdlib.h>
#include <string.h>

#include "aud_legacy_log.h"
#include "aud_socket.h"

// The domain that dt_dnssd_get_domain_or_local answers when a request has none of its own.
static const char k_dt_dnssd_default_domain[] = "local";

static int dt_dnssd_service_is_shared(const dt_dnssd_service *service)
{
    // Callbacks go through the connection's shared table only for a service marked shared that is
    // attached to a connection; any other service keeps a single callback in its own fields.
    return service->shared && service->connection;
}

// Registers fd for READ with callback; a refusal is logged under fn.
static aud_error dt_dnssd_add_socket(const char *fn, aud_event_loop *loop, int fd, aud_socket_callback callback,
                                     void *context)
{
    // AUD_SOCKET_MODE_MUST_NOT_EXIST makes the registration fail when fd already has a callback.
    aud_error err =
        aud_event_loop_set_socket_callback(loop, fd, AUD_SOCKET_SET_READ, callback, context,
                                           AUD_SOCKET_MODE_MUST_NOT_EXIST);
    if (err != AUD_SUCCESS) {
        char message[AUD_ERROR_MESSAGE_SIZE];
        log_printf(LOG_LEVEL_ERROR, "%s: could not add to event loop: %s (%d)", fn, aud_error_message(err, message),
                   err);
    }
    return err;
}

// Removes the READ registration of fd; a failure is logged under fn with
// the owner of the socket.
static aud_error dt_dnssd_remove_socket(const char *fn, const void *owner, aud_event_loop *loop, int fd)
{
    // AUD_SOCKET_MODE_MUST_EXIST makes the removal fail when fd has no registration.
    aud_error err =
        aud_event_loop_set_socket_callback(loop, fd, AUD_SOCKET_SET_READ, NULL, NULL, AUD_SOCKET_MODE_MUST_EXIST);
    if (err != AUD_SUCCESS) {
        char message[AUD_ERROR_MESSAGE_SIZE];
        log_printf(LOG_LEVEL_ERROR, "%s(%p): Failed to delete event for socket %d: %s (%d)", fn, owner, fd,
                   aud_error_message(err, message), err);
    }
    return err;
}

// ---- Completion callbacks ----

static void dt_dnssd_free_blocks(dt_dnssd_callback_block *block)
{
    // Frees a chain of blocks without calling any of their callbacks.
    while (block) {
        dt_dnssd_callback_block *next = block->next;
        free(block);
        block = next;
    }
}

void dt_dnssd_run_callbacks(dt_dnssd_connection *connection)
{
    // A non-null running list means a run is already under way, so a nested call from inside a
    // callback returns and leaves new entries for the next run.
    if (!connection || connection->callbacks.running) {
        return;
    }
    dt_dnssd_callback_table *table = &connection->callbacks;
    // The pending blocks move to running, so entries that callbacks add during the run land in a
    // fresh pending list rather than in the blocks being walked.
    table->running = table->pending;
    table->pending = NULL;
    while (table->running) {
        dt_dnssd_callback_block *block = table->running;
        for (uint32_t i = 0; i < block->count; i++) {
            dt_dnssd_callback_entry *entry = &block->entries[i];
            // Entries cleared by dt_dnssd_service_clear_callback during the run are skipped.
            if (!entry->callback) {
                continue;
            }
            // Cleared before the call, so that the callback may set itself
            // again for the next run.
            dt_dnssd_callback_fn callback = entry->callback;
            void *word = entry->context;
            entry->callback = NULL;
            // The callback receives the address of a local copy of its context, so a change made
            // through it is not kept in the entry.
            callback(&word);
        }
        // The next block is taken from the one just finished, and only then is that block freed.
        table->running = block->next;
        free(block);
    }
}

// Entries of callback and context; every entry of service when callback is
// null. Answers the number cleared.
static unsigned int dt_dnssd_clear_in(dt_dnssd_callback_block *block, dt_dnssd_service *service,
                                      dt_dnssd_callback_fn callback, void *context)
{
    // With a callback given, entries match on callback and context whatever their service; without
    // one, they match on the service alone.
    unsigned int cleared = 0;
    for (; block; block = block->next) {
        for (uint32_t i = 0; i < block->count; i++) {
            dt_dnssd_callback_entry *entry = &block->entries[i];
            if (!entry->callback) {
                continue;
            }
            int match = callback ? (entry->callback == callback && entry->context == context)
                                 : entry->service == service;
            if (match) {
                if (!callback) {
                    log_printf(LOG_LEVEL_DEBUG, "%s: %p at index %u, context %p", "clear_nodes_for_service",
                               (void *)service, (unsigned int)i, entry->context);
                }
                entry->callback = NULL;
                entry->context = NULL;
                entry->service = NULL;
                cleared++;
            }
        }
    }
    return cleared;
}

static int clear_nodes_for_service(dt_dnssd_connection *connection, dt_dnssd_service *service)
{
    dt_dnssd_callback_table *table = &connection->callbacks;
    // DT_DNSSD_ERR_TIMEOUT when the connection holds no blocks at all; otherwise 0 whether or not
    // any entry matched.
    if (!table->pending && !table->running) {
        return DT_DNSSD_ERR_TIMEOUT;
    }
    // Both lists are cleared, so a service released during a run also loses the entries still
    // waiting in the running blocks.
    dt_dnssd_clear_in(table->pending, service, NULL, NULL);
    dt_dnssd_clear_in(table->running, service, NULL, NULL);
    return 0;
}

int dt_dnssd_service_set_callback(dt_dnssd_service *service, dt_dnssd_callback_fn callback, void *context)
{
    if (!service) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // A non-shared service holds one callback, which each call replaces.
    if (!dt_dnssd_service_is_shared(service)) {
        service->callback = callback;
        service->context = context;
        return 0;
    }
    dt_dnssd_callback_table *table = &service->connection->callbacks;
    dt_dnssd_callback_block *last = NULL;
    // An identical callback and context already pending is not added again; only the pending list
    // is searched, so a pair in the running list can still be queued for the next run.
    for (dt_dnssd_callback_block *block = table->pending; block; block = block->next) {
        for (uint32_t i = 0; i < block->count; i++) {
            if (block->entries[i].callback == callback && block->entries[i].context == context) {
                return 0;
            }
        }
        last = block;
    }
    // A new zeroed block is chained after the last one when there is no block yet or the last one
    // is full.
    if (!last || last->count == DT_DNSSD_CALLBACK_BLOCK_ENTRIES) {
        dt_dnssd_callback_block *block = (dt_dnssd_callback_block *)calloc(1, sizeof(*block));
        if (!block) {
            return DT_DNSSD_ERR_NOMEM;
        }
        if (last) {
            last->next = block;
        } else {
            table->pending = block;
        }
        last = block;
    }
    // Entries are appended after the last used slot, and slots cleared earlier are not reused.
    dt_dnssd_callback_entry *entry = &last->entries[last->count++];
    entry->callback = callback;
    entry->context = context;
    entry->service = service;
    return 0;
}

int dt_dnssd_service_clear_callback(dt_dnssd_service *service, dt_dnssd_callback_fn callback, void *context)
{
    if (!service) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (!dt_dnssd_service_is_shared(service)) {
        service->callback = NULL;
        service->context = NULL;
        return 0;
    }
    dt_dnssd_connection *connection = service->connection;
    // A null callback clears every entry of this service.
    if (!callback) {
        return clear_nodes_for_service(connection, service);
    }
    unsigned int cleared = dt_dnssd_clear_in(connection->callbacks.pending, service, callback, context) +
                           dt_dnssd_clear_in(connection->callbacks.running, service, callback, context);
    // DT_DNSSD_ERR_TIMEOUT reports that no entry matched.
    return cleared ? 0 : DT_DNSSD_ERR_TIMEOUT;
}

void dt_dnssd_reply_done(dt_dnssd_service *service, DNSServiceFlags flags)
{
    // kDNSServiceFlagsMoreComing means further replies are queued, so the callbacks wait for the
    // last reply of the batch.
    if (!service || (flags & kDNSServiceFlagsMoreComing)) {
        return;
    }
    if (dt_dnssd_service_is_shared(service)) {
        // A shared service runs every pending callback of its connection, other services'
        // included, and each entry runs once unless it is set again.
        dt_dnssd_run_callbacks(service->connection);
    } else if (service->callback) {
        // A non-shared callback stays set and gets the address of the stored context, so it may
        // replace that context.
        service->callback(&service->context);
    }
}

// ---- Connection ----

static dt_dnssd_connection *dt_dnssd_connection_new(aud_event_loop *loop)
{
    // calloc leaves every field zero, and a shared_fd of -1 marks that no shared socket is
    // registered.
    dt_dnssd_connection *connection = (dt_dnssd_connection *)calloc(1, sizeof(*connection));
    if (connection) {
        connection->loop = loop;
        connection->shared_fd = -1;
        aud_list_init(&connection->services);
    }
    return connection;
}

int dnssd_init_shared(aud_event_loop *loop, dt_dnssd_connection **out, uint32_t flags)
{
    if (!out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = NULL;
    dt_dnssd_connection *connection = dt_dnssd_connection_new(loop);
    if (!connection) {
        return DT_DNSSD_ERR_NOMEM;
    }
    // Without DT_DNSSD_INIT_SHARED the connection is answered non-shared, with no contact with the
    // daemon.
    if (flags & DT_DNSSD_INIT_SHARED) {
        uint32_t version = 0;
        uint32_t size = sizeof(version);
        if (DNSServiceGetProperty(kDNSServiceProperty_DaemonVersion, &version, &size) != kDNSServiceErr_NoError) {
            log_printf(LOG_LEVEL_ERROR, "%s: failed to get DNS-SD version", __func__);
            free(connection);
            return DT_DNSSD_ERR_CONNECTION;
        }
        // Only a daemon version above DT_DNSSD_SHARED_MIN_EXCLUSIVE_VERSION gets a shared
        // connection; an older one still yields a non-shared connection and 0.
        if (version > DT_DNSSD_SHARED_MIN_EXCLUSIVE_VERSION) {
            int err = dnssd_init_shared_body(connection);
            if (err) {
                free(connection);
                return err;
            }
        } else {
            log_printf(LOG_LEVEL_NOTICE, "%s: shared mode not supported - initialising as non-shared mDNS connection",
                       __func__);
        }
    }
    *out = connection;
    return 0;
}

int dnssd_init_shared_body(dt_dnssd_connection *connection)
{
    if (!connection) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    DNSServiceRef ref = NULL;
    // One daemon connection is created, and its socket carries the replies of every shared
    // service.
    DNSServiceErrorType dnserr = DNSServiceCreateConnection(&ref);
    if (dnserr != kDNSServiceErr_NoError) {
        log_printf(LOG_LEVEL_ERROR, "%s: failed to initialise DNS-SD connection: %d", __func__, (int)dnserr);
        return DT_DNSSD_ERR_CONNECTION;
    }
    connection->shared_ref = ref;
    connection->flags = kDNSServiceFlagsShareConnection;
    int fd = DNSServiceRefSockFD(ref);
    aud_error err =
        dt_dnssd_add_socket(__func__, connection->loop, fd, dt_dnssd_handle_handle_event_callback, connection);
    // When the socket cannot be registered, the reference is deallocated and the flags are reset
    // so that the connection reads as non-shared; every registration failure is reported as
    // DT_DNSSD_ERR_NOMEM.
    if (err != AUD_SUCCESS) {
        DNSServiceRefDeallocate(ref);
        connection->shared_ref = NULL;
        connection->flags = 0;
        return DT_DNSSD_ERR_NOMEM;
    }
    // shared_fd is set only after registration, and the connection's event callback checks each
    // socket against it.
    connection->shared_fd = fd;
    return 0;
}

// Ends the shared reference: the operations that ran on it end with it, so
// their services forget their references rather than deallocate them later.
static void dt_dnssd_end_shared(dt_dnssd_connection *connection)
{
    // Pending callbacks run first, while the shared reference still exists.
    dt_dnssd_run_callbacks(connection);
    aud_list_node *node = connection->services.head;
    while (node) {
        aud_list_node *next = node->next;
        dt_dnssd_service *service = (dt_dnssd_service *)node->owner;
        // Non-shared services keep their own references.
        if (service->shared) {
            service->ref = NULL;
        }
        node = next;
    }
    DNSServiceRef ref = connection->shared_ref;
    connection->shared_ref = NULL;
    // With the flag cleared, dt_dnssd_is_shared answers false and a later dt_dnssd_stop_processing
    // returns at once.
    connection->flags &= ~(DNSServiceFlags)kDNSServiceFlagsShareConnection;
    connection->shared_fd = -1;
    if (ref) {
        DNSServiceRefDeallocate(ref);
    }
}

int dt_dnssd_stop_processing(dt_dnssd_connection *connection)
{
    if (!connection) {
        log_printf(LOG_LEVEL_WARNING, "%s: null handle", __func__);
        return AUD_ERR_INVALIDPARAMETER;
    }
    // A non-shared connection has no shared socket to stop.
    if (!(connection->flags & kDNSServiceFlagsShareConnection)) {
        return 0;
    }
    if (!connection->shared_ref) {
        log_printf(LOG_LEVEL_WARNING, "%s: null SD ref for handle 0x%p", __func__, (void *)connection);
        return 0;
    }
    // The socket is unregistered before the reference that owns it is deallocated, and a failure
    // here is only logged, so the shutdown goes on.
    dt_dnssd_remove_socket(__func__, connection, connection->loop, connection->shared_fd);
    dt_dnssd_end_shared(connection);
    return 0;
}

void dt_dnssd_delete(dt_dnssd_connection *connection)
{
    if (!connection) {
        return;
    }
    dt_dnssd_stop_processing(connection);
    // The loop relies on dt_dnssd_service_release taking each service off the list, so that the
    // head advances.
    while (connection->services.head) {
        dt_dnssd_service_release((dt_dnssd_service *)connection->services.head->owner);
    }
    // Blocks still left are freed without running their callbacks.
    dt_dnssd_free_blocks(connection->callbacks.pending);
    dt_dnssd_free_blocks(connection->callbacks.running);
    free(connection);
}

int dt_dnssd_is_shared(const dt_dnssd_connection *connection)
{
    return connection && connection->shared_ref && (connection->flags & kDNSServiceFlagsShareConnection);
}

// ---- Services ----

int dt_dnssd_init_service(dt_dnssd_connection *connection, dt_dnssd_service *service)
{
    if (!connection || !service) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    DNSServiceRef ref = NULL;
    // A service set up here gets its own daemon connection and socket, never the shared one.
    DNSServiceErrorType dnserr = DNSServiceCreateConnection(&ref);
    if (dnserr != kDNSServiceErr_NoError) {
        log_printf(LOG_LEVEL_ERROR, "%s: failed to initialise DNS-SD connection: %d", __func__, (int)dnserr);
        return DT_DNSSD_ERR_CONNECTION;
    }
    service->shared = 0;
    int err = dt_dnssd_attach_service(connection, ref, service);
    if (err) {
        // On failure the new reference is deallocated, since the service never took it.
        DNSServiceRefDeallocate(ref);
    }
    return err;
}

int dt_dnssd_attach_service(dt_dnssd_connection *connection, DNSServiceRef ref, dt_dnssd_service *service)
{
    if (!connection || !ref || !service) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    int fd = -1;
    // Only a service marked shared on a shared connection skips its own socket; its replies arrive
    // on the connection's socket, and its fd stays -1.
    if (!(service->shared && dt_dnssd_is_shared(connection))) {
        fd = DNSServiceRefSockFD(ref);
        if (dt_dnssd_add_socket(__func__, connection->loop, fd, dt_dnssd_service_handle_event_callback, service) !=
            AUD_SUCCESS) {
            return DT_DNSSD_ERR_NOMEM;
        }
        // A service that got its own socket is non-shared from then on, even when it was marked
        // shared.
        service->shared = 0;
    }
    service->connection = connection;
    service->ref = ref;
    service->fd = fd;
    // Attaching drops any callback the service held.
    service->callback = NULL;
    service->context = NULL;
    // The node's owner is the service, which dt_dnssd_end_shared and dt_dnssd_delete read back
    // from the list.
    aud_list_node_init(&service->node, service);
    aud_list_push_back(&connection->services, &service->node);
    return 0;
}

int dt_dnssd_remove_handler(dt_dnssd_service *service)
{
    if (!service || !service->connection || !service->connection->loop) {
        return AUD_ERR_INVALIDSTATE;
    }
    // Shared services and services without a socket have nothing registered.
    if (service->shared || service->fd < 0) {
        return 0;
    }
    int fd = service->fd;
    // fd is reset before the removal, so a second call returns 0 without touching the loop.
    service->fd = -1;
    return dt_dnssd_remove_socket(__func__, service, service->connection->loop, fd);
}

void dt_dnssd_service_release(dt_dnssd_service *service)
{
    if (!service) {
        return;
    }
    if (service->connection) {
        // All callback entries of the service go first, so none of them runs for a released
        // service.
        dt_dnssd_service_clear_callback(service, NULL, NULL);
        // The socket leaves the loop before its reference is deallocated.
        dt_dnssd_remove_handler(service);
        // ref is null for a shared service whose connection has been ended.
        if (service->ref) {
            DNSServiceRefDeallocate(service->ref);
        }
        if (service->node.list) {
            aud_list_remove(&service->node);
        }
    }
    // Zeroing leaves connection null, so releasing again only clears the fields.
    memset(service, 0, sizeof(*service));
    service->fd = -1;
}

// ---- Processing replies ----

DNSServiceErrorType dt_dns_sd_process_result(int socket, DNSServiceRef reference)
{
    (void)socket;
    if (!reference) {
        return kDNSServiceErr_BadReference;
    }
    return DNSServiceProcessResult(reference);
}

// deadline - now with the microseconds kept in 0..999999 (the seconds go
// negative once the deadline has passed).
static aud_utime dt_dnssd_remaining(const aud_utime *deadline)
{
    aud_utime now;
    aud_utime_now(&now);
    // For example, a deadline of 10.200000 and a now of 10.500000 give -300000 microseconds, so
    // secs is 0 and rest is -300000, which the borrow below turns into -1 and 700000.
    int64_t usecs = ((int64_t)deadline->secs - now.secs) * AUD_USECS_PER_SEC + (deadline->usecs - now.usecs);
    int64_t secs = usecs / AUD_USECS_PER_SEC;
    int64_t rest = usecs % AUD_USECS_PER_SEC;
    // Integer division truncates toward zero, so a negative remainder is moved into range by
    // borrowing one second.
    if (rest < 0) {
        rest += AUD_USECS_PER_SEC;
        secs--;
    }
    aud_utime remaining = {(int32_t)secs, (int32_t)rest};
    return remaining;
}

int dt_dnssd_sdref_process_one(DNSServiceRef reference, const aud_utime *timeout)
{
    if (!reference) {
        return kDNSServiceErr_BadReference;
    }
    int fd = DNSServiceRefSockFD(reference);
    if (fd < 0) {
        return kDNSServiceErr_BadReference;
    }
    // Without a timeout the wait lasts DT_DNSSD_PROCESS_ONE_DEFAULT_USECS microseconds.
    aud_utime wait = {0, DT_DNSSD_PROCESS_ONE_DEFAULT_USECS};
    if (timeout) {
        wait = *timeout;
        aud_utime_normalise(&wait);
    }
    aud_utime now;
    aud_utime_now(&now);
    // The deadline is fixed once, so restarts after an interruption or an early wakeup wait only
    // for what is left and never lengthen the total wait.
    aud_utime deadline = aud_utime_add(now, wait);
    for (;;) {
        aud_error err = aud_socket_wait_readable_one(fd, &wait);
        aud_utime remaining = dt_dnssd_remaining(&deadline);
        if (err == AUD_ERR_INTERRUPTED) {
            // Negative seconds mean the deadline has passed.
            if (remaining.secs < 0) {
                log_printf(LOG_LEVEL_INFO, "%s: interrupted (%d.%06ld remains), timed out", __func__,
                           (int)remaining.secs, (long)remaining.usecs);
                return DT_DNSSD_ERR_TIMEOUT;
            }
            log_printf(LOG_LEVEL_INFO, "%s: interrupted (%d.%06ld remains), restarting", __func__,
                       (int)remaining.secs, (long)remaining.usecs);
            wait = remaining;
            continue;
        }
        if (err == AUD_ERR_TIMEDOUT) {
            // A timeout with time still left counts as an early wakeup.
            if (remaining.secs < 0) {
                return DT_DNSSD_ERR_TIMEOUT;
            }
            log_printf(LOG_LEVEL_NOTICE, "%s: early return from wait (%d.%06ld remains), restarting", __func__,
                       (int)remaining.secs, (long)remaining.usecs);
            wait = remaining;
            continue;
        }
        if (err != AUD_SUCCESS) {
            char message[AUD_ERROR_MESSAGE_SIZE];
            log_printf(LOG_LEVEL_ERROR, "%s: %s (%d)", __func__, aud_error_message(err, message), err);
            // Any other wait error answers -1 without reading a reply.
            return -1;
        }
        // The reply's own result is the caller's answer: a connection that
        // failed must not read as a processed reply.
        return dt_dns_sd_process_result(fd, reference);
    }
}

// The checks and the reply processing both socket callbacks share: the
// context must be given and the socket must be that of ref (expected_fd).
// False when the checks failed (logged under fn); otherwise the DNS-SD
// result of the reply goes to out_result.
static bool dt_dnssd_process_socket(const char *fn, int cause, int fd, int set, void *context, DNSServiceRef ref,
                                    int expected_fd, DNSServiceErrorType *out_result)
{
    if (!context) {
        log_printf(LOG_LEVEL_ERROR, "%s(%d,%d,%d,%p): Null context", fn, cause, fd, set, context);
        return false;
    }
    // A null reference, or a socket other than the one registered for it, is refused before any
    // read.
    if (!ref || fd != expected_fd) {
        log_printf(LOG_LEVEL_ERROR, "%s(%d,%d,%d,%p): Mismatch between passed socket (%d) and service ref fd (%d)",
                   fn, cause, fd, set, context, fd, expected_fd);
        return false;
    }
    *out_result = dt_dns_sd_process_result(fd, ref);
    // A failed result is logged but still answers true, so the caller decides how to react.
    if (*out_result != kDNSServiceErr_NoError) {
        log_printf(LOG_LEVEL_CRITICAL, "%s(%d,%d,%d,%p): dt_dns_sd_process_result failed: %d", fn, cause, fd, set,
                   context, (int)*out_result);
    }
    return true;
}

aud_error dt_dnssd_handle_handle_event_callback(int cause, int fd, int set, void *context)
{
    dt_dnssd_connection *connection = (dt_dnssd_connection *)context;
    DNSServiceErrorType result = kDNSServiceErr_NoError;
    // A null connection supplies a null reference and fd -1, but the null context check stops it
    // first.
    if (!dt_dnssd_process_socket(__func__, cause, fd, set, context, connection ? connection->shared_ref : NULL,
                                 connection ? connection->shared_fd : -1, &result)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (result != kDNSServiceErr_NoError) {
        // A null shared reference after processing means a callback stopped the connection while
        // the reply was handled.
        if (!connection->shared_ref) {
            return AUD_ERR_DNSSDFAIL;  // a callback already stopped the connection
        }
        // The connection to the daemon is gone: its socket would only wake
        // the loop again (or be closed under it), so it is unregistered
        // before the reference is deallocated, and nothing keeps the
        // released reference.
        aud_event_loop_set_socket_callback(connection->loop, fd, AUD_SOCKET_SET_READ, NULL, NULL,
                                           AUD_SOCKET_MODE_DONT_CARE);
        dt_dnssd_end_shared(connection);
        return AUD_ERR_DNSSDFAIL;
    }
    return AUD_SUCCESS;
}

aud_error dt_dnssd_service_handle_event_callback(int cause, int fd, int set, void *context)
{
    dt_dnssd_service *service = (dt_dnssd_service *)context;
    DNSServiceErrorType result = kDNSServiceErr_NoError;
    if (!dt_dnssd_process_socket(__func__, cause, fd, set, context, service ? service->ref : NULL,
                                 service ? service->fd : -1, &result)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (result != kDNSServiceErr_NoError) {
        // A failed reply releases the service, which also unregisters its socket and deallocates
        // its reference.
        dt_dnssd_service_release(service);
        return AUD_ERR_DNSSDFAIL;
    }
    return AUD_SUCCESS;
}

// ---- Domain of a request ----

aud_error dt_dnssd_set_domain(dt_dnssd_request *request, const char *text)
{
    if (!request) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The copy is made before the old domain is freed, so a failed copy leaves the request's
    // domain as it was; a null text clears it.
    char *copy = NULL;
    if (text) {
        copy = strdup(text);
        if (!copy) {
            return AUD_ERR_NOMEMORY;
        }
    }
    free(request->domain);
    request->domain = copy;
    return AUD_SUCCESS;
}

const char *dt_dnssd_get_domain(const dt_dnssd_request *request)
{
    return request ? request->domain : NULL;
}

const char *dt_dnssd_get_domain_or_local(const dt_dnssd_request *request)
{
    const char *domain = dt_dnssd_get_domain(request);
    // A null request, or one without a domain, answers "local".
    return domain ? domain : k_dt_dnssd_default_domain;
}
