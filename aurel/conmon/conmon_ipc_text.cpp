// Comparisons and text forms of conmon ids, address lists and networks.

#include <arpa/inet.h>
#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "aud_text.h"
#include "conmon_ipc.h"

namespace {

const char k_null_text[] = "[null]";

// Returns the value 0 to 15 of one hex digit in either case, and -1 for any other character so
// that callers can stop at it.
int conmon_text_hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Writes each of the CONMON_DEVICE_ID_SIZE bytes as two lowercase hex digits. Each snprintf also
// writes a terminator that the next pair overwrites, so only the last one remains. Returns NULL,
// leaving the buffer untouched, when the size is below CONMON_DEVICE_ID_TEXT_SIZE.
char *conmon_text_hex8(const uint8_t *id, char *buffer, size_t size)
{
    if (!id || !buffer || size < CONMON_DEVICE_ID_TEXT_SIZE)
        return NULL;
    for (size_t i = 0; i < CONMON_DEVICE_ID_SIZE; i++)
        snprintf(buffer + 2 * i, 3, "%02x", id[i]);
    return buffer;
}

// The address is taken as already in network byte order, because it goes straight into s_addr. The
// buffer must hold AUD_IPV4_STRING_SIZE bytes.
void conmon_text_ipv4(uint32_t address, char *buffer)
{
    struct in_addr in;
    in.s_addr = address;
    inet_ntop(AF_INET, &in, buffer, AUD_IPV4_STRING_SIZE);
}

int conmon_text_compare_u32(uint32_t a, uint32_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

} // namespace

int conmon_address_compare(const conmon_address *a, const conmon_address *b)
{
    int c = conmon_text_compare_u32(ntohl(a->address), ntohl(b->address));
    return c ? c : conmon_text_compare_u32(a->port, b->port);
}

int conmon_address_list_compare(const conmon_address_list *a, const conmon_address_list *b)
{
    // Lists of different lengths are ordered by count alone. For example, a count of 2 sorts
    // before a count of 3 whatever their addresses.
    int c = conmon_text_compare_u32(a->count, b->count);
    if (c)
        return c;
    c = conmon_text_compare_u32(a->valid_mask & 1u, b->valid_mask & 1u);
    if (c)
        return c;
    // Only the first CONMON_MAX_NETWORKS entries are examined, which keeps the index inside the
    // arrays and within the bits of valid_mask that are tested.
    uint16_t count = a->count > CONMON_MAX_NETWORKS ? (uint16_t)CONMON_MAX_NETWORKS : a->count;
    for (uint16_t i = 0; i < count; i++) {
        c = conmon_address_compare(&a->addresses[i], &b->addresses[i]);
        if (c)
            return c;
        c = conmon_text_compare_u32((a->valid_mask >> i) & 1u, (b->valid_mask >> i) & 1u);
        if (c)
            return c;
    }
    return 0;
}

char *conmon_device_id_to_text(const uint8_t *device_id, char *buffer, size_t size)
{
    return conmon_text_hex8(device_id, buffer, size);
}

uint8_t *conmon_device_id_from_hex(const char *text, size_t length, uint8_t *device_id)
{
    // At least 2 * CONMON_DEVICE_ID_SIZE characters are required before any decoding starts.
    if (!text || !device_id || length < 2 * CONMON_DEVICE_ID_SIZE)
        return NULL;
    // Pairs of hex digits are decoded up to the first character that is not
    // one; exactly eight must come out.
    uint8_t decoded[CONMON_DEVICE_ID_SIZE];
    size_t count = 0;
    // A trailing unpaired character is never read. With 17 characters, the last pair would start
    // at i = 16, and 17 < 17 fails, so the loop stops there.
    for (size_t i = 0; i + 1 < length; i += 2) {
        int hi = conmon_text_hex_value(text[i]);
        int lo = conmon_text_hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            break;
        // A ninth valid pair makes the text too long and it is rejected, while a non-hex pair
        // after eight bytes just ends the loop.
        if (count == CONMON_DEVICE_ID_SIZE)
            return NULL;
        decoded[count++] = (uint8_t)(hi << 4 | lo);
    }
    if (count != CONMON_DEVICE_ID_SIZE)
        return NULL;
    // The caller's array is written only on success, so a failed parse leaves it unchanged.
    memcpy(device_id, decoded, sizeof(decoded));
    return device_id;
}

uint8_t *conmon_device_id_from_string(const char *text, uint8_t *device_id)
{
    if (!text)
        return NULL;
    // Leading whitespace and one optional 0x or 0X prefix are skipped. Trailing text after the hex
    // digits is left to the stop rule of conmon_device_id_from_hex.
    while (isspace((unsigned char)*text))
        text++;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    return conmon_device_id_from_hex(text, strlen(text), device_id);
}

char *conmon_device_id_to_hex(const uint8_t *device_id, char *buffer, size_t size)
{
    return conmon_text_hex8(device_id, buffer, size);
}

char *conmon_vendor_id_to_hex(const uint8_t *vendor_id, char *buffer, size_t size)
{
    return conmon_text_hex8(vendor_id, buffer, size);
}

char *conmon_instance_id_to_string(const conmon_instance_id *id, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return NULL;
    if (!id) {
        aud_strlcpy(buffer, k_null_text, size);
        return buffer;
    }
    const uint8_t *d = id->device_id;
    // Produces sixteen hex digits, a slash, then the process id with at least four hex digits.
    // snprintf truncates if the buffer is short.
    snprintf(buffer, size, "%02x%02x%02x%02x%02x%02x%02x%02x/%04x", d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7],
             (unsigned int)id->process_id);
    return buffer;
}

char *conmon_address_list_to_string(const conmon_address_list *list, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return NULL;
    if (!list) {
        aud_strlcpy(buffer, k_null_text, size);
        return buffer;
    }
    buffer[0] = 0;
    int at = 0;
    uint16_t count = list->count > CONMON_MAX_NETWORKS ? (uint16_t)CONMON_MAX_NETWORKS : list->count;
    for (uint16_t i = 0; i < count; i++) {
        // Entries whose valid_mask bit is clear are left out of the text entirely.
        if (!(list->valid_mask & (1u << i)))
            continue;
        char address[AUD_IPV4_STRING_SIZE];
        conmon_text_ipv4(list->addresses[i].address, address);
        at = aud_snprintf_at(buffer, size, at, "%c%s:%u", at == 0 ? '[' : ',', address,
                             (unsigned int)list->addresses[i].port);
    }
    // When nothing was printed, the result is "[]" rather than a lone closing bracket.
    if (at == 0)
        aud_strlcpy(buffer, "[]", size);
    else
        aud_snprintf_at(buffer, size, at, "]");
    return buffer;
}

char *conmon_networks_to_string(const conmon_networks *networks, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return NULL;
    buffer[0] = 0;
    // A null network set gives an empty string here, whereas the other formatters write
    // k_null_text.
    if (!networks)
        return buffer;
    int at = 0;
    uint16_t count = networks->count > CONMON_MAX_NETWORKS ? (uint16_t)CONMON_MAX_NETWORKS : networks->count;
    for (uint16_t i = 0; i < count; i++) {
        const conmon_network *n = &networks->networks[i];
        char address[AUD_IPV4_STRING_SIZE], netmask[AUD_IPV4_STRING_SIZE];
        char gateway[AUD_IPV4_STRING_SIZE], dns[AUD_IPV4_STRING_SIZE];
        conmon_text_ipv4(n->address, address);
        conmon_text_ipv4(n->netmask, netmask);
        conmon_text_ipv4(n->gateway, gateway);
        conmon_text_ipv4(n->dns_server, dns);
        // Writes one indented line per network with its index, interface index, link state, speed,
        // MAC and four addresses, appended at the running offset.
        at = aud_snprintf_at(buffer, size, at, "  %d: %d %s/%d %02x:%02x:%02x:%02x:%02x:%02x addr:%s mask:%s gw:%s dns:%s\n",
                             (int)i, (int)n->interface_index, n->link_up ? "up" : "down", (int)n->link_speed,
                             n->mac[0], n->mac[1], n->mac[2], n->mac[3], n->mac[4], n->mac[5], address, netmask,
                             gateway, dns);
    }
    return buffer;
}
