// The fake ARCP device answers what a routing client asks while it opens a
// device and reads its receive channels, on both socket kinds; pages long
// lists; applies subscriptions and renames as a device would; records every
// request; and plays the faults a test scripts.
#include <gtest/gtest.h>

#include "arcp_channel.h"
#include "arcp_device.h"
#include "arcp_flow_records.h"
#include "arcp_test_client.h"
#include "fake_arcp_answers.h"
#include "test_support.h"

#include <algorithm>
#include <thread>

namespace vexa::test {
namespace {

using namespace std::chrono_literals;

// Receive channel 2 in the 0x3000 item list.
constexpr uint32_t kRxItemSize = 20;

// Bundles a scratch directory, a fake device and a client for one test. Members are built in
// declaration order, so `dir` is ready before the initializer list calls `dir.file`. They are torn
// down in reverse, so the client goes first, then the device, then the directory holding their
// socket paths.
class ArcpDeviceFixture {
public:
    // A Unix device gets a socket path inside the scratch directory, and a UDP device gets an
    // empty path. The client always gets its own "client" path. The model is moved into the
    // device, so tests read the device's current state through `device.model()` rather than their
    // own copy.
    explicit ArcpDeviceFixture(ArcpTransport transport, ArcpDeviceModel model = defaultArcpDeviceModel())
        : device(transport, transport == ArcpTransport::Unix ? dir.file("arcp") : std::string(), std::move(model)),
          client(device, dir.file("client"))
    {
    }

    // Must stay declared before `device` and `client`, because both are constructed from paths it
    // hands out.
    TempDir dir;
    FakeArcpDevice device;
    ArcpTestClient client;
};

// Writes a one-range receive channel query. Going by the tests, first 0 with last n is answered
// with channel n alone, while last 0 runs on from `first` until a page ends.
void addRange(dgcp_packet &packet, uint16_t first, uint16_t last)
{
    // Starts a fresh range query so the packet carries exactly the one range added next.
    arcp_range_query_init(&packet);
    arcp_range_query_add(&packet, first, last);
}

// Like `addRange`, but the range counts channels within one kind; the typed test passes
// `kArcpKindVideo` with 2..2.
void addTypedRange(dgcp_packet &packet, uint16_t type, uint16_t first, uint16_t last)
{
    arcp_typed_query_init(&packet);
    arcp_typed_query_add(&packet, type, first, last);
}

// The 0x3010 body a client sends: one 20-byte item {channel, offset of the
// transmit channel name, offset of the transmit device name, zeros}.
std::function<void(dgcp_packet &)> subscribeBody(uint16_t channel, const char *txChannel, const char *txDevice)
{
    // Captures the two name pointers by value, so the strings they point at must outlive the `ask`
    // call that runs this body.
    return [=](dgcp_packet &packet) {
        // One array item of `kRxItemSize` bytes; the strings added below land after it.
        dgcp_packet_init_array(&packet, 1, kRxItemSize);
        auto *item = static_cast<uint8_t *>(dgcp_packet_next_array_item(&packet, kRxItemSize));
        dgcp_be16_store(item, channel);
        // A null name leaves its offset at 0. An item with both offsets 0 unsubscribes, and an
        // item with only the channel name is refused.
        uint16_t a = txChannel ? dgcp_packet_add_string(&packet, txChannel) : 0;
        uint16_t b = txDevice ? dgcp_packet_add_string(&packet, txDevice) : 0;
        // The channel name offset goes at item byte 2 and the device name offset at byte 4, after
        // both strings exist and their offsets are known.
        dgcp_offset_store(item + 2, a);
        dgcp_offset_store(item + 4, b);
    };
}

// Reads every page of a receive channel query the way a client pages:
// next request from the id after the last one answered. Answers the ids
// in order and the number of pages.
std::vector<uint16_t> pageRxChannels(ArcpTestClient &client, bool typed, size_t &pages)
{
    // `next` is the first id still wanted. Each page asks from `next` up to 0, the open end, and
    // the device decides where the page stops.
    std::vector<uint16_t> ids;
    uint16_t next = 1;
    // Sequence numbers start at 100 and rise by one per page, so each answer is checked against
    // its own request rather than an earlier one.
    uint16_t seqnum = 100;
    pages = 0;
    for (;;) {
        auto answer = typed ? client.ask(ARCP_OP_RXCHANNELS_TYPED, seqnum,
                                         [&](dgcp_packet &p) { addTypedRange(p, 1, next, 0); })
                            : client.ask(ARCP_OP_RXCHANNELS, seqnum, [&](dgcp_packet &p) { addRange(p, next, 0); });
        // A missing, partial or failed page records a failure and returns the ids read so far, so
        // the caller's size check then reports the shortfall.
        if (!answer || !answer->whole() || !dgcp_header_status_ok(answer->header())) {
            ADD_FAILURE() << "page " << pages << " not answered";
            return ids;
        }
        EXPECT_EQ(answer->seqnum(), seqnum);
        ++pages;
        ++seqnum;
        // Reads entries until the accessor returns null. Typed answers hold variable records whose
        // head gives the id, and old-layout answers hold fixed 20-byte items with the id
        // big-endian in the first two bytes.
        for (unsigned int i = 0;; ++i) {
            uint16_t id;
            if (typed) {
                const uint8_t *record = arcp_object_get(answer->header(), i);
                if (!record) {
                    break;
                }
                arcp_record_desc desc;
                EXPECT_EQ(arcp_record_head_read(answer->header(), record, &desc), AUD_SUCCESS);
                id = desc.id;
            } else {
                auto *item = static_cast<const uint8_t *>(dgcp_header_get_item(answer->header(), i, kRxItemSize));
                if (!item) {
                    break;
                }
                id = dgcp_be16_load(item);
            }
            ids.push_back(id);
            // The next page resumes after the highest id answered. The cast wraps 65535 to 0.
            next = static_cast<uint16_t>(id + 1);
        }
        // Only `kArcpStatusMore` asks for another page. For example, 8 channels with page size 3
        // are asked from 1, 4 and 7, giving ids 1–3, 4–6 and 7–8 in three pages, and the last ends
        // without More.
        if (answer->status() != kArcpStatusMore) {
            return ids;
        }
    }
}

// ---------------------------------------------------------------------------
// The opening sequence, on both sockets

class FakeArcpOpening : public ::testing::TestWithParam<ArcpTransport> {};

TEST_P(FakeArcpOpening, AnswersCapabilitiesAvailabilityAndNamesWithTheRequestsSequenceAndOpcode)
{
    // Sets an advertised name and a second flag word so the answers are seen to come from the
    // model rather than fixed defaults.
    ArcpDeviceModel model = defaultArcpDeviceModel();
    model.advertisedName = "advertised";
    model.capabilityFlags2 = ARCP_CAPABILITY2_NAMES_BEFORE_ACTIVE;
    ArcpDeviceFixture f(GetParam(), model);

    // 0x1234 uses both bytes of the sequence number, so a byte-order slip or truncation in the
    // echo would fail.
    auto caps = f.client.ask(ARCP_OP_CAPABILITIES, 0x1234);
    ASSERT_TRUE(caps && caps->whole());
    EXPECT_EQ(caps->seqnum(), 0x1234);
    EXPECT_EQ(caps->opcode(), ARCP_OP_CAPABILITIES);
    EXPECT_EQ(caps->status(), kArcpStatusSuccess);
    EXPECT_EQ(dgcp_header_get_version(caps->header()), kArcpFakeVersion);
    EXPECT_EQ(arcp_capabilities_get_flags(caps->header()), model.capabilityFlags);
    EXPECT_EQ(arcp_capabilities_get_flags2(caps->header()), ARCP_CAPABILITY2_NAMES_BEFORE_ACTIVE);
    EXPECT_EQ(arcp_capabilities_get_tx_labels(caps->header()), 8);
    // The default model has audio limits 8/8/4/8 and no video channels, so asking for video limits
    // is expected to give `AUD_ERR_NOTFOUND` rather than zeros.
    dr_model_limits limits{};
    ASSERT_EQ(arcp_capabilities_get_limits(caps->header(), kArcpKindAudio, &limits), AUD_SUCCESS);
    EXPECT_EQ(limits.tx_channels, 8);
    EXPECT_EQ(limits.rx_channels, 8);
    EXPECT_EQ(limits.rx_flows, 4);
    EXPECT_EQ(limits.rx_slots, 8);
    EXPECT_EQ(arcp_capabilities_get_limits(caps->header(), kArcpKindVideo, &limits), AUD_ERR_NOTFOUND);

    auto avail = f.client.ask(ARCP_OP_PROPERTY_AVAILABILITY, 2);
    ASSERT_TRUE(avail && avail->whole());
    EXPECT_EQ(avail->status(), kArcpStatusSuccess);
    ASSERT_EQ(dgcp_header_get_item_count(avail->header()), model.properties.size());
    // Availability items are 4 bytes each: property id, then its flags, both big-endian, in model
    // order.
    auto *first = static_cast<const uint8_t *>(dgcp_header_get_item(avail->header(), 0, 4));
    EXPECT_EQ(dgcp_be16_load(first), model.properties[0].id);
    EXPECT_EQ(dgcp_be16_load(first + 2), model.properties[0].flags);

    auto names = f.client.ask(ARCP_OP_NAMES_EXTENDED, 3);
    ASSERT_TRUE(names && names->whole());
    arcp_names read{};
    ASSERT_EQ(arcp_names_read(names->header(), &read), AUD_SUCCESS);
    EXPECT_STREQ(read.name, "fake-arcp");
    EXPECT_STREQ(read.default_name, "fake-arcp");
    EXPECT_STREQ(read.advertised_name, "advertised");
    EXPECT_EQ(read.arcp_version, kArcpFakeVersion);
    EXPECT_EQ(read.software_version[0], 4);

    auto plain = f.client.ask(ARCP_OP_NAMES, 4);
    ASSERT_TRUE(plain && plain->whole());
    ASSERT_EQ(arcp_names_read(plain->header(), &read), AUD_SUCCESS);
    EXPECT_STREQ(read.name, "fake-arcp");

    // Waits up to a second for four recorded requests before reading the record, so the checks
    // below see the whole opening.
    ASSERT_TRUE(f.device.waitForTotal(4, 1s));
    std::vector<ArcpRequestRecord> seen = f.device.received();
    EXPECT_EQ(seen[0].opcode, ARCP_OP_CAPABILITIES);
    EXPECT_EQ(seen[0].seqnum, 0x1234);
    // The record keeps the client's own version, not the model's, and a capabilities request is
    // the bare header with no body.
    EXPECT_EQ(seen[0].version, k_arcp_version_curr);
    EXPECT_EQ(seen[0].length, k_dgcp_header_size);
    EXPECT_EQ(f.device.count(ARCP_OP_NAMES_EXTENDED), 1u);
}

// The name generator gives the instances readable suffixes, "Udp" and "Unix", instead of indexes.
INSTANTIATE_TEST_SUITE_P(Sockets, FakeArcpOpening, ::testing::Values(ArcpTransport::Udp, ArcpTransport::Unix),
                         [](const auto &info) { return info.param == ArcpTransport::Udp ? "Udp" : "Unix"; });

TEST(FakeArcpCapabilities, AnOlderDeviceLeavesOutTheFieldsOfLaterVersions)
{
    ArcpDeviceModel model = defaultArcpDeviceModel();
    // An older version number with no capability flags; the answer then reads 0 receive flows,
    // while receive channel and interface counts still come through.
    model.version = 0x2500;
    model.capabilityFlags = 0;
    ArcpDeviceFixture f(ArcpTransport::Udp, model);
    auto caps = f.client.ask(ARCP_OP_CAPABILITIES, 1);
    ASSERT_TRUE(caps && caps->whole());
    EXPECT_EQ(dgcp_header_get_version(caps->header()), 0x2500);
    EXPECT_EQ(arcp_capabilities_get_rx_channels(caps->header()), 8);
    EXPECT_EQ(arcp_capabilities_get_rx_flows(caps->header()), 0);
    EXPECT_EQ(arcp_capabilities_get_interfaces(caps->header()), 1);
}

TEST(FakeArcpCapabilities, KindBlocksCarryEveryKindTheModelHas)
{
    ArcpDeviceModel model = defaultArcpDeviceModel();
    // `addChannels(kind, tx, rx)` adds 2 transmit and 3 receive video channels. `kindLimits` then
    // overrides that kind's flow limit, which the capabilities block must report.
    model.addChannels(kArcpKindVideo, 2, 3);
    model.kindLimits(kArcpKindVideo).rxFlows = 3;
    ArcpDeviceFixture f(ArcpTransport::Udp, model);
    auto caps = f.client.ask(ARCP_OP_CAPABILITIES, 1);
    ASSERT_TRUE(caps && caps->whole());
    dr_model_limits video{};
    ASSERT_EQ(arcp_capabilities_get_limits(caps->header(), kArcpKindVideo, &video), AUD_SUCCESS);
    EXPECT_EQ(video.tx_channels, 2);
    EXPECT_EQ(video.rx_channels, 3);
    EXPECT_EQ(video.rx_flows, 3);
}

// ---------------------------------------------------------------------------
// Device rename

struct RenameCase {
    const char *label;
    std::vector<uint8_t> body;  // bytes from offset 10
    uint16_t status;
    const char *nameAfter;
};

class FakeArcpRename : public ::testing::TestWithParam<RenameCase> {};

// Name and default name differ, so an accepted rename, a reset to default and an unchanged name
// can each be told apart.
TEST_P(FakeArcpRename, AppliesASoundNameAndRefusesTheRest)
{
    const RenameCase &c = GetParam();
    ArcpDeviceModel model = defaultArcpDeviceModel();
    model.name = "current";
    model.defaultName = "factory";
    ArcpDeviceFixture f(ArcpTransport::Udp, model);
    auto answer = f.client.ask(ARCP_OP_SET_DEVICE_NAME, 7, [&](dgcp_packet &packet) {
        // Sets the body length and copies the raw bytes past the header, bypassing the string
        // helpers, so empty, unterminated or oversized bodies reach the device as written.
        dgcp_packet_set_body_length(&packet, static_cast<uint32_t>(c.body.size()));
        std::copy(c.body.begin(), c.body.end(), packet.bytes + k_dgcp_header_size);
    });
    ASSERT_TRUE(answer && answer->whole());
    EXPECT_EQ(answer->status(), c.status);
    // Every rename answer, accepted or refused, is the bare header.
    EXPECT_EQ(answer->bytes.size(), k_dgcp_header_size);
    EXPECT_EQ(f.device.model().name, c.nameAfter);
}

// Turns a string into body bytes, adding a terminating NUL unless `nul` is false.
std::vector<uint8_t> text(const std::string &s, bool nul = true)
{
    std::vector<uint8_t> bytes(s.begin(), s.end());
    if (nul) {
        bytes.push_back(0);
    }
    return bytes;
}

// "EmptyRestoresDefault" sends a lone NUL and expects "factory". "TooLong" sends 32 characters
// plus NUL, which a rename refuses.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakeArcpRename,
    ::testing::Values(RenameCase{"NewName", text("studio-b"), kArcpStatusSuccess, "studio-b"},
                      RenameCase{"EmptyRestoresDefault", text(""), kArcpStatusSuccess, "factory"},
                      RenameCase{"NoBody", {}, kArcpStatusInvalidData, "current"},
                      RenameCase{"Unterminated", text("studio-b", false), kArcpStatusInvalidData, "current"},
                      RenameCase{"TooLong", text(std::string(32, 'a')), kArcpStatusInvalidData, "current"}),
    [](const auto &info) { return info.param.label; });

// ---------------------------------------------------------------------------
// Receive channels and paging

TEST(FakeArcpRxChannels, OldLayoutItemsCarryNamesFormatSubscriptionAndLevel)
{
    ArcpDeviceModel model = defaultArcpDeviceModel();
    // `rx[1]` is receive channel 2, since the model's list is zero-based and channel ids start at
    // 1.
    model.rx[1].name = "vox";
    model.rx[1].subscribedChannel = "01";
    model.rx[1].subscribedDevice = "stage-box";
    model.rx[1].subscriptionStatus = 9;
    model.rx[1].level = -18;
    model.rx[1].sampleRate = 96000;
    ArcpDeviceFixture f(ArcpTransport::Udp, model);
    auto answer = f.client.ask(ARCP_OP_RXCHANNELS, 5, [](dgcp_packet &p) { addRange(p, 0, 2); });
    ASSERT_TRUE(answer && answer->whole());
    EXPECT_EQ(answer->status(), kArcpStatusSuccess);
    ASSERT_EQ(dgcp_header_get_item_count(answer->header()), 1);
    auto *item = static_cast<const uint8_t *>(dgcp_header_get_item(answer->header(), 0, kRxItemSize));
    EXPECT_EQ(dgcp_be16_load(item), 2);
    auto name = [&](size_t field) {
        const char *s = dgcp_offset_resolve_string_after_items(answer->header(), dgcp_offset_load(item + field),
                                                               kRxItemSize, nullptr);
        return std::string(s ? s : "<none>");
    };
    // The item layout read here: id at 0, flag word at 2, format offset at 4, subscribed channel
    // name at 6, subscribed device at 8, channel name at 10, subscription status byte at 15, level
    // block offset at 18.
    EXPECT_EQ(name(10), "vox");
    EXPECT_EQ(name(6), "01");
    EXPECT_EQ(name(8), "stage-box");
    EXPECT_EQ(item[15], 9);
    EXPECT_TRUE(dgcp_be16_load(item + 2) & 0x100);
    const uint8_t *level = dgcp_block_resolve(answer->header(), dgcp_offset_load(item + 18), 0, 1, 4);
    ASSERT_NE(level, nullptr);
    // The level is read as a signed 16-bit value two bytes into its block, so −18 survives the
    // round trip.
    EXPECT_EQ(static_cast<int16_t>(dgcp_be16_load(level + 2)), -18);
    aurel_formats format{};
    // The format block is resolved with the end of the items as a bound, so it must lie past the
    // item array.
    ASSERT_EQ(arcp_audio_format_resolve(answer->header(), dgcp_offset_load(item + 4),
                                        dgcp_header_items_end(answer->header(), kRxItemSize), &format),
              AUD_SUCCESS);
    EXPECT_EQ(format.sample_rate, 96000u);
    EXPECT_EQ(format.default_encoding, kArcpDefaultEncoding);
}

// `minPages` is a lower bound. When `pageSize` is 0, the device cuts pages by packet size and the
// exact page count is left open.
struct PagingCase {
    const char *label;
    bool typed;
    uint16_t channels;
    uint16_t pageSize;
    size_t minPages;
};

class FakeArcpPaging : public ::testing::TestWithParam<PagingCase> {};

TEST_P(FakeArcpPaging, EveryChannelIsAnsweredOnceAcrossThePages)
{
    const PagingCase &c = GetParam();
    ArcpDeviceModel model = defaultArcpDeviceModel();
    // Drops the default channels and adds audio only, so ids run exactly from 1 to `channels` with
    // no other kinds mixed in.
    model.rx.clear();
    model.addChannels(kArcpKindAudio, 0, c.channels);
    model.pageSize = c.pageSize;
    ArcpDeviceFixture f(ArcpTransport::Udp, model);
    size_t pages = 0;
    std::vector<uint16_t> ids = pageRxChannels(f.client, c.typed, pages);
    ASSERT_EQ(ids.size(), c.channels);
    for (uint16_t i = 0; i < c.channels; ++i) {
        EXPECT_EQ(ids[i], i + 1);
    }
    EXPECT_GE(pages, c.minPages);
    if (c.pageSize) {
        // Ceiling division: 8 channels with page size 3 give (8 + 2) / 3 = 3 pages, page size 4
        // gives 2, and page size 8 gives 1.
        EXPECT_EQ(pages, (c.channels + c.pageSize - 1u) / c.pageSize);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FakeArcpPaging,
                         ::testing::Values(PagingCase{"OldLayoutPageSize3", false, 8, 3, 3},
                                           PagingCase{"TypedPageSize4", true, 8, 4, 2},
                                           PagingCase{"OldLayoutExactPage", false, 8, 8, 1},
                                           // Without a page size the 1400-byte packet cuts the list.
                                           PagingCase{"OldLayoutFullPackets", false, 128, 0, 2},
                                           PagingCase{"TypedFullPackets", true, 128, 0, 2}),
                         [](const auto &info) { return info.param.label; });

TEST(FakeArcpRxChannels, TypedRecordsCarryKindNumberAndSubscriptionBlock)
{
    ArcpDeviceModel model = defaultArcpDeviceModel();
    // The two video channels follow the eight default audio channels, so `rx[9]` is the second
    // video channel.
    model.addChannels(kArcpKindVideo, 0, 2);
    model.rx[9].subscribedChannel = "cam";
    model.rx[9].subscribedDevice = "camera-1";
    ArcpDeviceFixture f(ArcpTransport::Udp, model);
    // Video channel 2 is device-wide receive channel 10.
    auto answer = f.client.ask(ARCP_OP_RXCHANNELS_TYPED, 6,
                               [](dgcp_packet &p) { addTypedRange(p, kArcpKindVideo, 2, 2); });
    ASSERT_TRUE(answer && answer->whole());
    EXPECT_EQ(answer->status(), kArcpStatusSuccess);
    const uint8_t *record = arcp_object_get(answer->header(), 0);
    ASSERT_NE(record, nullptr);
    // A 2..2 range yields exactly one record; a second record would mean the range was not
    // honoured.
    EXPECT_EQ(arcp_object_get(answer->header(), 1), nullptr);
    arcp_record_desc desc;
    ASSERT_EQ(arcp_record_head_read(answer->header(), record, &desc), AUD_SUCCESS);
    EXPECT_EQ(desc.id, 10);
    EXPECT_EQ(desc.kind, kArcpKindVideo);
    EXPECT_EQ(desc.number, 2);
    EXPECT_STREQ(desc.default_name, "02");
    // The subscription block follows the record head, with the channel name offset at byte 4 and
    // the device name offset at byte 6.
    const uint8_t *sub = dgcp_block_next(answer->header(), record);
    ASSERT_NE(sub, nullptr);
    const char *channel = dgcp_offset_resolve_string(answer->header(), dgcp_offset_load(sub + 4), 0, 0, nullptr);
    const char *device = dgcp_offset_resolve_string(answer->header(), dgcp_offset_load(sub + 6), 0, 0, nullptr);
    ASSERT_TRUE(channel && device);
    EXPECT_STREQ(channel, "cam");
    EXPECT_STREQ(device, "camera-1");
}

TEST(FakeArcpRxChannels, MalformedRangeQueryIsRefused)
{
    ArcpDeviceFixture f(ArcpTransport::Udp);
    // A count of 2 ranges with only one present.
    auto answer = f.client.ask(ARCP_OP_RXCHANNELS, 1, [](dgcp_packet &p) {
        addRange(p, 1, 0);
        // Overwrites the list count after the range is written, so the packet claims more ranges
        // than its length holds. The device answers with a bare header and an error status.
        p.bytes[k_dgcp_list_count_offset] = 2;
    });
    ASSERT_TRUE(answer && answer->whole());
    EXPECT_EQ(answer->status(), kArcpStatusInvalidData);
    EXPECT_EQ(answer->bytes.size(), k_dgcp_header_size);
}

// ---------------------------------------------------------------------------
// Subscriptions

TEST(FakeArcpSubscribe, SubscribeShowsInTheNextQueryAndUnsubscribeClearsIt)
{
    // Subscribes channel 3 (`rx[2]`), then checks that the model, a fresh query and an unsubscribe
    // all agree on that one channel.
    ArcpDeviceFixture f(ArcpTransport::Udp);
    auto answer = f.client.ask(ARCP_OP_RXCHANNEL_SUBSCRIBE, 1, subscribeBody(3, "CH1", "Box1"));
    ASSERT_TRUE(answer && answer->whole());
    EXPECT_EQ(answer->status(), kArcpStatusSuccess);
    ArcpDeviceModel after = f.device.model();
    EXPECT_EQ(after.rx[2].subscribedChannel, "CH1");
    EXPECT_EQ(after.rx[2].subscribedDevice, "Box1");
    // A new subscription takes the model's configured `subscribeStatus` as its status.
    EXPECT_EQ(after.rx[2].subscriptionStatus, after.subscribeStatus);

    answer = f.client.ask(ARCP_OP_RXCHANNELS, 2, [](dgcp_packet &p) { addRange(p, 0, 3); });
    ASSERT_TRUE(answer && answer->whole());
    auto *item = static_cast<const uint8_t *>(dgcp_header_get_item(answer->header(), 0, kRxItemSize));
    ASSERT_NE(item, nullptr);
    const char *device =
        dgcp_offset_resolve_string_after_items(answer->header(), dgcp_offset_load(item + 8), kRxItemSize, nullptr);
    ASSERT_NE(device, nullptr);
    EXPECT_STREQ(device, "Box1");

    // Unsubscribe takes the same range body as a query; 0..3 clears channel 3 and resets its
    // status to 0.
    answer = f.client.ask(ARCP_OP_RXCHANNEL_UNSUBSCRIBE, 3, [](dgcp_packet &p) { addRange(p, 0, 3); });
    ASSERT_TRUE(answer && answer->whole());
    EXPECT_EQ(answer->status(), kArcpStatusSuccess);
    after = f.device.model();
    EXPECT_EQ(after.rx[2].subscribedChannel, "");
    EXPECT_EQ(after.rx[2].subscribedDevice, "");
    EXPECT_EQ(after.rx[2].subscriptionStatus, 0);
}

// A transmit channel name of 32 characters is taken whole, with the longest
// device name.
TEST(FakeArcpSubscribe, AThirtyTwoCharacterChannelNameIsTakenWhole)
{
    // These sit at the accepted limits, 32 characters for a channel name and 31 for a device name.
    // The refused cases go one character past each.
    const std::string channel(32, 'c');
    const std::string device(31, 'd');
    ArcpDeviceFixture f(ArcpTransport::Udp);
    auto answer =
        f.client.ask(ARCP_OP_RXCHANNEL_SUBSCRIBE, 1, subscribeBody(2, channel.c_str(), device.c_str()));
    ASSERT_TRUE(answer && answer->whole());
    EXPECT_EQ(answer->status(), kArcpStatusSuccess);
    EXPECT_EQ(f.device.model().rx[1].subscribedChannel, channel);
    EXPECT_EQ(f.device.model().rx[1].subscribedDevice, device);
}

TEST(FakeArcpSubscribe, AnItemWithoutNamesUnsubscribes)
{
    ArcpDeviceModel model = defaultArcpDeviceModel();
    model.rx[0].subscribedChannel = "01";
    model.rx[0].subscribedDevice = "dev";
    ArcpDeviceFixture f(ArcpTransport::Udp, model);
    // Both offsets are 0, which clears the channel 1 subscription set in the model instead of
    // being refused.
    auto answer = f.client.ask(ARCP_OP_RXCHANNEL_SUBSCRIBE, 1, subscribeBody(1, nullptr, nullptr));
    ASSERT_TRUE(answer && answer->whole());
    EXPECT_EQ(answer->status(), kArcpStatusSuccess);
    EXPECT_EQ(f.device.model().rx[0].subscribedDevice, "");
}

// A subscription the device must refuse: the channel number and the two names sent.
struct BadSubscribeCase {
    const char *label;
    uint16_t channel;
    const char *txChannel;
    const char *txDevice;
};

class FakeArcpBadSubscribe : public ::testing::TestWithParam<BadSubscribeCase> {};

TEST_P(FakeArcpBadSubscribe, IsRefusedAndChangesNothing)
{
    const BadSubscribeCase &c = GetParam();
    ArcpDeviceFixture f(ArcpTransport::Udp);
    // Snapshot before the request, so every channel's subscription can be compared afterwards, not
    // only the one named.
    ArcpDeviceModel before = f.device.model();
    auto answer = f.client.ask(ARCP_OP_RXCHANNEL_SUBSCRIBE, 1, subscribeBody(c.channel, c.txChannel, c.txDevice));
    ASSERT_TRUE(answer && answer->whole());
    EXPECT_EQ(answer->status(), kArcpStatusInvalidData);
    ArcpDeviceModel after = f.device.model();
    for (size_t i = 0; i < before.rx.size(); ++i) {
        EXPECT_EQ(after.rx[i].subscribedChannel, before.rx[i].subscribedChannel) << i;
        EXPECT_EQ(after.rx[i].subscribedDevice, before.rx[i].subscribedDevice) << i;
    }
}

// The default device has receive channels 1 to 8, so 0 and 9 fall outside. The long cases have 33-
// and 32-character names, one past each accepted limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakeArcpBadSubscribe,
    ::testing::Values(BadSubscribeCase{"ChannelZero", 0, "01", "dev"},
                      BadSubscribeCase{"ChannelPastTheDevice", 9, "01", "dev"},
                      BadSubscribeCase{"OnlyAChannelName", 1, "01", nullptr},
                      BadSubscribeCase{"DotInName", 1, "0.1", "dev"},
                      BadSubscribeCase{"ChannelNameOf33Characters", 1, "channel-name-of-thirty-three-char", "dev"},
                      BadSubscribeCase{"DeviceNameOf32Characters", 1, "01", "device-name-of-thirty-two-chars!"},
                      // The default channels do not allow subscriptions to the device itself.
                      BadSubscribeCase{"LocalDeviceNotAllowed", 1, "01", "."}),
    [](const auto &info) { return info.param.label; });

TEST(FakeArcpSubscribe, TypedSubscribeNamesTheChannelByKindAndNumber)
{
    ArcpDeviceModel model = defaultArcpDeviceModel();
    model.addChannels(kArcpKindVideo, 0, 2);
    ArcpDeviceFixture f(ArcpTransport::Udp, model);
    // Sized array: item size at 16, capacity at 18, count at 19, items from 20.
    auto body = [](uint8_t count) {
        // A 28-byte packet holds the header fields up to byte 20 plus one 8-byte item: channel
        // number, kind, then offsets of the channel and device names. The strings are added after
        // that.
        return [count](dgcp_packet &packet) {
            dgcp_packet_set_length(&packet, 28);
            // Zeroes everything after the header first, so bytes not set below are 0 rather than
            // left-over contents.
            std::fill(packet.bytes + k_dgcp_header_size, packet.bytes + 28, 0);
            packet.bytes[16] = 8;
            packet.bytes[18] = count;
            packet.bytes[19] = count;
            dgcp_be16_store(packet.bytes + 20, 2);
            dgcp_be16_store(packet.bytes + 22, kArcpKindVideo);
            dgcp_offset_store(packet.bytes + 24, dgcp_packet_add_string(&packet, "cam"));
            dgcp_offset_store(packet.bytes + 26, dgcp_packet_add_string(&packet, "camera-1"));
        };
    };
    auto answer = f.client.ask(ARCP_OP_RXCHANNEL_SUBSCRIBE_TYPED, 1, body(1));
    ASSERT_TRUE(answer && answer->whole());
    EXPECT_EQ(answer->status(), kArcpStatusSuccess);
    EXPECT_EQ(f.device.model().rx[9].subscribedDevice, "camera-1");
    // A count naming items past the packet is refused.
    auto refused = f.client.ask(ARCP_OP_RXCHANNEL_SUBSCRIBE_TYPED, 2, body(40));
    ASSERT_TRUE(refused && refused->whole());
    EXPECT_EQ(refused->status(), kArcpStatusInvalidData);
}

TEST(FakeArcpSubscribe, LocalSubscriptionWhereTheChannelAllowsIt)
{
    ArcpDeviceModel model = defaultArcpDeviceModel();
    // Flag 0x8 on channel 1 lets it take "." as the device, which the default channels refuse in
    // "LocalDeviceNotAllowed".
    model.rx[0].flags = 0x8;
    ArcpDeviceFixture f(ArcpTransport::Udp, model);
    auto answer = f.client.ask(ARCP_OP_RXCHANNEL_SUBSCRIBE, 1, subscribeBody(1, "02", "."));
    ASSERT_TRUE(answer && answer->whole());
    EXPECT_EQ(answer->status(), kArcpStatusSuccess);
    EXPECT_EQ(f.device.model().rx[0].subscribedDevice, ".");
}

// ---------------------------------------------------------------------------
// Datagrams that are no requests

TEST(FakeArcpRecording, DatagramsThatAreNoRequestsAreRecordedButNotAnswered)
{
    ArcpDeviceFixture f(ArcpTransport::Udp);
    const uint8_t shortDatagram[] = {0x28, 0x08, 0x00};
    // Claims 20 bytes, carries 10.
    const uint8_t longClaim[] = {0x28, 0x08, 0x00, 0x14, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00};
    // A response (status 1), not a request.
    const uint8_t response[] = {0x28, 0x08, 0x00, 0x0A, 0x00, 0x01, 0x10, 0x00, 0x00, 0x01};
    // Raw sends bypass the client's packet building, so these malformed datagrams reach the device
    // exactly as written.
    ASSERT_TRUE(f.client.sendBytes(shortDatagram, sizeof(shortDatagram)));
    ASSERT_TRUE(f.client.sendBytes(longClaim, sizeof(longClaim)));
    ASSERT_TRUE(f.client.sendBytes(response, sizeof(response)));
    // All three are recorded even though none is answered.
    ASSERT_TRUE(f.device.waitForTotal(3, 1s));
    // Gives the device 100 ms to answer, and expects silence.
    EXPECT_FALSE(f.client.receive(100ms));
    // The three-byte datagram is recorded with opcode 0.
    EXPECT_EQ(f.device.received()[0].opcode, 0);
    // The record keeps the length the datagram claims, not the number of bytes that arrived.
    EXPECT_EQ(f.device.received()[1].length, 0x14);
    // An unknown opcode is a request all the same: not supported.
    auto answer = f.client.ask(0x7777, 9);
    ASSERT_TRUE(answer && answer->whole());
    EXPECT_EQ(answer->status(), kArcpStatusNotSupported);
}

} // namespace
} // namespace vexa::test
