// ARCP through the fake domain-manager proxy: a relay to a device's domain
// address comes back as the relay reply with the device's answer, scripted
// and unknown-address relays come back with a DDM status and no packet, and
// a lookup by name finds the device with its address and the ARCP service's
// TXT versions.
#include <gtest/gtest.h>

#include "arcp_header.h"
#include "ddp.h"
#include "ddp_ddm_messages.h"
#include "ddp_lookup_messages.h"
#include "fake_arcp_answers.h"
#include "fake_arcp_relay.h"
#include "test_support.h"
#include "txt_record.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace vexa::test {
namespace {

using namespace std::chrono_literals;

// The device's domain address; relays are addressed to it, and the lookup test expects the proxy
// to report it back as the record's IPv4 address.
constexpr uint32_t kDeviceAddress = 0x0A000105;  // 10.0.1.5
constexpr uint16_t kDeviceId = 0x1234;
constexpr uint16_t kClientId = 40;
// Size of both the send buffer and the receive buffer. recv reads at most this many bytes of a
// datagram.
constexpr size_t kBufferSize = 1500;

// A component on the proxy's link: a unix socket of its own that sends DDP
// packets to the proxy and reads the answers.
class DomainLink {
public:
    // Binds its own datagram socket to the file "link" in the temp dir, so the proxy has an
    // address to answer to. It throws if either socket creation or bind fails. The zeroed sockaddr
    // and the size - 1 limit keep sun_path terminated.
    DomainLink(const TempDir &dir, const FakeMillauProxy &proxy) : proxy_(proxy)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un own{};
        own.sun_family = AF_UNIX;
        std::strncpy(own.sun_path, dir.file("link").c_str(), sizeof(own.sun_path) - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&own), sizeof(own)) != 0) {
            throw std::runtime_error("link: cannot bind");
        }
    }
    ~DomainLink() { close(fd_); }

    // Builds one DDP request of `opcode` carrying `address`, `id`, 0 and kClientId, and lets
    // `body` write the message body. It returns false if any build step or the body fails, or if
    // the datagram was not sent in full.
    bool send(uint32_t address, uint16_t id, uint16_t opcode, uint16_t requestId,
              const std::function<bool(ddp_message_writer &)> &body)
    {
        // The packet writes into this stack buffer, so the packet is only valid inside this call.
        uint8_t buffer[kBufferSize] = {};
        ddp_packet packet;
        ddp_message_writer writer;
        // The || chain stops at the first failing step, so `body` only runs once the header and
        // addresses are in place.
        if (ddp_packet_init_with_addresses(&packet, buffer, sizeof(buffer), 0) != AUD_SUCCESS ||
            ddp_packet_add_addresses(&packet, address, id, 0, kClientId) != AUD_SUCCESS ||
            ddp_message_init_request(&packet, &writer, opcode, requestId) != AUD_SUCCESS || !body(writer)) {
            return false;
        }
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strncpy(to.sun_path, proxy_.path().c_str(), sizeof(to.sun_path) - 1);
        return sendto(fd_, packet.buffer, packet.length, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
               static_cast<ssize_t>(packet.length);
    }

    // Wraps an ARCP packet made of a header only, carrying `seqnum` and `opcode`, in an ARCP relay
    // request with DDP request id `requestId`. The tests check the two ids separately: requestId
    // in the DDM reply and seqnum in the returned ARCP header.
    bool relay(uint32_t address, uint16_t id, uint16_t requestId, uint16_t seqnum, uint16_t opcode)
    {
        dgcp_packet arcp{};
        arcp_header_init_current(dgcp_packet_header(&arcp), seqnum, opcode);
        dgcp_packet_set_length(&arcp, k_dgcp_header_size);
        // The lambda reads `arcp` by reference while send is still running, before relay returns.
        return send(address, id, k_ddm_opcode_arcp_relay, requestId, [&](ddp_message_writer &writer) {
            return ddm_write_arcp_relay(&writer, arcp.bytes, dgcp_packet_get_length(&arcp)) == AUD_SUCCESS;
        });
    }

    // Returns one datagram, or nullopt if none arrives within `timeout` or recv fails. The drop
    // test relies on a 150ms timeout returning nullopt.
    std::optional<std::vector<uint8_t>> receive(std::chrono::milliseconds timeout = 1000ms)
    {
        pollfd fds = {fd_, POLLIN, 0};
        // poll returns 0 on timeout and a negative value on error; both give nullopt.
        if (poll(&fds, 1, static_cast<int>(timeout.count())) <= 0) {
            return std::nullopt;
        }
        std::vector<uint8_t> bytes(kBufferSize);
        ssize_t n = recv(fd_, bytes.data(), bytes.size(), 0);
        if (n < 0) {
            return std::nullopt;
        }
        bytes.resize(static_cast<size_t>(n));
        return bytes;
    }

private:
    // Only a reference, so a DomainLink must not outlive its proxy. RelayFixture declares the
    // proxy before the link.
    const FakeMillauProxy &proxy_;
    int fd_ = -1;
};

// A decoded relay reply. `arcp` stays empty when the reply carries no ARCP packet.
struct RelayReply {
    uint16_t status = 0;
    uint16_t requestId = 0;
    std::vector<uint8_t> arcp;
};

// Opens message 0 of the datagram and decodes it as an ARCP relay reply. It returns nullopt when
// the bytes are not a DDP packet or hold no relay reply.
std::optional<RelayReply> readRelayReply(const std::vector<uint8_t> &bytes)
{
    ddp_reader reader;
    ddp_message message;
    if (ddp_reader_init(&reader, bytes.data(), bytes.size()) != AUD_SUCCESS ||
        ddp_reader_open_message(&reader, &message, 0) != AUD_SUCCESS) {
        return std::nullopt;
    }
    RelayReply reply;
    const uint8_t *packet = nullptr;
    uint16_t length = 0;
    if (ddm_read_arcp_relay_reply(&message, &reply.status, &reply.requestId, &packet, &length) != AUD_SUCCESS) {
        return std::nullopt;
    }
    // A null packet means the proxy answered with a status only. The status cases expect `arcp`
    // empty here.
    if (packet) {
        reply.arcp.assign(packet, packet + length);
    }
    return reply;
}

// Member order matters: dir comes first because the proxy and link paths live in it, and link
// comes after proxy because it holds a reference to it. The device is registered as "Stage-Box" at
// kDeviceAddress/kDeviceId, and it is removed from the proxy before any member is destroyed.
struct RelayFixture {
    RelayFixture() : proxy(dir.file("proxy")), link(dir, proxy)
    {
        proxy.addArcpDevice(arcpDeviceBehindProxy(device, "Stage-Box", kDeviceAddress, kDeviceId));
    }
    ~RelayFixture() { proxy.removeArcpDevices(); }

    TempDir dir;
    FakeArcpDevice device;
    FakeMillauProxy proxy;
    DomainLink link;
};

TEST(FakeArcpRelay, TheDevicesAnswerComesBackAsTheRelayReply)
{
    RelayFixture f;
    // Request id 7 and seqnum 0x99 are distinct so that a mix-up between them would fail one of
    // the checks below.
    ASSERT_TRUE(f.link.relay(kDeviceAddress, kDeviceId, 7, 0x99, ARCP_OP_NAMES));
    auto bytes = f.link.receive();
    ASSERT_TRUE(bytes);
    auto reply = readRelayReply(*bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(reply->requestId, 7);
    ASSERT_GE(reply->arcp.size(), k_dgcp_header_size);
    auto *header = reinterpret_cast<const dgcp_header *>(reply->arcp.data());
    // The length the header claims must equal the bytes received, i.e. the answer arrived whole.
    EXPECT_EQ(dgcp_header_check_length(header, reply->arcp.size()), reply->arcp.size());
    EXPECT_EQ(dgcp_header_get_seqnum(header), 0x99);
    EXPECT_EQ(dgcp_header_get_opcode(header), ARCP_OP_NAMES);
    EXPECT_EQ(dgcp_header_get_status(header), kArcpStatusSuccess);
    // The device records exactly one request, marked relayed, with the relayed seqnum.
    std::vector<ArcpRequestRecord> seen = f.device.received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].relayed);
    EXPECT_EQ(seen[0].seqnum, 0x99);
}

// `expected` is the DDM status the reply must carry, and `deviceSees` is how many requests the
// device must record.
struct RelayStatusCase {
    const char *label;
    uint32_t address;
    uint16_t scripted;  // 0: none
    uint16_t expected;
    size_t deviceSees;
};

class FakeArcpRelayStatus : public ::testing::TestWithParam<RelayStatusCase> {};

TEST_P(FakeArcpRelayStatus, ComesBackWithoutAPacket)
{
    const RelayStatusCase &c = GetParam();
    RelayFixture f;
    // Only a non-zero `scripted` arms the proxy.
    if (c.scripted) {
        f.proxy.scriptRelayStatus(c.scripted);
    }
    ASSERT_TRUE(f.link.relay(c.address, kDeviceId, 8, 1, ARCP_OP_CAPABILITIES));
    auto bytes = f.link.receive();
    ASSERT_TRUE(bytes);
    auto reply = readRelayReply(*bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.expected);
    EXPECT_EQ(reply->requestId, 8);
    EXPECT_TRUE(reply->arcp.empty());
    EXPECT_EQ(f.device.total(), c.deviceSees);

    // A scripted status is spent: the next relay reaches the device.
    if (c.scripted) {
        // Request id 9 and seqnum 2 tell this reply apart from the first one.
        ASSERT_TRUE(f.link.relay(c.address, kDeviceId, 9, 2, ARCP_OP_CAPABILITIES));
        auto next = f.link.receive();
        ASSERT_TRUE(next);
        auto again = readRelayReply(*next);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 0);
        EXPECT_FALSE(again->arcp.empty());
    }
}

// Scripted: status 6 comes back unchanged and the device sees nothing. UnknownAddress:
// kDeviceAddress + 1 matches no device and yields status 3 with nothing scripted.
INSTANTIATE_TEST_SUITE_P(Cases, FakeArcpRelayStatus,
                         ::testing::Values(RelayStatusCase{"Scripted", kDeviceAddress, 6, 6, 0},
                                           RelayStatusCase{"UnknownAddress", kDeviceAddress + 1, 0, 3, 0}),
                         [](const auto &info) { return info.param.label; });

// Drop: the device records the request (total 1) but no reply arrives within 150ms. Duplicate: two
// relay replies arrive, both with request id 2.
TEST(FakeArcpRelay, ADroppedAnswerLeavesTheRelayWithoutReplyAndADuplicateGivesTwo)
{
    RelayFixture f;
    ArcpScript drop;
    drop.fault = ArcpFault::Drop;
    f.device.script(drop);
    ASSERT_TRUE(f.link.relay(kDeviceAddress, kDeviceId, 1, 1, ARCP_OP_NAMES));
    EXPECT_FALSE(f.link.receive(150ms));
    // The dropped request still counts as received.
    EXPECT_EQ(f.device.total(), 1u);

    ArcpScript duplicate;
    duplicate.fault = ArcpFault::Duplicate;
    f.device.script(duplicate);
    ASSERT_TRUE(f.link.relay(kDeviceAddress, kDeviceId, 2, 2, ARCP_OP_NAMES));
    for (int i = 0; i < 2; ++i) {
        auto bytes = f.link.receive();
        ASSERT_TRUE(bytes);
        auto reply = readRelayReply(*bytes);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->requestId, 2);
    }
}

TEST(FakeArcpRelay, ALookupByNameFindsTheDeviceWithItsAddressAndVersions)
{
    RelayFixture f;
    // Model changes alone do not reach the proxy; the device is re-added below so the new versions
    // are used.
    f.device.editModel([](ArcpDeviceModel &model) {
        model.version = 0x2806;
        model.softwareVersion = 0x03010700;
    });
    // Versions are taken when the device is placed.
    f.proxy.addArcpDevice(arcpDeviceBehindProxy(f.device, "Stage-Box", kDeviceAddress, kDeviceId));
    // Sent to address 0, id 2, with request id 3. The name searched is lower case while the device
    // is "Stage-Box", so the lookup is expected to ignore case.
    ASSERT_TRUE(f.link.send(0, 2, k_ddm_opcode_device_lookup, 3, [](ddp_message_writer &writer) {
        ddm_device_lookup_request request{};
        request.lookup_id = 0x00280001;
        request.field_flags = DDM_DEVICE_LOOKUP_BY_NAME;
        // size - 1 plus the zeroed request keep the name terminated.
        std::strncpy(request.name, "stage-box", sizeof(request.name) - 1);
        return ddm_msg_add_device_lookup_body(&writer, &request) == AUD_SUCCESS;
    }));
    auto bytes = f.link.receive();
    ASSERT_TRUE(bytes);
    ddp_reader reader;
    ddp_message message;
    ASSERT_EQ(ddp_reader_init(&reader, bytes->data(), bytes->size()), AUD_SUCCESS);
    ASSERT_EQ(ddp_reader_open_message(&reader, &message, 0), AUD_SUCCESS);
    ddm_device_lookup_update update{};
    ASSERT_EQ(ddm_msg_read_device_lookup_update(&message, &update), AUD_SUCCESS);
    ASSERT_TRUE(update.record_present);
    EXPECT_TRUE(update.final);
    EXPECT_STREQ(update.record.name, "Stage-Box");
    ASSERT_TRUE(update.record.details_present);
    EXPECT_EQ(update.record.ipv4_address, kDeviceAddress);
    // The device id is reported as the record's port.
    EXPECT_EQ(update.record.port, kDeviceId);
    ASSERT_TRUE(update.record.services & DDM_SERVICE_ARC);
    ASSERT_NE(update.record.arc.type_name, nullptr);
    EXPECT_STREQ(update.record.arc.type_name, k_ddm_service_arc);
    ASSERT_NE(update.record.arc.data, nullptr);
    // Room for 4 entries, but exactly 2 must be parsed.
    txt_entry entries[4];
    int count = txt_parse_entries(entries, 4, update.record.arc.data, update.record.arc.data_length);
    ASSERT_EQ(count, 2);
    auto value = [](const txt_entry &entry) {
        size_t length = 0;
        const char *text = txt_entry_get_value(&entry, &length);
        return text ? std::string(text, length) : std::string("<none>");
    };
    EXPECT_STREQ(txt_entry_get_key(&entries[0]), "arcp_vers");
    // The assertions expect model.version 0x2806 rendered as "2.8.6" and softwareVersion
    // 0x03010700 as "3.1.7".
    EXPECT_EQ(value(entries[0]), "2.8.6");
    EXPECT_STREQ(txt_entry_get_key(&entries[1]), "router_vers");
    EXPECT_EQ(value(entries[1]), "3.1.7");
}

} // namespace
} // namespace vexa::test
