// Address table of a routing device and its resolution over DNS-SD.

#include "dr_device_address.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include "aud_log.h"
#include "aud_text.h"
#include "dr_device_internal.h"
#include "dt_dnssd.h"

namespace {

// Constants passed to the DNS-SD calls below: the query's flags, passed through unchanged, the A
// record type and IN class for DNSServiceQueryRecord, the only accepted A-record payload length,
// and the number of dot-separated parts in a TXT version.
enum {
    k_query_flags = 0x500,
    k_rrtype_a = 1,
    k_rrclass_in = 1,
    k_ipv4_size = 4,
    k_version_parts = 3,
};

// Returns the log of the owning device's environment, or NULL when the table has no device or the
// device has no environment; every log call below receives it either way.
aud_log *dr_address_log(const dr_device_address_table *table)
{
    return table->device && table->device->env ? table->device->env->log : NULL;
}

// Container socket callback installed by dr_entry_watch with the entry as context. It handles one
// DNS-SD reply with device->processing raised, queues the addresses-resolved event only when the
// entry's address became known, and fires pending changes whether or not processing failed. Errors
// are only logged, and the container is always told AUD_SUCCESS.
aud_error dr_device_address_on_socket(int cause, int fd, int set, void *context)
{
    (void)cause;
    (void)fd;
    (void)set;
    dr_device_address_entry *entry = (dr_device_address_entry *)context;
    dr_device *device = entry->table->device;
    int resolved = 0;
    // The resolve and query callbacks run inside dr_device_address_process_socket, so they see
    // processing set to 1; it returns to 0 before any event is queued or fired.
    device->processing = 1;
    aud_error result = dr_device_address_process_socket(entry, &resolved);
    device->processing = 0;
    if (result != AUD_SUCCESS)
        aud_log_printf(dr_address_log(entry->table), AUD_LOG_ERROR, "%s: Error processing sockets: %d",
                       "dr_device_address_on_socket", result);
    if (resolved)
        dr_device_queue_addresses_resolved(device);
    dr_device_fire_pending_changes(device);
    return AUD_SUCCESS;
}

// Ends the entry's current DNS-SD operation: unregisters its socket from the container when there
// is one and the table still has a device, deallocates the service ref and drops both in-progress
// flags. DR_ADDRESS_KNOWN, the address, host_target and port are left untouched, so an address
// that became known survives the stop. A second call does nothing further.
void dr_entry_stop(dr_device_address_entry *entry)
{
    if (entry->fd >= 0 && entry->table->device)
        dr_devices_update_socket(entry->table->device->devices, entry->fd, NULL, NULL);
    // fd is reset even when no device is attached, so get_sockets and process_socket treat the
    // entry as idle afterwards.
    entry->fd = -1;
    if (entry->ref)
        DNSServiceRefDeallocate(entry->ref);
    entry->ref = NULL;
    entry->flags &= ~(uint32_t)(DR_ADDRESS_RESOLVING | DR_ADDRESS_QUERYING);
}

// Registers the socket of the ref just created so dr_device_address_on_socket runs when a reply
// arrives. On failure fd is left negative but the ref stays allocated; each caller follows a
// failure with dr_entry_stop to release it.
aud_error dr_entry_watch(dr_device_address_entry *entry)
{
    entry->fd = DNSServiceRefSockFD(entry->ref);
    if (entry->fd < 0)
        return AUD_ERR_DNSSDFAIL;
    aud_error result = dr_devices_update_socket(entry->table->device->devices, entry->fd,
                                                dr_device_address_on_socket, entry);
    if (result != AUD_SUCCESS)
        entry->fd = -1;
    return result;
}

// Replies from another interface are taken only from the loopback one.
int dr_entry_takes_interface(dr_device_address_entry *entry, uint32_t interface_index)
{
    // An entry started on interface 0 adopts the interface of the first reply it sees. Example: a
    // first reply on interface 5 sets interface_index to 5 and is accepted; a later reply on 7 is
    // then refused unless 7 is the container's loopback index.
    if (!entry->interface_index) {
        entry->interface_index = interface_index;
        return 1;
    }
    return interface_index == entry->interface_index ||
           interface_index == dr_devices_get_loopback_index(entry->table->device->devices);
}

void DNSSD_API device_address_resolve_callback(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                                               DNSServiceErrorType error, const char *fullname,
                                               const char *hosttarget, uint16_t port, uint16_t txt_length,
                                               const unsigned char *txt, void *context)
{
    (void)ref;
    dr_device_address_entry *entry = (dr_device_address_entry *)context;
    dr_device_address_table *table = entry->table;
    dr_device *device = table->device;
    aud_log *log = dr_address_log(table);
    static const char *const k_fn = "device_address_resolve_callback";
    if (error != kDNSServiceErr_NoError) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: dnssd error resolving record '%s': %d\n", k_fn, device->open_name,
                       (int)error);
        // process_socket clears table->error before each dt_dns_sd_process_result call and checks
        // it afterwards; this is the only way the failure leaves the callback.
        table->error = AUD_ERR_DNSSDFAIL;
        return;
    }
    if (!dr_entry_takes_interface(entry, interface_index)) {
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: Resolved device '%s' on invalid interface index %u using socket %d\n",
                       k_fn, device->open_name, interface_index, entry->fd);
        return;
    }
    // A host and port are already waiting for the query step, so further resolve answers for this
    // entry are dropped.
    if (entry->port)
        return;
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: Resolved device '%s' using socket %d\n", k_fn, device->open_name,
                   entry->fd);
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: interface_index=%u flags=0x%08x fullname=%s hosttarget=%s port=%u)\n",
                   k_fn, interface_index, (unsigned)flags, fullname ? fullname : "", hosttarget ? hosttarget : "",
                   (unsigned)ntohs(port));
    if (interface_index && interface_index == dr_devices_get_loopback_index(device->devices)) {
        const aud_interface *loopback = dr_devices_get_loopback_interface(device->devices);
        // The address is taken in network order as stored in the interface record; the port is
        // converted from the network order DNS-SD delivers.
        uint32_t ipv4 = loopback && loopback->address.len ? loopback->address.addr.in.sin_addr.s_addr
                                                          : htonl(INADDR_LOOPBACK);
        aud_sockaddr_set_inet(&entry->address, ipv4, ntohs(port));
        entry->flags |= DR_ADDRESS_KNOWN;
    } else if (hosttarget && hosttarget[0]) {
        aud_strlcpy(entry->host_target, hosttarget, sizeof(entry->host_target));
        entry->port = ntohs(port);
    }
    // A 'safe' key only marks safe mode and skips the version fields. Otherwise, a missing or
    // malformed arcp_vers or router_vers fails the whole socket step through table->error.
    if (txt && TXTRecordContainsKey(txt_length, txt, "safe")) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: txt record has 'safe' key, marking as being in safe mode\n", k_fn);
        device->safe_mode = 1;
    } else if (dr_device_extract_arcp_info(device, txt, txt_length) != AUD_SUCCESS) {
        table->error = AUD_ERR_DNSSDFAIL;
    }
}

// A-record callback for the query started by process_socket. It is used only while a resolved port
// is pending and accepts exactly four bytes of rdata. From those bytes and the stored port it
// builds the address, then clears port and host_target and sets DR_ADDRESS_KNOWN.
void DNSSD_API device_address_query_callback(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index,
                                             DNSServiceErrorType error, const char *fullname, uint16_t rrtype,
                                             uint16_t rrclass, uint16_t rdlen, const void *rdata, uint32_t ttl,
                                             void *context)
{
    (void)ref;
    (void)rrtype;
    (void)rrclass;
    (void)ttl;
    dr_device_address_entry *entry = (dr_device_address_entry *)context;
    dr_device_address_table *table = entry->table;
    aud_log *log = dr_address_log(table);
    static const char *const k_fn = "device_address_query_callback";
    // port is cleared once an answer is taken, so duplicate or late answers end here without
    // touching the address.
    if (!entry->port)
        return;
    if (error != kDNSServiceErr_NoError) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: dnssd error querying device %s: %d\n", k_fn,
                       table->device->open_name, (int)error);
        table->error = AUD_ERR_DNSSDFAIL;
        return;
    }
    if (!dr_entry_takes_interface(entry, interface_index)) {
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: Query result for %s on invalid interface %u\n", k_fn,
                       fullname ? fullname : "", interface_index);
        return;
    }
    // Only four-byte IPv4 payloads are used; any other length, or no data, is reported as invalid
    // data through table->error.
    if (rdlen != k_ipv4_size || !rdata) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: invalid rdlen querying device %s: %d\n", k_fn,
                       table->device->open_name, (int)rdlen);
        table->error = AUD_ERR_INVALIDDATA;
        return;
    }
    const uint8_t *bytes = (const uint8_t *)rdata;
    aud_log_printf(log, AUD_LOG_DEBUG,
                   "%s: queried device %s on interface %u using socket %d (flags=0x%08x host=%s) %u.%u.%u.%u\n",
                   k_fn, table->device->open_name, interface_index, entry->fd, (unsigned)flags, entry->host_target,
                   bytes[0], bytes[1], bytes[2], bytes[3]);
    aud_sockaddr_set_inet_ptr(&entry->address, bytes, entry->port);
    // Clearing port makes this callback and the resolve callback ignore whatever the same
    // operation delivers afterwards.
    entry->port = 0;
    entry->host_target[0] = '\0';
    entry->flags |= DR_ADDRESS_KNOWN;
}

// Looks up a version key in the TXT record and parses it into three numbers. A missing key, an
// empty value or a value longer than k_dr_txt_version_max gives AUD_ERR_NOTFOUND. A value that is
// present but malformed gives the parser's AUD_ERR_INVALIDDATA, so the caller can tell the two
// apart.
aud_error dr_txt_version_value(const uint8_t *txt, uint16_t length, const char *key, uint32_t parts[3])
{
    uint8_t value_length = 0;
    const void *value = TXTRecordGetValuePtr(length, txt, key, &value_length);
    if (!value || !value_length || value_length > k_dr_txt_version_max)
        return AUD_ERR_NOTFOUND;
    return dr_txt_version_parse((const char *)value, value_length, parts);
}

} // namespace

// ---------------------------------------------------------------------------
// Table

dr_device_address_table *dr_device_address_table_new(dr_device *device, uint32_t count)
{
    // count must be 1 or 2 (k_dr_device_max_addresses).
    if (!count || count > k_dr_device_max_addresses)
        return NULL;
    dr_device_address_table *table = (dr_device_address_table *)calloc(1, sizeof(*table));
    if (!table)
        return NULL;
    table->device = device;
    table->count = count;
    // Both slots get their back pointer and fd -1 even when count is 1; calloc leaves flags, ref,
    // port and interface_index at zero.
    for (uint32_t i = 0; i < k_dr_device_max_addresses; i++) {
        table->entries[i].table = table;
        table->entries[i].fd = -1;
    }
    return table;
}

void dr_device_address_table_free(dr_device_address_table *table)
{
    // Stopping first unregisters each entry's socket from the container, so no socket callback is
    // left holding an entry of the freed table.
    if (!table)
        return;
    dr_device_address_table_stop(table);
    free(table);
}

uint32_t dr_device_address_table_get_count(const dr_device_address_table *table)
{
    return table ? table->count : 0;
}

const aud_sockaddr *dr_device_address_table_get(const dr_device_address_table *table, uint32_t index)
{
    // A slot whose address is not yet known, including one whose resolve is still running, reads
    // as NULL.
    if (!table || index >= table->count || !(table->entries[index].flags & DR_ADDRESS_KNOWN))
        return NULL;
    return &table->entries[index].address;
}

uint32_t dr_device_address_table_num_known(const dr_device_address_table *table)
{
    uint32_t known = 0;
    for (uint32_t i = 0; table && i < table->count; i++)
        known += (table->entries[i].flags & DR_ADDRESS_KNOWN) ? 1 : 0;
    return known;
}

aud_error dr_device_address_table_set(dr_device_address_table *table, uint32_t index, const aud_sockaddr *address)
{
    if (!table || index >= table->count)
        return AUD_ERR_INVALIDPARAMETER;
    dr_device_address_entry *entry = &table->entries[index];
    // Any resolve or query on the slot is cancelled first, so a late reply cannot overwrite the
    // address being set. A NULL address or one with family 0 empties the slot instead.
    dr_entry_stop(entry);
    if (address && address->addr.sa.sa_family) {
        entry->address = *address;
        entry->flags |= DR_ADDRESS_KNOWN;
    } else {
        aud_sockaddr_clear(&entry->address);
        entry->flags &= ~(uint32_t)DR_ADDRESS_KNOWN;
    }
    return AUD_SUCCESS;
}

void dr_device_address_table_stop(dr_device_address_table *table)
{
    // Only the first count entries can ever be started, because set and resolve reject higher
    // indexes.
    for (uint32_t i = 0; table && i < table->count; i++)
        dr_entry_stop(&table->entries[i]);
}

// ---------------------------------------------------------------------------
// Resolution

aud_error dr_device_addresses_resolve_address_at_index(dr_device_address_table *table, uint32_t index,
                                                       uint32_t interface_index)
{
    // Starts resolving slot index by the device's open name. It clears the known flag and any
    // pending host and port, then records the interface (0 means adopt the first reply's).
    // DNSServiceResolve itself is asked on interface 0, so filtering happens in the callbacks
    // through dr_entry_takes_interface.
    if (!table || index >= table->count)
        return AUD_ERR_INVALIDPARAMETER;
    dr_device_address_entry *entry = &table->entries[index];
    dr_entry_stop(entry);
    entry->flags &= ~(uint32_t)DR_ADDRESS_KNOWN;
    entry->host_target[0] = '\0';
    entry->port = 0;
    entry->interface_index = interface_index;
    DNSServiceErrorType error =
        DNSServiceResolve(&entry->ref, 0, 0, table->device->open_name, k_arcp_service_type, k_arcp_service_domain,
                          device_address_resolve_callback, entry);
    if (error != kDNSServiceErr_NoError) {
        // The ref is reset so that a later dr_entry_stop does not deallocate a ref the failed call
        // never handed out.
        entry->ref = NULL;
        return AUD_ERR_DNSSDFAIL;
    }
    aud_error result = dr_entry_watch(entry);
    if (result != AUD_SUCCESS) {
        dr_entry_stop(entry);
        return result;
    }
    aud_log_printf(dr_address_log(table), AUD_LOG_DEBUG, "%s: Resolving device '%s' on interface %d using socket %d\n",
                   "dr_device_addresses_resolve_address_at_index", table->device->open_name, (int)interface_index,
                   entry->fd);
    // RESOLVING is set only after the socket is registered, so a failed start leaves the entry
    // idle with no in-progress flag.
    entry->flags |= DR_ADDRESS_RESOLVING;
    return AUD_SUCCESS;
}

aud_error dr_device_address_table_get_sockets(const dr_device_address_table *table, aud_runtime_fdsets *fdsets)
{
    // Adds every live entry socket to the read set for the caller's select-style wait. Idle
    // entries (fd -1) are skipped, and the result is always success.
    for (uint32_t i = 0; table && fdsets && i < table->count; i++) {
        if (table->entries[i].fd >= 0)
            aud_runtime_fdsets_add(fdsets, AUD_SOCKET_SET_READ, table->entries[i].fd);
    }
    return AUD_SUCCESS;
}

// Polling path, used instead of the socket callback. Each entry whose socket is ready handles one
// reply, and any entry reaching a known address sets *resolved. The first error is kept and
// returned, but the remaining entries are still processed.
aud_error dr_device_addresses_process_sockets(dr_device_address_table *table, aud_runtime_fdsets *ready,
                                              int *resolved)
{
    aud_error first = AUD_SUCCESS;
    for (uint32_t i = 0; table && ready && i < table->count; i++) {
        dr_device_address_entry *entry = &table->entries[i];
        // fd is copied first because processing may stop the entry and reset entry->fd to -1
        // before the bit is cleared.
        int fd = entry->fd;
        if (fd < 0 || !aud_runtime_fdsets_is_set(ready, AUD_SOCKET_SET_READ, fd))
            continue;
        int one = 0;
        aud_error result = dr_device_address_process_socket(entry, &one);
        if (one && resolved)
            *resolved = 1;
        if (result != AUD_SUCCESS && first == AUD_SUCCESS)
            first = result;
        aud_log_printf(dr_address_log(table), AUD_LOG_DEBUG, "%s: removing processed socket %d (%s) from active sockets\n",
                       "dr_device_addresses_process_sockets", fd, table->device->open_name);
        // Clears the handled socket from the ready set so later readers of the same set skip it.
        // For example, with AUD_FDSET_WORD_BITS of 32, fd 37 clears bit 5 of word 1.
        ready->read[fd / AUD_FDSET_WORD_BITS] &= ~(1u << (fd % AUD_FDSET_WORD_BITS));
    }
    return first;
}

aud_error dr_device_address_process_socket(dr_device_address_entry *entry, int *resolved)
{
    static const char *const k_fn = "dr_device_address_process_socket";
    dr_device_address_table *table = entry->table;
    aud_log *log = dr_address_log(table);
    // An idle entry has no reply to read and reports an invalid state.
    if (entry->fd < 0 || !entry->ref)
        return AUD_ERR_INVALIDSTATE;
    // Reading a socket with no reply waiting would block the whole loop.
    aud_utime zero = {0, 0};
    aud_error ready = aud_socket_wait_readable_one(entry->fd, &zero);
    if (ready == AUD_ERR_TIMEDOUT) {
        fprintf(stderr, "%s(device=%s state=%d sdref=%p socket=%d): ERROR, about to read blocked mDNS socket (select returned %d)\n",
                k_fn, table->device->open_name, table->device->state, (void *)entry->ref, entry->fd, 0);
        return AUD_ERR_INVALIDSTATE;
    }
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: dt_dns_sd_process_result starting!\n", k_fn);
    // Cleared so that only errors raised by callbacks during this one call are seen below.
    table->error = AUD_SUCCESS;
    DNSServiceErrorType error = dt_dns_sd_process_result(entry->fd, entry->ref);
    if (error != kDNSServiceErr_NoError) {
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: dt_dns_sd_process_result finished, dns error=%d!\n", k_fn, (int)error);
        // Any failure stops the entry, so a failing socket is no longer registered or polled.
        dr_entry_stop(entry);
        return AUD_ERR_DNSSDFAIL;
    }
    if (table->error != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: dt_dns_sd_process_result finished, lumivane error=%d!\n", k_fn,
                       table->error);
        dr_entry_stop(entry);
        return table->error;
    }
    // In the query phase, the A callback setting KNOWN ends the work; otherwise the entry keeps
    // waiting on the same query socket.
    if (entry->flags & DR_ADDRESS_QUERYING) {
        if (entry->flags & DR_ADDRESS_KNOWN) {
            aud_log_printf(log, AUD_LOG_DEBUG, "%s: dt_dns_sd_process_result finished, queried an address\n", k_fn);
            dr_entry_stop(entry);
            *resolved = 1;
        } else {
            aud_log_printf(log, AUD_LOG_DEBUG, "%s: dt_dns_sd_process_result finished, query still pending\n", k_fn);
        }
        return AUD_SUCCESS;
    }
    // With neither phase flag set, the entry was stopped and there is nothing to advance.
    if (!(entry->flags & DR_ADDRESS_RESOLVING))
        return AUD_ERR_INVALIDSTATE;
    // A loopback reply made the address known during the resolve, so no query is needed.
    if (entry->flags & DR_ADDRESS_KNOWN) {
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: dt_dns_sd_process_result finished, resolved an address\n", k_fn);
        dr_entry_stop(entry);
        *resolved = 1;
        return AUD_SUCCESS;
    }
    // Without a host target, the reply was filtered out or carried none, and the resolve stays
    // open.
    if (!entry->host_target[0]) {
        aud_log_printf(log, AUD_LOG_DEBUG, "%s: dt_dns_sd_process_result finished, resolve still pending\n", k_fn);
        return AUD_SUCCESS;
    }
    // Keep the host and port across stopping the resolve.
    uint16_t port = entry->port;
    dr_entry_stop(entry);
    entry->port = port;
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: dt_dns_sd_process_result finished, resolve finished, time to query\n",
                   k_fn);
    // The A query replaces the resolve with its own ref and socket; host_target stays in the entry
    // as the name to query.
    error = DNSServiceQueryRecord(&entry->ref, k_query_flags, 0, entry->host_target, k_rrtype_a, k_rrclass_in,
                                  device_address_query_callback, entry);
    if (error != kDNSServiceErr_NoError) {
        entry->ref = NULL;
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error querying device %s: %d\n", k_fn, table->device->open_name,
                       (int)error);
        return AUD_ERR_DNSSDFAIL;
    }
    // QUERYING is set before the socket is registered, so the dr_entry_stop after a failed watch
    // also clears it.
    entry->flags |= DR_ADDRESS_QUERYING;
    aud_error result = dr_entry_watch(entry);
    if (result != AUD_SUCCESS) {
        dr_entry_stop(entry);
        return result;
    }
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: Querying device %s using socket %d\n", k_fn, table->device->open_name,
                   entry->fd);
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// TXT versions

aud_error dr_txt_version_parse(const char *text, size_t length, uint32_t out[3])
{
    if (!text || !length || length > k_dr_txt_version_max)
        return AUD_ERR_INVALIDDATA;
    unsigned int part = 0;
    uint32_t value = 0;
    int digits = 0;
    for (size_t i = 0; i <= length; i++) {
        // A '.' is supplied one position past the end, so the last number is stored and checked by
        // the same path as the first two.
        char c = i < length ? text[i] : '.';
        if (c >= '0' && c <= '9') {
            if (value > 0xFFFFu)
                return AUD_ERR_INVALIDDATA;
            value = value * 10 + (uint32_t)(c - '0');
            digits = 1;
            continue;
        }
        if (c != '.' || !digits || part >= k_version_parts)
            return AUD_ERR_INVALIDDATA;
        out[part++] = value;
        value = 0;
        digits = 0;
    }
    return part == k_version_parts ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
}

// Reads arcp_vers and then router_vers from the TXT record into the device. Every failure, a
// malformed value included, returns AUD_ERR_NOTFOUND. arcp_version is written before router_vers
// is checked, so a good arcp_vers with a bad router_vers still updates it.
aud_error dr_device_extract_arcp_info(dr_device *device, const uint8_t *txt, uint16_t length)
{
    static const char *const k_fn = "dr_device_extract_arcp_info";
    aud_log *log = device->env ? device->env->log : NULL;
    uint32_t parts[k_version_parts];
    aud_error result = dr_txt_version_value(txt, length, "arcp_vers", parts);
    if (result == AUD_ERR_NOTFOUND) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: txt record has missing or empty field 'arcp_vers'\n", k_fn);
        return AUD_ERR_NOTFOUND;
    }
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: error parsing txt record field 'arcp_vers'\n", k_fn);
        return AUD_ERR_NOTFOUND;
    }
    // For example, 2.1.3 packs to 0x2103. Only the low four bits of the minor number and the low
    // eight of the patch are kept, and the cast to 16 bits keeps the major's low four.
    device->arcp_version = (uint16_t)(parts[0] << 12 | ((parts[1] << 8) & 0x0FFF) | (parts[2] & 0xFF));
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: device %s has arcp version %u.%u.%u (0x%04x)\n", k_fn, device->open_name,
                   parts[0], parts[1], parts[2], device->arcp_version);
    result = dr_txt_version_value(txt, length, "router_vers", parts);
    if (result == AUD_ERR_NOTFOUND) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: txt record has missing or empty field 'router_vers'\n", k_fn);
        return AUD_ERR_NOTFOUND;
    }
    // A router major version of 0 is rejected like a parse error.
    if (result != AUD_SUCCESS || !parts[0]) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: error parsing txt record field 'router_vers'\n", k_fn);
        return AUD_ERR_NOTFOUND;
    }
    // Each part goes into one byte from the top and the low byte stays zero; for example, 4.2.1
    // gives 0x04020100.
    device->software_version = (parts[0] & 0xFF) << 24 | (parts[1] & 0xFF) << 16 | (parts[2] & 0xFF) << 8;
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: device %s has apec version %u.%u.%u\n", k_fn, device->open_name, parts[0],
                   parts[1], parts[2]);
    return AUD_SUCCESS;
}
