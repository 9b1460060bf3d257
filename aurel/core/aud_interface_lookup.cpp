// Lookups over the interface list. The host and default device names, which
// need no interface, are the platform layer's (aud_platform.cpp).
//
// Each lookup reads a fresh list, copies the record it finds and frees the
// list: interfaces come and go, so nothing is cached.

#include <string.h>

#include "aud_interface.h"
#include "aud_text.h"

// Answers lookups over the interface list: each public lookup checks its arguments, then hands a
// predicate and a key to aud_interface_lookup, which reads a fresh list through
// aud_interfaces_list, copies the first record the predicate accepts and frees the list. Every
// predicate shares one signature, so each casts the key back to what it expects: a name string, a
// uint32_t index, a MAC byte array or an aud_interface_id. aud_interface_ids_resolve reads a
// single list for a whole batch of entries instead. Equality and the zero-MAC test work on records
// the caller already holds.
typedef int (*aud_interface_match_fn)(const aud_interface *interface, const void *key);

// Copies the first interface the predicate accepts into out (when given).
static aud_error aud_interface_lookup(aud_interface *out, aud_interface_match_fn match, const void *key)
{
    aud_interface *interfaces = NULL;
    unsigned int count = 0;
    aud_error result = aud_interfaces_list(&interfaces, &count);
    // aud_interfaces_list may hand back a partly filled array with an error, so it is freed here
    // before returning.
    if (result != AUD_SUCCESS) {
        aud_interfaces_free(interfaces);
        return result;
    }
    // Stays NOTFOUND for an empty list and when nothing matches.
    result = AUD_ERR_NOTFOUND;
    for (unsigned int i = 0; i < count; i++) {
        // The first match in table order wins, so with two records alike only the earlier one is
        // returned.
        if (match(&interfaces[i], key)) {
            if (out) {
                *out = interfaces[i];
            }
            result = AUD_SUCCESS;
            break;
        }
    }
    aud_interfaces_free(interfaces);
    return result;
}

static int aud_interface_match_name(const aud_interface *interface, const void *key)
{
    // Bounded by the 64-byte field; a key longer than that still matches a record whose first 64
    // bytes agree.
    return strncmp(interface->name, (const char *)key, sizeof(interface->name)) == 0;
}

static int aud_interface_match_index(const aud_interface *interface, const void *key)
{
    return interface->index == *(const uint32_t *)key;
}

static int aud_interface_match_loopback(const aud_interface *interface, const void *key)
{
    (void)key;
    // Goes by the IFF_LOOPBACK flag, not by the recorded kind.
    return interface->loopback != 0;
}

static int aud_interface_match_mac(const aud_interface *interface, const void *key)
{
    return memcmp(interface->mac, key, AUD_MAC_SIZE) == 0;
}

static int aud_interface_match_id(const aud_interface *interface, const void *key)
{
    const aud_interface_id *query = (const aud_interface_id *)key;
    // With both mode bits set the record must match the name and the index; a bit that is clear is
    // not checked.
    if ((query->mode & AUD_INTERFACE_ID_BY_NAME) && !aud_interface_match_name(interface, query->name)) {
        return 0;
    }
    if ((query->mode & AUD_INTERFACE_ID_BY_INDEX) && interface->index != query->index) {
        return 0;
    }
    return 1;
}

aud_error aud_interface_get_by_name(aud_interface *out, const char *name)
{
    if (!name) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // out may be null, which makes this a test of whether the name exists.
    return aud_interface_lookup(out, aud_interface_match_name, name);
}

aud_error aud_interface_get_by_index(aud_interface *out, uint32_t index)
{
    return aud_interface_lookup(out, aud_interface_match_index, &index);
}

aud_error aud_interface_get_loopback(aud_interface *out)
{
    if (!out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return aud_interface_lookup(out, aud_interface_match_loopback, NULL);
}

aud_error aud_interface_get_by_mac(aud_interface *out, const uint8_t *mac)
{
    if (!mac) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return aud_interface_lookup(out, aud_interface_match_mac, mac);
}

aud_error aud_interface_get_by_name_or_index(aud_interface *out, const char *name, uint32_t index)
{
    // An empty string counts as no name: "" with index 0 and "eth0" with index 2 are both
    // rejected.
    int has_name = name && name[0] != '\0';
    if (has_name == (index != 0)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return has_name ? aud_interface_get_by_name(out, name) : aud_interface_get_by_index(out, index);
}

aud_error aud_interface_find(aud_interface *out, const aud_interface_id *query)
{
    // A mode with neither bit set would match every record, so it is refused.
    if (!out || !query || (query->mode & (AUD_INTERFACE_ID_BY_NAME | AUD_INTERFACE_ID_BY_INDEX)) == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return aud_interface_lookup(out, aud_interface_match_id, query);
}

aud_error aud_interface_ids_resolve(void *context, aud_interface_id *entries, unsigned int count)
{
    (void)context;
    if (!entries || count == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_interface *interfaces = NULL;
    unsigned int interface_count = 0;
    aud_error result = aud_interfaces_list(&interfaces, &interface_count);
    if (result != AUD_SUCCESS) {
        aud_interfaces_free(interfaces);
        return result;
    }
    // The array is null when the count is 0, so nothing needs freeing on this path.
    if (interface_count == 0) {
        return AUD_ERR_NOTFOUND;
    }
    for (unsigned int e = 0; e < count; e++) {
        aud_interface_id *entry = &entries[e];
        uint32_t mode = entry->mode;
        // Cleared before searching, so an entry that finds no interface reads 0 on return.
        entry->mode = 0;
        for (unsigned int i = 0; i < interface_count; i++) {
            const aud_interface *interface = &interfaces[i];
            // The index bit is tested first, so an entry with both bits set is resolved by index
            // and its name is overwritten.
            if (mode & AUD_INTERFACE_ID_BY_INDEX) {
                if (interface->index == entry->index) {
                    aud_strlcpy(entry->name, interface->name, sizeof(entry->name));
                    entry->mode = AUD_INTERFACE_ID_RESOLVED;
                    break;
                }
            } else if (mode & AUD_INTERFACE_ID_BY_NAME) {
                if (aud_interface_match_name(interface, entry->name)) {
                    entry->index = interface->index;
                    entry->mode = AUD_INTERFACE_ID_RESOLVED;
                    break;
                }
            }
        }
    }
    aud_interfaces_free(interfaces);
    // Success even when some entries stayed unresolved; the caller checks each entry's mode.
    return AUD_SUCCESS;
}

// Two records without an IPv4 address hold equal (empty) addresses, though
// aud_sockaddr_equals never calls unset records equal.
static int aud_interface_address_equals(const aud_sockaddr *a, const aud_sockaddr *b)
{
    if (a->addr.sa.sa_family == AF_UNSPEC && b->addr.sa.sa_family == AF_UNSPEC) {
        return 1;
    }
    return aud_sockaddr_equals(a, b);
}

int aud_interface_equals(const aud_interface *a, const aud_interface *b)
{
    if (!a || !b) {
        return 0;
    }
    // All fields must agree, speed and up state included, so a link changing state makes two reads
    // of one interface unequal.
    return strncmp(a->name, b->name, sizeof(a->name)) == 0 && a->index == b->index && a->kind == b->kind &&
           memcmp(a->mac, b->mac, AUD_MAC_SIZE) == 0 && a->up == b->up && a->loopback == b->loopback &&
           a->multicast == b->multicast && a->link_speed == b->link_speed &&
           aud_interface_address_equals(&a->address, &b->address) &&
           aud_interface_address_equals(&a->netmask, &b->netmask);
}

int aud_mac_is_zero(const uint8_t *mac)
{
    static const uint8_t zero[AUD_MAC_SIZE] = {0};
    // A null pointer is not called zero.
    return mac && memcmp(mac, zero, AUD_MAC_SIZE) == 0;
}
