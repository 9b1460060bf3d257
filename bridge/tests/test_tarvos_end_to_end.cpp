// tarvos and tarvos-lite end to end: every request of the main processor
// against both binaries, and what reaches the stand-ins behind them.

#include "tarvos_e2e.h"

#include "arcp_header.h"

namespace tarvos_e2e {
namespace {

// The reply frame: the fields, zeros up to its length, the checksum.
Bytes r(Bytes fields, size_t length)
{
    return bridgeFrame(std::move(fields), length);
}

// Request 0x1A: receive channel, transmit channel and device names at
// their fixed 32-byte widths.
Bytes routePayload(uint8_t channel, const std::string &txChannel, const std::string &txDevice)
{
    Bytes payload = {channel};
    Bytes name = bridgeNameField(txChannel);
    payload.insert(payload.end(), name.begin(), name.end());
    name = bridgeNameField(txDevice);
    payload.insert(payload.end(), name.begin(), name.end());
    return payload;
}

// Reply 0x97 before any status message: the conmon server's name for the
// device, the 8 and 8 channels, the two fixed bytes; every cached field 0.
Bytes statusBlockBeforeStatuses()
{
    Bytes block = {0x97, 127, 1, 0};
    Bytes name = bridgeNameField("lumi-dev");
    block.insert(block.end(), name.begin(), name.end());
    block.resize(100, 0);
    block.push_back(8);  // transmit channels
    block.push_back(8);  // receive channels
    block.resize(123, 0);
    block.push_back(2);
    block.push_back(4);
    return r(block, 127);
}

// Reply 0x9F in the ad hoc domain: no status bytes, the id of all 0xFF
// bytes, an empty name, and DDM-connected since the proxy's link is up and
// grants remote access.
Bytes adHocDomainReply()
{
    Bytes fields = {0x9F, 147};
    fields.resize(18, 0xFF);
    fields.resize(50, 0);
    fields.push_back(1);
    return r(fields, 147);
}

struct RequestCase {
    const char *name;
    uint8_t id;
    Bytes payload;
    // The reply; empty: none at all (nothing is owed afterwards either).
    Bytes tarvos;
    Bytes lite;
};

// Both builds answer alike.
RequestCase same(const char *name, uint8_t id, Bytes payload, Bytes reply)
{
    return {name, id, std::move(payload), reply, reply};
}

std::vector<RequestCase> requestTable()
{
    const Bytes rejected86 = r({0x86, 21, 2, 1}, 21);
    return {
        same("0x01 refused", 0x01, {}, status(0x81, 2, 1)),
        // The fake conmon server's first network: MAC ...:01 on 127.0.0.1.
        same("0x02 MAC of interface 0", 0x02, {}, r({0x82, 11, 1, 0, 0, 0, 0, 0, 0, 1}, 11)),
        same("0x03 address set", 0x03, {172, 16, 1, 2}, status(0x83, 1, 0)),
        same("0x03 loopback refused", 0x03, {127, 0, 0, 1}, status(0x83, 2, 3)),
        same("0x03 too short for an address", 0x03, {10, 1}, status(0x83, 2, 2)),
        same("0x04 address of interface 0", 0x04, {}, r({0x84, 9, 1, 0, 127, 0, 0, 1}, 9)),
        same("0x05 refused", 0x05, {}, status(0x85, 2, 1)),
        same("0x06 refused in its own layout", 0x06, {}, rejected86),
        same("0x07 metering on", 0x07, {1}, status(0x87, 1, 0)),
        same("0x07 out of range", 0x07, {3}, status(0x87, 2, 2)),
        same("0x07 without its byte", 0x07, {}, status(0x87, 2, 2)),
        same("0x08 still on", 0x08, {}, r({0x88, 6, 1, 0, 1}, 6)),
        same("0x09 refused", 0x09, {}, status(0x89, 2, 1)),
        same("0x0A answered later", 0x0A, {}, {}),
        same("0x0B refused", 0x0B, {}, status(0x8B, 2, 1)),
        same("0x0C 8 and 8 channels", 0x0C, {}, r({0x8C, 6, 1, 0, 1}, 6)),
        same("0x0D refused", 0x0D, {}, status(0x8D, 2, 1)),
        same("0x0E refused", 0x0E, {}, r({0x8E, 6, 2, 1, 0}, 6)),
        same("0x0F the empty device list", 0x0F, {}, r({0x8F, 40, 1, 0, 0, 0}, 40)),
        same("0x10 has no handler", 0x10, {}, status(0x90, 2, 1)),
        same("0x11 refused", 0x11, {}, status(0x91, 2, 1)),
        same("0x12 no second interface", 0x12, {}, r({0x92, 11, 2, 3}, 11)),
        same("0x13 no second interface", 0x13, {10, 1, 2, 3}, status(0x93, 2, 3)),
        same("0x14 no second interface", 0x14, {}, r({0x94, 9, 2, 3}, 9)),
        same("0x15 refused", 0x15, {}, status(0x95, 2, 1)),
        same("0x16 no name reported yet", 0x16, {}, r({0x96, 37, 1, 0}, 37)),
        same("0x17 status block", 0x17, {}, statusBlockBeforeStatuses()),
        same("0x18 name without its NUL", 0x18, text("Renamed"), status(0x98, 2, 2)),
        same("0x18 nothing at all", 0x18, {}, status(0x98, 2, 2)),
        same("0x19 no switch behind eth0", 0x19, {}, r({0x99, 11, 2, 3}, 11)),
        same("0x1A channel 0", 0x1A, routePayload(0, "01", "peer"), status(0x9A, 2, 3)),
        same("0x1A past the receive channels", 0x1A, routePayload(9, "01", "peer"), status(0x9A, 2, 3)),
        same("0x1A too short for the device name", 0x1A, {1, '0', '1', 0}, status(0x9A, 2, 2)),
        {"0x1B acknowledged", 0x1B, {}, status(0x9B, 1, 0), status(0x9B, 2, 1)},
        same("0x1D answered by the device's GPIO status", 0x1D, [] {
            Bytes p = bridgeNameField("peer");
            p.push_back(0x0F);
            p.push_back(0x05);
            return p;
        }(), {}),
        same("0x1D too short for mask and value", 0x1D, bridgeNameField("peer"), status(0x9D, 2, 2)),
        {"0x1E VLAN without a switch", 0x1E, {2, 0, 0}, status(0x9E, 2, 3), status(0x9E, 2, 1)},
        {"0x1E too short for the mode", 0x1E, {2, 0}, status(0x9E, 2, 2), status(0x9E, 2, 1)},
        // Ad hoc: the id of all 0xFF bytes, no name, and the proxy's link up.
        same("0x1F ad hoc domain", 0x1F, {}, adHocDomainReply()),
        same("0x00 default reply", 0x00, {}, status(0x80, 2, 1)),
        same("0x20 default reply", 0x20, {}, status(0xA0, 2, 1)),
        same("0xFF default reply", 0xFF, {}, status(0xFF, 2, 1)),
        same("reply 0x81 echoed refused", 0x81, {}, status(0x81, 2, 1)),
        same("reply 0x9B echoed refused", 0x9B, {}, status(0x9B, 2, 1)),
        same("reply 0x9F echoed refused", 0x9F, {}, status(0x9F, 2, 1)),
        same("0xC0 echoed refused", 0xC0, {}, status(0xC0, 2, 1)),
        same("0xD0 echoed refused", 0xD0, {}, status(0xD0, 2, 1)),
        // Last: once on, the port watch runs for the life of the process.
        {"0x1C port watch on", 0x1C, {}, status(0x9C, 1, 0), status(0x9C, 2, 1)},
    };
}

TEST_F(TarvosEndToEnd, EveryRequestGetsItsReplyFromBothBuilds)
{
    const std::vector<RequestCase> table = requestTable();
    for (const Build *build : k_builds) {
        int status = runBridge(*build, [&](Running &run) {
            SCOPED_TRACE(run.build.name);
            for (const RequestCase &c : table) {
                const Bytes &expected = run.build.switchless ? c.lite : c.tarvos;
                if (expected.empty()) {
                    ASSERT_TRUE(run.line.serial().sendFrame(bridgeRequest(c.id, c.payload))) << c.name;
                    EXPECT_TRUE(run.lineOwed().empty()) << c.name;
                    continue;
                }
                std::optional<Bytes> reply = run.ask(c.id, c.payload);
                ASSERT_TRUE(reply.has_value()) << c.name << ": no reply";
                expectBytes(expected, *reply, c.name);
            }
            // Nothing else came: no late reply, and no port link frame from
            // the switchless build.
            std::vector<Bytes> late = run.lineOwed();
            if (run.build.switchless) {
                EXPECT_TRUE(late.empty()) << hex(late.empty() ? Bytes{} : late[0]);
            }
        });
        EXPECT_EQ(0, status) << build->name;
    }
}

// ---- Routing ----

TEST_F(TarvosEndToEnd, SubscriptionReachesTheLocalDeviceAsItsArcpRequest)
{
    expectPassed(runBridge(k_tarvos, [](Running &run) {
        // Receive channel 3 to channel "07" of "stage-box": names at their
        // full width in the frame, cut at their NUL.
        std::optional<Bytes> reply = run.ask(0x1A, routePayload(3, "07", "stage-box"));
        ASSERT_TRUE(reply.has_value());
        expectBytes(status(0x9A, 1, 0), *reply, "subscribe");
        ASSERT_TRUE(run.arcp().waitForCount(ARCP_OP_RXCHANNEL_SUBSCRIBE, 1, 2000ms));
        vexa::test::ArcpRequestRecord sent = run.arcp().received(ARCP_OP_RXCHANNEL_SUBSCRIBE).front();
        // The dgcp header, one item of 20 bytes {channel id, offset of the
        // channel name, offset of the device name}, then the two names.
        Bytes expected = cat({{0x28, 0x08}, be16(40), be16(sent.seqnum), be16(ARCP_OP_RXCHANNEL_SUBSCRIBE), be16(0),
                              {1, 1}, be16(3), be16(32), be16(35), Bytes(14, 0), text(std::string("07\0", 3)),
                              text(std::string("stage-box\0", 10))});
        expected[3] = static_cast<uint8_t>(expected.size());
        expectBytes(expected, sent.bytes, "subscribe request");

        // A channel name that fills its 32-byte field has no terminator in
        // the frame: it is taken whole, and the device gets all of it.
        const std::string full = "Transmit-channel-of-32-character";
        ASSERT_EQ(32u, full.size());
        reply = run.ask(0x1A, routePayload(4, full, "stage-box"));
        ASSERT_TRUE(reply.has_value());
        expectBytes(status(0x9A, 1, 0), *reply, "subscribe to a full-width name");
        ASSERT_TRUE(run.arcp().waitForCount(ARCP_OP_RXCHANNEL_SUBSCRIBE, 2, 2000ms));
        sent = run.arcp().received(ARCP_OP_RXCHANNEL_SUBSCRIBE).back();
        expected = cat({{0x28, 0x08}, be16(0), be16(sent.seqnum), be16(ARCP_OP_RXCHANNEL_SUBSCRIBE), be16(0),
                        {1, 1}, be16(4), be16(32), be16(65), Bytes(14, 0), text(full + '\0'),
                        text(std::string("stage-box\0", 10))});
        expected[3] = static_cast<uint8_t>(expected.size());
        expectBytes(expected, sent.bytes, "subscribe request of a full-width name");
        EXPECT_EQ(full, run.arcp().model().rx[3].subscribedChannel);
        EXPECT_EQ("stage-box", run.arcp().model().rx[3].subscribedDevice);

        // An empty device name unsubscribes the channel.
        reply = run.ask(0x1A, routePayload(3, "", ""));
        ASSERT_TRUE(reply.has_value());
        expectBytes(status(0x9A, 1, 0), *reply, "unsubscribe");
        EXPECT_TRUE(run.arcp().waitForCount(ARCP_OP_RXCHANNEL_UNSUBSCRIBE, 1, 2000ms));

        // Channel 0 and channels past the device's eight are refused before
        // anything reaches the device.
        for (uint8_t channel : {0, 9, 255}) {
            reply = run.ask(0x1A, routePayload(channel, "07", "stage-box"));
            ASSERT_TRUE(reply.has_value());
            expectBytes(status(0x9A, 2, 3), *reply, "channel " + std::to_string(channel));
        }
        EXPECT_TRUE(run.lineOwed().empty());
        EXPECT_EQ(2u, run.arcp().count(ARCP_OP_RXCHANNEL_SUBSCRIBE));
        EXPECT_EQ(1u, run.arcp().count(ARCP_OP_RXCHANNEL_UNSUBSCRIBE));
    }));
}

// ---- The deferred reply 0x8A ----

struct Answer86Case {
    uint8_t kind;   // data byte 0
    uint8_t value;  // data byte 2
    Bytes reply;
};

TEST_F(TarvosEndToEnd, Request0AIsAnsweredWhenThe0086StatusArrives)
{
    const Answer86Case cases[] = {
        {2, 0, r({0x8A, 6, 1, 0, 2}, 6)}, {2, 1, r({0x8A, 6, 1, 0, 3}, 6)}, {3, 0, r({0x8A, 6, 1, 0, 1}, 6)},
        {3, 1, r({0x8A, 6, 1, 0, 4}, 6)}, {1, 1, r({0x8A, 6, 2, 4, 0}, 6)}, {2, 2, r({0x8A, 6, 2, 4, 0}, 6)},
    };
    expectPassed(runBridge(k_tarvos, [&](Running &run) {
        for (const Answer86Case &c : cases) {
            std::string what = "kind " + std::to_string(c.kind) + " value " + std::to_string(c.value);
            size_t queries = fake_conmon::sentControls(run.conmon()).size();
            ASSERT_TRUE(run.line.serial().sendFrame(bridgeRequest(0x0A))) << what;
            EXPECT_TRUE(run.lineOwed().empty()) << what << ": answered at once";
            // The query to the local device: the vendor head of type 0x0087.
            ASSERT_TRUE(run.conmon().waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE, queries + 1, 2000ms)) << what;
            fake_conmon::SentControl query = fake_conmon::sentControls(run.conmon()).back();
            EXPECT_EQ("", query.target) << what;
            EXPECT_EQ(Bytes({0x07, 0x31, 0x00, 0x87, 0, 0, 0, 0}), query.body) << what;

            ASSERT_TRUE(run.deliverStatus(fake_conmon::answer86(c.kind, 0x55, c.value, 0x66))) << what;
            std::vector<Bytes> frames = run.owed();
            ASSERT_EQ(1u, frames.size()) << what;
            expectBytes(c.reply, frames[0], what);
        }

        // Nothing pending: the status sends nothing.
        ASSERT_TRUE(run.deliverStatus(fake_conmon::answer86(3, 0, 1, 0)));
        EXPECT_TRUE(run.owed().empty());

        // An interface status before the answer cancels the pending reply.
        ASSERT_TRUE(run.line.serial().sendFrame(bridgeRequest(0x0A)));
        EXPECT_TRUE(run.lineOwed().empty());
        ASSERT_TRUE(run.deliverStatus(fake_conmon::interfaceStatus(run.conmon().networks())));
        ASSERT_TRUE(run.deliverStatus(fake_conmon::answer86(3, 0, 1, 0)));
        EXPECT_TRUE(run.owed().empty());
    }));
}

// ---- Metering ----

TEST_F(TarvosEndToEnd, EveryTenthMeteringMessageBecomesOneLevelFrameWhileSwitchedOn)
{
    expectPassed(runBridge(k_tarvos, [](Running &run) {
        // Transmit levels first; the line carries the receive levels.
        const Bytes body = fake_conmon::meteringBody(1, {1, 2}, {10, 20, 30, 40});
        Bytes levels = {10, 20, 30, 40};
        levels.resize(16, 0xFE);
        const Bytes levelFrame = r(cat({{0xC0, 20, 4}, levels}), 20);
        auto deliver = [&](int n) {
            for (int i = 0; i < n; i++) {
                ASSERT_TRUE(run.deliverMetering(body));
            }
        };

        // Off at start: ten messages, nothing.
        deliver(10);
        EXPECT_TRUE(run.owed().empty());

        std::optional<Bytes> reply = run.ask(0x07, {1});
        ASSERT_TRUE(reply.has_value());
        expectBytes(status(0x87, 1, 0), *reply, "on");
        deliver(9);
        EXPECT_TRUE(run.owed().empty()) << "before the tenth";
        deliver(1);
        std::vector<Bytes> frames = run.owed();
        ASSERT_EQ(1u, frames.size());
        expectBytes(levelFrame, frames[0], "the tenth");
        deliver(20);
        frames = run.owed();
        ASSERT_EQ(2u, frames.size());
        expectBytes(levelFrame, frames[1], "the thirtieth");

        // A value out of range leaves metering on.
        reply = run.ask(0x07, {3});
        ASSERT_TRUE(reply.has_value());
        expectBytes(status(0x87, 2, 2), *reply, "out of range");
        reply = run.ask(0x08);
        ASSERT_TRUE(reply.has_value());
        expectBytes(r({0x88, 6, 1, 0, 1}, 6), *reply, "still on");
        deliver(10);
        EXPECT_EQ(1u, run.owed().size());

        reply = run.ask(0x07, {2});
        ASSERT_TRUE(reply.has_value());
        expectBytes(status(0x87, 1, 0), *reply, "off");
        deliver(10);
        EXPECT_TRUE(run.owed().empty()) << "off again";
    }));
}

// ---- GPIO ----

TEST_F(TarvosEndToEnd, GpioRequestHasNoReplyAndTheDevicesGpioStatusComesAs9DFrames)
{
    expectPassed(runBridge(k_tarvos, [](Running &run) {
        size_t sent = fake_conmon::sentControls(run.conmon()).size();
        Bytes payload = cat({bridgeNameField("stage-box"), {0x0F, 0x05}});
        ASSERT_TRUE(run.line.serial().sendFrame(bridgeRequest(0x1D, payload)));
        EXPECT_TRUE(run.lineOwed().empty()) << "answered at once";
        ASSERT_TRUE(run.conmon().waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE, sent + 1, 2000ms));
        EXPECT_EQ(1u, run.conmon().count(CONMON_IPC_OPCODE_SUBSCRIBE));
        fake_conmon::SentControl control = fake_conmon::sentControls(run.conmon()).back();
        EXPECT_EQ("stage-box", control.target);
        EXPECT_EQ(cat({{0x07, 0x31, 0x01, 0x40}, be32(0), be16(1), be16(1), be16(8), be16(16), be32(0x0F), be32(5)}),
                  control.body);

        const std::vector<fake_conmon::GpioRecord> records = {{1, 0x0F, 0x05, 0xF0, 0x50},
                                                              {2, 0x03, 0x01, 0x0C, 0x04}};
        ASSERT_TRUE(run.deliverStatus(fake_conmon::gpioStatus(1, records), "stage-box"));
        std::vector<Bytes> frames = run.owed();
        ASSERT_EQ(2u, frames.size());
        expectBytes(gpioFrame("stage-box", 1, records[0]), frames[0], "first record");
        expectBytes(gpioFrame("stage-box", 1, records[1]), frames[1], "second record");

        // Another device's GPIO status is passed on as well.
        ASSERT_TRUE(run.deliverStatus(fake_conmon::gpioStatus(2, {records[1]}), "other-box"));
        frames = run.owed();
        ASSERT_EQ(1u, frames.size());
        expectBytes(gpioFrame("other-box", 2, records[1]), frames[0], "other device");
    }));
}

// ---- Device status and name ----

TEST_F(TarvosEndToEnd, StatusBlockAndNameComeFromTheCachedStatuses)
{
    expectPassed(runBridge(k_tarvos, [](Running &run) {
        ASSERT_TRUE(run.deliverStatus(fake_conmon::versionsStatus(bridge_test::sampleVersions())));
        ASSERT_TRUE(run.deliverStatus(fake_conmon::modeStatus(3, 2)));
        ASSERT_TRUE(run.deliverStatus(fake_conmon::deviceStatus(bridge_test::sampleDevice())));

        // The name is the last to come: once 0x16 reports it, every status
        // before it has been handled.
        std::optional<Bytes> reply;
        for (int i = 0; i < 50; i++) {
            reply = run.ask(0x16);
            ASSERT_TRUE(reply.has_value());
            if (*reply == r(cat({{0x96, 37, 1, 0}, bridgeNameField("front-of-house")}), 37)) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        expectBytes(r(cat({{0x96, 37, 1, 0}, bridgeNameField("front-of-house")}), 37), *reply, "0x96");

        reply = run.ask(0x17);
        ASSERT_TRUE(reply.has_value());
        // Mode 3 is 2 as the main processor numbers it; the device keeps
        // its name: status flag 0.
        Bytes expected = r(cat({{0x97, 127, 1, 0}, bridge_test::sampleStatusBlock(2, 0)}), 127);
        expectBytes(expected, *reply, "0x97");
    }));
}

// ---- Addresses ----

struct AddressCase {
    uint8_t id;  // 0x03 interface 0, 0x13 interface 1
    Bytes address;
    bool sent;
    uint32_t netmask;
};

TEST_F(TarvosEndToEnd, AddressRequestsReachTheDeviceFirstOctetFirst)
{
    const AddressCase cases[] = {
        {0x03, {10, 1, 2, 3}, true, 0xFF000000},   {0x03, {172, 16, 1, 2}, true, 0xFFFF0000},
        {0x13, {192, 168, 2, 1}, true, 0xFFFFFF00}, {0x13, {0, 0, 0, 0}, true, 0},
        {0x03, {10, 0, 0, 255}, false, 0},          {0x03, {10, 0, 0, 0}, false, 0},
        {0x13, {224, 0, 0, 1}, false, 0},           {0x13, {127, 0, 0, 1}, false, 0},
    };
    DeviceOptions options = bridgeOptions(k_tarvos);
    options.conmon.network_count = 2;
    expectPassed(runBridge(k_tarvos, options, [&](Running &run) {
        // The second network: MAC ...:02.
        std::optional<Bytes> reply = run.ask(0x12);
        ASSERT_TRUE(reply.has_value());
        expectBytes(r({0x92, 11, 1, 0, 0, 0, 0, 0, 0, 2}, 11), *reply, "0x12");
        reply = run.ask(0x14);
        ASSERT_TRUE(reply.has_value());
        expectBytes(r({0x94, 9, 1, 0, 127, 0, 0, 1}, 9), *reply, "0x14");

        size_t sent = fake_conmon::sentControls(run.conmon()).size();
        for (const AddressCase &c : cases) {
            std::string what = std::to_string(c.address[0]) + "." + std::to_string(c.address[3]);
            reply = run.ask(c.id, c.address);
            ASSERT_TRUE(reply.has_value()) << what;
            expectBytes(status(static_cast<uint8_t>(c.id | 0x80), c.sent ? 1 : 2, c.sent ? 0 : 3), *reply, what);
            if (!c.sent) {
                continue;
            }
            ASSERT_TRUE(run.conmon().waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE, ++sent, 2000ms)) << what;
            fake_conmon::SentControl control = fake_conmon::sentControls(run.conmon()).back();
            EXPECT_EQ("", control.target) << what;
            EXPECT_EQ(interfaceConfig(c.id == 0x13 ? 1 : 0, c.address, c.netmask), control.body) << what;
        }
        EXPECT_TRUE(run.lineOwed().empty());
        EXPECT_EQ(sent, fake_conmon::sentControls(run.conmon()).size());
    }));
}

// ---- Domain ----

TEST_F(TarvosEndToEnd, DomainNameFillsItsFieldWithoutATerminatorAt32Characters)
{
    vexa::test::ProxyUpdate update;
    update.enrolled = true;
    update.ddmConnected = true;
    vexa::test::DomainId id;
    for (size_t i = 0; i < id.size(); i++) {
        id[i] = static_cast<uint8_t>(0x10 + i);
    }
    update.domainId = id;
    const std::string name = "a-domain-name-of-forty-characters-long-x";
    ASSERT_EQ(40u, name.size());
    update.domainName = name;
    DeviceOptions options = bridgeOptions(k_tarvos);
    options.proxyUpdate = update;
    expectPassed(runBridge(k_tarvos, options, [&](Running &run) {
        // No status bytes; the first 32 characters fill the name's field,
        // and the DDM link is up.
        Bytes expected = cat({{0x9F, 147}, Bytes(id.begin(), id.end()), text(name.substr(0, 32)), {1}});
        std::optional<Bytes> reply = run.ask(0x1F);
        ASSERT_TRUE(reply.has_value());
        expectBytes(r(expected, 147), *reply, "0x9F");
    }));
}

} // namespace
} // namespace tarvos_e2e
