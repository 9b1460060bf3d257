// Encoders and decoders of the conmon IPC messages, both sides.

#include "conmon_ipc.h"

#include <string.h>

#include "conmon_ipc_layout.h"
#include "conmon_ipc_wire.h"

namespace {

using namespace conmon_ipc_layout;

// Bits of the 16-bit flags word at the start of each subscription record on the wire.
// conmon_ipc_subscription_record_encode maps CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID and
// CONMON_SUBSCRIPTION_FLAG_ADDRESSES onto them, and conmon_ipc_subscriptions_get_record maps them
// back, so the public flag values themselves never travel.
const uint16_t k_sub_record_has_id = 0x0001;
// Set only in the newer 72-byte record, because the address list starts at offset 52, past the end
// of the 48-byte older record.
const uint16_t k_sub_record_has_addresses = 0x0002;

// Flags that every decoded subscription record gets, whatever its wire flags say, because the
// decoder fills these fields, or leaves them zero, for every record.
const uint32_t k_subscription_always_present = CONMON_SUBSCRIPTION_FLAG_CHANNEL_TYPE | CONMON_SUBSCRIPTION_FLAG_NAME |
                                               CONMON_SUBSCRIPTION_FLAG_CHANNEL_NUMBER | CONMON_SUBSCRIPTION_FLAG_STATE;

// Clamps a peer's version to the highest one this code builds. A request at a newer version is
// answered at CONMON_IPC_VERSION, while one at an older version keeps its own version, and with it
// the older layout.
uint16_t conmon_ipc_cap_version(uint16_t version)
{
    return version > CONMON_IPC_VERSION ? (uint16_t)CONMON_IPC_VERSION : version;
}

// Header plus a zeroed body of size bytes.
aud_error conmon_ipc_start(uint8_t *m, size_t capacity, size_t size, uint16_t version, uint16_t seqnum,
                           uint16_t opcode, uint16_t status)
{
    if (!m)
        return AUD_ERR_INVALIDPARAMETER;
    // The size travels in a 16-bit field, hence the UINT16_MAX limit. A buffer shorter than the
    // message gives AUD_ERR_TRUNCATED before anything is written.
    if (size > capacity || size > UINT16_MAX)
        return AUD_ERR_TRUNCATED;
    // Zeroing the whole message first lets every encoder skip optional fields. A field it does not
    // write, such as the timeout of a control Send Message sent without one, goes out as zero.
    memset(m, 0, size);
    conmon_ipc_header_init(m, capacity, version, seqnum, opcode, status);
    // The size field at offset 2 is written after conmon_ipc_header_init, so it always holds this
    // message's size.
    conmon_wire_put_host16(m + 2, (uint16_t)size);
    return AUD_SUCCESS;
}

// Copies name (NULL: empty) into a field of k_name bytes, always ended.
void conmon_ipc_put_name(uint8_t *field, const char *name, size_t field_size)
{
    memset(field, 0, field_size);
    if (name) {
        // At most field_size - 1 bytes are copied, so the last byte stays zero from the memset.
        // For example, a 40-character name in a 32-byte field is cut to 31 characters plus the
        // ending zero.
        size_t n = strnlen(name, field_size - 1);
        memcpy(field, name, n);
    }
}

// Same cut as conmon_ipc_put_name with k_name, so a message size computed from this length matches
// the bytes later copied. A NULL name counts as zero bytes.
size_t conmon_ipc_name_length(const char *name)
{
    return name ? strnlen(name, k_name - 1) : 0;
}

// Builds the conmon message head in place. The total size is the body plus the head, cast to 16
// bits; callers keep it in range by bounding body_length to CONMON_MESSAGE_MAX_BODY_SIZE. With no
// vendor id, that field keeps the zeros written by conmon_ipc_start.
void conmon_ipc_put_head(uint8_t *at, uint16_t message_class, size_t body_length, const uint8_t *vendor_id)
{
    conmon_message_head *head = (conmon_message_head *)at;
    conmon_message_head_set_class(head, message_class);
    conmon_message_head_set_total_size(head, (uint16_t)(body_length + CONMON_MESSAGE_HEAD_SIZE));
    if (vendor_id)
        conmon_message_head_set_vendor_id(head, vendor_id);
}

// Newer 36-byte record: index, word, link state, MAC, speed, then four IPv4 addresses. The
// addresses are copied byte for byte as held in memory, with no byte-order change.
void conmon_ipc_put_network(uint8_t *r, const conmon_network *n)
{
    conmon_wire_put_host32(r + k_nr_index, n->interface_index);
    conmon_wire_put_host32(r + k_nr_word, n->interface_word);
    conmon_wire_put_host16(r + k_nr_link_up, (uint16_t)n->link_up);
    memcpy(r + k_nr_mac, n->mac, CONMON_MAC_SIZE);
    conmon_wire_put_host32(r + k_nr_speed, n->link_speed);
    memcpy(r + k_nr_address, &n->address, k_ipv4);
    memcpy(r + k_nr_netmask, &n->netmask, k_ipv4);
    memcpy(r + k_nr_gateway, &n->gateway, k_ipv4);
    memcpy(r + k_nr_dns, &n->dns_server, k_ipv4);
}

// The older 88-byte record places its fields from offset 64 on. Its first 64 bytes are not written
// and stay zero from conmon_ipc_start, and it has no word, gateway or DNS server.
void conmon_ipc_put_old_network(uint8_t *r, const conmon_network *n)
{
    conmon_wire_put_host32(r + k_nro_index, n->interface_index);
    memcpy(r + k_nro_mac, n->mac, CONMON_MAC_SIZE);
    conmon_wire_put_host16(r + k_nro_link_up, (uint16_t)n->link_up);
    conmon_wire_put_host32(r + k_nro_speed, n->link_speed);
    memcpy(r + k_nro_address, &n->address, k_ipv4);
    memcpy(r + k_nro_netmask, &n->netmask, k_ipv4);
}

// No bounds check here: conmon_ipc_read_networks confirms that k_net_record bytes lie inside the
// message before calling this.
void conmon_ipc_get_network(const uint8_t *r, conmon_network *n)
{
    n->interface_index = conmon_wire_host32(r + k_nr_index);
    n->interface_word = conmon_wire_host32(r + k_nr_word);
    n->link_up = conmon_wire_host16(r + k_nr_link_up);
    memcpy(n->mac, r + k_nr_mac, CONMON_MAC_SIZE);
    n->link_speed = conmon_wire_host32(r + k_nr_speed);
    memcpy(&n->address, r + k_nr_address, k_ipv4);
    memcpy(&n->netmask, r + k_nr_netmask, k_ipv4);
    memcpy(&n->gateway, r + k_nr_gateway, k_ipv4);
    memcpy(&n->dns_server, r + k_nr_dns, k_ipv4);
}

// The older record has no word, gateway or DNS server, so those stay as the zeroed table left
// them.
void conmon_ipc_get_old_network(const uint8_t *r, conmon_network *n)
{
    n->interface_index = conmon_wire_host32(r + k_nro_index);
    memcpy(n->mac, r + k_nro_mac, CONMON_MAC_SIZE);
    n->link_up = conmon_wire_host16(r + k_nro_link_up);
    n->link_speed = conmon_wire_host32(r + k_nro_speed);
    memcpy(&n->address, r + k_nro_address, k_ipv4);
    memcpy(&n->netmask, r + k_nro_netmask, k_ipv4);
}

// Reads count network records of record_size bytes from offset into a
// zeroed table. At most two are kept; records announced shorter than the
// known layout are counted but left empty. Every record read must lie
// inside the message.
aud_error conmon_ipc_read_networks(const uint8_t *m, size_t length, uint16_t count, size_t record_size,
                                   size_t offset, int old_layout, conmon_networks *networks)
{
    // Zeroing first means that skipped records, and fields the older layout lacks, read as zero.
    memset(networks, 0, sizeof(*networks));
    // Records beyond CONMON_MAX_NETWORKS are neither read nor bounds-checked, so an announced
    // count of 5 keeps only the first CONMON_MAX_NETWORKS.
    uint16_t kept = count > CONMON_MAX_NETWORKS ? (uint16_t)CONMON_MAX_NETWORKS : count;
    size_t needed = old_layout ? k_net_old_record : k_net_record;
    for (uint16_t i = 0; i < kept; i++) {
        // A record_size from the wire smaller than the layout needs, say 20 against the 36-byte
        // newer record, leaves every kept slot zeroed, yet count still reports those slots.
        if (record_size < needed)
            continue;
        // Records sit back to back at record_size steps, so a larger size from the wire just skips
        // trailing bytes. For example, offset 324 with size 40 puts record 1 at 364, and bytes 364
        // to 399 must lie inside length.
        size_t start = offset + (size_t)i * record_size;
        // The check is written as two tests so that length - start never wraps: a start past the
        // end fails the first test, and a record cut short fails the second.
        if (start > length || length - start < needed)
            return AUD_ERR_INVALIDDATA;
        if (old_layout)
            conmon_ipc_get_old_network(m + start, &networks->networks[i]);
        else
            conmon_ipc_get_network(m + start, &networks->networks[i]);
    }
    networks->count = kept;
    return AUD_SUCCESS;
}

// Writes the count and mask exactly as given, and always writes all CONMON_MAX_NETWORKS entries of
// 8 bytes each (address at 0, port at 4), whether or not the mask marks them valid.
void conmon_ipc_put_address_list(uint8_t *w, const conmon_address_list *list)
{
    conmon_wire_put_host16(w + k_al_count, list->count);
    conmon_wire_put_host16(w + k_al_mask, list->valid_mask);
    for (size_t i = 0; i < CONMON_MAX_NETWORKS; i++) {
        uint8_t *e = w + k_al_entries + i * k_address_entry;
        memcpy(e, &list->addresses[i].address, k_ipv4);
        conmon_wire_put_host16(e + k_ae_port, list->addresses[i].port);
    }
}

// Only the two entries that exist are ever marked: a larger count or mask
// from the wire is cut to them.
void conmon_ipc_get_address_list(const uint8_t *w, conmon_address_list *list)
{
    memset(list, 0, sizeof(*list));
    uint16_t count = conmon_wire_host16(w + k_al_count);
    list->count = count > CONMON_MAX_NETWORKS ? (uint16_t)CONMON_MAX_NETWORKS : count;
    // For example, with CONMON_MAX_NETWORKS of 2, a wire mask of 0x7 becomes 0x3.
    list->valid_mask = (uint16_t)(conmon_wire_host16(w + k_al_mask) & ((1u << CONMON_MAX_NETWORKS) - 1));
    // Every slot is read whatever the mask says, so an entry the mask leaves unmarked may still
    // hold wire bytes.
    for (size_t i = 0; i < CONMON_MAX_NETWORKS; i++) {
        const uint8_t *e = w + k_al_entries + i * k_address_entry;
        memcpy(&list->addresses[i].address, e, k_ipv4);
        list->addresses[i].port = conmon_wire_host16(e + k_ae_port);
    }
}

// Shared by Subscribe and Unsubscribe. The newer layout puts the port at 12 and the name at 14;
// the older layout has no port and puts the name at 12. The name "mixer" gives 25 + 5 = 30 bytes
// in the newer layout and 23 + 5 = 28 in the older. The bytes after the name stay zero, so the
// name ends with a zero.
aud_error conmon_ipc_subscribe_common(uint8_t *m, size_t capacity, uint16_t version, uint16_t seqnum,
                                      uint16_t opcode, uint16_t channel_type, const char *device_name, uint16_t port)
{
    int old_layout = version < CONMON_IPC_VERSION_PORTS;
    size_t name_length = conmon_ipc_name_length(device_name);
    size_t size = (old_layout ? k_subscribe_old_size : k_subscribe_size) + name_length;
    aud_error result = conmon_ipc_start(m, capacity, size, version, seqnum, opcode, CONMON_IPC_STATUS_REQUEST);
    if (result != AUD_SUCCESS)
        return result;
    conmon_wire_put_host16(m + k_channel_type, channel_type);
    size_t name_at = k_subscribe_old_name;
    if (!old_layout) {
        conmon_wire_put_host16(m + k_subscribe_port, port);
        name_at = k_subscribe_name;
    }
    // An empty or NULL name copies nothing, and the zeroed field then reads as an empty string.
    if (name_length)
        memcpy(m + name_at, device_name, name_length);
    return AUD_SUCCESS;
}

} // namespace

// ---- Client encoders ----

aud_error conmon_ipc_connect_init(uint8_t *m, size_t capacity, uint16_t version, uint16_t seqnum,
                                  const char *client_name, uint16_t keepalive)
{
    // From CONMON_IPC_VERSION_KEEPALIVE on, Connect has a fixed 44-byte layout: a k_name field at
    // k_body and the keepalive at 42. Earlier versions send only the name bytes, in a message of
    // the name length plus 11.
    int with_keepalive = version >= CONMON_IPC_VERSION_KEEPALIVE;
    size_t size = with_keepalive ? k_connect_size : conmon_ipc_name_length(client_name) + 11;
    aud_error result = conmon_ipc_start(m, capacity, size, version, seqnum, CONMON_IPC_OPCODE_CONNECT,
                                        CONMON_IPC_STATUS_REQUEST);
    if (result != AUD_SUCCESS)
        return result;
    if (with_keepalive) {
        conmon_ipc_put_name(m + k_body, client_name, k_name);
        conmon_wire_put_host16(m + k_connect_keepalive, keepalive);
    } else {
        // Only the name bytes are copied; any bytes of the message after them are zero from
        // conmon_ipc_start.
        memcpy(m + k_body, client_name ? client_name : "", conmon_ipc_name_length(client_name));
    }
    return AUD_SUCCESS;
}

// do_register picks Register or Deregister, which share one layout. The port at 14 exists only
// from CONMON_IPC_VERSION_PORTS on, which makes the request 16 bytes instead of 14.
aud_error conmon_ipc_register_init(uint8_t *m, size_t capacity, uint16_t version, uint16_t seqnum, int do_register,
                                   uint16_t channel_type, uint16_t direction, uint16_t port)
{
    int old_layout = version < CONMON_IPC_VERSION_PORTS;
    uint16_t opcode = do_register ? CONMON_IPC_OPCODE_REGISTER : CONMON_IPC_OPCODE_DEREGISTER;
    aud_error result =
        conmon_ipc_start(m, capacity, old_layout ? k_register_old_size : k_register_size, version, seqnum, opcode, CONMON_IPC_STATUS_REQUEST);
    if (result != AUD_SUCCESS)
        return result;
    conmon_wire_put_host16(m + k_channel_type, channel_type);
    conmon_wire_put_host16(m + k_direction, direction);
    if (!old_layout)
        conmon_wire_put_host16(m + k_register_port, port);
    return AUD_SUCCESS;
}

aud_error conmon_ipc_subscribe_init(uint8_t *m, size_t capacity, uint16_t version, uint16_t seqnum,
                                    uint16_t channel_type, const char *device_name, uint16_t port)
{
    return conmon_ipc_subscribe_common(m, capacity, version, seqnum, CONMON_IPC_OPCODE_SUBSCRIBE, channel_type,
                                       device_name, port);
}

aud_error conmon_ipc_unsubscribe_init(uint8_t *m, size_t capacity, uint16_t version, uint16_t seqnum,
                                      uint16_t channel_type, const char *device_name, uint16_t port)
{
    return conmon_ipc_subscribe_common(m, capacity, version, seqnum, CONMON_IPC_OPCODE_UNSUBSCRIBE, channel_type,
                                       device_name, port);
}

// Enabling and disabling transmit metering send only the header, with no body.
aud_error conmon_ipc_tx_metering_init(uint8_t *m, size_t capacity, uint16_t version, uint16_t seqnum, int enable)
{
    return conmon_ipc_start(m, capacity, k_body, version, seqnum,
                            enable ? CONMON_IPC_OPCODE_ENABLE_TX_METERING : CONMON_IPC_OPCODE_DISABLE_TX_METERING,
                            CONMON_IPC_STATUS_REQUEST);
}

// The opcode and status come from the caller, so this one builder serves any message whose body is
// a single name field of k_name bytes.
aud_error conmon_ipc_device_name_init(uint8_t *m, size_t capacity, uint16_t version, uint16_t seqnum,
                                      uint16_t opcode, uint16_t status, const char *device_name)
{
    aud_error result = conmon_ipc_start(m, capacity, k_body + k_name, version, seqnum, opcode, status);
    if (result == AUD_SUCCESS)
        conmon_ipc_put_name(m + k_body, device_name, k_name);
    return result;
}

// The flag is sent as exactly 0 or 1, whatever nonzero value the caller passes.
aud_error conmon_ipc_remote_control_allowed_init(uint8_t *m, size_t capacity, uint16_t version, uint16_t seqnum,
                                                 int allowed)
{
    aud_error result = conmon_ipc_start(m, capacity, k_remote_control_size, version, seqnum,
                                        CONMON_IPC_OPCODE_SET_REMOTE_CONTROL_ALLOWED, CONMON_IPC_STATUS_REQUEST);
    if (result == AUD_SUCCESS)
        conmon_wire_put_host16(m + k_body, allowed ? 1 : 0);
    return result;
}

aud_error conmon_ipc_send_message_init(uint8_t *m, size_t capacity, uint16_t version, uint16_t seqnum,
                                       uint16_t channel_type, const conmon_ipc_timeout *timeout,
                                       const char *target_device_name, uint16_t message_class,
                                       const uint8_t *vendor_id, const uint8_t *body, size_t body_length)
{
    // All checks run before anything is written. The channel type must be below
    // CONMON_CHANNEL_TYPE_COUNT because it picks the layout below.
    if (body_length > CONMON_MESSAGE_MAX_BODY_SIZE || channel_type >= CONMON_CHANNEL_TYPE_COUNT ||
        (body_length && !body))
        return AUD_ERR_INVALIDPARAMETER;
    // A control message carries a timeout at 12 and a target name at 20, so its head starts at 52.
    // Every other channel type puts the head right at 12.
    size_t head_at = channel_type == CONMON_CHANNEL_TYPE_CONTROL ? k_sm_control_head : k_sm_monitoring_head;
    size_t body_at = head_at + CONMON_MESSAGE_HEAD_SIZE;
    aud_error result = conmon_ipc_start(m, capacity, body_at + body_length, version, seqnum,
                                        CONMON_IPC_OPCODE_SEND_MESSAGE, CONMON_IPC_STATUS_REQUEST);
    if (result != AUD_SUCCESS)
        return result;
    conmon_wire_put_host16(m + k_channel_type, channel_type);
    if (channel_type == CONMON_CHANNEL_TYPE_CONTROL) {
        // Without a timeout, both 32-bit words stay zero.
        if (timeout) {
            conmon_wire_put_host32(m + k_sm_timeout, timeout->seconds);
            conmon_wire_put_host32(m + k_sm_timeout + 4, timeout->microseconds);
        }
        conmon_ipc_put_name(m + k_sm_target, target_device_name, k_name);
    }
    conmon_ipc_put_head(m + head_at, message_class, body_length, vendor_id);
    if (body_length)
        memcpy(m + body_at, body, body_length);
    return AUD_SUCCESS;
}

aud_error conmon_ipc_send_message_to_ddm_init(uint8_t *m, size_t capacity, uint16_t version, uint16_t seqnum,
                                              uint16_t channel_type, uint16_t message_class,
                                              const uint8_t *vendor_id, const uint8_t *body, size_t body_length,
                                              uint8_t flag)
{
    // This message has no target or timeout, so the control channel is refused. It gets
    // AUD_ERR_INVALIDDATA, not the parameter error of the checks below.
    if (channel_type == CONMON_CHANNEL_TYPE_CONTROL)
        return AUD_ERR_INVALIDDATA;
    if (body_length > CONMON_MESSAGE_MAX_BODY_SIZE || channel_type >= CONMON_CHANNEL_TYPE_COUNT ||
        (body_length && !body))
        return AUD_ERR_INVALIDPARAMETER;
    // The head starts at 16, after the one-byte flag at 15; the body follows the head.
    size_t body_at = k_ddm_head + CONMON_MESSAGE_HEAD_SIZE;
    aud_error result = conmon_ipc_start(m, capacity, body_at + body_length, version, seqnum,
                                        CONMON_IPC_OPCODE_SEND_MESSAGE_TO_DDM, CONMON_IPC_STATUS_REQUEST);
    if (result != AUD_SUCCESS)
        return result;
    conmon_wire_put_host16(m + k_channel_type, channel_type);
    m[k_ddm_flag] = flag;
    conmon_ipc_put_head(m + k_ddm_head, message_class, body_length, vendor_id);
    if (body_length)
        memcpy(m + body_at, body, body_length);
    return AUD_SUCCESS;
}

// ---- Server encoders ----

aud_error conmon_ipc_response_init(uint8_t *m, size_t capacity, const uint8_t *request, size_t request_length)
{
    // Builds the generic reply to a request: same seqnum and opcode, response status, and the
    // request's version capped by conmon_ipc_cap_version.
    if (!request || request_length < CONMON_IPC_HEADER_SIZE)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t version = conmon_ipc_cap_version(conmon_ipc_get_version(request));
    int old_layout = version < CONMON_IPC_VERSION_PORTS;
    // The reply is sized like a Register request of that version: 14 bytes in the older layout, 16
    // in the newer.
    size_t size = old_layout ? k_register_old_size : k_register_size;
    aud_error result = conmon_ipc_start(m, capacity, size, version, conmon_ipc_get_seqnum(request),
                                        conmon_ipc_get_opcode(request), CONMON_IPC_STATUS_RESPONSE);
    if (result != AUD_SUCCESS)
        return result;
    // Echoes the request body up to that size, so the client gets its own channel type, direction
    // and port back. A 12-byte request answered in the newer layout copies up to byte 11 and
    // leaves bytes 12 to 15 zero.
    size_t echoed = request_length < size ? request_length : size;
    if (echoed > k_body)
        memcpy(m + k_body, request + k_body, echoed - k_body);
    return AUD_SUCCESS;
}

aud_error conmon_ipc_connect_response_init(uint8_t *m, size_t capacity, uint16_t version, uint16_t seqnum,
                                           const conmon_connect_data *data)
{
    if (!data)
        return AUD_ERR_INVALIDPARAMETER;
    version = conmon_ipc_cap_version(version);
    // Networks beyond CONMON_MAX_NETWORKS are dropped, so the count field always matches the
    // records written.
    uint16_t count = data->networks.count > CONMON_MAX_NETWORKS ? (uint16_t)CONMON_MAX_NETWORKS : data->networks.count;
    int old_layout = version < CONMON_IPC_VERSION_SHORT_NETWORKS;
    // For example, two networks take 324 + 2 * 36 = 396 bytes in the newer layout and 56 + 2 * 88
    // = 232 in the older.
    size_t size = old_layout ? k_cr_old_records + k_net_old_record * count : k_cr_records + k_net_record * count;
    aud_error result = conmon_ipc_start(m, capacity, size, version, seqnum, CONMON_IPC_OPCODE_CONNECT,
                                        CONMON_IPC_STATUS_RESPONSE);
    if (result != AUD_SUCCESS)
        return result;
    conmon_ipc_put_name(m + k_cr_name, data->device_name, k_name);
    // The older layout has no flags, DNS domain, version or build. Its instance id sits at 44,
    // right after the name, where the newer layout puts the DNS domain.
    if (old_layout) {
        memcpy(m + k_cr_old_device_id, data->instance_id.device_id, CONMON_DEVICE_ID_SIZE);
        conmon_wire_put_host16(m + k_cr_old_process_id, data->instance_id.process_id);
        conmon_wire_put_host16(m + k_cr_old_count, count);
        for (uint16_t i = 0; i < count; i++)
            conmon_ipc_put_old_network(m + k_cr_old_records + i * k_net_old_record, &data->networks.networks[i]);
        return AUD_SUCCESS;
    }
    conmon_wire_put_host16(m + k_cr_flags, data->server_flags);
    conmon_ipc_put_name(m + k_cr_dns, data->dns_domain_name, CONMON_DNS_DOMAIN_NAME_SIZE);
    memcpy(m + k_cr_device_id, data->instance_id.device_id, CONMON_DEVICE_ID_SIZE);
    conmon_wire_put_host16(m + k_cr_process_id, data->instance_id.process_id);
    conmon_wire_put_host16(m + k_cr_count, count);
    // The record size and offset go on the wire, and conmon_ipc_connect_response_read_record takes
    // both from the message instead of using the constants.
    conmon_wire_put_host16(m + k_cr_record_size, (uint16_t)k_net_record);
    conmon_wire_put_host16(m + k_cr_offset, (uint16_t)k_cr_records);
    // The version and build fields exist in every newer-layout response but are filled only from
    // CONMON_IPC_VERSION_KEEPALIVE on; below that they stay zero.
    if (version >= CONMON_IPC_VERSION_KEEPALIVE) {
        m[k_cr_version] = data->server_version.major;
        m[k_cr_version + 1] = data->server_version.minor;
        conmon_wire_put_host16(m + k_cr_version + 2, data->server_version.third);
        conmon_wire_put_host32(m + k_cr_build, data->server_build);
    }
    for (uint16_t i = 0; i < count; i++)
        conmon_ipc_put_network(m + k_cr_records + i * k_net_record, &data->networks.networks[i]);
    return AUD_SUCCESS;
}

// An event answers no request, so its seqnum is 0.
aud_error conmon_ipc_networks_changed_init(uint8_t *m, size_t capacity, uint16_t version,
                                           const conmon_networks *networks)
{
    if (!networks)
        return AUD_ERR_INVALIDPARAMETER;
    version = conmon_ipc_cap_version(version);
    uint16_t count = networks->count > CONMON_MAX_NETWORKS ? (uint16_t)CONMON_MAX_NETWORKS : networks->count;
    int old_layout = version < CONMON_IPC_VERSION_SHORT_NETWORKS;
    // In the newer layout, count is at 10, record size at 12, offset at 14 and records from 16.
    // The older layout has only the count, with records from 12. Two networks take 16 + 72 = 88
    // bytes in the newer layout and 12 + 176 = 188 in the older.
    size_t first = old_layout ? k_networks_event_old_records : k_networks_event_records;
    size_t record = old_layout ? k_net_old_record : k_net_record;
    aud_error result = conmon_ipc_start(m, capacity, first + record * count, version, 0,
                                        CONMON_IPC_OPCODE_NETWORKS_CHANGED, CONMON_IPC_STATUS_EVENT);
    if (result != AUD_SUCCESS)
        return result;
    conmon_wire_put_host16(m + k_networks_count, count);
    if (!old_layout) {
        conmon_wire_put_host16(m + k_networks_record_size, (uint16_t)k_net_record);
        conmon_wire_put_host16(m + k_networks_offset, (uint16_t)k_networks_event_records);
    }
    for (uint16_t i = 0; i < count; i++) {
        if (old_layout)
            conmon_ipc_put_old_network(m + first + i * record, &networks->networks[i]);
        else
            conmon_ipc_put_network(m + first + i * record, &networks->networks[i]);
    }
    return AUD_SUCCESS;
}

// Common start of the Subscriptions Changed event and the Subscribe response. It reserves room for
// count records and writes only the count and direction. Each record is then filled with
// conmon_ipc_subscription_record_encode, whose index must be below this count; records not filled
// stay zero.
static aud_error conmon_ipc_subscription_list_start(uint8_t *m, size_t capacity, uint16_t version, uint16_t seqnum,
                                                    uint16_t opcode, uint16_t status, uint16_t direction,
                                                    uint16_t count)
{
    version = conmon_ipc_cap_version(version);
    int old_layout = version < CONMON_IPC_VERSION_PORTS;
    // For example, three records take 16 + 3 * 72 = 232 bytes in the newer layout and 12 + 3 * 48
    // = 156 in the older. A count that pushes the size past UINT16_MAX is refused by
    // conmon_ipc_start.
    size_t size = old_layout ? k_sub_old_records + k_sub_old_record * count : k_sub_records + k_sub_record * count;
    aud_error result = conmon_ipc_start(m, capacity, size, version, seqnum, opcode, status);
    if (result != AUD_SUCCESS)
        return result;
    conmon_wire_put_host16(m + k_sub_count, count);
    // The older list has no direction field, which is why its records start at 12 instead of 16.
    if (!old_layout)
        conmon_wire_put_host16(m + k_sub_direction, direction);
    return AUD_SUCCESS;
}

aud_error conmon_ipc_subscriptions_init(uint8_t *m, size_t capacity, uint16_t version, uint16_t direction,
                                        uint16_t count)
{
    return conmon_ipc_subscription_list_start(m, capacity, version, 0, CONMON_IPC_OPCODE_SUBSCRIPTIONS_CHANGED,
                                              CONMON_IPC_STATUS_EVENT, direction, count);
}

aud_error conmon_ipc_subscription_response_init(uint8_t *m, size_t capacity, uint16_t version, uint16_t seqnum,
                                                uint16_t direction, const conmon_subscription *record)
{
    aud_error result = conmon_ipc_subscription_list_start(m, capacity, version, seqnum, CONMON_IPC_OPCODE_SUBSCRIBE,
                                                          CONMON_IPC_STATUS_RESPONSE, direction, 1);
    if (result != AUD_SUCCESS)
        return result;
    // The message's own size field serves as the length, so the single record at index 0 fits
    // exactly.
    return conmon_ipc_subscription_record_encode(m, conmon_ipc_get_size(m), 0, record);
}

aud_error conmon_ipc_subscription_record_encode(uint8_t *m, size_t length, uint16_t index,
                                                const conmon_subscription *record)
{
    if (!m || !record || length < CONMON_IPC_HEADER_SIZE)
        return AUD_ERR_INVALIDPARAMETER;
    // The layout follows the version already in the header, so the record matches the list that
    // conmon_ipc_subscription_list_start laid out after capping.
    int old_layout = conmon_ipc_get_version(m) < CONMON_IPC_VERSION_PORTS;
    size_t first = old_layout ? k_sub_old_records : k_sub_records;
    size_t size = old_layout ? k_sub_old_record : k_sub_record;
    // The index is checked against the count stored in the message, then the record's end against
    // length, so writing past either gives an error rather than a write.
    if (length < first || index >= conmon_wire_host16(m + k_sub_count))
        return AUD_ERR_RANGE;
    size_t at = first + (size_t)index * size;
    if (at + size > length)
        return AUD_ERR_TRUNCATED;
    uint8_t *r = m + at;
    // Clearing the record first keeps fields this layout or version does not write at zero.
    memset(r, 0, size);
    uint16_t flags = 0;
    // The instance id bytes are written either way; the wire flag tells the reader whether to take
    // them.
    if (record->flags & CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID)
        flags |= k_sub_record_has_id;
    // The older record is 48 bytes, so nothing from the channel number at 48 onward fits, the
    // address list included; its flag is therefore dropped.
    if (!old_layout && (record->flags & CONMON_SUBSCRIPTION_FLAG_ADDRESSES))
        flags |= k_sub_record_has_addresses;
    conmon_wire_put_host16(r + k_sr_flags, flags);
    conmon_wire_put_host16(r + k_sr_type, record->channel_type);
    conmon_ipc_put_name(r + k_sr_name, record->device_name, k_name);
    memcpy(r + k_sr_device_id, record->instance_id.device_id, CONMON_DEVICE_ID_SIZE);
    conmon_wire_put_host16(r + k_sr_process_id, record->instance_id.process_id);
    conmon_wire_put_host16(r + k_sr_state, record->state);
    if (old_layout)
        return AUD_SUCCESS;
    conmon_wire_put_host16(r + k_sr_number, record->channel_number);
    // The connection mask and connections exist only from CONMON_IPC_VERSION_CONNECTIONS on, and
    // each is narrowed to one byte.
    if (conmon_ipc_get_version(m) >= CONMON_IPC_VERSION_CONNECTIONS) {
        r[k_sr_connection_mask] = (uint8_t)record->connection_mask;
        r[k_sr_connections] = (uint8_t)record->connections;
    }
    // The address list is written even when the addresses flag is clear; readers then skip it.
    conmon_ipc_put_address_list(r + k_sr_addresses, &record->addresses);
    return AUD_SUCCESS;
}

// Layout: a 20-byte head, then count records of 16 bytes from offset 20, then all address entries
// packed after the records. Each record points to its first entry by an offset from the start of
// the message.
aud_error conmon_ipc_legacy_metering_addresses_init(uint8_t *m, size_t capacity, uint16_t version,
                                                    uint16_t direction,
                                                    const conmon_ipc_legacy_metering_record *records, uint16_t count)
{
    if (count && !records)
        return AUD_ERR_INVALIDPARAMETER;
    size_t addresses = 0;
    // This first pass caps each record's count the same way the writing loop does, so the size
    // matches exactly. Records with 2 and 1 addresses give 20 + 2 * 16 + 3 * 8 = 76 bytes.
    for (uint16_t i = 0; i < count; i++)
        addresses += records[i].addresses.count > CONMON_MAX_NETWORKS ? CONMON_MAX_NETWORKS : records[i].addresses.count;
    size_t size = k_lm_records + k_lm_record * count + k_address_entry * addresses;
    aud_error result = conmon_ipc_start(m, capacity, size, conmon_ipc_cap_version(version), 0,
                                        CONMON_IPC_OPCODE_LEGACY_METERING_ADDRESSES, CONMON_IPC_STATUS_EVENT);
    if (result != AUD_SUCCESS)
        return result;
    conmon_wire_put_host16(m + k_channel_type, CONMON_CHANNEL_TYPE_METERING);
    conmon_wire_put_host16(m + k_direction, direction);
    conmon_wire_put_host16(m + k_lm_record_count, count);
    conmon_wire_put_host16(m + k_lm_address_count, (uint16_t)addresses);
    // Entries start right after the last record. In the example, record 0 points at 52, and record
    // 1 at 52 + 2 * 8 = 68.
    size_t address_at = k_lm_records + k_lm_record * count;
    for (uint16_t i = 0; i < count; i++) {
        uint8_t *r = m + k_lm_records + k_lm_record * i;
        uint16_t n = records[i].addresses.count > CONMON_MAX_NETWORKS ? (uint16_t)CONMON_MAX_NETWORKS
                                                                      : records[i].addresses.count;
        memcpy(r, records[i].instance_id.device_id, CONMON_DEVICE_ID_SIZE);
        conmon_wire_put_host16(r + k_lr_process_id, records[i].instance_id.process_id);
        conmon_wire_put_host16(r + k_lr_count, n);
        conmon_wire_put_host16(r + k_lr_offset, (uint16_t)address_at);
        // Takes the first n entries in order, whatever valid_mask marks.
        for (uint16_t a = 0; a < n; a++) {
            memcpy(m + address_at, &records[i].addresses.addresses[a].address, k_ipv4);
            conmon_wire_put_host16(m + address_at + 4, records[i].addresses.addresses[a].port);
            address_at += k_address_entry;
        }
    }
    return AUD_SUCCESS;
}

// The head is copied as given, so its total size must already describe body_length.
// conmon_ipc_channel_message_read takes the body size from the head, not from the message size.
aud_error conmon_ipc_channel_message_init(uint8_t *m, size_t capacity, uint16_t version, uint16_t channel_type,
                                          uint16_t direction, uint8_t origin, const conmon_message_head *head,
                                          const uint8_t *body, size_t body_length)
{
    if (!head || body_length > CONMON_MESSAGE_MAX_BODY_SIZE || (body_length && !body))
        return AUD_ERR_INVALIDPARAMETER;
    size_t body_at = k_channel_message_head + CONMON_MESSAGE_HEAD_SIZE;
    aud_error result = conmon_ipc_start(m, capacity, body_at + body_length, conmon_ipc_cap_version(version), 0,
                                        CONMON_IPC_OPCODE_CHANNEL_MESSAGE, CONMON_IPC_STATUS_EVENT);
    if (result != AUD_SUCCESS)
        return result;
    conmon_wire_put_host16(m + k_channel_type, channel_type);
    conmon_wire_put_host16(m + k_direction, direction);
    // The origin byte sits at 15, right after the direction field. The reader keeps only the bits
    // in CONMON_IPC_ORIGIN_MASK.
    m[k_channel_origin] = origin;
    memcpy(m + k_channel_message_head, head, CONMON_MESSAGE_HEAD_SIZE);
    if (body_length)
        memcpy(m + body_at, body, body_length);
    return AUD_SUCCESS;
}

// Same as Channel Message, except that a sender name at 16 replaces the origin byte, which pushes
// the head to 48.
aud_error conmon_ipc_named_channel_message_init(uint8_t *m, size_t capacity, uint16_t version, uint16_t channel_type,
                                                uint16_t direction, const char *sender_name,
                                                const conmon_message_head *head, const uint8_t *body,
                                                size_t body_length)
{
    if (!head || body_length > CONMON_MESSAGE_MAX_BODY_SIZE || (body_length && !body))
        return AUD_ERR_INVALIDPARAMETER;
    size_t body_at = k_named_channel_message_head + CONMON_MESSAGE_HEAD_SIZE;
    aud_error result = conmon_ipc_start(m, capacity, body_at + body_length, conmon_ipc_cap_version(version), 0,
                                        CONMON_IPC_OPCODE_NAMED_CHANNEL_MESSAGE, CONMON_IPC_STATUS_EVENT);
    if (result != AUD_SUCCESS)
        return result;
    conmon_wire_put_host16(m + k_channel_type, channel_type);
    conmon_wire_put_host16(m + k_direction, direction);
    conmon_ipc_put_name(m + k_named_sender, sender_name, k_name);
    memcpy(m + k_named_channel_message_head, head, CONMON_MESSAGE_HEAD_SIZE);
    if (body_length)
        memcpy(m + body_at, body, body_length);
    return AUD_SUCCESS;
}

// ---- Client decoders ----

aud_error conmon_ipc_connect_response_read_record(const uint8_t *m, size_t length, conmon_connect_data *data)
{
    if (!m || !data)
        return AUD_ERR_INVALIDPARAMETER;
    // Zeroing first means fields absent at older versions, and all fields after an early error,
    // read as zero.
    memset(data, 0, sizeof(*data));
    if (length < CONMON_IPC_HEADER_SIZE)
        return AUD_ERR_INVALIDDATA;
    uint16_t version = conmon_ipc_get_version(m);
    // Older responses use fixed 88-byte records at 56, with the count at 54. Newer ones take the
    // count, record size and offset from the wire.
    if (version < CONMON_IPC_VERSION_SHORT_NETWORKS) {
        // This length check covers every fixed field read below; conmon_ipc_read_networks then
        // checks the bounds of each record.
        if (length < k_cr_old_records)
            return AUD_ERR_INVALIDDATA;
        conmon_wire_copy_text(data->device_name, m + k_cr_name, k_name);
        memcpy(data->instance_id.device_id, m + k_cr_old_device_id, CONMON_DEVICE_ID_SIZE);
        data->instance_id.process_id = conmon_wire_host16(m + k_cr_old_process_id);
        return conmon_ipc_read_networks(m, length, conmon_wire_host16(m + k_cr_old_count), k_net_old_record,
                                        k_cr_old_records, 1, &data->networks);
    }
    if (length < k_cr_records)
        return AUD_ERR_INVALIDDATA;
    data->server_flags = conmon_wire_host16(m + k_cr_flags);
    conmon_wire_copy_text(data->device_name, m + k_cr_name, k_name);
    conmon_wire_copy_text(data->dns_domain_name, m + k_cr_dns, CONMON_DNS_DOMAIN_NAME_SIZE);
    memcpy(data->instance_id.device_id, m + k_cr_device_id, CONMON_DEVICE_ID_SIZE);
    data->instance_id.process_id = conmon_wire_host16(m + k_cr_process_id);
    if (version >= CONMON_IPC_VERSION_KEEPALIVE) {
        data->server_version.major = m[k_cr_version];
        data->server_version.minor = m[k_cr_version + 1];
        data->server_version.third = conmon_wire_host16(m + k_cr_version + 2);
        data->server_build = conmon_wire_host32(m + k_cr_build);
    }
    return conmon_ipc_read_networks(m, length, conmon_wire_host16(m + k_cr_count),
                                    conmon_wire_host16(m + k_cr_record_size), conmon_wire_host16(m + k_cr_offset), 0,
                                    &data->networks);
}

// Decodes into a local record and copies out only the outputs that are not NULL. The name buffers
// must hold sizeof of the matching conmon_connect_data field.
aud_error conmon_ipc_connect_response_read(const uint8_t *m, size_t length, uint16_t *server_flags,
                                           conmon_server_version *server_version, uint32_t *server_build,
                                           char *device_name, char *dns_domain_name, conmon_instance_id *server_id,
                                           conmon_networks *networks)
{
    conmon_connect_data data;
    aud_error result = conmon_ipc_connect_response_read_record(m, length, &data);
    if (result != AUD_SUCCESS)
        return result;
    if (server_flags)
        *server_flags = data.server_flags;
    if (server_version)
        *server_version = data.server_version;
    if (server_build)
        *server_build = data.server_build;
    if (device_name)
        memcpy(device_name, data.device_name, sizeof(data.device_name));
    if (dns_domain_name)
        memcpy(dns_domain_name, data.dns_domain_name, sizeof(data.dns_domain_name));
    if (server_id)
        *server_id = data.instance_id;
    if (networks)
        *networks = data.networks;
    return AUD_SUCCESS;
}

aud_error conmon_ipc_networks_read(const uint8_t *m, size_t length, conmon_networks *networks)
{
    if (!m || !networks)
        return AUD_ERR_INVALIDPARAMETER;
    memset(networks, 0, sizeof(*networks));
    // Older events store no record size or offset, so the fixed 88-byte records at 12 are used.
    if (conmon_ipc_get_version(m) < CONMON_IPC_VERSION_SHORT_NETWORKS) {
        if (length < k_networks_event_old_records)
            return AUD_ERR_INVALIDDATA;
        return conmon_ipc_read_networks(m, length, conmon_wire_host16(m + k_networks_count), k_net_old_record,
                                        k_networks_event_old_records, 1, networks);
    }
    if (length < k_networks_event_records)
        return AUD_ERR_INVALIDDATA;
    return conmon_ipc_read_networks(m, length, conmon_wire_host16(m + k_networks_count), conmon_wire_host16(m + k_networks_record_size),
                                    conmon_wire_host16(m + k_networks_offset), 0, networks);
}

aud_error conmon_ipc_device_name_read(const uint8_t *m, size_t length, char *name)
{
    if (!m || !name)
        return AUD_ERR_INVALIDPARAMETER;
    // The message must hold the whole k_name field, even when the name ends early.
    if (length < k_body + k_name)
        return AUD_ERR_INVALIDDATA;
    conmon_wire_copy_text(name, m + k_body, k_name);
    return AUD_SUCCESS;
}

aud_error conmon_ipc_dns_domain_name_read(const uint8_t *m, size_t length, char *name)
{
    if (!m || !name)
        return AUD_ERR_INVALIDPARAMETER;
    // The message must hold the whole DNS domain name field.
    if (length < k_body + CONMON_DNS_DOMAIN_NAME_SIZE)
        return AUD_ERR_INVALIDDATA;
    conmon_wire_copy_text(name, m + k_body, CONMON_DNS_DOMAIN_NAME_SIZE);
    return AUD_SUCCESS;
}

// The head and body in out point into m, so they stay valid only while the message buffer does.
aud_error conmon_ipc_channel_message_read(const uint8_t *m, size_t length, conmon_ipc_channel_message *out)
{
    if (!m || !out)
        return AUD_ERR_INVALIDPARAMETER;
    memset(out, 0, sizeof(*out));
    if (length < CONMON_IPC_HEADER_SIZE)
        return AUD_ERR_INVALIDDATA;
    uint16_t opcode = conmon_ipc_get_opcode(m);
    size_t head_at;
    if (opcode == CONMON_IPC_OPCODE_CHANNEL_MESSAGE)
        head_at = k_channel_message_head;
    else if (opcode == CONMON_IPC_OPCODE_NAMED_CHANNEL_MESSAGE)
        head_at = k_named_channel_message_head;
    else
        return AUD_ERR_INVALIDDATA;
    // The message must hold at least the message head; the channel type and direction before it
    // are covered too.
    if (length < head_at + CONMON_MESSAGE_HEAD_SIZE)
        return AUD_ERR_INVALIDDATA;
    uint16_t type = conmon_wire_host16(m + k_channel_type);
    uint16_t direction = conmon_wire_host16(m + k_direction);
    // Both index the client's table of message callbacks.
    if (type >= CONMON_CHANNEL_TYPE_COUNT || direction >= CONMON_CHANNEL_DIRECTION_COUNT)
        return AUD_ERR_INVALIDDATA;
    const conmon_message_head *head = (const conmon_message_head *)(m + head_at);
    uint16_t total = conmon_message_head_get_total_size(head);
    // The head's total must cover at least the head and fit in the bytes after head_at. With
    // length 100 and head_at 16, the total may be at most 84, and body_size is that total minus
    // the head size.
    if (total < CONMON_MESSAGE_HEAD_SIZE || total > length - head_at)
        return AUD_ERR_INVALIDDATA;
    out->channel_type = type;
    out->direction = direction;
    out->head = head;
    out->body = m + head_at + CONMON_MESSAGE_HEAD_SIZE;
    out->body_size = (uint16_t)(total - CONMON_MESSAGE_HEAD_SIZE);
    if (opcode == CONMON_IPC_OPCODE_CHANNEL_MESSAGE) {
        out->origin = (uint8_t)(m[k_channel_origin] & CONMON_IPC_ORIGIN_MASK);
    } else {
        // Cut like every other name field rather than refused: a long name
        // must not cost the message that carries it.
        conmon_wire_copy_text(out->sender_name, m + k_named_sender, k_name);
    }
    return AUD_SUCCESS;
}

aud_error conmon_ipc_subscriptions_get_header(const uint8_t *m, size_t length, uint16_t *direction, uint16_t *count)
{
    if (!m)
        return AUD_ERR_INVALIDPARAMETER;
    int old_layout = conmon_ipc_get_version(m) < CONMON_IPC_VERSION_PORTS;
    if (length < (old_layout ? k_sub_old_records : k_sub_records))
        return AUD_ERR_INVALIDDATA;
    if (direction)
        *direction = old_layout ? (uint16_t)CONMON_CHANNEL_DIRECTION_REMOTE : conmon_wire_host16(m + k_sub_direction);
    if (count)
        *count = conmon_wire_host16(m + k_sub_count);
    return AUD_SUCCESS;
}

aud_error conmon_ipc_subscriptions_get_record(const uint8_t *m, size_t length, uint16_t index,
                                              conmon_subscription *record)
{
    if (!m || !record)
        return AUD_ERR_INVALIDPARAMETER;
    memset(record, 0, sizeof(*record));
    uint16_t count = 0;
    aud_error result = conmon_ipc_subscriptions_get_header(m, length, NULL, &count);
    if (result != AUD_SUCCESS)
        return result;
    // An index past the count gives AUD_ERR_INVALIDPARAMETER, unlike the encoder, which gives
    // AUD_ERR_RANGE.
    if (index >= count)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t version = conmon_ipc_get_version(m);
    int old_layout = version < CONMON_IPC_VERSION_PORTS;
    size_t size = old_layout ? k_sub_old_record : k_sub_record;
    size_t at = (old_layout ? k_sub_old_records : k_sub_records) + (size_t)index * size;
    // The record must lie inside length, which can be shorter than the count implies.
    if (at + size > length)
        return AUD_ERR_INVALIDDATA;
    const uint8_t *r = m + at;
    uint16_t flags = conmon_wire_host16(r + k_sr_flags);
    record->flags = k_subscription_always_present;
    record->channel_type = conmon_wire_host16(r + k_sr_type);
    conmon_wire_copy_text(record->device_name, r + k_sr_name, k_name);
    // The instance id is taken only when wire bit 0x0001 is set; otherwise it stays zero from the
    // memset.
    if (flags & k_sub_record_has_id) {
        memcpy(record->instance_id.device_id, r + k_sr_device_id, CONMON_DEVICE_ID_SIZE);
        record->instance_id.process_id = conmon_wire_host16(r + k_sr_process_id);
        record->flags |= CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID;
    }
    record->state = conmon_wire_host16(r + k_sr_state);
    if (old_layout)
        return AUD_SUCCESS;
    record->channel_number = conmon_wire_host16(r + k_sr_number);
    // The connection fields are read only from CONMON_IPC_VERSION_CONNECTIONS on; below that they
    // stay zero.
    if (version >= CONMON_IPC_VERSION_CONNECTIONS) {
        record->connection_mask = r[k_sr_connection_mask];
        record->connections = r[k_sr_connections];
    }
    // The address list is decoded only when the wire marks it, and conmon_ipc_get_address_list
    // caps its count and mask.
    if (flags & k_sub_record_has_addresses) {
        conmon_ipc_get_address_list(r + k_sr_addresses, &record->addresses);
        record->flags |= CONMON_SUBSCRIPTION_FLAG_ADDRESSES;
    }
    return AUD_SUCCESS;
}

aud_error conmon_ipc_legacy_metering_addresses_get_header(const uint8_t *m, size_t length, uint16_t *channel_type,
                                                          uint16_t *direction, uint16_t *record_count,
                                                          uint16_t *address_count)
{
    if (!m)
        return AUD_ERR_INVALIDPARAMETER;
    // The message must hold the 20-byte head; the records are checked one by one in
    // conmon_ipc_legacy_metering_addresses_get_record.
    if (length < k_lm_records)
        return AUD_ERR_INVALIDDATA;
    if (channel_type)
        *channel_type = conmon_wire_host16(m + k_channel_type);
    if (direction)
        *direction = conmon_wire_host16(m + k_direction);
    if (record_count)
        *record_count = conmon_wire_host16(m + k_lm_record_count);
    if (address_count)
        *address_count = conmon_wire_host16(m + k_lm_address_count);
    return AUD_SUCCESS;
}

aud_error conmon_ipc_legacy_metering_addresses_get_record(const uint8_t *m, size_t length, uint16_t index,
                                                          conmon_instance_id *instance_id,
                                                          conmon_address_list *addresses)
{
    if (!m || !instance_id || !addresses)
        return AUD_ERR_INVALIDPARAMETER;
    memset(addresses, 0, sizeof(*addresses));
    uint16_t count = 0;
    aud_error result = conmon_ipc_legacy_metering_addresses_get_header(m, length, NULL, NULL, &count, NULL);
    if (result != AUD_SUCCESS)
        return result;
    if (index >= count)
        return AUD_ERR_INVALIDPARAMETER;
    // The record's place follows from the index alone, at 20 + index * 16.
    size_t at = k_lm_records + (size_t)index * k_lm_record;
    if (at + k_lm_record > length)
        return AUD_ERR_INVALIDDATA;
    const uint8_t *r = m + at;
    memcpy(instance_id->device_id, r, CONMON_DEVICE_ID_SIZE);
    instance_id->process_id = conmon_wire_host16(r + k_lr_process_id);
    uint16_t n = conmon_wire_host16(r + k_lr_count);
    if (n > CONMON_MAX_NETWORKS)
        n = CONMON_MAX_NETWORKS;
    // The offset counts from the start of the message. It must not point into the 20-byte head,
    // and all n entries must fit: offset 52 with n = 2 needs a length of at least 68.
    size_t offset = conmon_wire_host16(r + k_lr_offset);
    // When n is 0, the offset is not used, so its value does not matter.
    if (n && (offset < k_lm_records || offset + n * k_address_entry > length))
        return AUD_ERR_INVALIDDATA;
    addresses->count = n;
    for (uint16_t a = 0; a < n; a++) {
        const uint8_t *e = m + offset + a * k_address_entry;
        memcpy(&addresses->addresses[a].address, e, k_ipv4);
        addresses->addresses[a].port = conmon_wire_host16(e + k_ae_port);
        // The mask is built from the count, so n = 2 gives 0x3.
        addresses->valid_mask |= (uint16_t)(1u << a);
    }
    return AUD_SUCCESS;
}

// ---- Server decoders ----

aud_error conmon_ipc_connect_get(const uint8_t *m, size_t length, char *client_name, uint16_t *keepalive)
{
    if (!m || !client_name)
        return AUD_ERR_INVALIDPARAMETER;
    if (length <= k_body)
        return AUD_ERR_INVALIDDATA;
    // The scan stops at the smaller of the body bytes and k_name. A name that fills all k_name
    // bytes without a zero is refused. A message that ends before any zero gives the name found up
    // to its end.
    size_t room = length - k_body < k_name ? length - k_body : k_name;
    size_t n = 0;
    while (n < room && m[k_body + n] != 0)
        n++;
    if (n >= k_name)
        return AUD_ERR_INVALIDDATA;
    memcpy(client_name, m + k_body, n);
    client_name[n] = 0;
    if (keepalive) {
        // The keepalive is read only when both the version and the length allow it; otherwise it
        // is reported as 0.
        int has_keepalive = conmon_ipc_get_version(m) >= CONMON_IPC_VERSION_KEEPALIVE && length >= k_connect_size;
        *keepalive = has_keepalive ? conmon_wire_host16(m + k_connect_keepalive) : 0;
    }
    return AUD_SUCCESS;
}

aud_error conmon_ipc_register_get(const uint8_t *m, size_t length, uint16_t *channel_type, uint16_t *direction,
                                  uint16_t *port)
{
    if (!m)
        return AUD_ERR_INVALIDPARAMETER;
    int old_layout = conmon_ipc_get_version(m) < CONMON_IPC_VERSION_PORTS;
    // The length check covers the port only in the newer layout, whose request is 16 bytes.
    if (length < (old_layout ? k_register_old_size : k_register_size))
        return AUD_ERR_INVALIDDATA;
    if (channel_type)
        *channel_type = conmon_wire_host16(m + k_channel_type);
    if (direction)
        *direction = conmon_wire_host16(m + k_direction);
    // Older requests carry no port, so 0 is reported.
    if (port)
        *port = old_layout ? 0 : conmon_wire_host16(m + k_register_port);
    return AUD_SUCCESS;
}

aud_error conmon_ipc_subscribe_get(const uint8_t *m, size_t length, uint16_t *channel_type, char *device_name,
                                   uint16_t *port)
{
    if (!m)
        return AUD_ERR_INVALIDPARAMETER;
    int old_layout = conmon_ipc_get_version(m) < CONMON_IPC_VERSION_PORTS;
    size_t name_at = old_layout ? k_subscribe_old_name : k_subscribe_name;
    // The name field must pass conmon_wire_text_ends before any field is read; if it fails,
    // nothing is written to the outputs.
    if (!conmon_wire_text_ends(m, length, name_at, k_name))
        return AUD_ERR_INVALIDDATA;
    if (channel_type)
        *channel_type = conmon_wire_host16(m + k_channel_type);
    if (port)
        *port = old_layout ? 0 : conmon_wire_host16(m + k_subscribe_port);
    if (device_name)
        conmon_wire_copy_text(device_name, m + name_at, k_name);
    return AUD_SUCCESS;
}

aud_error conmon_ipc_remote_control_allowed_get(const uint8_t *m, size_t length, uint16_t *allowed)
{
    if (!m || !allowed)
        return AUD_ERR_INVALIDPARAMETER;
    // The flag is passed on exactly as sent, not reduced to 0 or 1.
    if (length < k_remote_control_size)
        return AUD_ERR_INVALIDDATA;
    *allowed = conmon_wire_host16(m + k_body);
    return AUD_SUCCESS;
}

aud_error conmon_ipc_send_message_get(const uint8_t *m, size_t length, uint16_t *channel_type,
                                      char *target_device_name, const conmon_message_head **head,
                                      const uint8_t **body, uint16_t *body_size)
{
    if (!m)
        return AUD_ERR_INVALIDPARAMETER;
    // This first check covers the shorter, non-control layout, so the channel type at 10 can be
    // read. A control message then needs its head at 52 to fit as well.
    if (length < k_sm_monitoring_head + CONMON_MESSAGE_HEAD_SIZE)
        return AUD_ERR_INVALIDDATA;
    uint16_t type = conmon_wire_host16(m + k_channel_type);
    size_t head_at = type == CONMON_CHANNEL_TYPE_CONTROL ? k_sm_control_head : k_sm_monitoring_head;
    if (length < head_at + CONMON_MESSAGE_HEAD_SIZE)
        return AUD_ERR_INVALIDDATA;
    const conmon_message_head *h = (const conmon_message_head *)(m + head_at);
    uint16_t total = conmon_message_head_get_total_size(h);
    // The head's total must cover at least the head and fit after head_at; this is the same rule
    // conmon_ipc_channel_message_read applies.
    if (total < CONMON_MESSAGE_HEAD_SIZE || total > length - head_at)
        return AUD_ERR_INVALIDDATA;
    if (channel_type)
        *channel_type = type;
    if (target_device_name) {
        // Only control messages carry a target name; for every other channel type an empty string
        // is returned.
        if (type == CONMON_CHANNEL_TYPE_CONTROL)
            conmon_wire_copy_text(target_device_name, m + k_sm_target, k_name);
        else
            target_device_name[0] = 0;
    }
    if (head)
        *head = h;
    if (body)
        *body = m + head_at + CONMON_MESSAGE_HEAD_SIZE;
    if (body_size)
        *body_size = (uint16_t)(total - CONMON_MESSAGE_HEAD_SIZE);
    return AUD_SUCCESS;
}
