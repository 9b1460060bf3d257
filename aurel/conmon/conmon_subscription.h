// Subscription records and the tables that hold them.
//
// A conmon client keeps two tables: rx (its own subscriptions to channels
// of other devices, with their state) and tx (the devices subscribed to its
// metering channel, with the addresses the channel sends to). A record is
// free while its flags are 0.
//
// Ownership: conmon_subscription_table_new allocates the table and its
// records in one block; conmon_subscription_table_delete frees it (NULL is
// harmless). Records handed out stay owned by the table.

#ifndef CONMON_SUBSCRIPTION_H
#define CONMON_SUBSCRIPTION_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "aud_socket.h"
#include "conmon_message_head.h"
#include "conmon_network_types.h"

#define CONMON_DEVICE_NAME_SIZE 32

// Which fields of a record are present.
enum conmon_subscription_flag {
    CONMON_SUBSCRIPTION_FLAG_CHANNEL_TYPE = 0x01,
    CONMON_SUBSCRIPTION_FLAG_NAME = 0x02,
    CONMON_SUBSCRIPTION_FLAG_CHANNEL_NUMBER = 0x04,
    CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID = 0x08,
    CONMON_SUBSCRIPTION_FLAG_ADDRESSES = 0x10,
    CONMON_SUBSCRIPTION_FLAG_STATE = 0x20
};

typedef struct conmon_subscription {
    uint32_t flags;
    uint16_t channel_type;
    char device_name[CONMON_DEVICE_NAME_SIZE];  // always NUL-terminated
    uint16_t channel_number;
    conmon_instance_id instance_id;
    conmon_address_list addresses;
    aud_sockaddr sockaddrs[CONMON_MAX_NETWORKS];
    uint16_t state;
    uint16_t connection_mask;
    uint16_t connections;
} conmon_subscription;

// Key of an rx record.
typedef struct conmon_subscription_rx_key {
    uint16_t channel_type;
    const char *device_name;  // NULL or empty: none
    uint16_t channel_number;
} conmon_subscription_rx_key;

// Key of a tx record: who subscribes to our channel.
typedef struct conmon_subscription_tx_key {
    uint16_t channel_type;
    conmon_instance_id instance_id;
    uint16_t channel_number;
} conmon_subscription_tx_key;

typedef struct conmon_subscription_table conmon_subscription_table;

// ---- Record ----

void conmon_subscription_clear(conmon_subscription *record);
void conmon_subscription_init_rx(conmon_subscription *record, const conmon_subscription_rx_key *key, uint16_t state);
void conmon_subscription_init_tx(conmon_subscription *record, const conmon_subscription_tx_key *key, uint16_t state);
// Each setter answers 1 when the record changed, else 0. NULL (or an empty
// name) removes the field.
int conmon_subscription_set_name(conmon_subscription *record, const char *name);
int conmon_subscription_set_instance_id(conmon_subscription *record, const conmon_instance_id *id);
int conmon_subscription_set_addresses(conmon_subscription *record, const conmon_address_list *addresses);
int conmon_subscription_set_status(conmon_subscription *record, uint16_t state);
int conmon_subscription_set_connections(conmon_subscription *record, uint16_t connections);
// A new mask also drops the connections outside it.
int conmon_subscription_set_connection_mask(conmon_subscription *record, uint16_t mask);
// Socket address i from address list entry i, for each valid entry.
void conmon_subscription_update_sockaddrs(conmon_subscription *record);

uint16_t conmon_subscription_get_channel_type(const conmon_subscription *record);
const char *conmon_subscription_get_name(const conmon_subscription *record);
const conmon_instance_id *conmon_subscription_get_instance_id(const conmon_subscription *record);
const conmon_address_list *conmon_subscription_get_addresses(const conmon_subscription *record);
uint16_t conmon_subscription_get_status(const conmon_subscription *record);
uint16_t conmon_subscription_get_connection_mask(const conmon_subscription *record);
uint16_t conmon_subscription_get_connections(const conmon_subscription *record);

// ---- Table ----

conmon_subscription_table *conmon_subscription_table_new(uint16_t count);
void conmon_subscription_table_delete(conmon_subscription_table *table);
uint16_t conmon_subscription_table_get_count(const conmon_subscription_table *table);
// The record at index; NULL for an index past the table.
conmon_subscription *conmon_subscription_table_get_record(conmon_subscription_table *table, uint16_t index);
// The record at index while it is in use, else NULL.
conmon_subscription *conmon_subscription_table_get_record_in_use(conmon_subscription_table *table, uint16_t index);
conmon_subscription *conmon_subscription_table_find_rx(conmon_subscription_table *table,
                                                       const conmon_subscription_rx_key *key);
// Type and name only (the channel number is not compared).
conmon_subscription *conmon_subscription_table_find_name(conmon_subscription_table *table,
                                                         const conmon_subscription_rx_key *key);
conmon_subscription *conmon_subscription_table_find_tx(conmon_subscription_table *table,
                                                       const conmon_subscription_tx_key *key);
// First free record, filled from the key; AUD_ERR_NOBUFS when none is free.
aud_error conmon_subscription_table_add_rx(conmon_subscription_table *table, const conmon_subscription_rx_key *key,
                                           uint16_t state, conmon_subscription **record);
aud_error conmon_subscription_table_add_tx(conmon_subscription_table *table, const conmon_subscription_tx_key *key,
                                           uint16_t state, conmon_subscription **record);
void conmon_subscription_table_remove(conmon_subscription_table *table, conmon_subscription *record);
void conmon_subscription_table_clear(conmon_subscription_table *table);

// ---- Updates ----

// Applies an IPC subscription list (Subscriptions Changed event or Subscribe
// response). An rx list updates the rx table, one record per device and
// channel type, and writes the records that changed or were added to
// changed[] (capacity *count on entry, the number written on return). A tx
// list replaces the tx table while transmit metering is enabled (tx_enabled)
// and reports nothing. AUD_ERR_NOBUFS when the rx table is full (the records
// before are applied), AUD_ERR_INVALIDSTATE for an rx list without rx table.
aud_error conmon_subscription_tables_update(conmon_subscription_table *rx, conmon_subscription_table *tx,
                                            int tx_enabled, const uint8_t *message, size_t length,
                                            uint16_t *count, conmon_subscription **changed);
// Record index (from 1) of the table replaced by record, or cleared for
// NULL; *changed gets it when it was replaced or cleared, else NULL.
// AUD_ERR_INVALIDDATA for index 0 or past the table.
aud_error conmon_subscription_table_set(conmon_subscription_table *table, uint16_t index,
                                        const conmon_subscription *record, conmon_subscription **changed);

#endif
