// The routing model: the in-memory picture of one device's routing
// resources (transmit channels, labels and flows; receive channels and
// flows; display groups), each table split into the media kinds 3 audio,
// 4 video and 5 ancillary.
//
// Every record is allocated once, when the device's capabilities are known,
// in pools sized from them; afterwards only the number of active records of
// each kind changes (dr_model_update_limits, then dr_model_commit). Records
// of a table lie at record-size steps, and a user of the model may pass
// larger record sizes to append fields of its own behind the model's part.
//
// Ownership: the model owns both sides, their tables, pools and display
// groups; records point into the pools and own nothing. dr_model_free
// releases everything (NULL is harmless). The model is used on one thread.

#ifndef DR_MODEL_H
#define DR_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "aud_socket.h"
#include "aurel_formats.h"
#include "dr_channel_set.h"

enum {
    // Channel, label and flow name fields: up to 32 characters and the NUL.
    k_dr_name_size = 33,
    k_dr_kind_first = AUREL_MEDIA_KIND_AUDIO,
    k_dr_kind_count = 3,
    // Kind 1 in lookups and counts stands for every kind.
    k_dr_kind_all = 1,
    k_dr_no_signal_level = 0x7FFF,
};

typedef struct dr_model_sizes {
    uint32_t txchannel;
    uint32_t txlabel;
    uint32_t txflow_slot;
    uint32_t txflow_address;
    uint32_t txflow;
    uint32_t rxchannel_interface;
    uint32_t rxchannel;
    uint32_t rxflow_slot_set;
    uint32_t rxflow_address;
    uint32_t rxflow;
    uint32_t txside;
    uint32_t rxside;
    uint32_t model;
    uint32_t display_group;
} dr_model_sizes;

// Counts of one media kind; a kind whose interface count is 0 is absent.
typedef struct dr_model_limits {
    uint16_t interfaces;
    uint16_t tx_channels;
    uint16_t tx_labels;
    uint16_t tx_flows;
    uint16_t tx_slots;
    uint16_t reserved;
    uint16_t rx_slots;
    uint16_t rx_channels;
    uint16_t rx_flows;
} dr_model_limits;

// The head every pooled record starts with. id: 1-based position in the
// table's active list (0 while inactive); number: 1-based within its kind,
// fixed at creation.
typedef struct dr_model_record {
    uint16_t id;
    uint16_t reserved;
    uint32_t kind;
    uint16_t number;
    uint16_t extra;  // receive flows: cleared with the flow
} dr_model_record;

struct dr_model;
struct dr_model_txside;
struct dr_model_rxside;

typedef struct dr_flow_address {
    aud_sockaddr address;
    uint8_t status;  // 1: the flow is up on that interface
} dr_flow_address;

typedef struct dr_transport {
    uint16_t kind;  // 1 plain, 2 RTP with parameters, 0 unknown
    uint64_t origin_session_id;
    uint64_t origin_session_version;
    uint32_t origin_address;
    uint32_t media_clock_offset;
    uint8_t flag;
} dr_transport;

typedef struct dr_txchannel {
    dr_model_record head;
    uint16_t display_group;
    char name[k_dr_name_size];
    char default_name[k_dr_name_size];
    struct dr_model_txside *side;
    uint16_t flags;
    aurel_channel_attrs attrs;
    aurel_media_format format;
    int16_t signal_level;
    uint16_t value_a;
    uint16_t value_b;
} dr_txchannel;

typedef struct dr_rxchannel {
    dr_model_record head;
    uint16_t display_group;
    char name[k_dr_name_size];
    char default_name[k_dr_name_size];
    struct dr_model_rxside *side;
    uint16_t flags;
    uint16_t status;
    uint32_t value;
    uint16_t flow_slot;
    char subscribed_channel[k_dr_name_size];
    char subscribed_device[k_dr_name_size];
    uint8_t subscription_status;
    aurel_channel_attrs attrs;
    uint32_t subscription_changed;
    uint8_t *interfaces;  // one receive state byte per interface
    aurel_media_format format;
    int16_t signal_level;
} dr_rxchannel;

typedef struct dr_txlabel {
    dr_model_record head;
    char name[k_dr_name_size];
    struct dr_model_txside *side;
    dr_txchannel *channel;  // NULL: a free label
} dr_txlabel;

typedef struct dr_txflow {
    dr_model_record head;
    char name[k_dr_name_size];
    char default_name[k_dr_name_size];
    struct dr_model_txside *side;
    uint32_t reserved_a;
    uint32_t flags;
    uint32_t reserved_b;
    dr_flow_address *addresses;
    uint16_t num_addresses;
    char first_string[k_dr_name_size];
    char second_string[k_dr_name_size];
    uint32_t latency_ns;
    aurel_channel_attrs attrs;
    aurel_media_format format;
    dr_txchannel **slots;  // the channel each slot carries, or NULL
    uint16_t num_slots;
    uint16_t value;
    dr_transport transport;
} dr_txflow;

// Receive flow field mask bits.
enum dr_rxflow_field {
    DR_RXFLOW_FIELD_FLAG0 = 0x1,
    DR_RXFLOW_FIELD_NAME = 0x2,
    DR_RXFLOW_FIELD_SAMPLE_RATE = 0x4,
    DR_RXFLOW_FIELD_ENCODING = 0x8,
    DR_RXFLOW_FIELD_VALUE_A = 0x10,
    DR_RXFLOW_FIELD_LATENCY = 0x20,
    DR_RXFLOW_FIELD_FIRST_STRING = 0x40,
    DR_RXFLOW_FIELD_SECOND_STRING = 0x80,
    DR_RXFLOW_FIELD_SLOT_COUNT = 0x100,
    DR_RXFLOW_FIELD_ADDRESS_COUNT = 0x200,
    DR_RXFLOW_FIELD_SLOTS = 0x400,
    DR_RXFLOW_FIELD_ADDRESSES = 0x800,
    DR_RXFLOW_FIELD_TRANSPORT = 0x8000,
    DR_RXFLOW_FIELD_FLAG1 = 0x10000,
    DR_RXFLOW_FIELD_MEDIA_CLOCK = 0x20000,
    DR_RXFLOW_FIELD_ORIGIN = 0x40000,
    DR_RXFLOW_FIELDS_ALL = 0x78FFF,
};

// Receive flow flag bits.
enum {
    DR_RXFLOW_FLAG0 = 0x1,
    DR_RXFLOW_FLAG1 = 0x2,
};

typedef struct dr_rxflow {
    dr_model_record head;
    char name[k_dr_name_size];
    char default_name[k_dr_name_size];
    struct dr_model_rxside *side;
    uint32_t cleared;
    uint32_t config_type;
    uint16_t flags;
    uint32_t field_mask;
    uint32_t latency_ns;
    char first_string[k_dr_name_size];
    char second_string[k_dr_name_size];
    uint16_t num_addresses;
    dr_flow_address *addresses;
    uint8_t rx_state;
    uint32_t status;
    uint32_t attr_flag;
    aurel_media_format format;
    dr_channel_set *slots;
    uint16_t num_slots;
    uint16_t slot_capacity;
    uint16_t value_a;
    uint16_t value_b;
    dr_transport transport;
    // Address entries the flow owns room for: decoders and merges never
    // write past it.
    uint16_t address_capacity;
} dr_rxflow;

typedef struct dr_display_group {
    uint16_t id;
    char name[k_dr_name_size];
} dr_display_group;

typedef struct dr_model_kind_table {
    uint16_t count;
    uint16_t active;
    uint16_t spare;
    void **records;      // count + spare, in creation order
    void **active_list;  // into the table's all-records array; NULL when none
    uint32_t record_size;
    uint8_t *memory;
} dr_model_kind_table;

typedef struct dr_model_table {
    uint16_t total;
    uint16_t active;
    uint16_t spare;
    void **all;  // active records first; NULL until finalised
    dr_model_kind_table kinds[k_dr_kind_count];
    int changed;
    uint32_t record_align;
} dr_model_table;

// A block of count records and an array of pointers into it.
typedef struct dr_pool {
    uint32_t count;
    uint32_t size;
    uint8_t *memory;
    void **items;
    uint32_t used;  // handed out while building
} dr_pool;

typedef struct dr_model_txside {
    struct dr_model *model;
    void **txchannels;
    void **txlabels;
    void **txflows;
    dr_model_table channels;
    dr_model_table flows;
    dr_model_table labels;
    dr_pool slot_entries;
    dr_pool addresses;
} dr_model_txside;

typedef struct dr_model_rxside {
    struct dr_model *model;
    void **rxchannels;
    void **rxflows;
    dr_model_table channels;
    dr_model_table flows;
    dr_pool interfaces;
    dr_pool slot_sets;
    dr_pool addresses;
    uint8_t *slot_bytes;
} dr_model_rxside;

typedef struct dr_model {
    dr_model_sizes sizes;
    dr_model_limits max_totals;
    dr_model_limits max_limits[k_dr_kind_count];
    dr_model_limits current_totals;
    dr_model_limits current_limits[k_dr_kind_count];
    int changed;
    char name[k_dr_name_size];
    char second_name[k_dr_name_size];
    dr_model_txside *txside;
    dr_model_rxside *rxside;
    uint16_t num_display_groups;
    dr_display_group *display_groups;
    int built;
} dr_model;

// ---------------------------------------------------------------------------
// Life cycle

void dr_model_sizes_init(dr_model_sizes *sizes);
// AUD_ERR_INVALIDPARAMETER for NULL, AUD_ERR_INVALIDDATA for a size below its
// minimum, AUD_ERR_NOMEMORY.
aud_error dr_model_new(const dr_model_sizes *sizes, dr_model **out);
// Kind 3..5: stores the maximum limits and creates the kind's tables.
aud_error dr_model_set_kind_limits(dr_model *model, uint32_t kind, const dr_model_limits *limits);
void dr_model_set_num_display_groups(dr_model *model, uint16_t count);
// AUD_ERR_INVALIDSTATE when built twice, AUD_ERR_ALREADY for a second
// display group pool, AUD_ERR_NOMEMORY.
aud_error dr_model_build(dr_model *model);
// AUD_ERR_INVALIDPARAMETER (kind), AUD_ERR_NOTSUPPORTED (absent kind),
// AUD_ERR_INVALIDDATA (above a maximum; nothing changes).
aud_error dr_model_update_limits(dr_model *model, uint32_t kind, const dr_model_limits *limits);
aud_error dr_model_commit(dr_model *model);
// new, audio limits, build; the model is freed on failure.
aud_error dr_model_create(const dr_model_limits *audio, const dr_model_sizes *sizes, dr_model **out);
aud_error dr_model_update(dr_model *model, const dr_model_limits *audio);
void dr_model_free(dr_model *model);

// ---------------------------------------------------------------------------
// Counts and lookups

// Current count of a kind (kind 1: every kind; other kinds: 0).
const dr_model_limits *dr_model_get_current_limits(const dr_model *model, uint32_t kind);
uint16_t dr_model_get_num_txchannels(const dr_model *model, uint32_t kind);
uint16_t dr_model_get_num_rxchannels(const dr_model *model, uint32_t kind);
uint16_t dr_model_get_num_txlabels(const dr_model *model, uint32_t kind);
uint16_t dr_model_get_num_txflows(const dr_model *model, uint32_t kind);
uint16_t dr_model_get_num_rxflows(const dr_model *model, uint32_t kind);
uint16_t dr_model_get_txflow_slots(const dr_model *model, uint32_t kind);
uint16_t dr_model_get_rxflow_slots(const dr_model *model, uint32_t kind);
uint16_t dr_model_get_interfaces(const dr_model *model, uint32_t kind);

// Active counts of the tables.
uint16_t dr_model_table_get_active(const dr_model_table *table);
// The per-kind part (kind 1: NULL; kind 3..5 only when it has records).
const dr_model_kind_table *dr_model_table_get_kind(const dr_model_table *table, uint32_t kind);

// Lookups: by 0-based position in the active list, by id (1..active), by
// kind and number (kind 1: by id; 3..5: 1..current count of the kind).
dr_txchannel *dr_model_txchannel_at(const dr_model *model, unsigned int position);
dr_txchannel *dr_model_txchannel_by_id(const dr_model *model, uint16_t id);
dr_txchannel *dr_model_txchannel_by_kind(const dr_model *model, uint32_t kind, uint16_t number);
dr_rxchannel *dr_model_rxchannel_at(const dr_model *model, unsigned int position);
dr_rxchannel *dr_model_rxchannel_by_id(const dr_model *model, uint16_t id);
dr_rxchannel *dr_model_rxchannel_by_kind(const dr_model *model, uint32_t kind, uint16_t number);
dr_txflow *dr_model_txflow_at(const dr_model *model, unsigned int position);
dr_txflow *dr_model_txflow_by_id(const dr_model *model, uint16_t id);
dr_txflow *dr_model_txflow_by_kind(const dr_model *model, uint32_t kind, uint16_t number);
dr_rxflow *dr_model_rxflow_at(const dr_model *model, unsigned int position);
dr_rxflow *dr_model_rxflow_by_id(const dr_model *model, uint16_t id);
dr_rxflow *dr_model_rxflow_by_kind(const dr_model *model, uint32_t kind, uint16_t number);
dr_txlabel *dr_model_txlabel_at(const dr_model *model, unsigned int position);
dr_txlabel *dr_model_txlabel_by_id(const dr_model *model, uint16_t id);
dr_display_group *dr_model_display_group_at(const dr_model *model, unsigned int position);

// The kind's spare receive flow (never active, never in the all-records
// array): its number set to 0 and its slot capacity to the kind's current
// slots per receive flow; NULL when the kind has no records.
dr_rxflow *dr_model_get_spare_rxflow(dr_model_rxside *side, uint32_t kind);

// Record fields.
// The custom name when set, else the default name when set, else NULL.
const char *dr_model_record_name(const char *name, const char *default_name);
const char *dr_rxchannel_get_name(const dr_rxchannel *channel);
const char *dr_txflow_record_name(const dr_txflow *flow);
const char *dr_rxflow_record_name(const dr_rxflow *flow);
aud_error dr_txchannel_set_format(dr_txchannel *channel, const aurel_media_format *format);
aud_error dr_rxchannel_set_format(dr_rxchannel *channel, const aurel_media_format *format);
void dr_txflow_set_transport(dr_txflow *flow, const dr_transport *transport);
void dr_rxflow_set_transport(dr_rxflow *flow, const dr_transport *transport);

// Derived counts.
uint16_t dr_model_count_txflows_with_slots(const dr_model *model);
uint16_t dr_model_count_labels_with_channel(const dr_model *model);
uint16_t dr_flow_addresses_up(const dr_flow_address *addresses, uint16_t count, uint32_t *mask);

// AUD_ERR_INVALIDDATA for a size below its minimum; 1 when every transmit
// channel, label and flow record i lies at record-size steps and has id i,
// else 0.
int dr_model_check(const dr_model *model);
int dr_model_equals(const dr_model *a, const dr_model *b);

#endif
