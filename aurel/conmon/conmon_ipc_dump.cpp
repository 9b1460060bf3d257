// Log dumps of conmon heads and IPC messages. Everything printed is read
// through the bounded decoders, so a malformed message dumps what it holds
// and no more.

#include <stdio.h>
#include <string.h>

#include "aud_text.h"
#include "conmon_ipc.h"
#include "conmon_ipc_wire.h"

namespace {

// Printed in a subscription line in place of an instance id or an address list when the record's
// flag bit for that field is clear.
const char k_not_available[] = "[N/A]";
const char k_tx[] = "tx";
const char k_rx[] = "rx";
// Sizes of the text buffers handed, together with their size, to the networks and legacy record
// formatters.
const size_t k_networks_text_size = 512;
const size_t k_records_text_size = 2048;

// Returns "?" when a name lookup gives NULL for an unknown code, so every %s argument passed to
// the logger points at a string.
const char *conmon_dump_name(const char *name)
{
    return name ? name : "?";
}

// Only direction 0 (local) prints "tx"; direction 1 and any other value print "rx", so an
// out-of-range direction still yields text.
const char *conmon_dump_direction(uint16_t direction)
{
    return direction == CONMON_CHANNEL_DIRECTION_LOCAL ? k_tx : k_rx;
}

// Prints the total size and class of a conmon head that starts head_at bytes into the message, and
// prints nothing when the whole head does not fit inside length.
void conmon_dump_head_line(aud_log *log, unsigned int level, const char *prefix, const uint8_t *m, size_t length,
                           size_t head_at, const char *format_prefix)
{
    // For the control layout head_at is 52, so the message must hold at least 52 +
    // CONMON_MESSAGE_HEAD_SIZE bytes before the head is read.
    if (length < head_at + CONMON_MESSAGE_HEAD_SIZE)
        return;
    const conmon_message_head *head = (const conmon_message_head *)(m + head_at);
    aud_log_printf(log, level, "%s%ssize=0x%04x class=0x%04x\n", prefix, format_prefix,
                   conmon_message_head_get_total_size(head), conmon_message_head_get_class(head));
}

void conmon_dump_connect(aud_log *log, unsigned int level, const char *prefix, const uint8_t *m, size_t length)
{
    // The top four bits are masked off, so a request sent with the no-response bits (0xF000) is
    // still dumped as a request.
    uint16_t status = conmon_ipc_get_status(m) & CONMON_IPC_STATUS_CODE_MASK;
    uint16_t version = conmon_ipc_get_version(m);
    if (status == CONMON_IPC_STATUS_REQUEST) {
        char name[CONMON_DEVICE_NAME_SIZE];
        uint16_t keepalive = 0;
        if (conmon_ipc_connect_get(m, length, name, &keepalive) != AUD_SUCCESS)
            return;
        aud_log_printf(log, level, "%sname=%s\n", prefix, name);
        // The keepalive field exists only from version 0x1400; requests of older versions print 0
        // whatever the decoder left in the variable.
        if (version >= CONMON_IPC_VERSION_KEEPALIVE)
            aud_log_printf(log, level, "%s=keepalive=%u\n", prefix, (unsigned int)keepalive);
        else
            aud_log_printf(log, level, "%skeepalive=0\n", prefix);
        return;
    }
    conmon_connect_data data;
    // Statuses other than request and response, or a record the decoder rejects, print nothing
    // past the header lines.
    if (status != CONMON_IPC_STATUS_RESPONSE || conmon_ipc_connect_response_read_record(m, length, &data) != AUD_SUCCESS)
        return;
    char id[CONMON_INSTANCE_ID_TEXT_SIZE];
    char networks[k_networks_text_size];
    aud_log_printf(log, level, "%sserver_flags=0x%04x\n", prefix, (unsigned int)data.server_flags);
    aud_log_printf(log, level, "%sserver_version=%u.%u.%u.%u\n", prefix, (unsigned int)data.server_version.major,
                   (unsigned int)data.server_version.minor, (unsigned int)data.server_version.third,
                   (unsigned int)data.server_build);
    aud_log_printf(log, level, "%saurel_device_name=%s\n", prefix, data.device_name);
    aud_log_printf(log, level, "%sdns_domain_name=%s\n", prefix, data.dns_domain_name);
    aud_log_printf(log, level, "%sid=%s\n", prefix, conmon_instance_id_to_string(&data.instance_id, id, sizeof(id)));
    aud_log_printf(log, level, "%snetworks=%d:\n%s", prefix, (int)data.networks.count,
                   conmon_networks_to_string(&data.networks, networks, sizeof(networks)));
}

// Prints the body of a Register, Deregister, Subscribe, Unsubscribe or Send Message request. The
// caller checks that the status is a request, and a failed decode ends the dump without output.
void conmon_dump_requests(aud_log *log, unsigned int level, const char *prefix, const uint8_t *m, size_t length,
                          uint16_t opcode)
{
    uint16_t version = conmon_ipc_get_version(m);
    uint16_t type = 0, direction = 0, port = 0;
    // Sized by the DNS domain name constant (256), so one buffer serves the subscribe and
    // send-message decoders that copy a device name into it.
    char name[CONMON_DNS_DOMAIN_NAME_SIZE];
    switch (opcode) {
    case CONMON_IPC_OPCODE_REGISTER:
    case CONMON_IPC_OPCODE_DEREGISTER:
        if (conmon_ipc_register_get(m, length, &type, &direction, &port) != AUD_SUCCESS)
            return;
        // A control registration prints only "control". Any other type prints direction, type name
        // and port: direction 1 with port 8700 gives "rx-<type name>/8700".
        if (type == CONMON_CHANNEL_TYPE_CONTROL)
            aud_log_printf(log, level, "%scontrol\n", prefix);
        else
            aud_log_printf(log, level, "%s%s-%s/%u\n", prefix, conmon_dump_direction(direction),
                           conmon_dump_name(conmon_channel_type_name(type)), (unsigned int)port);
        return;
    case CONMON_IPC_OPCODE_SUBSCRIBE:
    case CONMON_IPC_OPCODE_UNSUBSCRIBE:
        if (conmon_ipc_subscribe_get(m, length, &type, name, &port) != AUD_SUCCESS)
            return;
        // Subscribe requests carry a port only from version 0x1100; older layouts print just
        // type@device.
        if (version >= CONMON_IPC_VERSION_PORTS)
            aud_log_printf(log, level, "%s%s@%s/%u\n", prefix, conmon_dump_name(conmon_channel_type_name(type)), name,
                           (unsigned int)port);
        else
            aud_log_printf(log, level, "%s%s@%s\n", prefix, conmon_dump_name(conmon_channel_type_name(type)), name);
        return;
    case CONMON_IPC_OPCODE_SEND_MESSAGE: {
        // The head, body and size outputs are NULL because only the channel type and target name
        // are needed here; the head's offset is known from the layout.
        if (conmon_ipc_send_message_get(m, length, &type, name, NULL, NULL, NULL) != AUD_SUCCESS)
            return;
        if (type == CONMON_CHANNEL_TYPE_CONTROL) {
            // In the control layout the timeout's seconds and microseconds are read straight from
            // bytes 12 and 16; microseconds are zero-padded to six digits, so 2 s and 5000 us
            // print as 2.005000.
            aud_log_printf(log, level, "%schannel=control timeout=%u.%06u device_name=%s\n", prefix,
                           (unsigned int)conmon_wire_host32(m + 12), (unsigned int)conmon_wire_host32(m + 16), name);
            // Control layout: 12 bytes, then an 8-byte timeout, then a 32-byte target name, so the
            // head starts at 12 + 8 + 32 = 52. Other channel types place the head at byte 12.
            conmon_dump_head_line(log, level, prefix, m, length, 52, "");
        } else {
            aud_log_printf(log, level, "%schannel=%s\n", prefix, conmon_dump_name(conmon_channel_type_name(type)));
            conmon_dump_head_line(log, level, prefix, m, length, 12, "");
        }
        return;
    }
    default:
        return;
    }
}

} // namespace

// Writes one "  index: id addresses" line per record, each appended at the offset aud_snprintf_at
// returned for the previous line. Returns NULL only when there is no buffer; a header the decoder
// rejects leaves an empty string.
char *conmon_legacy_metering_records_to_string(const uint8_t *message, size_t length, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return NULL;
    buffer[0] = 0;
    uint16_t records = 0;
    if (conmon_ipc_legacy_metering_addresses_get_header(message, length, NULL, NULL, &records, NULL) != AUD_SUCCESS)
        return buffer;
    int at = 0;
    for (uint16_t i = 0; i < records; i++) {
        conmon_instance_id id;
        conmon_address_list list;
        // Stops at the first record the decoder rejects and keeps the lines already written.
        if (conmon_ipc_legacy_metering_addresses_get_record(message, length, i, &id, &list) != AUD_SUCCESS)
            break;
        char id_text[CONMON_INSTANCE_ID_TEXT_SIZE], list_text[CONMON_ADDRESS_LIST_TEXT_SIZE];
        at = aud_snprintf_at(buffer, size, at, "  %d: %s %s\n", (int)i,
                             conmon_instance_id_to_string(&id, id_text, sizeof(id_text)),
                             conmon_address_list_to_string(&list, list_text, sizeof(list_text)));
    }
    return buffer;
}

// A null head prints nothing and a null prefix becomes empty. One hex buffer serves both the
// device id and the vendor id; each log call uses its text before the next conversion overwrites
// it.
void conmon_message_head_dump(aud_log *log, unsigned int level, const char *prefix, const conmon_message_head *head)
{
    if (!head)
        return;
    prefix = prefix ? prefix : "";
    char hex[CONMON_DEVICE_ID_TEXT_SIZE];
    aud_log_printf(log, level, "%ssize  =%u\n", prefix, (unsigned int)conmon_message_head_get_total_size(head));
    aud_log_printf(log, level, "%sseqnum=%u\n", prefix, (unsigned int)conmon_message_head_get_seqnum(head));
    aud_log_printf(log, level, "%sclass =%u\n", prefix, (unsigned int)conmon_message_head_get_class(head));
    aud_log_printf(log, level, "%ssource=%s\n", prefix,
                   conmon_device_id_to_hex(conmon_message_head_get_source_device_id(head), hex, sizeof(hex)));
    aud_log_printf(log, level, "%sprocess=%u\n", prefix,
                   (unsigned int)conmon_message_head_get_source_process_id(head));
    aud_log_printf(log, level, "%svendor=%s\n", prefix,
                   conmon_vendor_id_to_hex(conmon_message_head_get_vendor_id(head), hex, sizeof(hex)));
}

// Prints a summary line from the header, then one line per record, stopping at the first record
// the decoder rejects.
void conmon_ipc_legacy_metering_addresses_dump(aud_log *log, unsigned int level, const char *prefix,
                                               const uint8_t *message, size_t length)
{
    prefix = prefix ? prefix : "";
    uint16_t type = 0, direction = 0, records = 0, addresses = 0;
    if (conmon_ipc_legacy_metering_addresses_get_header(message, length, &type, &direction, &records, &addresses) !=
        AUD_SUCCESS)
        return;
    aud_log_printf(log, level, "%schannel=%s-%s subscriptions=%d addresses=%d\n", prefix,
                   conmon_dump_direction(direction), conmon_dump_name(conmon_channel_type_name(type)), (int)records,
                   (int)addresses);
    for (uint16_t i = 0; i < records; i++) {
        conmon_instance_id id;
        conmon_address_list list;
        if (conmon_ipc_legacy_metering_addresses_get_record(message, length, i, &id, &list) != AUD_SUCCESS)
            break;
        char id_text[CONMON_INSTANCE_ID_TEXT_SIZE], list_text[CONMON_ADDRESS_LIST_TEXT_SIZE];
        aud_log_printf(log, level, "%s  %u: id=%s addresses=%s\n", prefix, (unsigned int)i,
                       conmon_instance_id_to_string(&id, id_text, sizeof(id_text)),
                       conmon_address_list_to_string(&list, list_text, sizeof(list_text)));
    }
}

// Shared by Subscriptions Changed events and Subscribe responses: prints a direction and count
// line, then one line per record, stopping at the first record that fails to decode.
void conmon_ipc_subscriptions_dump(aud_log *log, unsigned int level, const char *prefix, const uint8_t *message,
                                   size_t length)
{
    prefix = prefix ? prefix : "";
    uint16_t direction = 0, count = 0;
    if (conmon_ipc_subscriptions_get_header(message, length, &direction, &count) != AUD_SUCCESS)
        return;
    aud_log_printf(log, level, "%sdirection=%s num_subscriptions=%d:\n", prefix, conmon_dump_direction(direction),
                   (int)count);
    for (uint16_t i = 0; i < count; i++) {
        conmon_subscription r;
        if (conmon_ipc_subscriptions_get_record(message, length, i, &r) != AUD_SUCCESS)
            break;
        char number[8], id_text[CONMON_INSTANCE_ID_TEXT_SIZE], list_text[CONMON_ADDRESS_LIST_TEXT_SIZE];
        // The channel number is formatted into its own 8-byte buffer; snprintf truncates anything
        // longer than 7 characters.
        snprintf(number, sizeof(number), "%u", (unsigned int)r.channel_number);
        // The instance id and addresses are shown only when the record's flags mark them as
        // present; otherwise [N/A] stands in.
        const char *id = (r.flags & CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID)
                             ? conmon_instance_id_to_string(&r.instance_id, id_text, sizeof(id_text))
                             : k_not_available;
        const char *addresses = (r.flags & CONMON_SUBSCRIPTION_FLAG_ADDRESSES)
                                    ? conmon_address_list_to_string(&r.addresses, list_text, sizeof(list_text))
                                    : k_not_available;
        // Each line reads 'type@device/number', then the state name, id, addresses, and the
        // connection bytes and mask in hex.
        aud_log_printf(log, level, "%s  '%s@%s/%s': status=%s instance_id=%s addresses=%s connections=%x/%x\n", prefix,
                       conmon_dump_name(conmon_channel_type_name(r.channel_type)), r.device_name, number,
                       conmon_dump_name(conmon_subscription_status_name(r.state)), id, addresses,
                       (unsigned int)r.connections, (unsigned int)r.connection_mask);
    }
}

// Needs at least the 10-byte header and prints nothing otherwise. Header fields are always
// printed. The body is decoded only for request, response and event statuses, and only for the
// opcodes listed below.
void conmon_ipc_dump(aud_log *log, unsigned int level, const char *prefix, const uint8_t *m, size_t length)
{
    if (!m || length < CONMON_IPC_HEADER_SIZE)
        return;
    prefix = prefix ? prefix : "";
    uint16_t opcode = conmon_ipc_get_opcode(m);
    uint16_t status = conmon_ipc_get_status(m);
    aud_log_printf(log, level, "%svers  =0x%04x\n", prefix, (unsigned int)conmon_ipc_get_version(m));
    aud_log_printf(log, level, "%ssize  =0x%04x\n", prefix, (unsigned int)conmon_ipc_get_size(m));
    aud_log_printf(log, level, "%sseqnum=0x%04x\n", prefix, (unsigned int)conmon_ipc_get_seqnum(m));
    aud_log_printf(log, level, "%sopcode=0x%04x (%s)\n", prefix, (unsigned int)opcode,
                   conmon_dump_name(conmon_ipc_opcode_name(opcode)));
    aud_log_printf(log, level, "%sstatus=0x%04x (%s)\n", prefix, (unsigned int)status,
                   conmon_dump_name(conmon_ipc_status_name(status)));
    // The status is compared after masking off the top four bits: 0xF000 masks to 0 (request) and
    // the dump continues, while 7 (invalid data) stops after the header lines.
    if ((status & CONMON_IPC_STATUS_CODE_MASK) > CONMON_IPC_STATUS_EVENT)
        return;
    // Register, Deregister, Unsubscribe, Send Message and Subscribe bodies are dumped only for
    // requests.
    int request = (status & CONMON_IPC_STATUS_CODE_MASK) == CONMON_IPC_STATUS_REQUEST;
    char name[CONMON_DNS_DOMAIN_NAME_SIZE];
    char text[k_records_text_size];
    switch (opcode) {
    case CONMON_IPC_OPCODE_CONNECT:
        conmon_dump_connect(log, level, prefix, m, length);
        break;
    case CONMON_IPC_OPCODE_SET_DEVICE_NAME:
    case CONMON_IPC_OPCODE_DEVICE_NAME_CHANGED:
        if (conmon_ipc_device_name_read(m, length, name) == AUD_SUCCESS)
            aud_log_printf(log, level, "aurel_device_name=%s\n", name);
        break;
    case CONMON_IPC_OPCODE_SET_REMOTE_CONTROL_ALLOWED: {
        uint16_t allowed = 0;
        if (conmon_ipc_remote_control_allowed_get(m, length, &allowed) == AUD_SUCCESS)
            aud_log_printf(log, level, "remote_control_allowed=%s\n", allowed ? "true" : "false");
        break;
    }
    case CONMON_IPC_OPCODE_REGISTER:
    case CONMON_IPC_OPCODE_DEREGISTER:
    case CONMON_IPC_OPCODE_UNSUBSCRIBE:
    case CONMON_IPC_OPCODE_SEND_MESSAGE:
        if (request)
            conmon_dump_requests(log, level, prefix, m, length, opcode);
        break;
    // A Subscribe response is dumped as subscription records, but only when it has bytes past the
    // 10-byte header; a bare header has no record to read.
    case CONMON_IPC_OPCODE_SUBSCRIBE:
        if (request)
            conmon_dump_requests(log, level, prefix, m, length, opcode);
        else if (length > CONMON_IPC_HEADER_SIZE)
            conmon_ipc_subscriptions_dump(log, level, prefix, m, length);
        break;
    case CONMON_IPC_OPCODE_NETWORKS_CHANGED: {
        conmon_networks networks;
        if (conmon_ipc_networks_read(m, length, &networks) == AUD_SUCCESS)
            aud_log_printf(log, level, "networks=%d:\n%s", (int)networks.count,
                           conmon_networks_to_string(&networks, text, sizeof(text)));
        break;
    }
    case CONMON_IPC_OPCODE_DNS_DOMAIN_NAME_CHANGED:
        if (conmon_ipc_dns_domain_name_read(m, length, name) == AUD_SUCCESS)
            aud_log_printf(log, level, "dns_domain_name=%s\n", name);
        break;
    case CONMON_IPC_OPCODE_CHANNEL_MESSAGE:
    case CONMON_IPC_OPCODE_NAMED_CHANNEL_MESSAGE: {
        conmon_ipc_channel_message cm;
        // One decoder serves both opcodes and checks the channel type, direction and embedded head
        // before anything is printed.
        if (conmon_ipc_channel_message_read(m, length, &cm) != AUD_SUCCESS)
            break;
        uint16_t size = conmon_message_head_get_total_size(cm.head);
        uint16_t message_class = conmon_message_head_get_class(cm.head);
        // Named messages also print the sender name. An unnamed control message omits the
        // direction, and any other channel prints direction and type.
        if (opcode == CONMON_IPC_OPCODE_NAMED_CHANNEL_MESSAGE)
            aud_log_printf(log, level, "%schannel=%s-%s  source='%s' size=0x%04x class=0x%04x\n", prefix,
                           conmon_dump_direction(cm.direction), conmon_dump_name(conmon_channel_type_name(cm.channel_type)),
                           cm.sender_name, (unsigned int)size, (unsigned int)message_class);
        else if (cm.channel_type == CONMON_CHANNEL_TYPE_CONTROL)
            aud_log_printf(log, level, "%schannel=control size=0x%04x class=0x%04x\n", prefix, (unsigned int)size,
                           (unsigned int)message_class);
        else
            aud_log_printf(log, level, "%schannel=%s-%s  size=0x%04x class=0x%04x\n", prefix,
                           conmon_dump_direction(cm.direction), conmon_dump_name(conmon_channel_type_name(cm.channel_type)),
                           (unsigned int)size, (unsigned int)message_class);
        break;
    }
    // Legacy metering and Subscriptions Changed events are handed to their own dump functions,
    // which read the header and records themselves.
    case CONMON_IPC_OPCODE_LEGACY_METERING_ADDRESSES:
        conmon_ipc_legacy_metering_addresses_dump(log, level, prefix, m, length);
        break;
    case CONMON_IPC_OPCODE_SUBSCRIPTIONS_CHANGED:
        conmon_ipc_subscriptions_dump(log, level, prefix, m, length);
        break;
    default:
        break;
    }
}
