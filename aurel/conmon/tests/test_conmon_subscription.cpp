// Subscription records and tables: setters that report changes, lookups,
// and the updates from IPC subscription lists and from single records.

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conmon_ipc.h"
#include "conmon_subscription.h"

namespace {

const uint16_t k_table_size = 96;

struct ListRecord {
    uint16_t type;
    std::string name;
    uint16_t number;
    uint16_t state;
    uint16_t mask;
    uint16_t connections;
    uint32_t address;  // 0: no address list
};

// Builds one IPC subscription message: the header takes the direction and the record count, then
// each record is encoded at its own index. The tests pass direction 1 for lists meant for the rx
// table and 0 for lists meant for the tx table.
std::vector<uint8_t> list(uint16_t direction, const std::vector<ListRecord> &records)
{
    // The buffer starts at the full IPC size so that every record fits; it is cut down to the
    // encoded size before it is returned.
    std::vector<uint8_t> m(CONMON_IPC_BUFFER_SIZE);
    EXPECT_EQ(AUD_SUCCESS, conmon_ipc_subscriptions_init(m.data(), m.size(), 0x1503, direction, (uint16_t)records.size()));
    for (size_t i = 0; i < records.size(); i++) {
        conmon_subscription r;
        // Zeroing first leaves unset fields and the unused address slots at zero, and keeps the
        // last name byte zero, since strncpy copies at most size - 1 bytes.
        memset(&r, 0, sizeof(r));
        r.channel_type = records[i].type;
        strncpy(r.device_name, records[i].name.c_str(), sizeof(r.device_name) - 1);
        r.channel_number = records[i].number;
        r.state = records[i].state;
        r.connection_mask = records[i].mask;
        r.connections = records[i].connections;
        // Every record carries an instance id, with process id 1.
        r.flags = CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID;
        r.instance_id.process_id = 1;
        if (records[i].address) {
            r.flags |= CONMON_SUBSCRIPTION_FLAG_ADDRESSES;
            r.addresses.count = 1;
            r.addresses.valid_mask = 1;
            // ListRecord holds the address in host order; the record takes it in network order
            // with port 8700, which the tests check later.
            r.addresses.addresses[0].address = htonl(records[i].address);
            r.addresses.addresses[0].port = 8700;
        }
        EXPECT_EQ(AUD_SUCCESS, conmon_ipc_subscription_record_encode(m.data(), conmon_ipc_get_size(m.data()), (uint16_t)i, &r));
    }
    // Trimming to the encoded size means the update is given the exact message length rather than
    // the whole buffer.
    m.resize(conmon_ipc_get_size(m.data()));
    return m;
}

// Each test gets two fresh 96-slot tables, rx and tx, which TearDown deletes.
class SubscriptionTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        rx = conmon_subscription_table_new(k_table_size);
        tx = conmon_subscription_table_new(k_table_size);
        ASSERT_NE(nullptr, rx);
        ASSERT_NE(nullptr, tx);
    }
    void TearDown() override
    {
        conmon_subscription_table_delete(rx);
        conmon_subscription_table_delete(tx);
    }
    // Applies a list; returns the number of changed records reported.
    uint16_t apply(const std::vector<uint8_t> &m, aud_error expected = AUD_SUCCESS, int tx_enabled = 1)
    {
        // count goes in as the capacity of changed and comes back as the number of changed records
        // written there.
        uint16_t count = k_table_size;
        EXPECT_EQ(expected, conmon_subscription_tables_update(rx, tx, tx_enabled, m.data(), m.size(), &count, changed));
        return count;
    }
    // Counts the slots, out of the table's full count, that hold a record in use.
    size_t inUse(conmon_subscription_table *table)
    {
        size_t n = 0;
        for (uint16_t i = 0; i < conmon_subscription_table_get_count(table); i++)
            n += conmon_subscription_table_get_record_in_use(table, i) != nullptr;
        return n;
    }
    conmon_subscription_table *rx = nullptr;
    conmon_subscription_table *tx = nullptr;
    // Only the first count entries that apply returned are meaningful.
    conmon_subscription *changed[k_table_size];
};

TEST_F(SubscriptionTables, RxListsUpdateOneRecordPerDeviceAndType)
{
    // The names differ only in case and the channel numbers differ (0 and 5); the test expects a
    // single record.
    std::vector<uint8_t> m = list(1, {{1, "Amp-1", 0, 0x011, 3, 3, 0x0A000001}, {1, "amp-1", 5, 0x011, 3, 3, 0x0A000001}});
    EXPECT_EQ(1, apply(m));  // the second record updates the first, changing nothing
    EXPECT_EQ(1u, inUse(rx));
    // The key uses an upper-case name and channel number 0, and it still finds the record built
    // from "Amp-1" and "amp-1".
    conmon_subscription_rx_key key = {1, "AMP-1", 0};
    conmon_subscription *record = conmon_subscription_table_find_rx(rx, &key);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(record, changed[0]);
    ASSERT_NE(nullptr, conmon_subscription_get_addresses(record));
    EXPECT_EQ(8700, conmon_subscription_get_addresses(record)->addresses[0].port);

    // The same list again changes nothing and reports nothing.
    EXPECT_EQ(0, apply(m));
    // A narrower connection mask drops connections outside it.
    EXPECT_EQ(1, apply(list(1, {{1, "Amp-1", 0, 0x011, 1, 1, 0x0A000001}})));
    // After the mask narrows from 3 to 1, connections go from 3 to 1.
    EXPECT_EQ(1, conmon_subscription_get_connection_mask(record));
    EXPECT_EQ(1, conmon_subscription_get_connections(record));
    // Losing the address list is a change.
    EXPECT_EQ(1, apply(list(1, {{1, "Amp-1", 0, 0x011, 1, 1, 0}})));
    EXPECT_EQ(nullptr, conmon_subscription_get_addresses(record));
}

TEST_F(SubscriptionTables, FullRxTableRefusesTheNextDevice)
{
    // 96 records are as many as one IPC message can carry.
    std::vector<ListRecord> records;
    for (int i = 0; i < k_table_size; i++)
        records.push_back({2, "dev" + std::to_string(i), 0, 0x002, 0, 0, 0});
    // Each of the 96 new devices is reported as a change.
    EXPECT_EQ(k_table_size, apply(list(1, records)));
    // dev1 already exists and only its status changes, so that update is made and reported. Type 3
    // with dev0 does not match the type 2 record of the same name, so it needs a free slot and the
    // call ends with NOBUFS.
    EXPECT_EQ(1, apply(list(1, {{2, "dev1", 0, 0x012, 0, 0, 0}, {3, "dev0", 0, 0x002, 0, 0, 0}}), AUD_ERR_NOBUFS));
    EXPECT_EQ((size_t)k_table_size, inUse(rx));
    conmon_subscription_rx_key second = {2, "dev1", 0};
    ASSERT_NE(nullptr, conmon_subscription_table_find_rx(rx, &second));
    // The status read back is the state field of the refused list's first record.
    EXPECT_EQ(0x012, conmon_subscription_get_status(conmon_subscription_table_find_rx(rx, &second)));
}

TEST_F(SubscriptionTables, TxListsFillTheTxTableOnlyWhileMeteringIsOn)
{
    std::vector<uint8_t> m = list(0, {{1, "", 0, 0x011, 0, 0, 0x0A000007}, {1, "", 0, 0x011, 0, 0, 0x0A000008}});
    // With tx turned off the list leaves the tx table empty; in both calls nothing is reported as
    // changed.
    EXPECT_EQ(0, apply(m, AUD_SUCCESS, 0));
    EXPECT_EQ(0u, inUse(tx));
    EXPECT_EQ(0, apply(m, AUD_SUCCESS, 1));
    EXPECT_EQ(2u, inUse(tx));
    EXPECT_EQ(0u, inUse(rx));
    // get_record counts slots from 0, so slot 1 holds the second record of the list.
    conmon_subscription *second = conmon_subscription_table_get_record(tx, 1);
    EXPECT_EQ(htonl(0x0A000008), second->sockaddrs[0].addr.in.sin_addr.s_addr);
    EXPECT_EQ(8700, aud_sockaddr_get_port(&second->sockaddrs[0]));
    // A new list replaces the table.
    EXPECT_EQ(0, apply(list(0, {{1, "", 0, 0x011, 0, 0, 0x0A000009}})));
    EXPECT_EQ(1u, inUse(tx));
}

TEST_F(SubscriptionTables, SetByIndexReportsEveryReplacement)
{
    conmon_subscription record;
    conmon_subscription_rx_key key = {2, "peer", 0};
    conmon_subscription_init_rx(&record, &key, 0x013);
    conmon_subscription *out = nullptr;
    // The set index runs from 1 to the table size, so 0 and 97 are refused.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, conmon_subscription_table_set(rx, 0, &record, &out));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, conmon_subscription_table_set(rx, k_table_size + 1, &record, &out));
    // Clearing a slot that is already empty reports nothing.
    EXPECT_EQ(AUD_SUCCESS, conmon_subscription_table_set(rx, 3, NULL, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(AUD_SUCCESS, conmon_subscription_table_set(rx, 3, &record, &out));
    // Set index 3 fills the slot that get_record reads at index 2.
    EXPECT_EQ(conmon_subscription_table_get_record(rx, 2), out);
    EXPECT_EQ(AUD_SUCCESS, conmon_subscription_table_set(rx, 3, &record, &out));
    EXPECT_NE(nullptr, out);  // reported even when unchanged
    EXPECT_EQ(AUD_SUCCESS, conmon_subscription_table_set(rx, 3, NULL, &out));
    EXPECT_NE(nullptr, out);
    EXPECT_EQ(0u, inUse(rx));
}

// Each setter returns 1 when it changed the record and 0 when the value was already there.
TEST(SubscriptionRecord, SettersReportChanges)
{
    conmon_subscription r;
    conmon_subscription_clear(&r);
    // A cleared record's name counts as equal to both "" and NULL.
    EXPECT_EQ(0, conmon_subscription_set_name(&r, ""));
    EXPECT_EQ(0, conmon_subscription_set_name(&r, NULL));
    EXPECT_EQ(1, conmon_subscription_set_name(&r, "a"));
    EXPECT_EQ(0, conmon_subscription_set_name(&r, "a"));
    EXPECT_EQ(1, conmon_subscription_set_name(&r, NULL));
    EXPECT_EQ(1, conmon_subscription_set_name(&r, std::string(40, 'x').c_str()));
    // A 40-character name is stored cut down to 31 characters.
    EXPECT_EQ(31u, strlen(conmon_subscription_get_name(&r)));
    conmon_instance_id id = {{1, 2, 3, 4, 5, 6, 7, 8}, 9};
    EXPECT_EQ(1, conmon_subscription_set_instance_id(&r, &id));
    EXPECT_EQ(0, conmon_subscription_set_instance_id(&r, &id));
    id.process_id = 10;
    EXPECT_EQ(1, conmon_subscription_set_instance_id(&r, &id));
    EXPECT_EQ(1, conmon_subscription_set_instance_id(&r, NULL));
    EXPECT_EQ(nullptr, conmon_subscription_get_instance_id(&r));
    // Setting connections to 3 is not limited by the mask; the mask set afterwards limits them,
    // and 3 narrowed by mask 1 leaves 1.
    EXPECT_EQ(1, conmon_subscription_set_connections(&r, 3));
    EXPECT_EQ(1, conmon_subscription_set_connection_mask(&r, 3));
    EXPECT_EQ(3, conmon_subscription_get_connections(&r));
    EXPECT_EQ(1, conmon_subscription_set_connection_mask(&r, 1));
    EXPECT_EQ(1, conmon_subscription_get_connections(&r));
    EXPECT_EQ(0, conmon_subscription_set_connection_mask(&r, 1));

    conmon_subscription_table *table = conmon_subscription_table_new(2);
    conmon_subscription_tx_key key;
    memset(&key, 0, sizeof(key));
    key.channel_type = 1;
    key.instance_id = id;
    conmon_subscription *added = nullptr;
    EXPECT_EQ(AUD_SUCCESS, conmon_subscription_table_add_tx(table, &key, 0x011, &added));
    EXPECT_EQ(added, conmon_subscription_table_find_tx(table, &key));
    // The tx lookup compares the instance id, so a different process id finds nothing.
    key.instance_id.process_id = 11;
    EXPECT_EQ(nullptr, conmon_subscription_table_find_tx(table, &key));
    // In a 2-slot table index 2 is past the last slot and gives null.
    EXPECT_EQ(nullptr, conmon_subscription_table_get_record(table, 2));
    conmon_subscription_table_delete(table);
    conmon_subscription_table_delete(NULL);
}

} // namespace
