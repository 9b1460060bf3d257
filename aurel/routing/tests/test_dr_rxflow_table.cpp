// Receive flow table and flow handles: the handle pool, older and current
// flow records read into the table against a device opened on a scripted
// ARCP device, handles that outlive their table or its growth, limits that
// put the device into ERROR, and slot maps naming channels the device does
// not have.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <string>

#include "arcp_channel.h"
#include "arcp_flow_legacy.h"
#include "arcp_flow_records.h"
#include "arcp_header.h"
#include "dr_device_internal.h"
#include "dr_flow_handle.h"
#include "dr_rxflow.h"
#include "dr_rxflow_table.h"
#include "routing_test_device.h"

namespace {

using routing_test::Bytes;
using routing_test::body_bytes;
using routing_test::Received;
using routing_test::RoutingFixture;
using routing_test::TestArcpDevice;

const aurel_audio_format k_format = {48000, 24};

// ---------------------------------------------------------------------------
// Handle pool

TEST(FlowHandlePool, SharesReleasesAndRunsFull)
{
    // A pool of only two handles, so that after a and b hold one each, a third target (c) finds no
    // free handle.
    dr_flow_handle_pool *pool = dr_flow_handle_pool_new(2);
    ASSERT_NE(pool, nullptr);
    int a = 0, b = 0, c = 0;
    dr_flow_handle *ha = dr_flow_handle_get(pool, &a, DR_FLOW_HANDLE_RX, nullptr);
    // Asking again for the same target and direction gives back the same handle with one more
    // reference, which is why refs reads 2 and only one slot is used.
    dr_flow_handle *ha2 = dr_flow_handle_get(pool, &a, DR_FLOW_HANDLE_RX, nullptr);
    dr_flow_handle *hb = dr_flow_handle_get(pool, &b, DR_FLOW_HANDLE_RX, nullptr);
    ASSERT_NE(ha, nullptr);
    EXPECT_EQ(ha, ha2);
    EXPECT_EQ(ha->refs, 2);
    ASSERT_NE(hb, nullptr);
    // Both slots are taken, so a new target gets null; the TX request just below also gets null,
    // so the direction counts as part of what a handle is for.
    EXPECT_EQ(dr_flow_handle_get(pool, &c, DR_FLOW_HANDLE_RX, nullptr), nullptr);
    // A transmit handle on the same address is another handle.
    EXPECT_EQ(dr_flow_handle_get(pool, &a, DR_FLOW_HANDLE_TX, nullptr), nullptr);

    // While any handle is held, freeing or resizing the pool is refused with AUD_ERR_INVALIDSTATE,
    // so these two calls have to come before the releases below.
    EXPECT_EQ(dr_flow_handle_pool_free(pool), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_flow_handle_pool_resize(pool, 4), AUD_ERR_INVALIDSTATE);
    // Release drops one reference and nulls the caller's pointer; the handle still names a because
    // ha holds the second reference.
    EXPECT_EQ(dr_flow_handle_release(&ha2), AUD_SUCCESS);
    EXPECT_EQ(ha2, nullptr);
    EXPECT_EQ(dr_flow_handle_target(ha, DR_FLOW_HANDLE_RX), &a);
    // kept copies the pointer so the handle can still be looked at after release nulls ha: once
    // its last reference goes, its target reads null and a second release through the copy fails
    // with DR_ERR_INVALID_HANDLE.
    dr_flow_handle *kept = ha;
    EXPECT_EQ(dr_flow_handle_release(&ha), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_handle_target(kept, DR_FLOW_HANDLE_RX), nullptr);
    EXPECT_EQ(dr_flow_handle_release(&kept), DR_ERR_INVALID_HANDLE);
    // Releasing through a null pointer is rejected in the same way as releasing a spent handle.
    dr_flow_handle *null_handle = nullptr;
    EXPECT_EQ(dr_flow_handle_release(&null_handle), DR_ERR_INVALID_HANDLE);

    // The freed handle serves the next target.
    dr_flow_handle *hc = dr_flow_handle_get(pool, &c, DR_FLOW_HANDLE_RX, nullptr);
    ASSERT_NE(hc, nullptr);
    EXPECT_EQ(dr_flow_handle_release(&hc), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_handle_release(&hb), AUD_SUCCESS);

    // Nothing is held now, so resize is accepted: shrinking to 1 is refused as an invalid
    // parameter, growing to 3 succeeds and is seen in capacity.
    EXPECT_EQ(dr_flow_handle_pool_resize(pool, 1), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_flow_handle_pool_resize(pool, 3), AUD_SUCCESS);
    EXPECT_EQ(pool->capacity, 3u);
    EXPECT_EQ(dr_flow_handle_pool_free(pool), AUD_SUCCESS);
    // Freeing a null pool succeeds, and a pool of zero handles is never made.
    EXPECT_EQ(dr_flow_handle_pool_free(nullptr), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_handle_pool_new(0), nullptr);
}

TEST(FlowHandlePool, AStaleHintIsNotTrusted)
{
    dr_flow_handle_pool *pool = dr_flow_handle_pool_new(2);
    int a = 0, b = 0;
    dr_flow_handle *ha = dr_flow_handle_get(pool, &a, DR_FLOW_HANDLE_RX, nullptr);
    dr_flow_handle *hint = ha;
    ASSERT_EQ(dr_flow_handle_release(&ha), AUD_SUCCESS);
    // a's handle was released, so b is given the freed slot, and the test pins this by requiring
    // the very same pointer.
    dr_flow_handle *hb = dr_flow_handle_get(pool, &b, DR_FLOW_HANDLE_RX, nullptr);
    ASSERT_EQ(hb, hint);
    // a's old handle now serves b: asking for a with it as hint must not
    // hand out b's handle.
    dr_flow_handle *again = dr_flow_handle_get(pool, &a, DR_FLOW_HANDLE_RX, hint);
    // Because the hint now serves b, the pool has to check the hint's target and hand a a fresh
    // handle, not just return the hint.
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, hb);
    EXPECT_EQ(dr_flow_handle_target(again, DR_FLOW_HANDLE_RX), &a);
    EXPECT_EQ(dr_flow_handle_release(&again), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_handle_release(&hb), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_handle_pool_free(pool), AUD_SUCCESS);
}

// ---------------------------------------------------------------------------
// The table against a device

class RxFlowTable : public RoutingFixture {
protected:
    void SetUp() override
    {
        RoutingFixture::SetUp();
        TestArcpDevice::Caps caps;
        // 12 channels: slot sets are two bytes wide, four bits more than
        // the device has.
        caps.rx_channels = 12;
        caps.interfaces = 2;
        // The device comes up against the scripted ARCP device; the ERROR cases later depend on it
        // starting as ACTIVE.
        device = openActiveLocal(fake, caps);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->state, DR_DEVICE_STATE_ACTIVE);
        // Eight handles is more than any test here holds at once; PoolFullAnswersNoMoreHandles
        // swaps in a smaller pool to reach the limit.
        pool = dr_flow_handle_pool_new(8);
        table = dr_rxflow_table_new(device, pool, dr_model_get_rxflow_slots(device->model, k_dr_kind_all));
        ASSERT_NE(table, nullptr);
        // A max_slots of 4 is the limit that the 5-slot record and the 8-slot template below go
        // beyond.
        ASSERT_EQ(table->max_slots, 4);
    }

    void TearDown() override
    {
        // The table is freed before the pool, and the pool free is expected to succeed, so every
        // test has to release each handle it takes.
        dr_rxflow_table_free(table);
        EXPECT_EQ(dr_flow_handle_pool_free(pool), AUD_SUCCESS);
        RoutingFixture::TearDown();
    }

    // An older response with one record built by fill.
    static Received legacy(uint16_t version, const std::function<void(dgcp_packet &)> &fill)
    {
        dgcp_packet packet;
        // Zeroing the packet makes any field that fill does not write read as zero.
        memset(&packet, 0, sizeof(packet));
        arcp_header_init(dgcp_packet_header(&packet), version, 1, ARCP_OP_RXFLOWS);
        // Sets up the array that the single record added by fill goes into.
        dgcp_packet_init_array(&packet, 1, 2);
        fill(packet);
        // The table parses the result through header(), with the same version and opcode as the
        // packet.
        return Received(version, ARCP_OP_RXFLOWS, 1, body_bytes(packet));
    }

    // A fixed record of flow id with a slot map of (channel, slot) pairs.
    static Received fixedFlow(uint16_t id, uint16_t slots, std::vector<std::pair<uint16_t, uint8_t>> map,
                              bool rtp = false, uint16_t addresses = 0)
    {
        // Fixed records are always written as version 0x2800 here.
        return legacy(0x2800, [&](dgcp_packet &packet) {
            uint8_t *record = arcp_rxflow_fixed_add(&packet, id, &k_format, addresses, slots);
            ASSERT_NE(record, nullptr);
            // Address i gets the base group plus i on port 5004, so with two addresses index 1
            // holds base + 1, read back as 0xEF010204.
            for (uint16_t i = 0; i < addresses; i++) {
                arcp_sockaddr group;
                arcp_sockaddr_set_ipv4(&group, 0xEF010203u + i, 5004);
                ASSERT_EQ(arcp_rxflow_legacy_set_address(&packet, record, i, &group), AUD_SUCCESS);
            }
            if (rtp) {
                // Origin address, session id 77 and media clock offset 5 are marked present; the
                // test reads back 77 and 5 and expects the RTP transport.
                arcp_transport_params params = {ARCP_TRANSPORT_ORIGIN_ADDRESS | ARCP_TRANSPORT_SESSION_ID
                                                    | ARCP_TRANSPORT_MEDIA_CLOCK,
                                                htonl(0x0A000001), 77, 0, 5};
                ASSERT_EQ(arcp_rxflow_fixed_set_transport(&packet, record, &params), AUD_SUCCESS);
            }
            // Written at fixed offsets in the record: 2,500,000 ns is read back as 2500 us.
            dgcp_be32_store(record + 32, 2500000);  // latency, ns
            dgcp_be16_store(record + 46, 0x1);      // interface status
            // The map goes through a writer, and flush has to follow the last put; an ASSERT
            // failing inside this lambda only returns from the lambda.
            arcp_slot_map_writer writer;
            arcp_slot_map_init(&writer, &packet, record);
            for (auto &entry : map)
                ASSERT_EQ(arcp_slot_map_put(&writer, entry.first, entry.second), AUD_SUCCESS);
            ASSERT_EQ(arcp_slot_map_flush(&writer), AUD_SUCCESS);
        });
    }

    // Looks up a receive channel of kind 3 by its number.
    dr_rxchannel *channel(uint16_t number) { return dr_model_rxchannel_by_kind(device->model, 3, number); }

    // The fake device is backed by a path in the fixture's directory.
    TestArcpDevice fake{dir.file("arcp")};
    dr_device *device = nullptr;
    dr_flow_handle_pool *pool = nullptr;
    dr_rxflow_table *table = nullptr;
};

TEST_F(RxFlowTable, FixedSlotMapFillsSlotsAndRtpFlowSlots)
{
    // Flow 4 with two slots, channel 3 in slot 1 and channel 4 in slot 2, RTP transport and two
    // group addresses.
    Received r = fixedFlow(4, 2, {{3, 1}, {4, 2}}, true, 2);
    ASSERT_EQ(dr_rxflow_table_add_response(table, r.header(), nullptr), AUD_SUCCESS);
    ASSERT_EQ(dr_rxflow_table_get_count(table), 1);
    // Reported again: the same item is updated.
    ASSERT_EQ(dr_rxflow_table_add_response(table, r.header(), nullptr), AUD_SUCCESS);
    EXPECT_EQ(dr_rxflow_table_get_count(table), 1);

    // Map slot numbers are copied to each channel; channel 5 is in no slot and reads 0.
    EXPECT_EQ(channel(3)->flow_slot, 1);
    EXPECT_EQ(channel(4)->flow_slot, 2);
    EXPECT_EQ(channel(5)->flow_slot, 0);

    dr_flow_handle *handle = nullptr;
    ASSERT_EQ(dr_rxflow_table_find_handle(table, 4, k_dr_kind_all, &handle), AUD_SUCCESS);
    uint16_t value = 0;
    EXPECT_EQ(dr_rxflow_get_id(handle, &value), AUD_SUCCESS);
    EXPECT_EQ(value, 4);
    EXPECT_EQ(dr_rxflow_get_num_slots(handle, &value), AUD_SUCCESS);
    EXPECT_EQ(value, 2);
    dr_rxchannel *member = nullptr;
    // The slot index here is 0-based: slot 0 is map slot 1 (channel 3) and slot 1 is map slot 2
    // (channel 4). Each slot has one channel, so member index 1 is out of range.
    ASSERT_EQ(dr_rxflow_get_slot_channel(handle, 0, 0, &member), AUD_SUCCESS);
    EXPECT_EQ(member, channel(3));
    ASSERT_EQ(dr_rxflow_get_slot_channel(handle, 1, 0, &member), AUD_SUCCESS);
    EXPECT_EQ(member, channel(4));
    EXPECT_EQ(dr_rxflow_get_slot_channel(handle, 1, 1, &member), AUD_ERR_INVALIDPARAMETER);
    // With two slots, index 2 is out of range.
    EXPECT_EQ(dr_rxflow_get_slot_size(handle, 2, &value), AUD_ERR_INVALIDPARAMETER);

    uint16_t transport = 0;
    EXPECT_EQ(dr_rxflow_get_transport(handle, &transport), AUD_SUCCESS);
    EXPECT_EQ(transport, k_dr_transport_rtp);
    EXPECT_EQ(dr_rxflow_get_origin_session_id(handle), 77u);
    EXPECT_EQ(dr_rxflow_get_media_clock_offset(handle), 5u);
    uint32_t latency = 0, status = 0;
    // 2,500,000 ns gives 2500 us both for the flow and for a channel in it; channel 6 is in no
    // flow and gets 0.
    EXPECT_EQ(dr_rxflow_get_latency_us(handle, &latency), AUD_SUCCESS);
    EXPECT_EQ(latency, 2500u);
    EXPECT_EQ(dr_rxflow_table_channel_latency_us(table, channel(4)), 2500u);
    EXPECT_EQ(dr_rxflow_table_channel_latency_us(table, channel(6)), 0u);
    EXPECT_EQ(dr_rxflow_get_interface_status(handle, &status), AUD_SUCCESS);
    EXPECT_EQ(status, 0x1u);
    int multicast = 0, manual = 0;
    // A fixed record with group addresses is expected to read as both multicast and manual.
    EXPECT_EQ(dr_rxflow_is_multicast(handle, &multicast), AUD_SUCCESS);
    EXPECT_TRUE(multicast);
    EXPECT_EQ(dr_rxflow_is_manual(handle, &manual), AUD_SUCCESS);
    EXPECT_TRUE(manual);
    dr_rxflow_address address;
    // Index 1 is the second group, base + 1, on port 5004; index 2 is past the two addresses.
    ASSERT_EQ(dr_rxflow_get_address(handle, 1, &address), AUD_SUCCESS);
    EXPECT_EQ(ntohl(address.address), 0xEF010204u);
    EXPECT_EQ(address.port, 5004);
    EXPECT_EQ(dr_rxflow_get_address(handle, 2, &address), AUD_ERR_INVALIDPARAMETER);
    uint32_t flags = 0, pair[2];
    // Interface 2 is out of range for two interfaces, and statistic 6 is rejected; statistic 5 is
    // accepted but has no data yet.
    EXPECT_EQ(dr_rxflow_get_error_flags(handle, 2, &flags, pair), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_rxflow_get_statistic(handle, 0, 6, &flags, pair), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_rxflow_get_statistic(handle, 0, 5, &flags, pair), AUD_ERR_NODATA);

    dr_flow_handle *by_channel = nullptr;
    // The lookup by channel gives the same handle as the lookup by id, with another reference, so
    // both pointers are released.
    ASSERT_EQ(dr_rxflow_table_find_channel_handle(table, channel(4), &by_channel), AUD_SUCCESS);
    EXPECT_EQ(by_channel, handle);
    EXPECT_EQ(dr_rxflow_table_find_channel_handle(table, channel(7), &by_channel), AUD_ERR_NOTFOUND);
    EXPECT_EQ(dr_flow_handle_release(&by_channel), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);

    // Clearing tells the channels of the RTP flow their subscription moved.
    channel(3)->subscription_changed = 0;
    channel(4)->subscription_changed = 0;
    // Both counters were zeroed first, so the test sees exactly one notification per channel from
    // the clear.
    dr_rxflow_table_clear(table);
    EXPECT_EQ(channel(3)->subscription_changed, 1u);
    EXPECT_EQ(channel(4)->subscription_changed, 1u);
    EXPECT_EQ(dr_rxflow_table_get_count(table), 0);
}

TEST_F(RxFlowTable, SlotMapChannelsBeyondTheDeviceAreDropped)
{
    // Channels 13 and 14 fit the two-byte slot sets but the device has 12.
    Received r = fixedFlow(1, 2, {{11, 1}, {12, 1}, {13, 2}, {14, 2}}, true);
    ASSERT_EQ(dr_rxflow_table_add_response(table, r.header(), nullptr), AUD_SUCCESS);
    dr_flow_handle *handle = nullptr;
    // get_handle takes a kind and a 0-based position; position 0 is the only flow.
    ASSERT_EQ(dr_rxflow_table_get_handle(table, 3, 0, &handle), AUD_SUCCESS);
    uint16_t size = 9;
    // Slot 0 keeps channels 11 and 12. Slot 1 would hold 13 and 14, both above the device's 12, so
    // it ends up empty. size starts at 9 so that a written 0 shows.
    EXPECT_EQ(dr_rxflow_get_slot_size(handle, 0, &size), AUD_SUCCESS);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(dr_rxflow_get_slot_size(handle, 1, &size), AUD_SUCCESS);
    EXPECT_EQ(size, 0);
    // Channel 12 is still within the device and keeps its slot.
    EXPECT_EQ(channel(12)->flow_slot, 1);
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);
}

TEST_F(RxFlowTable, MalformedAndOversizedRecords)
{
    struct Case {
        const char *what;
        std::function<Received()> make;
        aud_error result;
        const char *error_text;  // the device goes to ERROR with it
    };
    // Flow id 5 is above the device's four receive flows, 5 slots exceed max_slots 4, and 3
    // addresses exceed the fixture's 2 interfaces; each of these also sets the error text.
    const Case cases[] = {
        {"odd slot map count",
         [] {
             Received r = fixedFlow(1, 2, {{3, 1}, {4, 2}});
             // Offsets count from the packet's start: the record's, then
             // the map's first block, whose count goes from 2 to 3.
             size_t record = dgcp_be16_load(&r.bytes[k_dgcp_header_size + 2]);
             size_t block = dgcp_be16_load(&r.bytes[record + 38]);
             // The first block's count is raised from 2 to 3 while its contents stay the same.
             dgcp_be16_store(&r.bytes[block + 2], 3);
             return r;
         },
         AUD_ERR_INVALIDDATA, nullptr},
        {"variable record without its trailing block",
         [] {
             return legacy(0x2800, [](dgcp_packet &packet) {
                 // This variable record is added without the trailing block that version 0x2800
                 // expects.
                 ASSERT_NE(arcp_rxflow_variable_add(&packet, 2, &k_format, 0, 1, 1), nullptr);
             });
         },
         AUD_ERR_INVALIDDATA, nullptr},
        {"flow id above the device's receive flows", [] { return fixedFlow(5, 1, {{1, 1}}); },
         DR_ERR_CAPABILITIES_CHANGED, "RxFlowQuery: Invalid ID"},
        {"more slots than a flow may have", [] { return fixedFlow(1, 5, {{1, 5}}); }, DR_ERR_CAPABILITIES_CHANGED,
         "AddRxFlow: NumSlots > MaxSlots"},
        {"more addresses than interfaces",
         [] {
             return legacy(0x2800, [](dgcp_packet &packet) {
                 ASSERT_NE(arcp_rxflow_variable_add(&packet, 2, &k_format, 3, 1, 1), nullptr);
             });
         },
         DR_ERR_CAPABILITIES_CHANGED, "AddRxFlow: NumInterfaces > MaxInterfaces"},
    };
    // Every case is fed to the same table, and the table must stay empty after each one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Received r = c.make();
        EXPECT_EQ(dr_rxflow_table_add_response(table, r.header(), nullptr), c.result);
        EXPECT_EQ(dr_rxflow_table_get_count(table), 0);
        // A case that moved the device to ERROR is set back to ACTIVE by hand, so the next case
        // starts from the same state; malformed data must leave the state alone.
        if (c.error_text) {
            EXPECT_EQ(device->state, DR_DEVICE_STATE_ERROR);
            EXPECT_STREQ(device->error_text, c.error_text);
            device->state = DR_DEVICE_STATE_ACTIVE;
        } else {
            EXPECT_EQ(device->state, DR_DEVICE_STATE_ACTIVE);
        }
    }
    // Before the trailing block existed a variable record is whole.
    Received old = legacy(0x2500, [](dgcp_packet &packet) {
        // Version 0x2500 accepts the same kind of variable record without a trailing block.
        uint8_t *record = arcp_rxflow_variable_add(&packet, 2, &k_format, 0, 1, 1);
        ASSERT_NE(record, nullptr);
        // Puts channel 6 into the bitmap of slot 0, which the item's first slot set is expected to
        // contain.
        arcp_bitmap16_set(arcp_rxflow_variable_bitmap(&packet, record, 0), 1, 6);
    });
    ASSERT_EQ(dr_rxflow_table_add_response(table, old.header(), nullptr), AUD_SUCCESS);
    ASSERT_EQ(dr_rxflow_table_get_count(table), 1);
    EXPECT_TRUE(dr_channel_set_contains(&table->items[0]->flow.slots[0], 6));
}

TEST_F(RxFlowTable, HandlesSurviveGrowthAndNotTheTable)
{
    Received first = fixedFlow(1, 1, {{1, 1}});
    ASSERT_EQ(dr_rxflow_table_add_response(table, first.header(), nullptr), AUD_SUCCESS);
    dr_flow_handle *handle = nullptr;
    // Flow id 1 of kind 3; the handle is held across all the growth below.
    ASSERT_EQ(dr_rxflow_table_find_handle(table, 1, 3, &handle), AUD_SUCCESS);
    const dr_rxflow_table_item *item = table->items[0];
    // Past the first capacity of 4 and the next of 8: the pointer array
    // moves, the items do not.
    // (Added one by one: a query response may not name flow ids above the
    // device's four.)
    for (uint16_t id = 2; id <= 10; id++) {
        Received r = fixedFlow(id, 1, {{(uint16_t)id, 1}});
        // add_legacy takes a single record from the response directly, which lets ids above four
        // in, where add_response would refuse them.
        ASSERT_EQ(dr_rxflow_table_add_legacy(table, r.header(), arcp_rxflow_legacy_get(r.header(), 0)),
                  AUD_SUCCESS);
    }
    EXPECT_EQ(dr_rxflow_table_get_count(table), 10);
    // Ten items go past capacities 4 and 8, so the table ends at 16.
    EXPECT_EQ(table->capacity, 16);
    EXPECT_EQ(table->items[0], item);
    uint16_t id = 0;
    EXPECT_EQ(dr_rxflow_get_id(handle, &id), AUD_SUCCESS);
    EXPECT_EQ(id, 1);
    uint16_t first_index = 9;
    // count_kind gives the number of kind 3 items and the index of the first one. first_index
    // starts at 9 so that the written 0 shows; kind 4 has none.
    EXPECT_EQ(dr_rxflow_table_count_kind(table, 3, &first_index), 10);
    EXPECT_EQ(first_index, 0);
    EXPECT_EQ(dr_rxflow_table_count_kind(table, 4, &first_index), 0);
    dr_flow_handle *tenth = nullptr;
    // Position 9 is the tenth item, flow 10; position 10 and id 11 do not exist.
    ASSERT_EQ(dr_rxflow_table_get_handle(table, 3, 9, &tenth), AUD_SUCCESS);
    EXPECT_EQ(dr_rxflow_get_id(tenth, &id), AUD_SUCCESS);
    EXPECT_EQ(id, 10);
    EXPECT_EQ(dr_rxflow_table_get_handle(table, 3, 10, &tenth), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_rxflow_table_find_handle(table, 11, 3, &tenth), AUD_ERR_NOTFOUND);

    // The table goes: every getter answers "invalid handle", the holders
    // can still let go once.
    dr_rxflow_table_release(table);
    int flag = 0;
    const char *first_string = nullptr;
    EXPECT_EQ(dr_rxflow_get_id(handle, &id), DR_ERR_INVALID_HANDLE);
    EXPECT_EQ(dr_rxflow_get_flag0(tenth, &flag), DR_ERR_INVALID_HANDLE);
    EXPECT_EQ(dr_rxflow_get_strings(tenth, &first_string, nullptr), DR_ERR_INVALID_HANDLE);
    EXPECT_EQ(dr_rxflow_get_name(handle), nullptr);
    EXPECT_EQ(dr_rxflow_get_origin_address(handle), 0u);
    // Each holder can release once; a second release of tenth fails, and the pool ends with
    // nothing in use, which TearDown's pool free needs.
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_handle_release(&tenth), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_handle_release(&tenth), DR_ERR_INVALID_HANDLE);
    EXPECT_FALSE(dr_flow_handle_pool_in_use(pool));
}

TEST_F(RxFlowTable, PoolFullAnswersNoMoreHandles)
{
    // Swaps in a pool of two handles. table->pool is pointed at it so the table draws from it, and
    // TearDown frees this one.
    ASSERT_EQ(dr_flow_handle_pool_free(pool), AUD_SUCCESS);
    pool = dr_flow_handle_pool_new(2);
    table->pool = pool;
    // Flows 1 to 3, each putting channel id in slot 1.
    for (uint16_t id = 1; id <= 3; id++) {
        Received r = fixedFlow(id, 1, {{id, 1}});
        ASSERT_EQ(dr_rxflow_table_add_response(table, r.header(), nullptr), AUD_SUCCESS);
    }
    dr_flow_handle *held[3] = {};
    ASSERT_EQ(dr_rxflow_table_get_handle(table, k_dr_kind_all, 0, &held[0]), AUD_SUCCESS);
    ASSERT_EQ(dr_rxflow_table_get_handle(table, k_dr_kind_all, 1, &held[1]), AUD_SUCCESS);
    // Two handles are out, so a third flow gets none, whether asked for by position or by channel.
    EXPECT_EQ(dr_rxflow_table_get_handle(table, k_dr_kind_all, 2, &held[2]), DR_ERR_NO_MORE_HANDLES);
    EXPECT_EQ(dr_rxflow_table_find_channel_handle(table, channel(3), &held[2]), DR_ERR_NO_MORE_HANDLES);
    // A flow already held shares its handle.
    dr_flow_handle *again = nullptr;
    // Flow 1 is already held in held[0], so the lookup shares that handle instead of needing a
    // free slot.
    ASSERT_EQ(dr_rxflow_table_find_handle(table, 1, 3, &again), AUD_SUCCESS);
    EXPECT_EQ(again, held[0]);
    EXPECT_EQ(dr_flow_handle_release(&again), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_handle_release(&held[0]), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_handle_release(&held[1]), AUD_SUCCESS);
}

TEST_F(RxFlowTable, CurrentRecordsByKindAndNumber)
{
    dgcp_packet packet;
    memset(&packet, 0, sizeof(packet));
    // A typed response, version 0x2808, built by hand; its records carry a kind and a number as
    // well as the id.
    arcp_header_init(dgcp_packet_header(&packet), 0x2808, 1, ARCP_OP_RXFLOWS_TYPED);
    dgcp_packet_init_offset_list(&packet, 1);
    // Head: id 7, audio kind, number 2, flag bit 0 set, a value and a name.
    arcp_record_desc head = {};
    head.id = 7;
    head.kind = AUREL_MEDIA_KIND_AUDIO;
    head.number = 2;
    head.flags = ARCP_FLOW_FLAG_BIT0;
    head.value = 1000000;
    head.name = "rx-7";
    // Two more blocks follow the head, one status block and one address block; the all-zero entry
    // ends the list.
    dgcp_block_desc_group further = {{{k_arcp_rxflow_status_block_size, 1, 0},
                                      {k_arcp_flow_address_block_size, 1, 0},
                                      {0, 0, 0}},
                                     nullptr};
    void *blocks[k_dgcp_chain_max_blocks] = {};
    ASSERT_EQ(arcp_record_head_write(&packet, &head, blocks, &further), AUD_SUCCESS);
    // blocks[1] and blocks[2] are taken as the status and address blocks, in the order given in
    // further.
    uint8_t *status = (uint8_t *)blocks[1], *addresses = (uint8_t *)blocks[2];
    // Two slots, with the map putting channel 9 in slot 2.
    dgcp_be16_store(status + k_arcp_rxflow_status_slots, 2);
    arcp_slot_map_writer writer;
    arcp_slot_map_init_at(&writer, &packet, status + k_arcp_rxflow_status_slot_map);
    ASSERT_EQ(arcp_slot_map_put(&writer, 9, 2), AUD_SUCCESS);
    ASSERT_EQ(arcp_slot_map_flush(&writer), AUD_SUCCESS);
    arcp_sockaddr address;
    arcp_sockaddr_set_ipv4(&address, 0x0A000002, 4321);
    addresses[2] = 1;
    addresses[3] = 0;
    // The address block points, by offset, at the one address written into the packet.
    dgcp_offset_store(addresses + 4, arcp_sockaddr_put(&packet, &address, 1));
    Received r(0x2808, ARCP_OP_RXFLOWS_TYPED, 1, body_bytes(packet));

    // Read twice: the second read updates the same item, so the count stays 1.
    ASSERT_EQ(dr_rxflow_table_add_response(table, r.header(), nullptr), AUD_SUCCESS);
    ASSERT_EQ(dr_rxflow_table_add_response(table, r.header(), nullptr), AUD_SUCCESS);
    ASSERT_EQ(dr_rxflow_table_get_count(table), 1);
    dr_flow_handle *handle = nullptr;
    // A typed record is found within kind 3 by its number (2), not its id (7).
    EXPECT_EQ(dr_rxflow_table_find_handle(table, 7, 3, &handle), AUD_ERR_NOTFOUND);
    ASSERT_EQ(dr_rxflow_table_find_handle(table, 2, 3, &handle), AUD_SUCCESS);
    uint16_t value = 0;
    EXPECT_EQ(dr_rxflow_get_id(handle, &value), AUD_SUCCESS);
    EXPECT_EQ(value, 7);
    EXPECT_STREQ(dr_rxflow_get_name(handle), "rx-7");
    // multicast starts at 1 and status_bits at 9, so the expected false and 0 have to be written
    // by the getters.
    int flag = 0, multicast = 1;
    EXPECT_EQ(dr_rxflow_get_flag0(handle, &flag), AUD_SUCCESS);
    EXPECT_TRUE(flag);
    EXPECT_EQ(dr_rxflow_is_multicast(handle, &multicast), AUD_SUCCESS);
    EXPECT_FALSE(multicast);
    uint32_t status_bits = 9;
    EXPECT_EQ(dr_rxflow_get_interface_status(handle, &status_bits), AUD_SUCCESS);
    EXPECT_EQ(status_bits, 0u);
    dr_rxchannel *member = nullptr;
    // Slot index 1 is map slot 2, which holds channel 9.
    ASSERT_EQ(dr_rxflow_get_slot_channel(handle, 1, 0, &member), AUD_SUCCESS);
    EXPECT_EQ(member, channel(9));
    // An audio flow has no video format, and asking it for an ancillary format is rejected as
    // invalid data.
    EXPECT_EQ(dr_rxflow_get_video_format(handle), nullptr);
    aurel_ancillary_format ancillary;
    EXPECT_EQ(dr_rxflow_get_ancillary_format(handle, &ancillary), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);
}

TEST_F(RxFlowTable, TemplatesMergeIntoTheirItem)
{
    dr_rxflow *source = dr_rxflow_new_standalone(2, 1, 12);
    ASSERT_NE(source, nullptr);
    source->head.kind = AUREL_MEDIA_KIND_AUDIO;
    // Audio kind, id and number 3, with only the two string fields marked present.
    source->head.id = source->head.number = 3;
    source->field_mask = DR_RXFLOW_FIELD_FIRST_STRING | DR_RXFLOW_FIELD_SECOND_STRING;
    strcpy(source->first_string, "tx-device");
    strcpy(source->second_string, "tx-flow");
    dr_rxflow_table_item *item = nullptr;
    // Adding the same template again returns the item already in the table, not a new one.
    ASSERT_EQ(dr_rxflow_table_add_template(table, source, &item), AUD_SUCCESS);
    ASSERT_NE(item, nullptr);
    dr_rxflow_table_item *same = nullptr;
    ASSERT_EQ(dr_rxflow_table_add_template(table, source, &same), AUD_SUCCESS);
    EXPECT_EQ(same, item);
    EXPECT_EQ(dr_rxflow_table_get_count(table), 1);

    dr_flow_handle *handle = nullptr;
    ASSERT_EQ(dr_rxflow_table_get_handle(table, 3, 0, &handle), AUD_SUCCESS);
    int yes = 0;
    EXPECT_EQ(dr_rxflow_is_flow_template(handle, &yes), AUD_SUCCESS);
    EXPECT_TRUE(yes);
    const char *first = nullptr, *second = nullptr;
    EXPECT_EQ(dr_rxflow_get_strings(handle, &first, &second), AUD_SUCCESS);
    EXPECT_STREQ(first, "tx-device");
    EXPECT_STREQ(second, "tx-flow");
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);

    // The same source with id 4 and two slots becomes a second item.
    source->num_slots = 2;
    source->head.id = 4;
    ASSERT_EQ(dr_rxflow_table_add_template(table, source, nullptr), AUD_SUCCESS);
    dr_rxflow_free_standalone(source);
    source = dr_rxflow_new_standalone(8, 1, 12);
    source->head.kind = AUREL_MEDIA_KIND_AUDIO;
    source->head.id = 5;
    source->num_slots = 8;
    // Eight slots exceed max_slots 4, so the template is refused with that error text, and the
    // table keeps its two items.
    EXPECT_EQ(dr_rxflow_table_add_template(table, source, nullptr), DR_ERR_CAPABILITIES_CHANGED);
    EXPECT_STREQ(device->error_text, "AddRxTemplate: NumSlots > MaxSlots");
    EXPECT_EQ(dr_rxflow_table_get_count(table), 2);
    dr_rxflow_free_standalone(source);
}

// The query through the device: two pages, then the flows by handle; a
// deletion goes out as 0x3201 with the flow's id and releases the handle.
TEST_F(RxFlowTable, QueryPagesThroughTheDevice)
{
    dr_request *request = nullptr;
    ASSERT_EQ(dr_device_query_rxflows(device, onComplete, &request), AUD_SUCCESS);
    // page checks that the query starts at expected_first and answers with a fixed record per id,
    // each putting channel id in slot 1; more sets the MORE status so another query follows.
    auto page = [&](uint16_t expected_first, std::vector<uint16_t> ids, bool more) {
        auto query = fake.receive();
        ASSERT_TRUE(query);
        ASSERT_EQ(query->opcode(), ARCP_OP_RXFLOWS);
        arcp_range range;
        ASSERT_EQ(arcp_range_query_get(query->header(), 0, &range), AUD_SUCCESS);
        EXPECT_EQ(range.first, expected_first);
        fake.reply(*query, more ? (DGCP_STATUS_FLAG | ARCP_STATUS_MORE) : DGCP_STATUS_SUCCESS,
                   [&](dgcp_packet &packet) {
                       ASSERT_NE(dgcp_packet_init_array(&packet, (uint8_t)ids.size(), 2), 0);
                       for (uint16_t id : ids) {
                           uint8_t *record = arcp_rxflow_fixed_add(&packet, id, &k_format, 0, 1);
                           ASSERT_NE(record, nullptr);
                           arcp_slot_map_writer writer;
                           arcp_slot_map_init(&writer, &packet, record);
                           ASSERT_EQ(arcp_slot_map_put(&writer, id, 1), AUD_SUCCESS);
                           ASSERT_EQ(arcp_slot_map_flush(&writer), AUD_SUCCESS);
                       }
                   });
        // Pumps until a completion arrives or the limit of 100 is reached.
        pump([&] { return !completions.empty(); }, 100);
    };
    // The first page answers 1 and 2 with MORE, so the next query has to start at 3, and nothing
    // completes yet.
    page(1, {1, 2}, true);
    EXPECT_TRUE(completions.empty());
    page(3, {3}, false);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    dr_rxflow_table *flows = dr_device_rxflow_table(device);
    ASSERT_NE(flows, nullptr);
    EXPECT_EQ(dr_rxflow_table_get_count(flows), 3);
    bool told = false;
    // Among the change notifications, at least one has to carry the receive flows bit.
    for (dr_device_changes change : changes)
        told |= (change & DR_DEVICE_CHANGE_BIT(DR_DEVICE_COMPONENT_RXFLOWS)) != 0;
    EXPECT_TRUE(told);
    // kinds[0] counts all three flows that were read.
    EXPECT_EQ(dr_device_kind_num_rxflows(&device->kinds[0]), 3);

    dr_flow_handle *handle = nullptr;
    ASSERT_EQ(dr_device_kind_rxflow_by_number(&device->kinds[0], 2, &handle), AUD_SUCCESS);
    completions.clear();
    // delete nulls the caller's handle at once; the request goes out as ARCP_OP_RXFLOW_CONFIGURE
    // with flow id 2 in its first record.
    ASSERT_EQ(dr_rxflow_delete(&handle, onComplete, &request), AUD_SUCCESS);
    EXPECT_EQ(handle, nullptr);
    auto deletion = fake.receive();
    ASSERT_TRUE(deletion);
    EXPECT_EQ(deletion->opcode(), ARCP_OP_RXFLOW_CONFIGURE);
    const uint8_t *record = arcp_rxflow_legacy_get(deletion->header(), 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(dgcp_be16_load(record), 2);
    fake.reply(*deletion);
    // The deletion completes once the flows have been read again.
    settle();
    EXPECT_TRUE(completions.empty());
    // The re-read has only flows 1 and 3 and no MORE, so a single page is enough.
    page(1, {1, 3}, false);
    ASSERT_TRUE(waitCompletions(1));
    // handle was nulled by the first delete, so a second delete reports an invalid handle.
    EXPECT_EQ(dr_rxflow_delete(&handle, onComplete, &request), DR_ERR_INVALID_HANDLE);

    // The device's own table goes with its model: a handle held across
    // that reads as invalid.
    ASSERT_EQ(dr_device_kind_rxflow_at(&device->kinds[0], 0, &handle), AUD_SUCCESS);
    // Retiring the model takes the device's flow table with it, so the handle from at(0) goes
    // invalid for getters but can still be released once.
    dr_device_retire_model(device);
    uint16_t id = 0;
    EXPECT_EQ(dr_rxflow_get_id(handle, &id), DR_ERR_INVALID_HANDLE);
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);
}

}  // namespace
