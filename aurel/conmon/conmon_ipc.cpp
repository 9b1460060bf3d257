// Conmon IPC header, validation of received messages, and the name and
// status tables.

#include "conmon_ipc.h"

#include <strings.h>

#include "conmon_ipc_layout.h"
#include "conmon_ipc_wire.h"

namespace {

using namespace conmon_ipc_layout;

// Header fields.
const size_t k_off_version = 0;
// Header fields are 16-bit values in host order, two bytes apart, read and written through
// conmon_wire_host16 and conmon_wire_put_host16.
const size_t k_off_size = 2;
const size_t k_off_seqnum = 4;
const size_t k_off_opcode = 6;
const size_t k_off_status = 8;

// Status rows in code order, so a code indexes its own row.
struct conmon_ipc_status_row {
    uint16_t code;
    const char *name;
    // The error a reply with this status maps to; request, response and event map to success.
    aud_error error;
};

// conmon_ipc_status_to_error and conmon_ipc_status_name index this array by the masked code, so a
// row out of order would shift every later mapping.
const conmon_ipc_status_row k_status_rows[] = {
    {CONMON_IPC_STATUS_REQUEST, "Request", AUD_SUCCESS},
    {CONMON_IPC_STATUS_RESPONSE, "Response", AUD_SUCCESS},
    {CONMON_IPC_STATUS_EVENT, "Event", AUD_SUCCESS},
    {CONMON_IPC_STATUS_INVALID_VERSION, "Invalid version", AUD_ERR_VERSION},
    {CONMON_IPC_STATUS_INVALID_SIZE, "Invalid size", AUD_ERR_INVALIDDATA},
    {CONMON_IPC_STATUS_INVALID_OPCODE, "Invalid opcode", AUD_ERR_INVALIDDATA},
    {CONMON_IPC_STATUS_INVALID_STATUS, "Invalid status", AUD_ERR_INVALIDDATA},
    {CONMON_IPC_STATUS_INVALID_DATA, "Invalid data", AUD_ERR_INVALIDDATA},
    {CONMON_IPC_STATUS_INTERNAL_ERROR, "Internal error", AUD_ERR_SYSTEM},
    {CONMON_IPC_STATUS_NOT_SUPPORTED, "Not Supported", AUD_ERR_NOTSUPPORTED},
    {CONMON_IPC_STATUS_TIMEOUT, "Timeout", AUD_ERR_TIMEDOUT},
    {CONMON_IPC_STATUS_INVALID_STATE, "Invalid State", AUD_ERR_INVALIDSTATE},
    {CONMON_IPC_STATUS_NO_BUFFERS, "No Buffers", AUD_ERR_NOBUFS},
    {CONMON_IPC_STATUS_NOT_FOUND, "Not Found", AUD_ERR_NOTFOUND},
};
// Codes at or past this count fall outside the table: errors map to AUD_ERR_SYSTEM and names to
// NULL.
const size_t k_status_row_count = sizeof(k_status_rows) / sizeof(k_status_rows[0]);

// The reverse map for a server's answer; errors not listed are internal.
struct conmon_ipc_error_row {
    aud_error error;
    uint16_t status;
};

// Errors may share a status: both AUD_ERR_INVALIDPARAMETER and AUD_ERR_INVALIDDATA become
// INVALID_DATA, which conmon_ipc_status_to_error maps back to AUD_ERR_INVALIDDATA, so a round trip
// does not always return the first error.
const conmon_ipc_error_row k_error_rows[] = {
    {AUD_ERR_INVALIDPARAMETER, CONMON_IPC_STATUS_INVALID_DATA},
    {AUD_ERR_INVALIDDATA, CONMON_IPC_STATUS_INVALID_DATA},
    {AUD_ERR_INVALIDSTATE, CONMON_IPC_STATUS_INVALID_STATE},
    {AUD_ERR_NOTSUPPORTED, CONMON_IPC_STATUS_NOT_SUPPORTED},
    {AUD_ERR_TIMEDOUT, CONMON_IPC_STATUS_TIMEOUT},
    {AUD_ERR_NOTFOUND, CONMON_IPC_STATUS_NOT_FOUND},
    {AUD_ERR_NOBUFS, CONMON_IPC_STATUS_NO_BUFFERS},
};

// Ends with a NULL name, which conmon_ipc_lookup and conmon_channel_type_from_name stop on.
const conmon_ipc_code_name k_channel_type_names[] = {
    {CONMON_CHANNEL_TYPE_CONTROL, "control"},
    {CONMON_CHANNEL_TYPE_METERING, "metering"},
    {CONMON_CHANNEL_TYPE_STATUS, "status"},
    {CONMON_CHANNEL_TYPE_BROADCAST, "broadcast"},
    {CONMON_CHANNEL_TYPE_LOCAL, "local"},
    {CONMON_CHANNEL_TYPE_SERIAL, "serial"},
    {CONMON_CHANNEL_TYPE_KEEPALIVE, "keepalive"},
    {CONMON_CHANNEL_TYPE_VENDOR_BROADCAST, "vendor_broadcast"},
    {CONMON_CHANNEL_TYPE_MONITORING, "monitoring"},
    {0, NULL},
};

// Rows are not in numeric order; the lookup scans them all, so order does not matter, and a code
// found nowhere gives NULL.
const conmon_ipc_code_name k_subscription_status_names[] = {
    {0x000, "none"},          {0x001, "preparing"},     {0x010, "unresolved"},   {0x002, "resolved"},
    {0x011, "unicast"},       {0x012, "multicast"},     {0x013, "domain"},       {0x101, "comms error"},
    {0x102, "no connection"}, {0x103, "invalid reply"}, {0x104, "policy"},       {0x110, "tx no channel"},
    {0, NULL},
};

// Codes are bit numbers of change flags, not masks: the flag at bit 6 is named by 6, not by 0x40.
const conmon_ipc_code_name k_change_flag_names[] = {
    {0, "domain changing"},          {1, "domain changed"},     {2, "ddm connection changed"},
    {3, "local connection changed"}, {4, "local ready changed"}, {5, "remote ready changed"},
    {6, "max body size changed"},    {0, NULL},
};

// A table lookup: the first row's code may be 0, so the walk ends on the
// NULL name, never on the code.
const char *conmon_ipc_lookup(const conmon_ipc_code_name *table, uint32_t code)
{
    for (; table->name; table++) {
        if (table->code == code)
            return table->name;
    }
    return NULL;
}

int conmon_ipc_is_valid_channel_type(uint16_t type)
{
    return type < CONMON_CHANNEL_TYPE_COUNT;
}

// The conmon head embedded at head_offset: its total size must cover at
// least the head itself, and the message must hold all of it.
uint16_t conmon_ipc_check_embedded_head(const uint8_t *m, size_t length, size_t head_offset)
{
    // The total size is read in big-endian order at head_offset + 2, unlike the host-order IPC
    // fields. Callers have already checked that the size covers head_offset +
    // CONMON_MESSAGE_HEAD_SIZE, so this read stays inside the message.
    uint16_t total = conmon_wire_be16(m + head_offset + 2);
    if (total < CONMON_MESSAGE_HEAD_SIZE)
        return CONMON_IPC_STATUS_INVALID_DATA;
    // For example, with the head at offset 20 and a total of 30, the message must be at least 50
    // bytes; longer messages pass.
    if (length < (size_t)total + head_offset)
        return CONMON_IPC_STATUS_INVALID_DATA;
    return 0;
}

uint16_t conmon_ipc_validate_connect(const uint8_t *m, size_t size, uint16_t version, uint16_t status)
{
    // Connect is checked only as request or response; an event is refused.
    if (status == CONMON_IPC_STATUS_EVENT)
        return CONMON_IPC_STATUS_INVALID_STATUS;
    if (status == CONMON_IPC_STATUS_REQUEST) {
        // strlen below reads the name only after conmon_wire_text_ends has accepted that field.
        if (!conmon_wire_text_ends(m, size, k_body, k_name))
            return CONMON_IPC_STATUS_INVALID_DATA;
        if (size < strlen((const char *)m + k_body) + 11)
            return CONMON_IPC_STATUS_INVALID_SIZE;
        return 0;
    }
    // Older versions use fixed-size network records: size must equal count records plus the
    // records start exactly, so trailing bytes fail with INVALID_DATA.
    if (version < CONMON_IPC_VERSION_SHORT_NETWORKS) {
        if (size < k_cr_old_records)
            return CONMON_IPC_STATUS_INVALID_SIZE;
        if (size != k_net_old_record * conmon_wire_host16(m + k_cr_old_count) + k_cr_old_records)
            return CONMON_IPC_STATUS_INVALID_DATA;
        return 0;
    }
    if (size < k_cr_records)
        return CONMON_IPC_STATUS_INVALID_SIZE;
    // Newer versions carry count, record size and records offset in the message itself. The sum is
    // computed in 32 bits: 65535 * 65535 + 65535 is 4294901760, below 2^32, so it cannot wrap.
    uint32_t expected = (uint32_t)conmon_wire_host16(m + k_cr_count) * conmon_wire_host16(m + k_cr_record_size) +
                        conmon_wire_host16(m + k_cr_offset);
    if (size != expected)
        return CONMON_IPC_STATUS_INVALID_DATA;
    return 0;
}

uint16_t conmon_ipc_validate_subscribe(const uint8_t *m, size_t size, uint16_t version, uint16_t status,
                                       uint16_t opcode)
{
    int old_layout = version < CONMON_IPC_VERSION_PORTS;
    if (status == CONMON_IPC_STATUS_EVENT)
        return CONMON_IPC_STATUS_INVALID_STATUS;
    if (status == CONMON_IPC_STATUS_RESPONSE) {
        // Only a subscribe response with a body is checked; unsubscribe responses and header-only
        // responses pass.
        if (opcode != CONMON_IPC_OPCODE_SUBSCRIBE || size <= k_body)
            return 0;
        // The record count itself must be inside the message.
        size_t first = old_layout ? k_sub_old_records : k_sub_records;
        if (size < first)
            return CONMON_IPC_STATUS_INVALID_SIZE;
        size_t record = old_layout ? k_sub_old_record : k_sub_record;
        // A lower bound, so bytes after the records pass: a count of 3 needs first + 3 * record
        // bytes.
        if (size < record * conmon_wire_host16(m + k_sub_count) + first)
            return CONMON_IPC_STATUS_INVALID_SIZE;
        return 0;
    }
    // A request must reach more than one byte past the name's start, and its channel type must be
    // at least METERING and below the count.
    if (size <= (old_layout ? k_subscribe_old_name : k_subscribe_name) + 1)
        return CONMON_IPC_STATUS_INVALID_SIZE;
    uint16_t type = conmon_wire_host16(m + k_channel_type);
    if (type < CONMON_CHANNEL_TYPE_METERING || !conmon_ipc_is_valid_channel_type(type))
        return CONMON_IPC_STATUS_INVALID_DATA;
    if (!conmon_wire_text_ends(m, size, old_layout ? k_subscribe_old_name : k_subscribe_name, k_name))
        return CONMON_IPC_STATUS_INVALID_DATA;
    return 0;
}

uint16_t conmon_ipc_validate_send_message(const uint8_t *m, size_t size, uint16_t status)
{
    // Responses to a send are not body-checked.
    if (status == CONMON_IPC_STATUS_RESPONSE)
        return 0;
    if (status == CONMON_IPC_STATUS_EVENT)
        return CONMON_IPC_STATUS_INVALID_STATUS;
    // This bound is checked before the channel type field is read.
    if (size < k_sm_monitoring_head + CONMON_MESSAGE_HEAD_SIZE)
        return CONMON_IPC_STATUS_INVALID_SIZE;
    uint16_t type = conmon_wire_host16(m + k_channel_type);
    // Monitoring types carry the embedded head at k_sm_monitoring_head; control messages also
    // carry a target name and their head at k_sm_control_head.
    if (type != CONMON_CHANNEL_TYPE_CONTROL) {
        if (!conmon_ipc_is_valid_channel_type(type))
            return CONMON_IPC_STATUS_INVALID_DATA;
        return conmon_ipc_check_embedded_head(m, size, k_sm_monitoring_head);
    }
    if (!conmon_wire_text_ends(m, size, k_sm_target, k_name))
        return CONMON_IPC_STATUS_INVALID_DATA;
    if (size < k_sm_control_head + CONMON_MESSAGE_HEAD_SIZE)
        return CONMON_IPC_STATUS_INVALID_DATA;
    return conmon_ipc_check_embedded_head(m, size, k_sm_control_head);
}

uint16_t conmon_ipc_validate_channel_message(const uint8_t *m, size_t size, uint16_t status, size_t head_offset)
{
    // Channel messages are accepted only as events.
    if (status != CONMON_IPC_STATUS_EVENT)
        return CONMON_IPC_STATUS_INVALID_STATUS;
    if (size < head_offset + CONMON_MESSAGE_HEAD_SIZE)
        return CONMON_IPC_STATUS_INVALID_SIZE;
    // Type and direction index the client's callback table.
    if (!conmon_ipc_is_valid_channel_type(conmon_wire_host16(m + k_channel_type)) ||
        conmon_wire_host16(m + k_direction) >= CONMON_CHANNEL_DIRECTION_COUNT)
        return CONMON_IPC_STATUS_INVALID_DATA;
    return conmon_ipc_check_embedded_head(m, size, head_offset);
}

} // namespace

// NULL-ended like the private tables and searched by conmon_ipc_opcode_name.
const conmon_ipc_code_name CONMON_IPC_OPCODE_MAP[] = {
    {CONMON_IPC_OPCODE_NULL, "NULL"},
    {CONMON_IPC_OPCODE_CONNECT, "Connect"},
    {CONMON_IPC_OPCODE_DISCONNECT, "Disconnect"},
    {CONMON_IPC_OPCODE_SET_DEVICE_NAME, "Set Aurel Device Name"},
    {CONMON_IPC_OPCODE_SET_REMOTE_CONTROL_ALLOWED, "SET_REMOTE_CONTROL_ALLOWED"},
    {CONMON_IPC_OPCODE_REGISTER, "Register"},
    {CONMON_IPC_OPCODE_DEREGISTER, "Deregister"},
    {CONMON_IPC_OPCODE_SUBSCRIBE, "Subscribe"},
    {CONMON_IPC_OPCODE_UNSUBSCRIBE, "Unsubscribe"},
    {CONMON_IPC_OPCODE_ENABLE_TX_METERING, "Enable Tx Metering"},
    {CONMON_IPC_OPCODE_DISABLE_TX_METERING, "Disable Tx Metering"},
    {CONMON_IPC_OPCODE_SEND_MESSAGE, "Send Message"},
    {CONMON_IPC_OPCODE_NETWORKS_CHANGED, "Networks Changed"},
    {CONMON_IPC_OPCODE_DEVICE_NAME_CHANGED, "Aurel Device Name Changed"},
    {CONMON_IPC_OPCODE_DNS_DOMAIN_NAME_CHANGED, "DNS_DOMAIN_NAME_CHANGED"},
    {CONMON_IPC_OPCODE_CHANNEL_MESSAGE, "Channel Message"},
    {CONMON_IPC_OPCODE_NAMED_CHANNEL_MESSAGE, "Named Channel Message"},
    {CONMON_IPC_OPCODE_LEGACY_METERING_ADDRESSES, "Legacy Metering Addresses"},
    {CONMON_IPC_OPCODE_SUBSCRIPTIONS_CHANGED, "Subscriptions Changed"},
    {0, NULL},
};

// Same names as k_status_rows, but searched by code rather than indexed.
const conmon_ipc_code_name CONMON_IPC_STATUS_MAP[] = {
    {CONMON_IPC_STATUS_REQUEST, "Request"},
    {CONMON_IPC_STATUS_RESPONSE, "Response"},
    {CONMON_IPC_STATUS_EVENT, "Event"},
    {CONMON_IPC_STATUS_INVALID_VERSION, "Invalid version"},
    {CONMON_IPC_STATUS_INVALID_SIZE, "Invalid size"},
    {CONMON_IPC_STATUS_INVALID_OPCODE, "Invalid opcode"},
    {CONMON_IPC_STATUS_INVALID_STATUS, "Invalid status"},
    {CONMON_IPC_STATUS_INVALID_DATA, "Invalid data"},
    {CONMON_IPC_STATUS_INTERNAL_ERROR, "Internal error"},
    {CONMON_IPC_STATUS_NOT_SUPPORTED, "Not Supported"},
    {CONMON_IPC_STATUS_TIMEOUT, "Timeout"},
    {CONMON_IPC_STATUS_INVALID_STATE, "Invalid State"},
    {CONMON_IPC_STATUS_NO_BUFFERS, "No Buffers"},
    {CONMON_IPC_STATUS_NOT_FOUND, "Not Found"},
    {0, NULL},
};

uint16_t conmon_ipc_get_version(const uint8_t *message)
{
    return conmon_wire_host16(message + k_off_version);
}

uint16_t conmon_ipc_get_size(const uint8_t *message)
{
    return conmon_wire_host16(message + k_off_size);
}

uint16_t conmon_ipc_get_seqnum(const uint8_t *message)
{
    return conmon_wire_host16(message + k_off_seqnum);
}

uint16_t conmon_ipc_get_opcode(const uint8_t *message)
{
    return conmon_wire_host16(message + k_off_opcode);
}

uint16_t conmon_ipc_get_status(const uint8_t *message)
{
    return conmon_wire_host16(message + k_off_status);
}

void conmon_ipc_set_seqnum(uint8_t *message, uint16_t seqnum)
{
    conmon_wire_put_host16(message + k_off_seqnum, seqnum);
}

void conmon_ipc_set_status(uint8_t *message, uint16_t status)
{
    conmon_wire_put_host16(message + k_off_status, status);
}

aud_error conmon_ipc_header_init(uint8_t *message, size_t capacity, uint16_t version, uint16_t seqnum,
                                 uint16_t opcode, uint16_t status)
{
    // The capacity check comes before any write, so a short buffer is left untouched.
    if (!message)
        return AUD_ERR_INVALIDPARAMETER;
    if (capacity < CONMON_IPC_HEADER_SIZE)
        return AUD_ERR_TRUNCATED;
    conmon_wire_put_host16(message + k_off_version, version);
    // The size field starts at CONMON_IPC_HEADER_SIZE, covering the header alone.
    conmon_wire_put_host16(message + k_off_size, CONMON_IPC_HEADER_SIZE);
    conmon_wire_put_host16(message + k_off_seqnum, seqnum);
    conmon_wire_put_host16(message + k_off_opcode, opcode);
    conmon_wire_put_host16(message + k_off_status, status);
    return AUD_SUCCESS;
}

// Returns 0 when the message is acceptable, otherwise the IPC status to report.
uint16_t conmon_ipc_validate(const uint8_t *m, size_t size)
{
    if (!m || size < CONMON_IPC_HEADER_SIZE)
        return CONMON_IPC_STATUS_INVALID_SIZE;
    uint16_t version = conmon_ipc_get_version(m);
    // Only the family bits of the version are compared; the full version then picks the layouts
    // below.
    if ((version & CONMON_IPC_VERSION_MASK) != CONMON_IPC_VERSION_FAMILY)
        return CONMON_IPC_STATUS_INVALID_VERSION;
    // The size field must equal the received size exactly.
    if (conmon_ipc_get_size(m) != size)
        return CONMON_IPC_STATUS_INVALID_SIZE;
    // Statuses above EVENT are error replies, which pass without body checks.
    uint16_t status = conmon_ipc_get_status(m) & CONMON_IPC_STATUS_CODE_MASK;
    if (status > CONMON_IPC_STATUS_EVENT)
        return 0;
    uint16_t opcode = conmon_ipc_get_opcode(m);
    int old_ports = version < CONMON_IPC_VERSION_PORTS;
    switch (opcode) {
    case CONMON_IPC_OPCODE_NULL:
    case CONMON_IPC_OPCODE_DISCONNECT:
    case CONMON_IPC_OPCODE_ENABLE_TX_METERING:
    case CONMON_IPC_OPCODE_DISABLE_TX_METERING:
    case CONMON_IPC_OPCODE_CLEAR_REMOTE:
        // These opcodes carry no body beyond the header.
        return 0;
    case CONMON_IPC_OPCODE_CONNECT:
        return conmon_ipc_validate_connect(m, size, version, status);
    case CONMON_IPC_OPCODE_SET_DEVICE_NAME:
    case CONMON_IPC_OPCODE_DEVICE_NAME_CHANGED:
        // Device name messages need room for a full name field after the header.
        return size < k_body + k_name ? CONMON_IPC_STATUS_INVALID_SIZE : 0;
    case CONMON_IPC_OPCODE_SET_REMOTE_CONTROL_ALLOWED:
        return size < k_remote_control_size ? CONMON_IPC_STATUS_INVALID_SIZE : 0;
    case CONMON_IPC_OPCODE_REGISTER:
    case CONMON_IPC_OPCODE_DEREGISTER:
        // Register responses pass unchecked, events are refused, and requests need the version's
        // size and a channel type and direction in range.
        if (status == CONMON_IPC_STATUS_RESPONSE)
            return 0;
        if (status == CONMON_IPC_STATUS_EVENT)
            return CONMON_IPC_STATUS_INVALID_STATUS;
        if (size < (old_ports ? k_register_old_size : k_register_size))
            return CONMON_IPC_STATUS_INVALID_SIZE;
        if (!conmon_ipc_is_valid_channel_type(conmon_wire_host16(m + k_channel_type)) ||
            conmon_wire_host16(m + k_direction) >= CONMON_CHANNEL_DIRECTION_COUNT)
            return CONMON_IPC_STATUS_INVALID_DATA;
        return 0;
    case CONMON_IPC_OPCODE_SUBSCRIBE:
    case CONMON_IPC_OPCODE_UNSUBSCRIBE:
        return conmon_ipc_validate_subscribe(m, size, version, status, opcode);
    case CONMON_IPC_OPCODE_SEND_MESSAGE:
        return conmon_ipc_validate_send_message(m, size, status);
    case CONMON_IPC_OPCODE_SEND_MESSAGE_TO_DDM: {
        if (status == CONMON_IPC_STATUS_RESPONSE)
            return 0;
        if (status == CONMON_IPC_STATUS_EVENT)
            return CONMON_IPC_STATUS_INVALID_STATUS;
        if (size < k_ddm_head + CONMON_MESSAGE_HEAD_SIZE)
            return CONMON_IPC_STATUS_INVALID_SIZE;
        uint16_t type = conmon_wire_host16(m + k_channel_type);
        // As for subscribe, types below METERING are refused.
        if (type < CONMON_CHANNEL_TYPE_METERING || !conmon_ipc_is_valid_channel_type(type))
            return CONMON_IPC_STATUS_INVALID_DATA;
        return conmon_ipc_check_embedded_head(m, size, k_ddm_head);
    }
    case CONMON_IPC_OPCODE_NETWORKS_CHANGED: {
        if (status != CONMON_IPC_STATUS_EVENT)
            return CONMON_IPC_STATUS_INVALID_STATUS;
        int old_networks = version < CONMON_IPC_VERSION_SHORT_NETWORKS;
        if (size < (old_networks ? k_networks_event_old_records : k_networks_event_records))
            return CONMON_IPC_STATUS_INVALID_SIZE;
        size_t count = conmon_wire_host16(m + k_networks_count);
        // Exact size: in the newer layout a count of 2 needs 2 * k_net_record +
        // k_networks_event_records bytes.
        if (size != (old_networks ? k_net_old_record * count + k_networks_event_old_records
                                  : k_net_record * count + k_networks_event_records))
            return CONMON_IPC_STATUS_INVALID_DATA;
        return 0;
    }
    case CONMON_IPC_OPCODE_DNS_DOMAIN_NAME_CHANGED:
        return size < k_body + CONMON_DNS_DOMAIN_NAME_SIZE ? CONMON_IPC_STATUS_INVALID_SIZE : 0;
    case CONMON_IPC_OPCODE_CHANNEL_MESSAGE:
        return conmon_ipc_validate_channel_message(m, size, status, k_channel_message_head);
    case CONMON_IPC_OPCODE_NAMED_CHANNEL_MESSAGE:
        return conmon_ipc_validate_channel_message(m, size, status, k_named_channel_message_head);
    case CONMON_IPC_OPCODE_LEGACY_METERING_ADDRESSES: {
        if (status != CONMON_IPC_STATUS_EVENT)
            return CONMON_IPC_STATUS_INVALID_STATUS;
        if (size < k_lm_records)
            return CONMON_IPC_STATUS_INVALID_SIZE;
        size_t records = conmon_wire_host16(m + k_lm_record_count);
        size_t addresses = conmon_wire_host16(m + k_lm_address_count);
        // Both kinds of entry count towards the exact size: records * k_lm_record + addresses *
        // k_address_entry + k_lm_records.
        if (size != k_lm_record * records + k_address_entry * addresses + k_lm_records)
            return CONMON_IPC_STATUS_INVALID_DATA;
        return 0;
    }
    case CONMON_IPC_OPCODE_SUBSCRIPTIONS_CHANGED: {
        if (status != CONMON_IPC_STATUS_EVENT)
            return CONMON_IPC_STATUS_INVALID_STATUS;
        size_t first = old_ports ? k_sub_old_records : k_sub_records;
        size_t record = old_ports ? k_sub_old_record : k_sub_record;
        // The first test short-circuits, so the count field is read only when it lies inside the
        // message; the second is a lower bound.
        if (size < first || size < record * conmon_wire_host16(m + k_sub_count) + first)
            return CONMON_IPC_STATUS_INVALID_SIZE;
        return 0;
    }
    default:
        // Unknown opcodes report NOT_SUPPORTED rather than invalid data.
        return CONMON_IPC_STATUS_NOT_SUPPORTED;
    }
}

aud_error conmon_ipc_status_to_error(uint16_t status)
{
    // Status bits outside CONMON_IPC_STATUS_CODE_MASK are dropped before indexing.
    uint16_t code = status & CONMON_IPC_STATUS_CODE_MASK;
    if (code >= k_status_row_count)
        return AUD_ERR_SYSTEM;
    return k_status_rows[code].error;
}

uint16_t conmon_ipc_error_to_status(aud_error error, uint16_t success_status)
{
    // A success is reported with the caller's status, for example a response or an event.
    if (error == AUD_SUCCESS)
        return success_status;
    for (const conmon_ipc_error_row &row : k_error_rows) {
        if (row.error == error)
            return row.status;
    }
    // Any error not in k_error_rows is reported as an internal error.
    return CONMON_IPC_STATUS_INTERNAL_ERROR;
}

const char *conmon_ipc_status_name(uint16_t status)
{
    uint16_t code = status & CONMON_IPC_STATUS_CODE_MASK;
    return code < k_status_row_count ? k_status_rows[code].name : NULL;
}

const char *conmon_ipc_opcode_name(uint16_t opcode)
{
    return conmon_ipc_lookup(CONMON_IPC_OPCODE_MAP, opcode);
}

const char *conmon_channel_type_name(uint16_t channel_type)
{
    return conmon_ipc_lookup(k_channel_type_names, channel_type);
}

uint16_t conmon_channel_type_from_name(const char *name)
{
    if (!name)
        return CONMON_CHANNEL_TYPE_NONE;
    for (const conmon_ipc_code_name *row = k_channel_type_names; row->name; row++) {
        // The match is exact and case-sensitive; NULL or unknown names give
        // CONMON_CHANNEL_TYPE_NONE.
        if (strcmp(row->name, name) == 0)
            return (uint16_t)row->code;
    }
    return CONMON_CHANNEL_TYPE_NONE;
}

const char *conmon_subscription_status_name(uint16_t state)
{
    return conmon_ipc_lookup(k_subscription_status_names, state);
}

const char *conmon_client_change_flag_name(unsigned int bit)
{
    return conmon_ipc_lookup(k_change_flag_names, bit);
}
