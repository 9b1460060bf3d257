// DNS-SD wrapper: binds the DNS-SD client library to the event loop.
//
// A dt_dnssd_connection carries the event loop and, when the mDNS daemon
// allows it, one shared DNS-SD connection whose socket is registered with the
// loop; operations (dt_dnssd_service records, embedded in their owners' own
// records) then run on that connection and their replies are read from its
// socket. Otherwise each operation has a connection and a socket of its own,
// registered while the service is attached. Replies are processed when a
// socket becomes readable, or one at a time with a timeout.
//
// Operations on the shared connection report completion through callbacks
// kept in the connection (run once per reply batch); a service of its own
// keeps one callback. Callbacks get a pointer to a word holding their
// context.
//
// Results are DNS-SD error codes (kDNSServiceErr_*), the wrapper's own codes
// below, or, where noted, aud_error codes.
//
// Ownership: dnssd_init_shared makes the connection, dt_dnssd_delete frees
// it (null is harmless) after releasing every service still attached to it.
// A service belongs to its owner, who releases it with
// dt_dnssd_service_release before freeing it. Neither may be deleted from
// one of its own completion callbacks. Single-threaded: everything runs on
// the event loop's thread.

#ifndef DT_DNSSD_H
#define DT_DNSSD_H

#include <stdint.h>

#include "aud_error.h"
#include "aud_event_loop.h"
#include "aud_list.h"
#include "aud_utime.h"
#include "aurel_dnssd_compat.h"

// The wrapper's own results.
enum dt_dnssd_result {
    // Timed out, or no completion callback to remove.
    DT_DNSSD_ERR_TIMEOUT = -246,
    // The DNS-SD connection could not be made or the daemon's version read.
    DT_DNSSD_ERR_CONNECTION = -254,
    // No memory, or the event loop refused the socket.
    DT_DNSSD_ERR_NOMEM = -255
};

// Flags of dnssd_init_shared.
#define DT_DNSSD_INIT_SHARED 0x1u
// Daemons above this version carry every operation on one connection.
#define DT_DNSSD_SHARED_MIN_EXCLUSIVE_VERSION 1610099u
// Wait of dt_dnssd_sdref_process_one without a timeout: 0.5 s.
#define DT_DNSSD_PROCESS_ONE_DEFAULT_USECS 500000

// Completion callback; *context holds the context it was set with.
typedef void (*dt_dnssd_callback_fn)(void **context);

typedef struct dt_dnssd_service dt_dnssd_service;

#define DT_DNSSD_CALLBACK_BLOCK_ENTRIES 32

typedef struct dt_dnssd_callback_entry {
    dt_dnssd_callback_fn callback;  // null: cleared
    void *context;
    dt_dnssd_service *service;
} dt_dnssd_callback_entry;

typedef struct dt_dnssd_callback_block {
    uint32_t count;
    struct dt_dnssd_callback_block *next;
    dt_dnssd_callback_entry entries[DT_DNSSD_CALLBACK_BLOCK_ENTRIES];
} dt_dnssd_callback_block;

// Callbacks waiting for the next run, and those of the run in progress.
typedef struct dt_dnssd_callback_table {
    dt_dnssd_callback_block *pending;
    dt_dnssd_callback_block *running;
} dt_dnssd_callback_table;

typedef struct dt_dnssd_connection {
    aud_event_loop *loop;
    DNSServiceRef shared_ref;  // null unless shared
    DNSServiceFlags flags;     // kDNSServiceFlagsShareConnection while shared_ref is in use
    dt_dnssd_callback_table callbacks;
    int shared_fd;             // socket of shared_ref registered with the loop, -1 when none
    aud_list services;         // attached services
} dt_dnssd_connection;

struct dt_dnssd_service {
    dt_dnssd_connection *connection;
    DNSServiceRef ref;
    // Set by the owner before attaching when the operation runs on the
    // connection's shared reference; cleared when it got a socket of its own.
    int shared;
    dt_dnssd_callback_fn callback;  // own completion callback (not shared)
    void *context;
    int fd;                         // socket registered for it, -1 when none
    aud_list_node node;             // in connection->services while attached
};

// ---- Connection ----

// Makes a connection on loop. With DT_DNSSD_INIT_SHARED the daemon's
// version decides: above DT_DNSSD_SHARED_MIN_EXCLUSIVE_VERSION the
// connection is shared (dnssd_init_shared_body), else it stays non-shared.
// DT_DNSSD_ERR_CONNECTION when the version cannot be read, DT_DNSSD_ERR_NOMEM
// without memory; on failure nothing is left and *connection is null.
int dnssd_init_shared(aud_event_loop *loop, dt_dnssd_connection **connection, uint32_t flags);
// Opens the shared DNS-SD connection and registers its socket.
int dnssd_init_shared_body(dt_dnssd_connection *connection);
// Ends the shared connection: unregisters its socket, runs the pending
// completion callbacks once, deallocates it. Operations that ran on it end
// with it. AUD_ERR_INVALIDPARAMETER for null, else 0.
int dt_dnssd_stop_processing(dt_dnssd_connection *connection);
void dt_dnssd_delete(dt_dnssd_connection *connection);
// 1 while the connection carries a shared reference.
int dt_dnssd_is_shared(const dt_dnssd_connection *connection);

// ---- Services ----

// Gives service a DNS-SD connection of its own and attaches it.
int dt_dnssd_init_service(dt_dnssd_connection *connection, dt_dnssd_service *service);
// Attaches service with its reference: unless it is marked shared and the
// connection is shared, the reference's socket is registered with the loop.
int dt_dnssd_attach_service(dt_dnssd_connection *connection, DNSServiceRef ref, dt_dnssd_service *service);
// Unregisters the service's own socket (nothing for a shared service);
// AUD_ERR_INVALIDSTATE without a connection or loop, else the loop's error.
int dt_dnssd_remove_handler(dt_dnssd_service *service);
// Clears its callbacks, unregisters its socket, deallocates its reference and
// zeroes the record. A released service may be attached again.
void dt_dnssd_service_release(dt_dnssd_service *service);

// Completion callbacks. For a shared service the pair joins the
// connection's pending callbacks (once per pair); otherwise it is the
// service's own. Clearing a shared service's pair removes it from the
// pending callbacks and the run in progress (DT_DNSSD_ERR_TIMEOUT when it is
// in neither); a null callback clears every entry of the service.
int dt_dnssd_service_set_callback(dt_dnssd_service *service, dt_dnssd_callback_fn callback, void *context);
int dt_dnssd_service_clear_callback(dt_dnssd_service *service, dt_dnssd_callback_fn callback, void *context);
// Common tail of reply callbacks: unless more replies are coming, the
// shared connection's callbacks run once, or the service's own is called.
void dt_dnssd_reply_done(dt_dnssd_service *service, DNSServiceFlags flags);
// Runs the pending callbacks once; callbacks added meanwhile wait for the
// next run. Returns at once when a run is in progress.
void dt_dnssd_run_callbacks(dt_dnssd_connection *connection);

// ---- Processing replies ----

// One reply of reference (DNSServiceProcessResult); the DNS-SD error code.
DNSServiceErrorType dt_dns_sd_process_result(int socket, DNSServiceRef reference);
// Waits up to timeout (null: 0.5 s) for a reply of reference and processes
// it. DT_DNSSD_ERR_TIMEOUT when none came, -1 when the wait failed, else the
// result of processing the reply.
int dt_dnssd_sdref_process_one(DNSServiceRef reference, const aud_utime *timeout);

// Event-loop callbacks of the shared socket (context: the connection) and of
// a service's own socket (context: the service). A failed reply on the shared
// socket ends the shared connection as dt_dnssd_stop_processing does; one on
// a service's socket releases the service.
aud_error dt_dnssd_handle_handle_event_callback(int cause, int fd, int set, void *context);
aud_error dt_dnssd_service_handle_event_callback(int cause, int fd, int set, void *context);

// ---- Domain of a request ----

// A caller's request record that names the domain it runs in.
typedef struct dt_dnssd_request {
    char *domain;  // heap copy; null when none
} dt_dnssd_request;

// Stores a copy of text (null clears); AUD_ERR_NOMEMORY when it cannot.
aud_error dt_dnssd_set_domain(dt_dnssd_request *request, const char *text);
const char *dt_dnssd_get_domain(const dt_dnssd_request *request);
// The domain, or "local" when none is set.
const char *dt_dnssd_get_domain_or_local(const dt_dnssd_request *request);

#endif
