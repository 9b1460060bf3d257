// The conmon IPC: requests, responses and events between a conmon client
// and the conmon server over the local unix datagram socket.
//
// A message is a 10-byte header in host byte order, then an opcode's body.
// Nothing here keeps state: encoders fill a caller's buffer (its capacity
// given, AUD_ERR_TRUNCATED when the message does not fit) and decoders read
// a received message together with its length, never past it. Both sides of
// the protocol are here, the server's included, so that a stand-in server
// and the client share one codec.
//
// conmon_ipc_validate is run on every received message before any decoder;
// the decoders still check every offset and count they use against the
// length, so a message that skipped validation cannot make them read past
// its end.

#ifndef CONMON_IPC_H
#define CONMON_IPC_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "aud_log.h"
#include "conmon_message_head.h"
#include "conmon_network_types.h"
#include "conmon_subscription.h"

#define CONMON_IPC_HEADER_SIZE 10
// Room of the client's transmit and receive buffers.
#define CONMON_IPC_BUFFER_SIZE 6940
#define CONMON_IPC_VERSION 0x1503
#define CONMON_IPC_VERSION_MASK 0xF000
#define CONMON_IPC_VERSION_FAMILY 0x1000
// First versions of the newer layouts.
#define CONMON_IPC_VERSION_PORTS 0x1100           // register port, subscribe port, 72-byte records
#define CONMON_IPC_VERSION_SHORT_NETWORKS 0x1200  // 36-byte network records
#define CONMON_IPC_VERSION_CONNECTIONS 0x1300     // connection bytes in subscription records
#define CONMON_IPC_VERSION_KEEPALIVE 0x1400       // keepalive in Connect, server version in its response

#define CONMON_IPC_STATUS_CODE_MASK 0x0FFF
// Top bits of a request's status word when its sender wants no response.
#define CONMON_IPC_STATUS_NO_RESPONSE 0xF000

#define CONMON_CHANNEL_TYPE_COUNT 9
#define CONMON_CHANNEL_TYPE_NONE 0xFFFF
#define CONMON_DNS_DOMAIN_NAME_SIZE 256

enum conmon_ipc_opcode {
    CONMON_IPC_OPCODE_NULL = 0x0000,
    CONMON_IPC_OPCODE_CONNECT = 0x0100,
    CONMON_IPC_OPCODE_DISCONNECT = 0x0101,
    CONMON_IPC_OPCODE_SET_DEVICE_NAME = 0x0200,
    CONMON_IPC_OPCODE_SET_REMOTE_CONTROL_ALLOWED = 0x0210,
    CONMON_IPC_OPCODE_REGISTER = 0x0300,
    CONMON_IPC_OPCODE_DEREGISTER = 0x0301,
    CONMON_IPC_OPCODE_SUBSCRIBE = 0x0310,
    CONMON_IPC_OPCODE_UNSUBSCRIBE = 0x0311,
    CONMON_IPC_OPCODE_ENABLE_TX_METERING = 0x0320,
    CONMON_IPC_OPCODE_DISABLE_TX_METERING = 0x0321,
    CONMON_IPC_OPCODE_CLEAR_REMOTE = 0x0330,
    CONMON_IPC_OPCODE_SEND_MESSAGE = 0x0400,
    CONMON_IPC_OPCODE_SEND_MESSAGE_TO_DDM = 0x0401,
    CONMON_IPC_OPCODE_NETWORKS_CHANGED = 0x0500,
    CONMON_IPC_OPCODE_DEVICE_NAME_CHANGED = 0x0501,
    CONMON_IPC_OPCODE_DNS_DOMAIN_NAME_CHANGED = 0x0502,
    CONMON_IPC_OPCODE_CHANNEL_MESSAGE = 0x0510,
    CONMON_IPC_OPCODE_NAMED_CHANNEL_MESSAGE = 0x0511,
    CONMON_IPC_OPCODE_LEGACY_METERING_ADDRESSES = 0x0520,
    CONMON_IPC_OPCODE_SUBSCRIPTIONS_CHANGED = 0x0521
};

enum conmon_ipc_status {
    CONMON_IPC_STATUS_REQUEST = 0,
    CONMON_IPC_STATUS_RESPONSE = 1,
    CONMON_IPC_STATUS_EVENT = 2,
    CONMON_IPC_STATUS_INVALID_VERSION = 3,
    CONMON_IPC_STATUS_INVALID_SIZE = 4,
    CONMON_IPC_STATUS_INVALID_OPCODE = 5,
    CONMON_IPC_STATUS_INVALID_STATUS = 6,
    CONMON_IPC_STATUS_INVALID_DATA = 7,
    CONMON_IPC_STATUS_INTERNAL_ERROR = 8,
    CONMON_IPC_STATUS_NOT_SUPPORTED = 9,
    CONMON_IPC_STATUS_TIMEOUT = 10,
    CONMON_IPC_STATUS_INVALID_STATE = 11,
    CONMON_IPC_STATUS_NO_BUFFERS = 12,
    CONMON_IPC_STATUS_NOT_FOUND = 13
};

enum conmon_channel_type {
    CONMON_CHANNEL_TYPE_CONTROL = 0,
    CONMON_CHANNEL_TYPE_METERING = 1,
    CONMON_CHANNEL_TYPE_STATUS = 2,
    CONMON_CHANNEL_TYPE_BROADCAST = 3,
    CONMON_CHANNEL_TYPE_LOCAL = 4,
    CONMON_CHANNEL_TYPE_SERIAL = 5,
    CONMON_CHANNEL_TYPE_KEEPALIVE = 6,
    CONMON_CHANNEL_TYPE_VENDOR_BROADCAST = 7,
    CONMON_CHANNEL_TYPE_MONITORING = 8
};

enum conmon_channel_direction {
    CONMON_CHANNEL_DIRECTION_LOCAL = 0,  // "tx" in subscription lists
    CONMON_CHANNEL_DIRECTION_REMOTE = 1, // "rx"
    CONMON_CHANNEL_DIRECTION_COUNT = 2
};

// Origin bits of a received control message.
enum conmon_ipc_origin {
    CONMON_IPC_ORIGIN_MASK = 0x03,
    CONMON_IPC_ORIGIN_ADHOC = 2,
    CONMON_IPC_ORIGIN_DDM = 3
};

// Bit 0 of the server flags: the server takes requests that want no answer.
#define CONMON_SERVER_FLAG_NO_RESPONSE 0x0001

typedef struct conmon_ipc_code_name {
    uint32_t code;
    const char *name;
} conmon_ipc_code_name;

// Name tables, each closed by {0, NULL}.
extern const conmon_ipc_code_name CONMON_IPC_OPCODE_MAP[];
extern const conmon_ipc_code_name CONMON_IPC_STATUS_MAP[];

typedef struct conmon_server_version {
    uint8_t major;
    uint8_t minor;
    uint16_t third;
} conmon_server_version;

// What a Connect response tells the client.
typedef struct conmon_connect_data {
    uint16_t server_flags;
    conmon_server_version server_version;
    uint32_t server_build;
    char device_name[CONMON_DEVICE_NAME_SIZE];
    char dns_domain_name[CONMON_DNS_DOMAIN_NAME_SIZE];
    conmon_instance_id instance_id;
    conmon_networks networks;
} conmon_connect_data;

// A received Channel Message (0x0510) or Named Channel Message (0x0511).
typedef struct conmon_ipc_channel_message {
    uint16_t channel_type;
    uint16_t direction;
    uint8_t origin;              // 0x0510 only
    // 0x0511 only, empty when the sender is not named; a sender's name that
    // fills its whole 32-byte field is cut to 31 characters.
    char sender_name[CONMON_DEVICE_NAME_SIZE];
    const conmon_message_head *head;
    const uint8_t *body;
    uint16_t body_size;
} conmon_ipc_channel_message;

// ---- Header ----

uint16_t conmon_ipc_get_version(const uint8_t *message);
uint16_t conmon_ipc_get_size(const uint8_t *message);
uint16_t conmon_ipc_get_seqnum(const uint8_t *message);
uint16_t conmon_ipc_get_opcode(const uint8_t *message);
uint16_t conmon_ipc_get_status(const uint8_t *message);
void conmon_ipc_set_seqnum(uint8_t *message, uint16_t seqnum);
void conmon_ipc_set_status(uint8_t *message, uint16_t status);
// A bare header (size 10); AUD_ERR_TRUNCATED for a capacity below 10.
aud_error conmon_ipc_header_init(uint8_t *message, size_t capacity, uint16_t version, uint16_t seqnum,
                                 uint16_t opcode, uint16_t status);

// ---- Validation, statuses and names ----

// IPC status code: 0 when the message may be decoded, else 3, 4, 6, 7 or 9.
uint16_t conmon_ipc_validate(const uint8_t *message, size_t length);
aud_error conmon_ipc_status_to_error(uint16_t status);
uint16_t conmon_ipc_error_to_status(aud_error error, uint16_t success_status);
const char *conmon_ipc_status_name(uint16_t status);
const char *conmon_ipc_opcode_name(uint16_t opcode);
const char *conmon_channel_type_name(uint16_t channel_type);
uint16_t conmon_channel_type_from_name(const char *name);
const char *conmon_subscription_status_name(uint16_t state);
const char *conmon_client_change_flag_name(unsigned int bit);

// ---- Client encoders ----

aud_error conmon_ipc_connect_init(uint8_t *message, size_t capacity, uint16_t version, uint16_t seqnum,
                                  const char *client_name, uint16_t keepalive);
aud_error conmon_ipc_register_init(uint8_t *message, size_t capacity, uint16_t version, uint16_t seqnum,
                                   int do_register, uint16_t channel_type, uint16_t direction, uint16_t port);
aud_error conmon_ipc_subscribe_init(uint8_t *message, size_t capacity, uint16_t version, uint16_t seqnum,
                                    uint16_t channel_type, const char *device_name, uint16_t port);
aud_error conmon_ipc_unsubscribe_init(uint8_t *message, size_t capacity, uint16_t version, uint16_t seqnum,
                                      uint16_t channel_type, const char *device_name, uint16_t port);
aud_error conmon_ipc_tx_metering_init(uint8_t *message, size_t capacity, uint16_t version, uint16_t seqnum,
                                      int enable);
aud_error conmon_ipc_device_name_init(uint8_t *message, size_t capacity, uint16_t version, uint16_t seqnum,
                                      uint16_t opcode, uint16_t status, const char *device_name);
aud_error conmon_ipc_remote_control_allowed_init(uint8_t *message, size_t capacity, uint16_t version,
                                                 uint16_t seqnum, int allowed);
typedef struct conmon_ipc_timeout {
    uint32_t seconds;
    uint32_t microseconds;
} conmon_ipc_timeout;
// Channel type 0 uses the control layout (timeout and target device name);
// AUD_ERR_INVALIDPARAMETER for a body above 1448 bytes or a channel type
// above 8.
aud_error conmon_ipc_send_message_init(uint8_t *message, size_t capacity, uint16_t version, uint16_t seqnum,
                                       uint16_t channel_type, const conmon_ipc_timeout *timeout,
                                       const char *target_device_name, uint16_t message_class,
                                       const uint8_t *vendor_id, const uint8_t *body, size_t body_length);
aud_error conmon_ipc_send_message_to_ddm_init(uint8_t *message, size_t capacity, uint16_t version,
                                              uint16_t seqnum, uint16_t channel_type, uint16_t message_class,
                                              const uint8_t *vendor_id, const uint8_t *body, size_t body_length,
                                              uint8_t flag);

// ---- Server encoders (each caps the version it writes at 0x1503) ----

// Echo of a Register/Deregister request as its response.
aud_error conmon_ipc_response_init(uint8_t *message, size_t capacity, const uint8_t *request, size_t request_length);
aud_error conmon_ipc_connect_response_init(uint8_t *message, size_t capacity, uint16_t version, uint16_t seqnum,
                                           const conmon_connect_data *data);
aud_error conmon_ipc_networks_changed_init(uint8_t *message, size_t capacity, uint16_t version,
                                           const conmon_networks *networks);
// A Subscriptions Changed event (status 2) with room for count records,
// which conmon_ipc_subscription_record_encode then fills.
aud_error conmon_ipc_subscriptions_init(uint8_t *message, size_t capacity, uint16_t version, uint16_t direction,
                                        uint16_t count);
// A Subscribe response carrying one record.
aud_error conmon_ipc_subscription_response_init(uint8_t *message, size_t capacity, uint16_t version,
                                                uint16_t seqnum, uint16_t direction,
                                                const conmon_subscription *record);
aud_error conmon_ipc_subscription_record_encode(uint8_t *message, size_t length, uint16_t index,
                                                const conmon_subscription *record);
// Records carry an instance id and up to two addresses each.
typedef struct conmon_ipc_legacy_metering_record {
    conmon_instance_id instance_id;
    conmon_address_list addresses;
} conmon_ipc_legacy_metering_record;
aud_error conmon_ipc_legacy_metering_addresses_init(uint8_t *message, size_t capacity, uint16_t version,
                                                    uint16_t direction,
                                                    const conmon_ipc_legacy_metering_record *records,
                                                    uint16_t count);
// A Channel Message event carrying a conmon head and body.
aud_error conmon_ipc_channel_message_init(uint8_t *message, size_t capacity, uint16_t version,
                                          uint16_t channel_type, uint16_t direction, uint8_t origin,
                                          const conmon_message_head *head, const uint8_t *body,
                                          size_t body_length);
aud_error conmon_ipc_named_channel_message_init(uint8_t *message, size_t capacity, uint16_t version,
                                                uint16_t channel_type, uint16_t direction,
                                                const char *sender_name, const conmon_message_head *head,
                                                const uint8_t *body, size_t body_length);

// ---- Client decoders ----

aud_error conmon_ipc_connect_response_read(const uint8_t *message, size_t length, uint16_t *server_flags,
                                           conmon_server_version *server_version, uint32_t *server_build,
                                           char *device_name, char *dns_domain_name,
                                           conmon_instance_id *server_id, conmon_networks *networks);
aud_error conmon_ipc_connect_response_read_record(const uint8_t *message, size_t length, conmon_connect_data *data);
aud_error conmon_ipc_networks_read(const uint8_t *message, size_t length, conmon_networks *networks);
// A 32-byte name field (0x0200 response, 0x0501 event), always terminated.
aud_error conmon_ipc_device_name_read(const uint8_t *message, size_t length, char *name);
aud_error conmon_ipc_dns_domain_name_read(const uint8_t *message, size_t length, char *name);
// The channel type and direction are checked against their tables, and the
// embedded head against the message: AUD_ERR_INVALIDDATA otherwise.
aud_error conmon_ipc_channel_message_read(const uint8_t *message, size_t length, conmon_ipc_channel_message *out);
aud_error conmon_ipc_subscriptions_get_header(const uint8_t *message, size_t length, uint16_t *direction,
                                              uint16_t *count);
aud_error conmon_ipc_subscriptions_get_record(const uint8_t *message, size_t length, uint16_t index,
                                              conmon_subscription *record);
aud_error conmon_ipc_legacy_metering_addresses_get_header(const uint8_t *message, size_t length,
                                                          uint16_t *channel_type, uint16_t *direction,
                                                          uint16_t *record_count, uint16_t *address_count);
aud_error conmon_ipc_legacy_metering_addresses_get_record(const uint8_t *message, size_t length, uint16_t index,
                                                          conmon_instance_id *instance_id,
                                                          conmon_address_list *addresses);

// ---- Server decoders ----

aud_error conmon_ipc_connect_get(const uint8_t *message, size_t length, char *client_name, uint16_t *keepalive);
aud_error conmon_ipc_register_get(const uint8_t *message, size_t length, uint16_t *channel_type,
                                  uint16_t *direction, uint16_t *port);
aud_error conmon_ipc_subscribe_get(const uint8_t *message, size_t length, uint16_t *channel_type,
                                   char *device_name, uint16_t *port);
aud_error conmon_ipc_remote_control_allowed_get(const uint8_t *message, size_t length, uint16_t *allowed);
// The channel type, head and body of a Send Message request; the target
// device name (control layout only) is copied when name is given.
aud_error conmon_ipc_send_message_get(const uint8_t *message, size_t length, uint16_t *channel_type,
                                      char *target_device_name, const conmon_message_head **head,
                                      const uint8_t **body, uint16_t *body_size);

// ---- Comparison and text ----

int conmon_address_compare(const conmon_address *a, const conmon_address *b);
int conmon_address_list_compare(const conmon_address_list *a, const conmon_address_list *b);
#define CONMON_DEVICE_ID_TEXT_SIZE 17
#define CONMON_INSTANCE_ID_TEXT_SIZE 22
#define CONMON_ADDRESS_LIST_TEXT_SIZE 48
char *conmon_device_id_to_text(const uint8_t *device_id, char *buffer, size_t size);
uint8_t *conmon_device_id_from_hex(const char *text, size_t length, uint8_t *device_id);
uint8_t *conmon_device_id_from_string(const char *text, uint8_t *device_id);
char *conmon_device_id_to_hex(const uint8_t *device_id, char *buffer, size_t size);
char *conmon_vendor_id_to_hex(const uint8_t *vendor_id, char *buffer, size_t size);
char *conmon_instance_id_to_string(const conmon_instance_id *id, char *buffer, size_t size);
char *conmon_address_list_to_string(const conmon_address_list *list, char *buffer, size_t size);
char *conmon_networks_to_string(const conmon_networks *networks, char *buffer, size_t size);
// One line per record of a Legacy Metering Addresses event.
char *conmon_legacy_metering_records_to_string(const uint8_t *message, size_t length, char *buffer, size_t size);

// ---- Dumps to a logger, each line led by prefix ----

void conmon_message_head_dump(aud_log *log, unsigned int level, const char *prefix, const conmon_message_head *head);
void conmon_ipc_dump(aud_log *log, unsigned int level, const char *prefix, const uint8_t *message, size_t length);
void conmon_ipc_legacy_metering_addresses_dump(aud_log *log, unsigned int level, const char *prefix,
                                               const uint8_t *message, size_t length);
void conmon_ipc_subscriptions_dump(aud_log *log, unsigned int level, const char *prefix, const uint8_t *message,
                                   size_t length);

#endif
