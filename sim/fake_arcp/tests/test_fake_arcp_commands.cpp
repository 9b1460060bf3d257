// The fake ARCP device past opening: transmit channels page like receive
// channels, label, rename and property commands change the model the way a
// device would (and refuse what a device refuses, changing nothing), and
// flows made by commands read back through the routing library's flow
// readers.
#include <gtest/gtest.h>

#include "arcp_channel.h"
#include "arcp_device.h"
#include "arcp_flow_legacy.h"
#include "arcp_flow_records.h"
#include "arcp_rxflow_record.h"
#include "arcp_test_client.h"
#include "dr_channel_set.h"
#include "dr_rxflow.h"
#include "fake_arcp_answers.h"

#include <cstring>
#include <memory>

namespace vexa::test {
namespace {

// Each name item is two big-endian 16-bit fields at offsets 0 and 2 and a string offset at 4, as
// nameItems lays them out.
constexpr uint32_t kNameItemSize = 6;

// A request body of a reserved array of 6-byte name items.
std::function<void(dgcp_packet &)> nameItems(std::vector<std::tuple<uint16_t, uint16_t, const char *>> items)
{
    // Items are captured by value so the returned body can run after the call. A tuple is {first
    // field, second field, name}; a null name stores offset 0, which the tests use for an item
    // without a name.
    return [items](dgcp_packet &packet) {
        dgcp_packet_init_array(&packet, static_cast<uint8_t>(items.size()), kNameItemSize);
        for (const auto &item : items) {
            auto *at = static_cast<uint8_t *>(dgcp_packet_next_array_item(&packet, kNameItemSize));
            dgcp_be16_store(at, std::get<0>(item));
            dgcp_be16_store(at + 2, std::get<1>(item));
            uint16_t offset = std::get<2>(item) ? dgcp_packet_add_string(&packet, std::get<2>(item)) : 0;
            dgcp_offset_store(at + 4, offset);
        }
    };
}

// ---------------------------------------------------------------------------
// Transmit channels

struct TxPagingCase {
    // Names the instance in test output, through the name generator below.
    const char *label;
    // Chooses the typed query opcode and reader over the range query and transmit channel item
    // reader.
    bool typed;
    // Copied into model.pageSize; the case with 0 expects all 40 channels to be answered just the
    // same.
    uint16_t pageSize;
};

class FakeArcpTxPaging : public ::testing::TestWithParam<TxPagingCase> {};

TEST_P(FakeArcpTxPaging, EveryTransmitChannelOnceWithItsName)
{
    const TxPagingCase &c = GetParam();
    ArcpDeviceModel model = defaultArcpDeviceModel();
    model.tx.clear();
    // Forty audio transmit channels numbered from 1, so tx[4] is the channel the loop reads back
    // with id 5.
    model.addChannels(kArcpKindAudio, 40, 0);
    model.tx[4].name = "kick";
    model.pageSize = c.pageSize;
    FakeArcpDevice device(ArcpTransport::Udp, {}, model);
    ArcpTestClient client(device);
    std::vector<uint16_t> ids;
    std::string fifth;
    uint16_t next = 1;
    // Each request asks from next, one past the last id seen, and paging stops once the status is
    // no longer kArcpStatusMore. Up to 99 requests are allowed; with page size 7, for example, 40
    // channels come in six pages (5 × 7 = 35, then 5).
    for (uint16_t seq = 1; seq < 100; ++seq) {
        auto answer = c.typed ? client.ask(ARCP_OP_TXCHANNELS_TYPED, seq,
                                           [&](dgcp_packet &p) {
                                               arcp_typed_query_init(&p);
                                               arcp_typed_query_add(&p, 1, next, 0);
                                           })
                              : client.ask(ARCP_OP_TXCHANNELS, seq, [&](dgcp_packet &p) {
                                    arcp_range_query_init(&p);
                                    arcp_range_query_add(&p, next, 0);
                                });
        ASSERT_TRUE(answer && answer->whole());
        ASSERT_TRUE(dgcp_header_status_ok(answer->header()));
        // Items are read until the reader returns null at the end of the page.
        for (unsigned int i = 0;; ++i) {
            uint16_t id;
            const char *name;
            if (c.typed) {
                const uint8_t *record = arcp_object_get(answer->header(), i);
                if (!record) {
                    break;
                }
                arcp_record_desc desc;
                ASSERT_EQ(arcp_record_head_read(answer->header(), record, &desc), AUD_SUCCESS);
                id = desc.id;
                // A typed record gives its default name when the channel has no name of its own.
                name = desc.name ? desc.name : desc.default_name;
            } else {
                const uint8_t *item = arcp_txchannel_item_get(answer->header(), i);
                if (!item) {
                    break;
                }
                id = arcp_txchannel_item_get_id(item);
                name = arcp_txchannel_item_get_name(answer->header(), item);
                aurel_formats format{};
                EXPECT_EQ(arcp_txchannel_item_get_format(answer->header(), item, &format), AUD_SUCCESS);
                EXPECT_EQ(format.sample_rate, kArcpDefaultSampleRate);
            }
            ids.push_back(id);
            if (id == 5) {
                fifth = name ? name : "";
            }
            // A page that ends at id 16 makes the next request start at 17, so page borders
            // neither repeat nor skip a channel.
            next = static_cast<uint16_t>(id + 1);
        }
        if (answer->status() != kArcpStatusMore) {
            break;
        }
    }
    // Exactly 40 ids, in order from 1 to 40, shows that each channel arrived once across all
    // pages.
    ASSERT_EQ(ids.size(), 40u);
    for (uint16_t i = 0; i < 40; ++i) {
        EXPECT_EQ(ids[i], i + 1);
    }
    EXPECT_EQ(fifth, "kick");
}

INSTANTIATE_TEST_SUITE_P(Cases, FakeArcpTxPaging,
                         ::testing::Values(TxPagingCase{"OldLayoutPages", false, 16},
                                           TxPagingCase{"TypedPages", true, 7},
                                           TxPagingCase{"OldLayoutFullPacket", false, 0}),
                         [](const auto &info) { return info.param.label; });

// ---------------------------------------------------------------------------
// Labels and renames

std::vector<std::pair<uint16_t, std::string>> queryLabels(ArcpTestClient &client)
{
    // Asks for labels from id 1 with count 0 and renders each as its id paired with
    // "channel:name", with an empty name when none is present.
    std::vector<std::pair<uint16_t, std::string>> labels;
    auto answer = client.ask(ARCP_OP_TXLABELS, 50, [](dgcp_packet &p) {
        arcp_range_query_init(&p);
        arcp_range_query_add(&p, 1, 0);
    });
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_TRUE(answer && answer->whole() && arcp_label_response_check(answer->header()));
    if (!answer || !answer->whole()) {
        return labels;
    }
    // The declaration in the condition ends the loop when arcp_label_item_get returns null past
    // the last item.
    for (unsigned int i = 0; const uint8_t *item = arcp_label_item_get(answer->header(), i); ++i) {
        const char *name = arcp_label_item_get_name(answer->header(), item);
        labels.push_back({arcp_label_item_get_id(item), std::to_string(arcp_label_item_get_channel(item)) + ":" +
                                                             (name ? name : "")});
    }
    return labels;
}

TEST(FakeArcpLabels, AddMoveAndRemoveAsADeviceDoes)
{
    FakeArcpDevice device;
    ArcpTestClient client(device);
    // A new label: the device picks the first free id and names it.
    auto added = client.ask(ARCP_OP_SET_TXLABELS, 1, nameItems({{0, 3, "Lead"}}));
    ASSERT_TRUE(added && added->whole());
    ASSERT_EQ(added->status(), kArcpStatusSuccess);
    arcp_range range{};
    ASSERT_EQ(arcp_range_query_get_count(added->header()), 1);
    ASSERT_EQ(arcp_range_query_get(added->header(), 0, &range), AUD_SUCCESS);
    EXPECT_EQ(range.first, 0);
    EXPECT_EQ(range.last, 1);
    using Labels = std::vector<std::pair<uint16_t, std::string>>;
    EXPECT_EQ(queryLabels(client), (Labels{{1, "3:Lead"}}));

    // The same name (any case) on another channel moves the label.
    auto moved = client.ask(ARCP_OP_SET_TXLABELS, 2, nameItems({{0, 5, "LEAD"}}));
    ASSERT_TRUE(moved && moved->whole());
    EXPECT_EQ(moved->status(), kArcpStatusSuccess);
    EXPECT_EQ(queryLabels(client), (Labels{{1, "5:LEAD"}}));

    // Refused requests change nothing.
    for (auto body : {nameItems({{0, 9, "far"}}), nameItems({{0, 1, "a.b"}}), nameItems({{1, 2, nullptr}})}) {
        auto refused = client.ask(ARCP_OP_SET_TXLABELS, 3, body);
        ASSERT_TRUE(refused && refused->whole());
        EXPECT_EQ(refused->status(), kArcpStatusInvalidData);
    }
    EXPECT_EQ(queryLabels(client), (Labels{{1, "5:LEAD"}}));

    // Id 1 with channel 0 and no name removes the label, leaving the query empty.
    auto removed = client.ask(ARCP_OP_SET_TXLABELS, 4, nameItems({{1, 0, nullptr}}));
    ASSERT_TRUE(removed && removed->whole());
    EXPECT_EQ(removed->status(), kArcpStatusSuccess);
    EXPECT_TRUE(queryLabels(client).empty());
}

TEST(FakeArcpLabels, AllLabelsTakenIsRefused)
{
    ArcpDeviceModel model = defaultArcpDeviceModel();
    // Only one label slot, so a second new label with a different name has none free: the answer
    // is kArcpStatusInvalidState, not kArcpStatusInvalidData, and the first label stays.
    model.labels.resize(1);
    FakeArcpDevice device(ArcpTransport::Udp, {}, model);
    ArcpTestClient client(device);
    auto first = client.ask(ARCP_OP_SET_TXLABELS, 1, nameItems({{0, 1, "one"}}));
    ASSERT_TRUE(first && first->whole());
    EXPECT_EQ(first->status(), kArcpStatusSuccess);
    auto second = client.ask(ARCP_OP_SET_TXLABELS, 2, nameItems({{0, 2, "two"}}));
    ASSERT_TRUE(second && second->whole());
    EXPECT_EQ(second->status(), kArcpStatusInvalidState);
    EXPECT_EQ(device.model().labels[0].name, "one");
}

TEST(FakeArcpRename, ChannelRenamesOfBothLayoutsAndSides)
{
    ArcpDeviceModel model = defaultArcpDeviceModel();
    model.rx[2].name = "old";
    FakeArcpDevice device(ArcpTransport::Udp, {}, model);
    ArcpTestClient client(device);
    // 0x2013 {0, number, name}; 0x2438 sized array {number, kind, name}.
    auto old = client.ask(ARCP_OP_TXCHANNEL_RENAME, 1, nameItems({{0, 2, "snare"}}));
    ASSERT_TRUE(old && old->whole());
    EXPECT_EQ(old->status(), kArcpStatusSuccess);
    auto typed = client.ask(ARCP_OP_TXCHANNEL_RENAME_TYPED, 2, [](dgcp_packet &packet) {
        // Built by hand: length 26 is the 10-byte header plus 16 zeroed body bytes. Byte 16 holds
        // the item size 6, bytes 18 and 19 a count of 1, and the single item at 20 holds number 7
        // (tx[6]), kind audio, and at 24 the offset of "hat", whose string is appended past byte
        // 26.
        dgcp_packet_set_length(&packet, 26);
        std::memset(packet.bytes + k_dgcp_header_size, 0, 16);
        packet.bytes[16] = kNameItemSize;
        packet.bytes[18] = 1;
        packet.bytes[19] = 1;
        dgcp_be16_store(packet.bytes + 20, 7);
        dgcp_be16_store(packet.bytes + 22, kArcpKindAudio);
        dgcp_offset_store(packet.bytes + 24, dgcp_packet_add_string(&packet, "hat"));
    });
    ASSERT_TRUE(typed && typed->whole());
    EXPECT_EQ(typed->status(), kArcpStatusSuccess);
    // 0x3001 {id, name}; no name returns the channel to its default.
    auto rx = client.ask(ARCP_OP_RXCHANNEL_RENAME, 3, [](dgcp_packet &packet) {
        // Two 4-byte items {id, name offset}. Item b sets only its id, and the test expects
        // receive channel 3 (rx[2]) to end with an empty name.
        dgcp_packet_init_array(&packet, 2, 4);
        auto *a = static_cast<uint8_t *>(dgcp_packet_next_array_item(&packet, 4));
        auto *b = static_cast<uint8_t *>(dgcp_packet_next_array_item(&packet, 4));
        dgcp_be16_store(a, 1);
        dgcp_offset_store(a + 2, dgcp_packet_add_string(&packet, "vox"));
        dgcp_be16_store(b, 3);
    });
    ASSERT_TRUE(rx && rx->whole());
    EXPECT_EQ(rx->status(), kArcpStatusSuccess);
    ArcpDeviceModel after = device.model();
    EXPECT_EQ(after.tx[1].name, "snare");
    EXPECT_EQ(after.tx[6].name, "hat");
    EXPECT_EQ(after.rx[0].name, "vox");
    EXPECT_EQ(after.rx[2].name, "");

    // A typed rename whose count names more items than the packet holds.
    auto bad = client.ask(ARCP_OP_TXCHANNEL_RENAME_TYPED, 4, [](dgcp_packet &packet) {
        dgcp_packet_set_length(&packet, 26);
        std::memset(packet.bytes + k_dgcp_header_size, 0, 16);
        packet.bytes[16] = kNameItemSize;
        packet.bytes[18] = 9;
        packet.bytes[19] = 9;
    });
    ASSERT_TRUE(bad && bad->whole());
    EXPECT_EQ(bad->status(), kArcpStatusInvalidData);
}

// Channel and label names of 32 characters are taken; one character more is
// refused and changes nothing.
TEST(FakeArcpRename, ThirtyTwoCharacterNamesAreTakenAndLongerOnesRefused)
{
    const std::string full(32, 'n');
    const std::string tooLong(33, 'n');
    using Body = std::function<void(dgcp_packet &)>;
    struct Case {
        const char *what;
        uint16_t opcode;
        std::function<Body(const std::string &)> body;
        std::function<std::string(const ArcpDeviceModel &)> stored;
    };
    // Each case pairs a body builder with a reader of the name it changes: labels[0] for the label
    // on channel 3, tx[1] for transmit channel 2, and rx[3] for receive channel 4.
    const Case cases[] = {
        {"label on a channel", ARCP_OP_SET_TXLABELS,
         [](const std::string &name) { return nameItems({{0, 3, name.c_str()}}); },
         [](const ArcpDeviceModel &m) { return m.labels[0].name; }},
        {"transmit channel", ARCP_OP_TXCHANNEL_RENAME,
         [](const std::string &name) { return nameItems({{0, 2, name.c_str()}}); },
         [](const ArcpDeviceModel &m) { return m.tx[1].name; }},
        {"receive channel", ARCP_OP_RXCHANNEL_RENAME,
         [](const std::string &name) -> Body {
             // The name is captured by reference. It refers to full or tooLong, which outlive the
             // ask call that runs the body.
             return [&name](dgcp_packet &packet) {
                 dgcp_packet_init_array(&packet, 1, 4);
                 auto *item = static_cast<uint8_t *>(dgcp_packet_next_array_item(&packet, 4));
                 dgcp_be16_store(item, 4);
                 dgcp_offset_store(item + 2, dgcp_packet_add_string(&packet, name.c_str()));
             };
         },
         [](const ArcpDeviceModel &m) { return m.rx[3].name; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeArcpDevice device;
        ArcpTestClient client(device);
        // The too-long name is sent first and compared with the name read before it, so a refusal
        // is told apart from the 32-character write that follows.
        const std::string before = c.stored(device.model());
        auto refused = client.ask(c.opcode, 1, c.body(tooLong));
        ASSERT_TRUE(refused && refused->whole());
        EXPECT_EQ(refused->status(), kArcpStatusInvalidData);
        EXPECT_EQ(c.stored(device.model()), before);
        auto taken = client.ask(c.opcode, 2, c.body(full));
        ASSERT_TRUE(taken && taken->whole());
        EXPECT_EQ(taken->status(), kArcpStatusSuccess);
        EXPECT_EQ(c.stored(device.model()), full);
    }
}

// ---------------------------------------------------------------------------
// Properties

TEST(FakeArcpProperties, QueryAnswersValuesAndSetAppliesOnlyWritableOnes)
{
    FakeArcpDevice device;
    ArcpTestClient client(device);
    auto values = client.ask(ARCP_OP_PROPERTIES, 1, [](dgcp_packet &p) {
        dgcp_packet_init_list(&p);
        // Three ids the default model answers and one, 0x7777, it does not; an unknown id gets no
        // entry, so arcp_property_find returns null for it.
        for (uint16_t id : {0x0210, 0x8204, 0x8021, 0x7777}) {
            arcp_property_list_add_id(&p, id);
        }
    });
    ASSERT_TRUE(values && values->whole());
    EXPECT_EQ(values->status(), kArcpStatusSuccess);
    EXPECT_EQ(arcp_property_get_value(arcp_property_find(values->header(), 0x0210)), 16);
    uint32_t latency = 0;
    // 0x8204 is read from the answer's heap rather than from the item itself, and 0x8021 as a heap
    // string.
    ASSERT_EQ(arcp_property_get_heap_value(values->header(), arcp_property_find(values->header(), 0x8204), &latency),
              AUD_SUCCESS);
    EXPECT_EQ(latency, 1000000u);
    const char *subdomain = arcp_property_get_heap_string(values->header(), arcp_property_find(values->header(), 0x8021));
    ASSERT_NE(subdomain, nullptr);
    EXPECT_STREQ(subdomain, "sub0");
    EXPECT_EQ(arcp_property_find(values->header(), 0x7777), nullptr);

    // 0x8302 is read-only: echoed as refused {0, id}.
    auto set = client.ask(ARCP_OP_SET_PROPERTIES, 2, [](dgcp_packet &p) {
        // An array of three 4-byte property items: one plain value and two heap values.
        dgcp_packet_init_array(&p, 3, 4);
        arcp_property_add(&p, 0x0310, 32);
        arcp_property_add_heap(&p, 0x8301, 2000000);
        arcp_property_add_heap(&p, 0x8302, 7);
    });
    ASSERT_TRUE(set && set->whole());
    EXPECT_EQ(set->status(), kArcpStatusSuccess);
    // The third item (index 2, 4 bytes each) is the refused 0x8302, echoed with id 0 and the
    // refused id as its value, while the status of the whole answer stays success.
    auto *third = static_cast<const uint8_t *>(dgcp_header_get_item(set->header(), 2, 4));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(arcp_property_get_id(third), 0);
    EXPECT_EQ(arcp_property_get_value(third), 0x8302);
    ArcpDeviceModel after = device.model();
    EXPECT_EQ(after.property(0x0310)->value, 32u);
    EXPECT_EQ(after.property(0x8301)->value, 2000000u);
    // 0x8302 keeps the model's earlier value; only the two writable ids changed.
    EXPECT_EQ(after.property(0x8302)->value, 150000u);

    // Sent with no body; the answer's big-endian words at bytes 14 and 16 must equal the model's
    // first and last receive ports.
    auto ports = client.ask(ARCP_OP_RX_PORT_RANGE, 3);
    ASSERT_TRUE(ports && ports->whole());
    EXPECT_EQ(dgcp_be16_load(ports->bytes.data() + 14), after.rxPortFirst);
    EXPECT_EQ(dgcp_be16_load(ports->bytes.data() + 16), after.rxPortLast);
}

// ---------------------------------------------------------------------------
// Flows

TEST(FakeArcpFlows, ACreatedTransmitFlowReadsBackAndDeleteRemovesIt)
{
    FakeArcpDevice device;
    ArcpTestClient client(device);
    // Slot 2 is 0; it reads back as 0 in the same position, so slot positions are kept as sent.
    const uint16_t slots[] = {1, 2, 0, 4};
    aurel_media_format format{};
    format.kind = kArcpKindAudio;
    format.body.audio.sample_rate = 96000;
    format.body.audio.encoding = 24;
    arcp_sockaddr address;
    arcp_sockaddr_set_ipv4(&address, 0xEFFF0102, 5004);
    auto created = client.ask(ARCP_OP_TXFLOW_CREATE_TYPED, 1, [&](dgcp_packet &p) {
        dgcp_packet_init_offset_list(&p, 1);
        dr_txflow_desc desc{};
        desc.id = 2;
        desc.kind = kArcpKindAudio;
        desc.number = 2;
        desc.name = "mix";
        desc.latency_ns = 2000000;
        desc.num_slots = 4;
        desc.slots = slots;
        desc.num_addresses = 1;
        desc.addresses = &address;
        desc.transport_kind = 1;
        desc.format = &format;
        ASSERT_EQ(arcp_txflow_record_write(&p, &desc), AUD_SUCCESS);
    });
    ASSERT_TRUE(created && created->whole());
    ASSERT_EQ(created->status(), kArcpStatusSuccess);

    // A typed query from id 1. The created flow has id 2 and still comes back as the first record.
    auto listed = client.ask(ARCP_OP_TXFLOWS_TYPED, 2, [](dgcp_packet &p) {
        arcp_typed_query_init(&p);
        arcp_typed_query_add(&p, 1, 1, 0);
    });
    ASSERT_TRUE(listed && listed->whole());
    const uint8_t *head = arcp_object_get(listed->header(), 0);
    ASSERT_NE(head, nullptr);
    uint16_t readSlots[8] = {};
    arcp_sockaddr readAddresses[2] = {};
    // Room for 8 slots and 2 addresses; the reader fills num_slots and num_addresses with the
    // counts the record held.
    arcp_txflow_arrays arrays{8, readSlots, 2, readAddresses};
    dr_txflow_desc read{};
    aurel_media_format readFormat{};
    read.format = &readFormat;
    ASSERT_EQ(arcp_txflow_record_read(listed->header(), head, &read, &arrays), AUD_SUCCESS);
    EXPECT_EQ(read.id, 2);
    EXPECT_STREQ(read.name, "mix");
    EXPECT_EQ(read.latency_ns, 2000000u);
    ASSERT_EQ(read.num_slots, 4);
    EXPECT_EQ(readSlots[1], 2);
    EXPECT_EQ(readSlots[2], 0);
    ASSERT_EQ(read.num_addresses, 1);
    EXPECT_EQ(arcp_sockaddr_get_ipv4(&readAddresses[0]), 0xEFFF0102u);
    EXPECT_EQ(arcp_sockaddr_get_port(&readAddresses[0]), 5004);

    // The same query as the listing, sent as a delete, leaves the model with no transmit flows.
    auto deleted = client.ask(ARCP_OP_TXFLOW_DELETE_TYPED, 3, [](dgcp_packet &p) {
        arcp_typed_query_init(&p);
        arcp_typed_query_add(&p, 1, 1, 0);
    });
    ASSERT_TRUE(deleted && deleted->whole());
    EXPECT_EQ(deleted->status(), kArcpStatusSuccess);
    EXPECT_TRUE(device.model().txFlows.empty());
}

TEST(FakeArcpFlows, ATransmitFlowBeyondTheDevicesFlowsIsRefused)
{
    FakeArcpDevice device;
    ArcpTestClient client(device);
    auto refused = client.ask(ARCP_OP_TXFLOW_CREATE_TYPED, 1, [](dgcp_packet &p) {
        dgcp_packet_init_offset_list(&p, 1);
        dr_txflow_desc desc{};
        desc.id = 5;  // the default device has 4
        desc.kind = kArcpKindAudio;
        desc.transport_kind = 1;
        ASSERT_EQ(arcp_txflow_record_write(&p, &desc), AUD_SUCCESS);
    });
    ASSERT_TRUE(refused && refused->whole());
    EXPECT_EQ(refused->status(), kArcpStatusInvalidData);
    // The refused create leaves the model without any transmit flow.
    EXPECT_TRUE(device.model().txFlows.empty());
}

// Lets unique_ptr release a standalone flow with dr_rxflow_free_standalone, including when an
// ASSERT returns early.
struct FlowDeleter {
    void operator()(dr_rxflow *flow) const { dr_rxflow_free_standalone(flow); }
};

TEST(FakeArcpFlows, AConfiguredTemplateSubscribesItsChannelsAndReadsBackInBothProtocols)
{
    FakeArcpDevice device;
    ArcpTestClient client(device);
    // A template flow from "stage-box": receive channel 2 from "01", 3 from "02".
    auto configured = client.ask(ARCP_OP_RXFLOW_CONFIGURE_RECORD, 1, [](dgcp_packet &p) {
        std::unique_ptr<dr_rxflow, FlowDeleter> flow(dr_rxflow_new_standalone(2, 1, 8));
        ASSERT_TRUE(flow);
        flow->head.kind = kArcpKindAudio;
        flow->head.id = 1;
        std::strcpy(flow->first_string, "stage-box");
        // The field mask marks first_string ("stage-box") as set, and the test later finds it
        // stored as the subscribed device.
        flow->field_mask = DR_RXFLOW_FIELD_FIRST_STRING;
        arcp_slot_entry entries[2] = {};
        // Entry 0 maps receive channel 2 to slot value 1 and remote channel "01", and entry 1 maps
        // channel 3 to value 2 and "02".
        entries[0].channel = 2;
        entries[0].value = 1;
        std::strcpy(entries[0].name, "01");
        entries[1].channel = 3;
        entries[1].value = 2;
        std::strcpy(entries[1].name, "02");
        arcp_slot_list list{2, 2, 1, entries};
        arcp_string_table strings;
        // The string table is reset before the record writer uses it.
        arcp_string_table_reset(&strings, k_arcp_string_table_max);
        arcp_rxflow_config_body_init(&p);
        ASSERT_EQ(arcp_rxflow_record_write(&p, flow.get(), &list, nullptr, nullptr, &strings), AUD_SUCCESS);
    });
    ASSERT_TRUE(configured && configured->whole());
    ASSERT_EQ(configured->status(), kArcpStatusSuccess);
    // The answer carries the flow with its channel list.
    EXPECT_NE(arcp_rxflow_record_first(configured->header(), nullptr), nullptr);

    ArcpDeviceModel after = device.model();
    ASSERT_EQ(after.rxFlows.size(), 1u);
    // Receive channel 2 is rx[1] and channel 3 is rx[2]; both now name the sender and their remote
    // channel, and rx[1] records flow 1.
    EXPECT_EQ(after.rx[1].subscribedChannel, "01");
    EXPECT_EQ(after.rx[1].subscribedDevice, "stage-box");
    EXPECT_EQ(after.rx[2].subscribedChannel, "02");
    EXPECT_EQ(after.rx[1].flowId, 1);

    // Current protocol: the record chain decodes into a model flow.
    auto typed = client.ask(ARCP_OP_RXFLOWS_TYPED, 2, [](dgcp_packet &p) {
        arcp_typed_query_init(&p);
        arcp_typed_query_add(&p, 1, 1, 0);
    });
    ASSERT_TRUE(typed && typed->whole());
    arcp_rxflow_blocks blocks{};
    ASSERT_EQ(arcp_rxflow_blocks_read(typed->header(), arcp_object_get(typed->header(), 0), &blocks), AUD_SUCCESS);
    std::unique_ptr<dr_rxflow, FlowDeleter> decoded(dr_rxflow_new_standalone(8, 2, 8));
    // The kind is set before decoding.
    decoded->head.kind = kArcpKindAudio;
    ASSERT_EQ(arcp_rxflow_blocks_decode(typed->header(), &blocks, decoded.get()), AUD_SUCCESS);
    EXPECT_EQ(decoded->head.id, 1);
    ASSERT_EQ(decoded->num_slots, 2);
    // Slot 0 holds channel 2 and slot 1 holds channel 3, following the entries' values 1 and 2.
    EXPECT_TRUE(dr_channel_set_contains(&decoded->slots[0], 2));
    EXPECT_TRUE(dr_channel_set_contains(&decoded->slots[1], 3));

    // Older protocol: the fixed record reads the same slots.
    auto old = client.ask(ARCP_OP_RXFLOWS, 3, [](dgcp_packet &p) {
        arcp_range_query_init(&p);
        arcp_range_query_add(&p, 1, 0);
    });
    ASSERT_TRUE(old && old->whole());
    // The legacy answer's layout is checked before its first record is read.
    ASSERT_TRUE(arcp_rxflow_legacy_check(old->header()));
    std::unique_ptr<dr_rxflow, FlowDeleter> legacy(dr_rxflow_new_standalone(8, 2, 8));
    legacy->head.kind = kArcpKindAudio;
    ASSERT_EQ(arcp_rxflow_legacy_read(old->header(), arcp_rxflow_legacy_get(old->header(), 0), legacy.get()),
              AUD_SUCCESS);
    EXPECT_EQ(legacy->head.id, 1);
    EXPECT_TRUE(dr_channel_set_contains(&legacy->slots[1], 3));

    auto deleted = client.ask(ARCP_OP_RXFLOW_DELETE_TYPED, 4, [](dgcp_packet &p) {
        arcp_typed_query_init(&p);
        arcp_typed_query_add(&p, 1, 1, 0);
    });
    ASSERT_TRUE(deleted && deleted->whole());
    EXPECT_EQ(deleted->status(), kArcpStatusSuccess);
    EXPECT_TRUE(device.model().rxFlows.empty());
}

TEST(FakeArcpFlows, StatisticsAndDisplayGroupsAnswerForTheModel)
{
    ArcpDeviceModel model = defaultArcpDeviceModel();
    model.displayGroups = {"Inputs", "Mains"};
    FakeArcpDevice device(ArcpTransport::Udp, {}, model);
    ArcpTestClient client(device);
    auto stats = client.ask(ARCP_OP_RXFLOW_LATE_PACKETS, 1, [](dgcp_packet &p) { arcp_flow_stats_query_init(&p, 0); });
    ASSERT_TRUE(stats && stats->whole());
    arcp_flow_stats stats_read{};
    ASSERT_EQ(arcp_flow_stats_read(stats->header(), &stats_read), AUD_SUCCESS);
    // The counts the default model reports: 4 flows, 1 interface and 4-byte values.
    EXPECT_EQ(stats_read.flows, 4);
    EXPECT_EQ(stats_read.interfaces, 1);
    EXPECT_EQ(stats_read.value_size, 4);
    ASSERT_NE(stats_read.values, nullptr);

    auto groups = client.ask(ARCP_OP_DISPLAY_GROUPS, 2, [](dgcp_packet &p) {
        arcp_typed_query_init(&p);
        // A typed query starting at id 2, so the answer's first record is the second group,
        // "Mains", and not "Inputs".
        arcp_typed_query_add(&p, 0, 2, 0);
    });
    ASSERT_TRUE(groups && groups->whole());
    // The first offset-list slot (byte 18) holds group 2's record.
    const uint8_t *first = dgcp_block_resolve(groups->header(), dgcp_offset_load(groups->bytes.data() + 18), 0, 1, 8);
    ASSERT_NE(first, nullptr);
    // Within the record the id is a big-endian word at byte 2 and the name's offset is at byte 6.
    EXPECT_EQ(dgcp_be16_load(first + 2), 2);
    const char *name = dgcp_offset_resolve_string(groups->header(), dgcp_offset_load(first + 6), 0, 0, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "Mains");
}

} // namespace
} // namespace vexa::test
