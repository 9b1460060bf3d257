// Subscription records and tables.

#include "conmon_subscription.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "aud_text.h"
#include "conmon_ipc.h"

// Records lie inline after count; the table and its records come from one calloc and are freed
// together by conmon_subscription_table_delete.
struct conmon_subscription_table {
    uint16_t count;
    conmon_subscription records[1];  // count records, allocated with the table
};

namespace {

// Flags set by the initialisers: a receive record is keyed by device name, a transmit record by
// instance id, and both carry a channel type, number and state.
const uint32_t k_rx_flags = CONMON_SUBSCRIPTION_FLAG_CHANNEL_TYPE | CONMON_SUBSCRIPTION_FLAG_NAME |
                            CONMON_SUBSCRIPTION_FLAG_CHANNEL_NUMBER | CONMON_SUBSCRIPTION_FLAG_STATE;
const uint32_t k_tx_flags = CONMON_SUBSCRIPTION_FLAG_CHANNEL_TYPE | CONMON_SUBSCRIPTION_FLAG_CHANNEL_NUMBER |
                            CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID | CONMON_SUBSCRIPTION_FLAG_STATE;
// Lookup flag sets; a record passes the flag test when it has any of these bits, which also rules
// out free records, whose flags are 0.
const uint32_t k_key_flags_rx = CONMON_SUBSCRIPTION_FLAG_CHANNEL_TYPE | CONMON_SUBSCRIPTION_FLAG_NAME |
                                CONMON_SUBSCRIPTION_FLAG_CHANNEL_NUMBER;
const uint32_t k_key_flags_tx = CONMON_SUBSCRIPTION_FLAG_CHANNEL_TYPE | CONMON_SUBSCRIPTION_FLAG_CHANNEL_NUMBER |
                                CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID;

int conmon_subscription_names_equal(const char *a, const char *b)
{
    // Case-insensitive and bounded by CONMON_DEVICE_NAME_SIZE; a NULL name compares as an empty
    // one, so NULL and an empty string match.
    return strncasecmp(a ? a : "", b ? b : "", CONMON_DEVICE_NAME_SIZE) == 0;
}

} // namespace

// ---- Record ----

void conmon_subscription_clear(conmon_subscription *record)
{
    // Zero flags mark the record free for conmon_subscription_table_first_free; a NULL record is
    // ignored.
    if (record)
        memset(record, 0, sizeof(*record));
}

void conmon_subscription_init_rx(conmon_subscription *record, const conmon_subscription_rx_key *key, uint16_t state)
{
    // Clearing first drops the addresses, connections and masks of whatever the slot held before.
    conmon_subscription_clear(record);
    record->flags = k_rx_flags;
    record->channel_type = key->channel_type;
    // With a NULL device name the name stays empty, although the name flag is still set.
    if (key->device_name)
        aud_strlcpy(record->device_name, key->device_name, sizeof(record->device_name));
    record->channel_number = key->channel_number;
    record->state = state;
}

void conmon_subscription_init_tx(conmon_subscription *record, const conmon_subscription_tx_key *key, uint16_t state)
{
    conmon_subscription_clear(record);
    record->flags = k_tx_flags;
    record->channel_type = key->channel_type;
    record->instance_id = key->instance_id;
    record->channel_number = key->channel_number;
    record->state = state;
}

int conmon_subscription_set_name(conmon_subscription *record, const char *name)
{
    // A NULL or empty name removes the name. The result is 1 only when the record changed:
    // renaming to the same name, or removing a name that is not set, gives 0.
    if (name && name[0]) {
        // This comparison is case-sensitive, unlike the lookups, so a change of case alone is
        // stored and reported as a change.
        if ((record->flags & CONMON_SUBSCRIPTION_FLAG_NAME) &&
            strncmp(record->device_name, name, sizeof(record->device_name) - 1) == 0)
            return 0;
        record->flags |= CONMON_SUBSCRIPTION_FLAG_NAME;
        aud_strlcpy(record->device_name, name, sizeof(record->device_name));
        return 1;
    }
    if (!(record->flags & CONMON_SUBSCRIPTION_FLAG_NAME))
        return 0;
    record->flags &= ~(uint32_t)CONMON_SUBSCRIPTION_FLAG_NAME;
    memset(record->device_name, 0, sizeof(record->device_name));
    return 1;
}

int conmon_subscription_set_instance_id(conmon_subscription *record, const conmon_instance_id *id)
{
    // Same rule as the name: NULL clears id and flag, an equal id leaves the record as it is and
    // gives 0.
    if (id) {
        if ((record->flags & CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID) && conmon_instance_id_equals(&record->instance_id, id))
            return 0;
        record->flags |= CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID;
        record->instance_id = *id;
        return 1;
    }
    if (!(record->flags & CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID))
        return 0;
    record->flags &= ~(uint32_t)CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID;
    memset(&record->instance_id, 0, sizeof(record->instance_id));
    return 1;
}

int conmon_subscription_set_addresses(conmon_subscription *record, const conmon_address_list *addresses)
{
    if (addresses) {
        // Only a nonzero result from conmon_address_list_compare replaces the stored list.
        if ((record->flags & CONMON_SUBSCRIPTION_FLAG_ADDRESSES) &&
            conmon_address_list_compare(&record->addresses, addresses) == 0)
            return 0;
        record->flags |= CONMON_SUBSCRIPTION_FLAG_ADDRESSES;
        record->addresses = *addresses;
        return 1;
    }
    if (!(record->flags & CONMON_SUBSCRIPTION_FLAG_ADDRESSES))
        return 0;
    record->flags &= ~(uint32_t)CONMON_SUBSCRIPTION_FLAG_ADDRESSES;
    memset(&record->addresses, 0, sizeof(record->addresses));
    return 1;
}

int conmon_subscription_set_status(conmon_subscription *record, uint16_t state)
{
    if (record->state == state)
        return 0;
    record->state = state;
    return 1;
}

int conmon_subscription_set_connections(conmon_subscription *record, uint16_t connections)
{
    if (record->connections == connections)
        return 0;
    record->connections = connections;
    return 1;
}

// Narrowing the mask also drops connection bits outside it: connections 0x3 under a new mask 0x1
// become 0x1.
int conmon_subscription_set_connection_mask(conmon_subscription *record, uint16_t mask)
{
    if (record->connection_mask == mask)
        return 0;
    record->connection_mask = mask;
    record->connections &= mask;
    return 1;
}

void conmon_subscription_update_sockaddrs(conmon_subscription *record)
{
    const conmon_address_list *list = &record->addresses;
    // The count comes from the wire, so it is clamped to the two sockaddr slots; entries whose
    // valid_mask bit is clear keep the sockaddr they had.
    uint16_t count = list->count > CONMON_MAX_NETWORKS ? (uint16_t)CONMON_MAX_NETWORKS : list->count;
    for (uint16_t i = 0; i < count; i++) {
        if (list->valid_mask & (1u << i))
            aud_sockaddr_set_inet(&record->sockaddrs[i], list->addresses[i].address, list->addresses[i].port);
    }
}

uint16_t conmon_subscription_get_channel_type(const conmon_subscription *record)
{
    return record->channel_type;
}

const char *conmon_subscription_get_name(const conmon_subscription *record)
{
    return record->device_name;
}

const conmon_instance_id *conmon_subscription_get_instance_id(const conmon_subscription *record)
{
    // The instance id and the address list are returned only when their flag is set, so NULL means
    // absent; the name getter has no such check and returns the buffer, empty when no name was
    // stored.
    return (record->flags & CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID) ? &record->instance_id : NULL;
}

const conmon_address_list *conmon_subscription_get_addresses(const conmon_subscription *record)
{
    return (record->flags & CONMON_SUBSCRIPTION_FLAG_ADDRESSES) ? &record->addresses : NULL;
}

uint16_t conmon_subscription_get_status(const conmon_subscription *record)
{
    return record->state;
}

uint16_t conmon_subscription_get_connection_mask(const conmon_subscription *record)
{
    return record->connection_mask;
}

uint16_t conmon_subscription_get_connections(const conmon_subscription *record)
{
    return record->connections;
}

// ---- Table ----

conmon_subscription_table *conmon_subscription_table_new(uint16_t count)
{
    // A count of 0 still allocates one record, the element declared in the struct, while the table
    // reports 0 records.
    size_t records = count ? count : 1;
    size_t size = offsetof(conmon_subscription_table, records) + records * sizeof(conmon_subscription);
    // calloc zeroes every record, so all start free; NULL comes back when the allocation fails.
    conmon_subscription_table *table = (conmon_subscription_table *)calloc(1, size);
    if (table)
        table->count = count;
    return table;
}

void conmon_subscription_table_delete(conmon_subscription_table *table)
{
    free(table);
}

uint16_t conmon_subscription_table_get_count(const conmon_subscription_table *table)
{
    return table ? table->count : 0;
}

conmon_subscription *conmon_subscription_table_get_record(conmon_subscription_table *table, uint16_t index)
{
    // Indexes here are 0-based, unlike conmon_subscription_table_set; out-of-range indexes and a
    // NULL table give NULL.
    return table && index < table->count ? &table->records[index] : NULL;
}

conmon_subscription *conmon_subscription_table_get_record_in_use(conmon_subscription_table *table, uint16_t index)
{
    conmon_subscription *record = conmon_subscription_table_get_record(table, index);
    return record && record->flags ? record : NULL;
}

// The lookups differ only in which fields of the key must match; the first
// record that `matches` is the one.
template <typename Key, typename Match>
static conmon_subscription *conmon_subscription_table_find(conmon_subscription_table *table, const Key *key,
                                                           Match matches)
{
    // Linear scan in index order; with duplicate keys the lowest index wins.
    if (!table || !key)
        return NULL;
    for (uint16_t i = 0; i < table->count; i++) {
        conmon_subscription *r = &table->records[i];
        if (matches(*r, *key))
            return r;
    }
    return NULL;
}

conmon_subscription *conmon_subscription_table_find_rx(conmon_subscription_table *table,
                                                       const conmon_subscription_rx_key *key)
{
    return conmon_subscription_table_find(
        table, key, [](const conmon_subscription &r, const conmon_subscription_rx_key &k) {
            return (r.flags & k_key_flags_rx) && r.channel_type == k.channel_type &&
                   conmon_subscription_names_equal(r.device_name, k.device_name) &&
                   r.channel_number == k.channel_number;
        });
}

conmon_subscription *conmon_subscription_table_find_name(conmon_subscription_table *table,
                                                         const conmon_subscription_rx_key *key)
{
    return conmon_subscription_table_find(
        table, key, [](const conmon_subscription &r, const conmon_subscription_rx_key &k) {
            // Like the receive lookup but without the channel number, so the first record of that
            // device name and channel type is found.
            return (r.flags & k_key_flags_rx) && r.channel_type == k.channel_type &&
                   conmon_subscription_names_equal(r.device_name, k.device_name);
        });
}

conmon_subscription *conmon_subscription_table_find_tx(conmon_subscription_table *table,
                                                       const conmon_subscription_tx_key *key)
{
    return conmon_subscription_table_find(
        table, key, [](const conmon_subscription &r, const conmon_subscription_tx_key &k) {
            // Transmit records match on the whole instance id instead of a name.
            return (r.flags & k_key_flags_tx) && r.channel_type == k.channel_type &&
                   conmon_instance_id_equals(&r.instance_id, &k.instance_id) && r.channel_number == k.channel_number;
        });
}

static conmon_subscription *conmon_subscription_table_first_free(conmon_subscription_table *table)
{
    for (uint16_t i = 0; table && i < table->count; i++) {
        if (!table->records[i].flags)
            return &table->records[i];
    }
    return NULL;
}

// Receive and transmit records differ only in their key and how it fills the
// record; the first free record takes either.
template <typename Key>
static aud_error conmon_subscription_table_add(conmon_subscription_table *table, const Key *key, uint16_t state,
                                               conmon_subscription **record,
                                               void (*init)(conmon_subscription *, const Key *, uint16_t))
{
    // Keys are not checked for duplicates here; conmon_subscription_tables_update looks a key up
    // before it adds it.
    if (!table || !key)
        return AUD_ERR_INVALIDPARAMETER;
    conmon_subscription *free_record = conmon_subscription_table_first_free(table);
    // AUD_ERR_NOBUFS when every record has nonzero flags.
    if (!free_record)
        return AUD_ERR_NOBUFS;
    init(free_record, key, state);
    if (record)
        *record = free_record;
    return AUD_SUCCESS;
}

aud_error conmon_subscription_table_add_rx(conmon_subscription_table *table, const conmon_subscription_rx_key *key,
                                           uint16_t state, conmon_subscription **record)
{
    return conmon_subscription_table_add(table, key, state, record, conmon_subscription_init_rx);
}

aud_error conmon_subscription_table_add_tx(conmon_subscription_table *table, const conmon_subscription_tx_key *key,
                                           uint16_t state, conmon_subscription **record)
{
    return conmon_subscription_table_add(table, key, state, record, conmon_subscription_init_tx);
}

// The table argument is not used; clearing the record's flags is what frees it.
void conmon_subscription_table_remove(conmon_subscription_table *, conmon_subscription *record)
{
    conmon_subscription_clear(record);
}

void conmon_subscription_table_clear(conmon_subscription_table *table)
{
    // Only the records are cleared; count and the allocation stay.
    if (table)
        memset(table->records, 0, (size_t)table->count * sizeof(conmon_subscription));
}

// ---- Updates ----

aud_error conmon_subscription_tables_update(conmon_subscription_table *rx, conmon_subscription_table *tx,
                                            int tx_enabled, const uint8_t *message, size_t length, uint16_t *count,
                                            conmon_subscription **changed)
{
    // On entry *count is the capacity of changed; on return it is how many changed records were
    // stored there. With a NULL count no record pointers are reported.
    uint16_t capacity = count ? *count : 0;
    if (count)
        *count = 0;
    uint16_t direction = 0, records = 0;
    aud_error result = conmon_ipc_subscriptions_get_header(message, length, &direction, &records);
    if (result != AUD_SUCCESS)
        return result;
    // Any direction other than local is merged into the receive table record by record; local
    // subscriptions replace the transmit table.
    if (direction != CONMON_CHANNEL_DIRECTION_LOCAL) {
        if (!rx)
            return AUD_ERR_INVALIDSTATE;
        uint16_t written = 0;
        // Work stops at the first record that fails to decode or to find a free slot; records
        // handled before it stay updated, and that failure is returned with the count so far.
        for (uint16_t j = 0; j < records; j++) {
            conmon_subscription scratch;
            result = conmon_ipc_subscriptions_get_record(message, length, j, &scratch);
            if (result != AUD_SUCCESS)
                break;
            // One record per device and channel type, whatever the number.
            conmon_subscription_rx_key key = {scratch.channel_type, scratch.device_name, 0};
            conmon_subscription *record = conmon_subscription_table_find_rx(rx, &key);
            int is_new = 0;
            if (!record) {
                // A new record gets the decoded state at once, so set_status below reports no
                // change for it; is_new makes sure it is still reported.
                result = conmon_subscription_table_add_rx(rx, &key, scratch.state, &record);
                if (result != AUD_SUCCESS)
                    break;
                is_new = 1;
            }
            // Each setter is applied with |= so that all of them run; a short-circuit || would
            // skip the rest after the first change.
            int changes = 0;
            changes |= conmon_subscription_set_instance_id(record, conmon_subscription_get_instance_id(&scratch));
            changes |= conmon_subscription_set_addresses(record, conmon_subscription_get_addresses(&scratch));
            changes |= conmon_subscription_set_status(record, scratch.state);
            // The mask is applied before the connections, so the received connections value is
            // stored as given, not narrowed by the new mask.
            changes |= conmon_subscription_set_connection_mask(record, scratch.connection_mask);
            changes |= conmon_subscription_set_connections(record, scratch.connections);
            // Changes beyond the capacity are still applied but not reported.
            if ((is_new || changes) && written < capacity && changed)
                changed[written++] = record;
        }
        if (count)
            *count = written;
        return result;
    }
    // Without a transmit table, or with transmit disabled, local subscriptions are dropped and
    // success is returned.
    if (!tx || !tx_enabled)
        return AUD_SUCCESS;
    // The table is rebuilt from nothing: records are decoded straight into slots 0 upward, and any
    // beyond the table's count are dropped.
    conmon_subscription_table_clear(tx);
    for (uint16_t j = 0; j < records && j < tx->count; j++) {
        // A record that fails to decode is cleared and ends the rebuild; earlier slots stay filled
        // and the function still returns success.
        if (conmon_ipc_subscriptions_get_record(message, length, j, &tx->records[j]) != AUD_SUCCESS) {
            conmon_subscription_clear(&tx->records[j]);
            break;
        }
        conmon_subscription_update_sockaddrs(&tx->records[j]);
    }
    return AUD_SUCCESS;
}

aud_error conmon_subscription_table_set(conmon_subscription_table *table, uint16_t index,
                                        const conmon_subscription *record, conmon_subscription **changed)
{
    if (changed)
        *changed = NULL;
    // index is 1-based: 1 names the first record, so 0 and anything above count are rejected.
    if (!table || index == 0 || index > table->count)
        return AUD_ERR_INVALIDDATA;
    conmon_subscription *slot = &table->records[index - 1];
    // A given record is copied over the slot as it is, flags included; NULL frees the slot
    // instead.
    if (record) {
        *slot = *record;
    } else {
        // Freeing a slot that is already free is no change, so *changed stays NULL.
        if (!slot->flags)
            return AUD_SUCCESS;
        conmon_subscription_clear(slot);
    }
    if (changed)
        *changed = slot;
    return AUD_SUCCESS;
}
