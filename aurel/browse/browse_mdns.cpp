// The mDNS browser's core: lifecycle, browse and resolve replies, resolve
// scheduling and time-outs. See browse_mdns.h.

#include "browse_mdns_internal.h"

#include <arpa/inet.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aud_log.h"
#include "aud_text.h"
#include "browse_model.h"
#include "dt_dnssd.h"

// Row n of this table answers bit 1u<<n of a browser's types, so a types value of 0x5 browses rows
// 0 and 2, media devices and conmon devices. The full type must match the type string the daemon
// reports exactly, since db_adhoc_find_row compares with strcmp. The last field is the name limit
// checked in db_dnssd_browse: a media channel name of 64 or more characters is dropped, and for
// every other row the limit is 32.
const db_index_info DB_INDEX_INFOS[DB_INDEX_COUNT] = {
    {"media device", 0, "_netaudio-arc", "_netaudio-arc._udp.", db_adhoc_browse_media_device_resolved,
     db_adhoc_browse_media_device_lost, 32},
    {"media channel", 0, "_netaudio-chan", "_netaudio-chan._udp.", db_adhoc_browse_media_channel_resolved,
     db_adhoc_browse_media_channel_lost, 64},
    {"conmon device", 0, "_netaudio-cmc", "_netaudio-cmc._udp.", db_adhoc_browse_conmon_device_resolved,
     db_adhoc_browse_conmon_device_lost, 32},
    {"safe mode", 0, "_aurel-safe", "_aurel-safe._udp.", db_adhoc_browse_safe_mode_device_resolved,
     db_adhoc_browse_safe_mode_device_lost, 32},
    {"upgrade mode", 0, "_aurel-upgr", "_aurel-upgr._udp.", db_adhoc_browse_upgrade_mode_device_resolved,
     db_adhoc_browse_upgrade_mode_device_lost, 32},
    {"via device", 1, "_netaudio-via", "_netaudio-via._tcp.", db_adhoc_browse_via_device_resolved,
     db_adhoc_browse_via_device_lost, 32},
};

namespace {

// Every browse, resolve and full-name construction in this file uses this domain, so all queries
// stay in the link-local mDNS domain.
const char k_dnssd_domain[] = "local";

// NULL when the browser has no env; each log call in this file fetches its log through here.
aud_log *db_adhoc_log(const db_adhoc_browse *browser)
{
    return browser->env ? browser->env->log : NULL;
}

// Default clock, installed by db_adhoc_browse_new and put back by db_adhoc_browse_set_clock when
// it is given no clock; the context is ignored.
aud_error db_adhoc_wall_clock(aud_utime *now, void * /*context*/)
{
    return aud_utime_now(now);
}

// In shared mode every browse and resolve rides on one daemon connection whose socket is
// shared_fd, so per-record and per-row sockets are neither registered nor unregistered.
bool db_adhoc_is_shared(const db_adhoc_browse *browser)
{
    return browser->mode == DB_ADHOC_DNSSD_MODE_SHARED;
}

// An all-zero time means no deadline has been set, which is how process_fdset decides to overwrite
// the caller's next value.
bool db_adhoc_time_is_set(const aud_utime *time)
{
    return time->secs != 0 || time->usecs != 0;
}

// Declared ahead because db_adhoc_register_socket hands it to the loop before its definition.
aud_error db_adhoc_socket_event(int cause, int fd, int set, void *context);

// Registers a browse or resolve socket with the loop. Outside a loop the
// owner learns of the change after the pass instead.
aud_error db_adhoc_register_socket(db_adhoc_browse *browser, int fd)
{
    // Without a loop the owner drives select itself through db_adhoc_browse_get_fdsets, so the
    // change is only flagged; process_fdset calls sockets_changed at the end of the pass.
    if (!browser->loop) {
        browser->pass_sockets_changed = 1;
        return AUD_SUCCESS;
    }
    // Callers treat any failure here as AUD_ERR_DNSSDFAIL and stop or drop what they were
    // starting.
    return aud_event_loop_set_socket_callback(browser->loop, fd, AUD_SOCKET_SET_READ, db_adhoc_socket_event,
                                              browser, AUD_SOCKET_MODE_MUST_NOT_EXIST);
}

void db_adhoc_unregister_socket(db_adhoc_browse *browser, int fd)
{
    // An fd of -1 marks a row or record that never got a socket, for instance a resolve whose
    // registration failed and whose fd was reset before release.
    if (fd < 0) {
        return;
    }
    if (!browser->loop) {
        browser->pass_sockets_changed = 1;
        return;
    }
    aud_event_loop_set_socket_callback(browser->loop, fd, AUD_SOCKET_SET_READ, NULL, NULL,
                                       AUD_SOCKET_MODE_DONT_CARE);
    // Dropping the fd from ready keeps the next deferred pass from processing a socket whose ref
    // is being deallocated.
    db_fdset_clear(&browser->ready, fd);
}

// The record goes onto free_records instead of being freed because a pass may still hold a pointer
// to it in its snapshot; memory is returned only by db_adhoc_free_recycled at the end of the pass
// or in db_adhoc_release_all.
void db_adhoc_release_resolve(db_adhoc_browse *browser, db_adhoc_resolve *record)
{
    // Only a started resolve owns a ref and, outside shared mode, a registered socket; a queued
    // record has neither.
    if (record->resolving) {
        if (!db_adhoc_is_shared(browser)) {
            db_adhoc_unregister_socket(browser, record->fd);
        }
        if (record->ref) {
            DNSServiceRefDeallocate(record->ref);
        }
    }
    // Resetting every field means a recycled record carries nothing into its next use, and
    // db_adhoc_browse_acquire_resolve sets them all again anyway.
    record->resolving = 0;
    record->ref = NULL;
    record->fd = -1;
    record->network = 0;
    record->name[0] = '\0';
    record->row = DB_INDEX_NONE;
    aud_list_push_back(&browser->free_records, &record->node);
}

// node->owner is the record itself, set by aud_list_node_init in db_adhoc_browse_acquire_resolve,
// so freeing the owner frees the whole record.
void db_adhoc_free_recycled(db_adhoc_browse *browser)
{
    while (browser->free_records.head) {
        aud_list_node *node = browser->free_records.head;
        aud_list_remove(node);
        free(node->owner);
    }
}

void db_adhoc_release_all(db_adhoc_browse *browser)
{
    // Each release moves the head record to free_records, so both loops end once their list is
    // empty; the recycled records are then freed together.
    while (browser->active.head) {
        db_adhoc_release_resolve(browser, (db_adhoc_resolve *)browser->active.head->owner);
    }
    while (browser->queued.head) {
        db_adhoc_release_resolve(browser, (db_adhoc_resolve *)browser->queued.head->owner);
    }
    db_adhoc_free_recycled(browser);
}

// Releases the queued and active resolves of name on network for row.
// Only the lost advert's own row is dropped: the device's other adverts
// still need their answers.
void db_adhoc_release_matching(db_adhoc_browse *browser, unsigned network, unsigned row, const char *name)
{
    aud_list *lists[] = {&browser->queued, &browser->active};
    for (aud_list *list : lists) {
        // next is read before a release because the release moves the node onto free_records and
        // its next link no longer points into this list.
        aud_list_node *node = list->head;
        while (node) {
            aud_list_node *next = node->next;
            db_adhoc_resolve *record = (db_adhoc_resolve *)node->owner;
            if (record->network == network && record->row == row && strcmp(record->name, name) == 0) {
                db_adhoc_release_resolve(browser, record);
            }
            node = next;
        }
    }
}

// Writes the configured interface indexes separated by commas, so two networks with indexes 3 and
// 7 give "3,7"; aud_strlcat cuts the text at size, and db_adhoc_browse_start_config passes 64
// bytes.
void db_adhoc_format_interfaces(const db_adhoc_browse *browser, char *text, size_t size)
{
    text[0] = '\0';
    for (unsigned n = 0; n < browser->num_networks; ++n) {
        char number[16];
        snprintf(number, sizeof(number), "%s%" PRIu32, n ? "," : "", browser->interface_index[n]);
        aud_strlcat(text, number, size);
    }
}

// The network an advert on interface_index belongs to; false when none.
bool db_adhoc_find_network(db_adhoc_browse *browser, uint32_t interface_index, unsigned *network)
{
    for (unsigned n = 0; n < browser->num_networks; ++n) {
        // Networks whose bit in network_mask is clear are skipped, so a mask of 0x2 lets only
        // network 1 match.
        if (!(browser->network_mask & (1u << n))) {
            continue;
        }
        // An index of 0 means no filter was configured for this network: the first advert seen on
        // it claims the network by writing its interface index, and from then on only that
        // interface matches.
        if (browser->interface_index[n] == 0) {
            aud_log_printf(db_adhoc_log(browser), AUD_LOG_WARNING,
                           "%s: No interface index filter defined for network %u, setting interface index to %d\n",
                           "db_dnssd_browse", n, (int)interface_index);
            browser->interface_index[n] = interface_index;
            *network = n;
            return true;
        }
        if (browser->interface_index[n] == interface_index) {
            *network = n;
            return true;
        }
    }
    // Loopback counts as one extra network numbered num_networks, past the configured ones;
    // db_adhoc_browse_network_interface maps that number back to the loopback index.
    if (browser->accept_localhost && browser->have_localhost && interface_index == browser->localhost.index) {
        *network = browser->num_networks;
        return true;
    }
    return false;
}

// Returns the row whose full type equals type, or -1 for any other string, including the empty one
// the browse callback substitutes for NULL.
int db_adhoc_find_row(const char *type)
{
    for (int row = 0; row < DB_INDEX_COUNT; ++row) {
        if (strcmp(DB_INDEX_INFOS[row].full_type, type) == 0) {
            return row;
        }
    }
    return -1;
}

// Browse reply callback; its context is the browser handed to DNSServiceBrowse in
// db_adhoc_browse_start_continue. Errors are not returned to the daemon but stored with
// db_adhoc_browse_set_pass_error, which the running pass reads once the reply has been processed.
void DNSSD_API db_dnssd_browse(DNSServiceRef /*ref*/, DNSServiceFlags flags, uint32_t interface_index,
                               DNSServiceErrorType error, const char *name, const char *type, const char *domain,
                               void *context)
{
    static const char *const func = "db_dnssd_browse";
    db_adhoc_browse *browser = (db_adhoc_browse *)context;
    aud_log *log = db_adhoc_log(browser);
    // NULL strings become empty ones so the log calls and the row lookup below always have text to
    // work on.
    name = name ? name : "";
    type = type ? type : "";
    domain = domain ? domain : "";
    if (error != kDNSServiceErr_NoError) {
        aud_log_printf(log, AUD_LOG_WARNING, "%s: browse %s.%s.%s failed: %d\n", func, name, type, domain,
                       (int)error);
        db_adhoc_browse_set_pass_error(browser, AUD_ERR_DNSSDFAIL);
        return;
    }
    unsigned network = 0;
    if (!db_adhoc_find_network(browser, interface_index, &network)) {
        aud_log_printf(log, AUD_LOG_DEBUG,
                       "%s: Ignoring advertisement %s.%s.%s flags=0x%08x on invalid interface index %d", func, name,
                       type, domain, (unsigned)flags, (int)interface_index);
        return;
    }
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: name=\"%s\" type=\"%s\" domain=\"%s\" flags=0x%08x intf=%u (net=%u)\n",
                   func, name, type, domain, (unsigned)flags, (unsigned)interface_index, network);
    int row = db_adhoc_find_row(type);
    if (row < 0) {
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: unknown service type %s\n", func, type);
        return;
    }
    const db_index_info *info = &DB_INDEX_INFOS[row];
    // An empty name, or one at or past the row's limit, is ignored without touching the tree or
    // the resolve queues.
    if (name[0] == '\0' || strlen(name) >= info->name_limit) {
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: Ignoring invalid name \"%s\" for service type %s\n", func, name,
                       type);
        return;
    }
    // An added advert is queued for resolution and db_resolve_resolve is tried at once, starting
    // it if fewer than max_resolves are active; a failed queueing reports AUD_ERR_NOMEMORY to the
    // pass.
    if (flags & kDNSServiceFlagsAdd) {
        if (db_adhoc_browse_acquire_resolve(browser, network, (unsigned)row, name) != AUD_SUCCESS) {
            db_adhoc_browse_set_pass_error(browser, AUD_ERR_NOMEMORY);
            return;
        }
        db_resolve_resolve(browser);
        return;
    }
    // A removed advert reaches the row's lost callback first, and then its pending resolves for
    // the same network, row and name are released so their resolved callback can no longer run
    // after the loss.
    info->lost(browser, network, name);
    db_adhoc_release_matching(browser, network, (unsigned)row, name);
}

// Resolve reply callback; its context is the record passed to DNSServiceResolve in
// db_resolve_resolve. Every path except an interface mismatch ends by releasing the record.
void DNSSD_API db_dnssd_resolve(DNSServiceRef /*ref*/, DNSServiceFlags /*flags*/, uint32_t interface_index,
                                DNSServiceErrorType error, const char *full_name, const char *host_target,
                                uint16_t port, uint16_t txt_length, const unsigned char *txt, void *context)
{
    static const char *const func = "db_dnssd_resolve";
    db_adhoc_resolve *record = (db_adhoc_resolve *)context;
    db_adhoc_browse *browser = record->browser;
    aud_log *log = db_adhoc_log(browser);
    if (error != kDNSServiceErr_NoError) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error resolving '%s' using socket %d (dns error=%d)\n", func,
                       full_name ? full_name : "", record->fd, (int)error);
        db_adhoc_browse_set_pass_error(browser, AUD_ERR_DNSSDFAIL);
        db_adhoc_release_resolve(browser, record);
        return;
    }
    // A reply on another interface is ignored and the record stays active, so it waits for a
    // matching reply or its deadline in db_adhoc_handle_timeouts.
    if (record->network < browser->num_networks) {
        uint32_t expected = browser->interface_index[record->network];
        if (interface_index != expected) {
            aud_log_printf(log, AUD_LOG_WARNING, "%s: ignoring resolve for %s on interface %u (not %u)", func,
                           record->name, (unsigned)interface_index, (unsigned)expected);
            return;
        }
    } else if (!browser->have_localhost || interface_index != browser->localhost.index) {
        return;
    }
    char host[k_db_adhoc_host_size];
    const char *target = host_target ? host_target : "";
    // The host keeps the target up to its first dot, so "dev1.local." gives "dev1"; a longer first
    // label is cut to k_db_adhoc_host_size minus one characters.
    size_t length = strcspn(target, ".");
    if (length >= sizeof(host)) {
        length = sizeof(host) - 1;
    }
    memcpy(host, target, length);
    host[length] = '\0';
    // The daemon hands the port in network byte order.
    uint16_t host_port = ntohs(port);
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: Resolved '%s' on network %u using socket %d (hosttarget=%s port=%d)\n",
                   func, record->name, record->network, record->fd, host, (int)host_port);
    // The resolved callback runs before the release, so the record's browser, network and name
    // accessors still answer inside it.
    DB_INDEX_INFOS[record->row].resolved(record, host, host_port, txt_length, txt);
    db_adhoc_release_resolve(browser, record);
}

// Processes one reply on ref; 12 when the DNS-SD library failed, else the
// error a reply recorded.
aud_error db_adhoc_process_ref(db_adhoc_browse *browser, DNSServiceRef ref)
{
    // pass_error was cleared at the start of the pass, so after the reply it holds whatever error
    // a callback recorded during this pass.
    if (dt_dns_sd_process_result(DNSServiceRefSockFD(ref), ref) != kDNSServiceErr_NoError) {
        return AUD_ERR_DNSSDFAIL;
    }
    return browser->pass_error;
}

void db_adhoc_handle_timeouts(db_adhoc_browse *browser)
{
    // Deadlines are compared with pass_time, the clock reading taken at the start of this pass.
    aud_list_node *node = browser->active.head;
    while (node) {
        // next is taken first because a timed-out record is released, which moves its node out of
        // the active list.
        aud_list_node *next = node->next;
        db_adhoc_resolve *record = (db_adhoc_resolve *)node->owner;
        if (aud_utime_compare(&record->deadline, &browser->pass_time) <= 0) {
            const db_index_info *info = &DB_INDEX_INFOS[record->row];
            char full_name[kDNSServiceMaxDomainName];
            // Builds the advert's full service name from its name, full type and the local domain;
            // on failure the name is left empty and no reconfirm is sent.
            if (DNSServiceConstructFullName(full_name, record->name, info->full_type, k_dnssd_domain) != 0) {
                full_name[0] = '\0';
            }
            aud_log_printf(db_adhoc_log(browser), AUD_LOG_DEBUG,
                           "%s: Resolve %s/%s (%s) timed out, removing and reconfirming\n",
                           "db_adhoc_browse_process_fdset", info->display_name, record->name, full_name);
            // The interface is read before the release because the release sets the record's
            // network to 0.
            uint32_t interface_index = db_adhoc_browse_network_interface(browser, record->network);
            db_adhoc_release_resolve(browser, record);
            // The daemon checks the advert again and withdraws it when stale;
            // the loss then reaches the lost callback.
            if (full_name[0]) {
                (void)DNSServiceReconfirmRecord(0, interface_index, full_name, kDNSServiceType_PTR,
                                                kDNSServiceClass_IN, 0, NULL);
            }
        }
        node = next;
    }
}

// Deferred pass scheduled by db_adhoc_socket_event; it processes every socket that became ready
// since the deferral was queued.
void db_adhoc_deferred(int cause, aud_event_loop * /*loop*/, uint32_t /*id*/, void *context)
{
    db_adhoc_browse *browser = (db_adhoc_browse *)context;
    // Cleared first so a socket event during this pass can queue a fresh deferral instead of being
    // lost.
    browser->deferred_queued = 0;
    // On loop teardown nothing is processed.
    if (cause == AUD_DEFER_CAUSE_TEARDOWN) {
        return;
    }
    // The ready set is copied and zeroed before processing, so sockets that become ready while the
    // pass runs land in the fresh set for the next deferral instead of being wiped.
    db_fdset ready = browser->ready;
    db_fdset_zero(&browser->ready);
    aud_error result = db_adhoc_browse_process_fdset(browser, &ready, NULL);
    if (result != AUD_SUCCESS) {
        aud_log_printf(db_adhoc_log(browser), AUD_LOG_ERROR, "Error processing fdset: %s\n",
                       aud_error_get_name(result));
    }
}

// Socket callback for the loop; it only records readiness, and the work waits for the deferred
// call so several sockets that are ready together are handled in one pass.
aud_error db_adhoc_socket_event(int /*cause*/, int fd, int /*set*/, void *context)
{
    db_adhoc_browse *browser = (db_adhoc_browse *)context;
    // An fd the set cannot hold is refused with AUD_ERR_INVALIDPARAMETER and nothing is scheduled
    // for it.
    if (!db_fdset_add(&browser->ready, fd)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (!browser->deferred_queued) {
        // When deferring fails, deferred_queued stays 0, so the next socket event tries to defer
        // again.
        if (aud_event_loop_defer(browser->loop, &browser->deferred_id, db_adhoc_deferred, browser) ==
            AUD_SUCCESS) {
            browser->deferred_queued = 1;
        }
    }
    return AUD_SUCCESS;
}

// The resolve timer is scheduled for the earliest active deadline; the pass runs with no read set,
// for its time-out handling, resolve starts and notifications.
void db_adhoc_resolve_timer_fired(int /*cause*/, aud_timer *timer)
{
    db_adhoc_browse *browser = (db_adhoc_browse *)aud_timer_get_context(timer);
    aud_error result = db_adhoc_browse_process_fdset(browser, NULL, NULL);
    if (result != AUD_SUCCESS) {
        aud_log_printf(db_adhoc_log(browser), AUD_LOG_ERROR, "Error processing fdset: %s\n",
                       aud_error_get_name(result));
    }
}

// Fires once the start delay given to db_adhoc_browse_start_config has passed.
void db_adhoc_start_timer_fired(int /*cause*/, aud_timer *timer)
{
    db_adhoc_browse_start_continue((db_adhoc_browse *)aud_timer_get_context(timer));
}

}  // namespace

// ---- Lifecycle ----

aud_error db_adhoc_browse_new(aud_env *env, uint32_t types, db_browse_tree *tree, db_adhoc_browse **out)
{
    static const char *const func = "db_adhoc_browse_new";
    // out is set to NULL before any other check, so every failure path leaves the caller with no
    // browser.
    if (!out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = NULL;
    aud_log *log = env ? env->log : NULL;
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: creating new browse (types=0x%08x)\n", func, (unsigned)types);
    // The types must include at least one browsed type.
    if (!env || !(types & DB_BROWSE_TYPES_BROWSED)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // calloc leaves every ref NULL and every flag 0 before the fields below are set.
    db_adhoc_browse *browser = (db_adhoc_browse *)calloc(1, sizeof(*browser));
    if (!browser) {
        return AUD_ERR_NOMEMORY;
    }
    browser->env = env;
    browser->loop = env->loop;
    browser->types = types;
    browser->tree = tree;
    browser->max_resolves = k_db_adhoc_default_max_resolves;
    browser->mode = DB_ADHOC_DNSSD_MODE_SHARED;
    browser->shared_fd = -1;
    // Each fd starts at -1 for "no socket", and type_count counts requested rows, so types 0x3
    // gives 2; the socket budget and socket counts are worked out from it.
    for (int row = 0; row < DB_INDEX_COUNT; ++row) {
        browser->browse_fds[row] = -1;
        if (types & (1u << row)) {
            browser->type_count++;
        }
    }
    browser->clock = db_adhoc_wall_clock;
    aud_list_init(&browser->active);
    aud_list_init(&browser->queued);
    aud_list_init(&browser->free_records);
    db_browse_config_init(&browser->config);

    aud_error result = AUD_SUCCESS;
    // Without a loop there is no resolve timer, and the caller learns the next deadline through
    // process_fdset's next argument instead.
    if (browser->loop) {
        result = aud_timer_new(browser->loop, db_adhoc_resolve_timer_fired, browser, &browser->resolve_timer);
        if (result != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Error initialising timer : %s (%d)", func,
                           aud_error_get_name(result), result);
            db_adhoc_browse_delete(browser);
            return result;
        }
    }
    // The start delay needs the loop's timers: without a loop there is no
    // browser.
    result = aud_timer_new(browser->loop, db_adhoc_start_timer_fired, browser, &browser->start_timer);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error initialising startup timer : %s (%d)", func,
                       aud_error_get_name(result), result);
        db_adhoc_browse_delete(browser);
        return result;
    }
    // A failed loopback lookup only warns: have_localhost stays 0, so adverts and replies on
    // loopback are then rejected.
    result = aud_interface_get_loopback(&browser->localhost);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_WARNING, "%s: Error getting localhost interface index: %d\n", func, result);
    } else {
        browser->have_localhost = 1;
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: Found localhost interface with index %d\n", func,
                       (int)browser->localhost.index);
    }
    *out = browser;
    return AUD_SUCCESS;
}

void db_adhoc_browse_delete(db_adhoc_browse *browser)
{
    if (!browser) {
        return;
    }
    // Stopping first deallocates the browse and shared refs and unregisters sockets before the
    // resolves are released and the timers freed.
    if (browser->state != DB_ADHOC_STATE_IDLE) {
        db_adhoc_browse_stop(browser, 0);
    }
    db_adhoc_release_all(browser);
    if (browser->resolve_timer) {
        aud_timer_free(browser->resolve_timer);
    }
    if (browser->start_timer) {
        aud_timer_free(browser->start_timer);
    }
    // A pending deferral is cancelled so the loop never calls db_adhoc_deferred with the freed
    // browser.
    if (browser->deferred_queued) {
        aud_event_loop_cancel_deferred(browser->loop, browser->deferred_id, db_adhoc_deferred, browser);
    }
    free(browser);
}

aud_error db_adhoc_browse_start_config(db_adhoc_browse *browser, const db_browse_config *config, unsigned delay)
{
    if (!browser || !config) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // A browser can be configured only while idle; a running one must be stopped first.
    if (browser->state != DB_ADHOC_STATE_IDLE) {
        return AUD_ERR_INVALIDSTATE;
    }
    if (browser->tree) {
        // The tree is cleared without notifying, since a fresh configuration starts from no
        // devices.
        db_browse_clear_devices(browser->tree, 0);
    }
    browser->config = *config;
    browser->num_networks = config->num_networks;
    // A larger network count is cut to DB_BROWSE_MAX_NETWORKS, while all interface slots are
    // copied regardless of the count.
    if (browser->num_networks > DB_BROWSE_MAX_NETWORKS) {
        browser->num_networks = DB_BROWSE_MAX_NETWORKS;
    }
    for (unsigned n = 0; n < DB_BROWSE_MAX_NETWORKS; ++n) {
        browser->interface_index[n] = config->interface_index[n];
    }
    browser->network_mask = config->network_mask;
    browser->accept_localhost = config->accept_localhost ? 1 : 0;
    browser->resolve_timeout.secs = (int32_t)config->resolve_timeout_sec;
    browser->resolve_timeout.usecs = (int32_t)config->resolve_timeout_usec;
    // The time-out is normalised here because db_resolve_resolve adds it to the clock for every
    // new resolve deadline.
    aud_utime_normalise(&browser->resolve_timeout);

    char indexes[64];
    db_adhoc_format_interfaces(browser, indexes, sizeof(indexes));
    aud_log_printf(db_adhoc_log(browser), AUD_LOG_DEBUG, "%s: starting browse on %d interfaces: %s\n",
                   "db_adhoc_browse_start_config", (int)browser->num_networks, indexes);
    // The state is set before either path so db_adhoc_browse_start_continue's state check passes,
    // and the timer is cancelled so an earlier schedule cannot fire a second start.
    browser->state = DB_ADHOC_STATE_START_DELAY;
    aud_timer_cancel(browser->start_timer);
    if (delay == 0) {
        return db_adhoc_browse_start_continue(browser);
    }
    // The delay is whole seconds, scheduled as a relative wait on the start timer.
    aud_utime wait = {(int32_t)delay, 0};
    return aud_timer_schedule(browser->start_timer, NULL, &wait);
}

aud_error db_adhoc_browse_start_continue(db_adhoc_browse *browser)
{
    static const char *const func = "db_adhoc_browse_start_continue";
    if (!browser) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_log *log = db_adhoc_log(browser);
    if (browser->state != DB_ADHOC_STATE_START_DELAY) {
        aud_log_printf(log, AUD_LOG_ERROR, "Not in start-delay state");
        return AUD_ERR_INVALIDSTATE;
    }
    // In shared mode one daemon connection is made first; each browse and resolve then starts from
    // a copy of shared_ref with kDNSServiceFlagsShareConnection set, which makes it a subordinate
    // ref on that connection.
    if (db_adhoc_is_shared(browser)) {
        DNSServiceErrorType error = DNSServiceCreateConnection(&browser->shared_ref);
        // Every failure below calls db_adhoc_browse_stop, which deallocates whatever was made so
        // far and returns the browser to idle.
        if (error != kDNSServiceErr_NoError || !browser->shared_ref) {
            browser->shared_ref = NULL;
            db_adhoc_browse_stop(browser, 0);
            aud_log_printf(log, AUD_LOG_ERROR, "Error connecting to DNS-SD service (dnssd err=%d)\n", (int)error);
            return AUD_ERR_DNSSDFAIL;
        }
        browser->shared_fd = DNSServiceRefSockFD(browser->shared_ref);
        browser->browse_flags |= kDNSServiceFlagsShareConnection;
        if (db_adhoc_register_socket(browser, browser->shared_fd) != AUD_SUCCESS) {
            db_adhoc_browse_stop(browser, 0);
            aud_log_printf(log, AUD_LOG_ERROR, "Error connecting to DNS-SD service (dnssd err=%d)\n", 0);
            return AUD_ERR_DNSSDFAIL;
        }
    }
    for (int row = 0; row < DB_INDEX_COUNT; ++row) {
        if (!(browser->types & (1u << row))) {
            continue;
        }
        const db_index_info *info = &DB_INDEX_INFOS[row];
        char service_type[k_db_adhoc_service_type_size];
        aud_strlcpy(service_type, info->full_type, sizeof(service_type));
        // A set subtype is appended after a comma, the DNS-SD subtype syntax, so the browse
        // reports only adverts carrying that subtype.
        if (browser->subtype[0]) {
            aud_strlcat_many(service_type, sizeof(service_type), ",", browser->subtype, (const char *)NULL);
        }
        DNSServiceRef ref = browser->shared_ref;
        DNSServiceErrorType error = DNSServiceBrowse(&ref, browser->browse_flags, 0, service_type, k_dnssd_domain,
                                                     db_dnssd_browse, browser);
        if (error != kDNSServiceErr_NoError || !ref) {
            db_adhoc_browse_stop(browser, 0);
            aud_log_printf(log, AUD_LOG_ERROR, "Error starting %s (%s) browse (dnssd err=%d)\n", info->display_name,
                           service_type, (int)error);
            return AUD_ERR_DNSSDFAIL;
        }
        browser->browse_refs[row] = ref;
        // In shared mode every row records the connection's socket and registers nothing of its
        // own.
        if (db_adhoc_is_shared(browser)) {
            browser->browse_fds[row] = browser->shared_fd;
        } else {
            browser->browse_fds[row] = DNSServiceRefSockFD(ref);
            if (db_adhoc_register_socket(browser, browser->browse_fds[row]) != AUD_SUCCESS) {
                db_adhoc_browse_stop(browser, 0);
                aud_log_printf(log, AUD_LOG_ERROR, "Error starting %s (%s) browse (dnssd err=%d)\n",
                               info->display_name, service_type, 0);
                return AUD_ERR_DNSSDFAIL;
            }
        }
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: Started browsing for type %s (%s) using socket %d\n", func,
                       info->display_name, service_type, browser->browse_fds[row]);
    }
    browser->state = DB_ADHOC_STATE_BROWSING;
    return AUD_SUCCESS;
}

aud_error db_adhoc_browse_stop(db_adhoc_browse *browser, int notify)
{
    if (!browser) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Teardown runs when browsing, or when a shared connection exists while the state is still the
    // start delay, as after a failure partway through db_adhoc_browse_start_continue.
    if (browser->state == DB_ADHOC_STATE_BROWSING || browser->shared_ref) {
        for (int row = 0; row < DB_INDEX_COUNT; ++row) {
            if (!(browser->types & (1u << row))) {
                continue;
            }
            if (browser->state == DB_ADHOC_STATE_BROWSING) {
                aud_log_printf(db_adhoc_log(browser), AUD_LOG_DEBUG,
                               "%s: Stopping browsing for type %s using socket %d\n", "db_adhoc_browse_stop",
                               DB_INDEX_INFOS[row].display_name, browser->browse_fds[row]);
            }
            // Rows whose browse never started have a NULL ref and are skipped.
            if (browser->browse_refs[row]) {
                if (!db_adhoc_is_shared(browser)) {
                    db_adhoc_unregister_socket(browser, browser->browse_fds[row]);
                }
                DNSServiceRefDeallocate(browser->browse_refs[row]);
                browser->browse_refs[row] = NULL;
            }
            browser->browse_fds[row] = -1;
        }
        // Resolves are released while the shared connection is still alive, since in shared mode
        // their refs were made on it.
        db_adhoc_release_all(browser);
        if (browser->shared_ref) {
            db_adhoc_unregister_socket(browser, browser->shared_fd);
            DNSServiceRefDeallocate(browser->shared_ref);
            browser->shared_ref = NULL;
            browser->shared_fd = -1;
            browser->browse_flags &= ~kDNSServiceFlagsShareConnection;
        }
    }
    // Any state ends idle, including the start delay, where cancelling the start timer is what
    // stops the pending start.
    browser->state = DB_ADHOC_STATE_IDLE;
    if (browser->start_timer) {
        aud_timer_cancel(browser->start_timer);
    }
    if (browser->resolve_timer) {
        aud_timer_cancel(browser->resolve_timer);
    }
    if (browser->tree) {
        // notify chooses whether clearing the tree reports the removed devices.
        db_browse_clear_devices(browser->tree, notify ? 1 : 0);
    }
    return AUD_SUCCESS;
}

int db_adhoc_browse_get_state(const db_adhoc_browse *browser)
{
    return browser ? browser->state : DB_ADHOC_STATE_IDLE;
}

// ---- Settings ----

aud_error db_adhoc_browse_set_subtype(db_adhoc_browse *browser, const char *subtype)
{
    if (!browser) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The subtype is cleared first, so a too-long one leaves none set rather than the old one; a
    // new subtype is used only by the next start.
    browser->subtype[0] = '\0';
    if (!subtype || !subtype[0]) {
        return AUD_SUCCESS;
    }
    if (strlen(subtype) >= sizeof(browser->subtype)) {
        return AUD_ERR_TRUNCATED;
    }
    aud_strlcpy(browser->subtype, subtype, sizeof(browser->subtype));
    return AUD_SUCCESS;
}

aud_error db_adhoc_browse_set_subtype_id(db_adhoc_browse *browser, const aurel_id64 *id)
{
    if (!browser) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    char text[DC_ID64_STRING_SIZE];
    // A NULL id or one that fails to convert clears the subtype.
    if (!id || !dc_id64_to_string(id, text)) {
        browser->subtype[0] = '\0';
        return AUD_SUCCESS;
    }
    return db_adhoc_browse_set_subtype(browser, text);
}

aud_error db_adhoc_browse_set_dnssd_mode(db_adhoc_browse *browser, int mode)
{
    if (!browser) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The mode decides how sockets are made, so it can change only while idle; 0 picks shared
    // mode.
    if (browser->state != DB_ADHOC_STATE_IDLE) {
        return AUD_ERR_INVALIDSTATE;
    }
    if (mode == 0) {
        mode = DB_ADHOC_DNSSD_MODE_SHARED;
    }
    if (mode != DB_ADHOC_DNSSD_MODE_SHARED && mode != DB_ADHOC_DNSSD_MODE_PER_BROWSE) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    browser->mode = mode;
    return AUD_SUCCESS;
}

int db_adhoc_browse_get_dnssd_mode(const db_adhoc_browse *browser)
{
    return browser ? browser->mode : 0;
}

aud_error db_adhoc_browse_set_socket_budget(db_adhoc_browse *browser, unsigned budget)
{
    if (!browser) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The budget must cover one socket per browsed type plus at least one resolve: with 3 types
    // the minimum is 4, and a budget of 10 gives max_resolves 7.
    if (budget < browser->type_count + 1) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    unsigned resolves = budget - browser->type_count;
    // While browsing only the current value is accepted; a different one is refused.
    if (resolves != browser->max_resolves && browser->state == DB_ADHOC_STATE_BROWSING) {
        return AUD_ERR_INVALIDSTATE;
    }
    browser->max_resolves = resolves;
    return AUD_SUCCESS;
}

unsigned db_adhoc_browse_get_min_sockets(const db_adhoc_browse *browser)
{
    if (!browser) {
        return 0;
    }
    // Shared mode needs one socket whatever the types; per-browse mode needs one per type plus one
    // for a resolve.
    return db_adhoc_is_shared(browser) ? 1 : browser->type_count + 1;
}

unsigned db_adhoc_browse_get_max_sockets(const db_adhoc_browse *browser)
{
    if (!browser) {
        return 0;
    }
    // In per-browse mode the most sockets are one per type plus one per concurrent resolve.
    return db_adhoc_is_shared(browser) ? 1 : browser->type_count + browser->max_resolves;
}

void db_adhoc_browse_set_owner(db_adhoc_browse *browser, void *owner, db_adhoc_sockets_changed_fn callback)
{
    if (browser) {
        // The callback is called with the browser at the end of a pass in which sockets were
        // registered or unregistered.
        browser->owner = owner;
        browser->sockets_changed = callback;
    }
}

void *db_adhoc_browse_get_owner(const db_adhoc_browse *browser)
{
    return browser ? browser->owner : NULL;
}

db_adhoc_sockets_changed_fn db_adhoc_browse_get_sockets_changed_callback(const db_adhoc_browse *browser)
{
    return browser ? browser->sockets_changed : NULL;
}

void db_adhoc_browse_set_accept_zero_port(db_adhoc_browse *browser, int accept)
{
    if (browser) {
        browser->accept_zero_port = accept ? 1 : 0;
    }
}

void db_adhoc_browse_set_clock(db_adhoc_browse *browser, db_adhoc_clock_fn clock, void *context)
{
    if (browser) {
        // A NULL clock puts back the wall clock and drops the context with it.
        browser->clock = clock ? clock : db_adhoc_wall_clock;
        browser->clock_context = clock ? context : NULL;
    }
}

unsigned db_adhoc_browse_get_num_networks(const db_adhoc_browse *browser)
{
    return browser ? browser->num_networks : 0;
}

uint32_t db_adhoc_browse_get_interface_index(const db_adhoc_browse *browser, unsigned network)
{
    // The network is checked against DB_BROWSE_MAX_NETWORKS, not num_networks, so an unconfigured
    // slot returns whatever index the last configuration copied there.
    if (!browser || network >= DB_BROWSE_MAX_NETWORKS) {
        return 0;
    }
    return browser->interface_index[network];
}

int db_adhoc_browse_get_accept_localhost(const db_adhoc_browse *browser)
{
    return browser ? browser->accept_localhost : 0;
}

const db_browse_config *db_adhoc_browse_get_config(const db_adhoc_browse *browser)
{
    return browser ? &browser->config : NULL;
}

db_browse_tree *db_adhoc_browse_get_tree(const db_adhoc_browse *browser)
{
    return browser ? browser->tree : NULL;
}

aud_env *db_adhoc_browse_get_env(const db_adhoc_browse *browser)
{
    return browser ? browser->env : NULL;
}

unsigned db_adhoc_browse_get_active_resolves(const db_adhoc_browse *browser)
{
    return browser ? browser->active.count : 0;
}

unsigned db_adhoc_browse_get_queued_resolves(const db_adhoc_browse *browser)
{
    return browser ? browser->queued.count : 0;
}

// ---- Select-loop driving ----

aud_error db_adhoc_browse_get_fdsets(db_adhoc_browse *browser, db_fdset *read_set)
{
    if (!browser || !read_set) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Only a browser without a loop is driven by select; a loop-driven one gets its sockets from
    // the loop.
    if (browser->loop) {
        return AUD_ERR_NOTSUPPORTED;
    }
    if (browser->state != DB_ADHOC_STATE_BROWSING) {
        return AUD_ERR_INVALIDSTATE;
    }
    aud_log *log = db_adhoc_log(browser);
    // In shared mode the one connection socket carries every reply.
    if (db_adhoc_is_shared(browser)) {
        if (!browser->shared_ref) {
            aud_log_printf(log, AUD_LOG_ERROR, "Shared DNS-SD socket has not been initialised");
            return AUD_ERR_INVALIDSTATE;
        }
        if (!db_fdset_add(read_set, browser->shared_fd)) {
            aud_log_printf(log, AUD_LOG_ERROR, "Shared DNS-SD socket is invalid");
            return AUD_ERR_DNSSDFAIL;
        }
        return AUD_SUCCESS;
    }
    // In per-browse mode each started browse socket and each active resolve socket is added;
    // queued resolves have none, and AUD_ERR_RANGE means an fd did not fit the set.
    for (int row = 0; row < DB_INDEX_COUNT; ++row) {
        if (browser->browse_fds[row] >= 0 && !db_fdset_add(read_set, browser->browse_fds[row])) {
            return AUD_ERR_RANGE;
        }
    }
    for (aud_list_node *node = browser->active.head; node; node = node->next) {
        db_adhoc_resolve *record = (db_adhoc_resolve *)node->owner;
        if (record->fd >= 0 && !db_fdset_add(read_set, record->fd)) {
            return AUD_ERR_RANGE;
        }
    }
    return AUD_SUCCESS;
}

aud_error db_adhoc_browse_process_fdset(db_adhoc_browse *browser, const db_fdset *read_set, aud_utime *next)
{
    static const char *const func = "db_adhoc_browse_process_fdset";
    if (!browser) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_log *log = db_adhoc_log(browser);
    // The clock reading and the per-pass flags are reset here; callbacks write errors and changes
    // into them, and the end of the pass acts on them.
    browser->clock(&browser->pass_time, browser->clock_context);
    browser->pass_error = AUD_SUCCESS;
    browser->pass_sockets_changed = 0;
    browser->pass_tree_changed = 0;

    if (browser->state == DB_ADHOC_STATE_BROWSING) {
        if (db_adhoc_is_shared(browser)) {
            if (!browser->shared_ref || browser->shared_fd < 0) {
                aud_log_printf(log, AUD_LOG_ERROR, "%s: shared DNS-SD socket is invalid", func);
                return AUD_ERR_DNSSDFAIL;
            }
            // One processing call handles one reply, for whichever ref on the shared connection it
            // belongs to.
            if (db_fdset_is_set(read_set, browser->shared_fd)) {
                int fd = browser->shared_fd;
                aud_log_printf(log, AUD_LOG_DEBUG, "%s: processing shared socket %d\n", func, fd);
                DNSServiceErrorType error = dt_dns_sd_process_result(fd, browser->shared_ref);
                aud_log_printf(log, AUD_LOG_DEBUG, "%s: processed shared socket %d with err %d\n", func, fd,
                               (int)error);
                // Cleared from ready so a deferred pass does not process the same readiness again.
                db_fdset_clear(&browser->ready, fd);
                if (error != kDNSServiceErr_NoError) {
                    return AUD_ERR_DNSSDFAIL;
                }
                if (browser->pass_error != AUD_SUCCESS) {
                    return browser->pass_error;
                }
            }
        } else {
            // A reply may release its own record or others; walk a snapshot
            // and skip records that left the active list meanwhile.
            db_adhoc_resolve *ready[AUD_FDSET_SIZE];
            unsigned count = 0;
            // The snapshot holds at most AUD_FDSET_SIZE ready records.
            for (aud_list_node *node = browser->active.head; node && count < AUD_FDSET_SIZE; node = node->next) {
                db_adhoc_resolve *record = (db_adhoc_resolve *)node->owner;
                if (db_fdset_is_set(read_set, record->fd)) {
                    ready[count++] = record;
                }
            }
            for (unsigned i = 0; i < count; ++i) {
                db_adhoc_resolve *record = ready[i];
                // Reading node.list is possible because released records stay allocated on
                // free_records until db_adhoc_free_recycled at the end of this pass.
                if (record->node.list != &browser->active) {
                    continue;
                }
                int fd = record->fd;
                aud_log_printf(log, AUD_LOG_DEBUG, "%s: processing resolve %p (type=%d name=%s sdref=%p s=%u)\n",
                               func, (void *)record, (int)record->row, record->name, (void *)record->ref,
                               (unsigned)fd);
                aud_error result = db_adhoc_process_ref(browser, record->ref);
                aud_log_printf(log, AUD_LOG_DEBUG, "%s: processed resolve %p with err %d\n", func, (void *)record,
                               result);
                db_fdset_clear(&browser->ready, fd);
                if (result != AUD_SUCCESS) {
                    return result;
                }
            }
        }
    }

    // Time-outs are handled after resolve replies, so a resolve whose reply is in this pass's read
    // set is answered rather than timed out.
    db_adhoc_handle_timeouts(browser);

    // Browse sockets come after the resolves; adverts they report are queued and started by
    // db_resolve_resolve below.
    if (browser->state == DB_ADHOC_STATE_BROWSING && !db_adhoc_is_shared(browser)) {
        for (int row = 0; row < DB_INDEX_COUNT; ++row) {
            int fd = browser->browse_fds[row];
            if (!(browser->types & (1u << row)) || fd < 0 || !db_fdset_is_set(read_set, fd)) {
                continue;
            }
            aud_log_printf(log, AUD_LOG_DEBUG, "%s: processing %s socket %d\n", func,
                           DB_INDEX_INFOS[row].display_name, fd);
            aud_error result = db_adhoc_process_ref(browser, browser->browse_refs[row]);
            db_fdset_clear(&browser->ready, fd);
            if (result != AUD_SUCCESS) {
                return result;
            }
        }
    }

    // Queued resolves start in the slots this pass freed, and the recycled records are then freed
    // since no snapshot pointer survives past here.
    db_resolve_resolve(browser);
    db_adhoc_free_recycled(browser);

    // The tree is notified once per pass, however many callbacks reported a change.
    if (browser->pass_tree_changed && browser->tree) {
        db_browse_tree_notify_changed(browser->tree);
    }
    if (browser->pass_sockets_changed && browser->sockets_changed) {
        browser->sockets_changed(browser);
    }
    // New resolves are pushed to the back with a deadline of now plus resolve_timeout, which
    // changes only while idle, so the head of the active list holds the earliest deadline.
    if (browser->active.head) {
        const aud_utime *first = &((db_adhoc_resolve *)browser->active.head->owner)->deadline;
        // next is only lowered: if it holds 5 s and the head deadline is 3 s it becomes 3 s, and
        // an all-zero next always takes the head deadline.
        if (next && (!db_adhoc_time_is_set(next) || aud_utime_compare(next, first) > 0)) {
            *next = *first;
        }
        if (browser->resolve_timer) {
            // The deadline is passed as an absolute time, so the timer fires exactly when the
            // first resolve expires.
            aud_timer_schedule(browser->resolve_timer, first, NULL);
        }
    }
    return AUD_SUCCESS;
}

// ---- Resolves ----

aud_error db_adhoc_browse_acquire_resolve(db_adhoc_browse *browser, unsigned network, unsigned row,
                                          const char *name)
{
    if (!browser || row >= DB_INDEX_COUNT || !name) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    db_adhoc_resolve *record = NULL;
    // A recycled record is reused before any new one is allocated; a new one gets its node bound
    // to itself here.
    if (browser->free_records.head) {
        record = (db_adhoc_resolve *)browser->free_records.head->owner;
        aud_list_remove(&record->node);
    } else {
        record = (db_adhoc_resolve *)calloc(1, sizeof(*record));
        if (!record) {
            return AUD_ERR_NOMEMORY;
        }
        aud_list_node_init(&record->node, record);
    }
    record->browser = browser;
    record->fd = -1;
    record->ref = NULL;
    record->resolving = 0;
    record->row = row;
    record->network = network;
    // A name longer than the record's field is cut to fit.
    aud_strlcpy(record->name, name, sizeof(record->name));
    // Queued records start in arrival order, since db_resolve_resolve always takes the head.
    aud_list_push_back(&browser->queued, &record->node);
    aud_log_printf(db_adhoc_log(browser), AUD_LOG_DEBUG, "%s: scheduling resolve for browse type: %s\n",
                   "db_adhoc_browse_acquire_resolve", DB_INDEX_INFOS[row].display_name);
    return AUD_SUCCESS;
}

aud_error db_resolve_resolve(db_adhoc_browse *browser)
{
    static const char *const func = "db_resolve_resolve";
    if (!browser) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_log *log = db_adhoc_log(browser);
    aud_error last = AUD_SUCCESS;
    bool started = false;
    // Resolves start only while fewer than max_resolves are active: with a limit of 4, 3 active
    // and 2 queued, one starts and one waits.
    while (browser->active.count < browser->max_resolves && browser->queued.head) {
        db_adhoc_resolve *record = (db_adhoc_resolve *)browser->queued.head->owner;
        // A queued record already marked resolving is dropped rather than started twice.
        if (record->resolving) {
            aud_log_printf(log, AUD_LOG_ERROR, "Error resolving %s: already resolving\n", record->name);
            db_adhoc_release_resolve(browser, record);
            last = AUD_ERR_INVALIDSTATE;
            continue;
        }
        // ref is preloaded with shared_ref: in shared mode the flags carry
        // kDNSServiceFlagsShareConnection and the resolve becomes a subordinate ref; in per-browse
        // mode shared_ref is NULL and the resolve gets its own connection.
        DNSServiceRef ref = browser->shared_ref;
        uint32_t interface_index = db_adhoc_browse_network_interface(browser, record->network);
        DNSServiceErrorType error =
            DNSServiceResolve(&ref, browser->browse_flags, interface_index, record->name,
                              DB_INDEX_INFOS[record->row].full_type, k_dnssd_domain, db_dnssd_resolve, record);
        // A failed start releases that record and moves on, so one bad name does not hold up the
        // rest of the queue.
        if (error != kDNSServiceErr_NoError || !ref) {
            aud_log_printf(log, AUD_LOG_ERROR, "Error resolving %s: %d\n", record->name, (int)error);
            db_adhoc_release_resolve(browser, record);
            last = AUD_ERR_DNSSDFAIL;
            continue;
        }
        record->ref = ref;
        record->resolving = 1;
        if (db_adhoc_is_shared(browser)) {
            record->fd = browser->shared_fd;
        } else {
            record->fd = DNSServiceRefSockFD(ref);
            if (db_adhoc_register_socket(browser, record->fd) != AUD_SUCCESS) {
                aud_log_printf(log, AUD_LOG_ERROR, "Error resolving %s: %d\n", record->name, 0);
                record->fd = -1;
                db_adhoc_release_resolve(browser, record);
                last = AUD_ERR_DNSSDFAIL;
                continue;
            }
        }
        // Resolves also start outside a pass (re-resolution), so the
        // deadline counts from now rather than from the last pass.
        aud_utime now = browser->pass_time;
        browser->clock(&now, browser->clock_context);
        // With the clock at 100 s and a 5 s time-out the deadline is 105 s.
        record->deadline = aud_utime_add(now, browser->resolve_timeout);
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: resolve '%s' initiated using socket %d\n", func, record->name,
                       record->fd);
        aud_list_push_back(&browser->active, &record->node);
        started = true;
    }
    // Success when any resolve started, even if others failed; otherwise the last error, or
    // success when nothing was queued.
    return started ? AUD_SUCCESS : last;
}

// Gathers a bit for each row with a queued or active resolve for name on any network, then keeps
// only the asked types: pending rows 0 and 1 with types 0x2 give 0x2.
uint32_t db_adhoc_browse_is_resolving(const db_adhoc_browse *browser, const char *name, uint32_t types)
{
    if (!browser || !name) {
        return 0;
    }
    uint32_t found = 0;
    const aud_list *lists[] = {&browser->queued, &browser->active};
    for (const aud_list *list : lists) {
        for (aud_list_node *node = list->head; node; node = node->next) {
            const db_adhoc_resolve *record = (const db_adhoc_resolve *)node->owner;
            if (record->row < DB_INDEX_COUNT && strcmp(record->name, name) == 0) {
                found |= (1u << record->row);
            }
        }
    }
    return found & types;
}

db_adhoc_resolve *db_adhoc_browse_find_resolve(const db_adhoc_browse *browser, unsigned network, unsigned row,
                                               const char *name)
{
    // Queued records are searched before active ones, and the first match is returned.
    const aud_list *lists[] = {&browser->queued, &browser->active};
    for (const aud_list *list : lists) {
        for (aud_list_node *node = list->head; node; node = node->next) {
            db_adhoc_resolve *record = (db_adhoc_resolve *)node->owner;
            if (record->network == network && record->row == row && strcmp(record->name, name) == 0) {
                return record;
            }
        }
    }
    return NULL;
}

db_adhoc_browse *db_adhoc_resolve_get_browser(const db_adhoc_resolve *record)
{
    return record ? record->browser : NULL;
}

unsigned db_adhoc_resolve_get_network(const db_adhoc_resolve *record)
{
    return record ? record->network : 0;
}

const char *db_adhoc_resolve_get_name(const db_adhoc_resolve *record)
{
    return record ? record->name : NULL;
}

// Network numbers at or past num_networks, such as the localhost network, map to the loopback
// index, or to 0 when no loopback was found, which DNS-SD reads as any interface.
uint32_t db_adhoc_browse_network_interface(const db_adhoc_browse *browser, unsigned network)
{
    if (network < browser->num_networks) {
        return browser->interface_index[network];
    }
    return browser->have_localhost ? browser->localhost.index : 0;
}

void db_adhoc_browse_set_pass_error(db_adhoc_browse *browser, aud_error error)
{
    // Success never overwrites a recorded error, and a later error replaces an earlier one.
    if (browser && error != AUD_SUCCESS) {
        browser->pass_error = error;
    }
}

// Only the flag is set; db_adhoc_browse_process_fdset notifies the tree once at the end of the
// pass.
void db_adhoc_browse_note_changed(db_adhoc_browse *browser, int changed)
{
    if (browser && changed) {
        browser->pass_tree_changed = 1;
    }
}
