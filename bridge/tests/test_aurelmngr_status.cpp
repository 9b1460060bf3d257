// The status and metering messages the Aurel manager registered for, and
// what they make of the serial line: the status block from the cached
// statuses, the deferred 0x8A reply, metering levels on every tenth message,
// GPIO states as 0x9D frames; and the device list and domain it reports.

#include "aurelmngr_bench.h"

#include <cstring>

namespace aurelmngr_test {
namespace {

using fake_conmon::Body;

TEST_F(AurelmngrTest, StatusBlockIsBuiltFromTheCachedStatusesByteForByte)
{
    inDevice([] {
        BenchOptions options;
        // A device advertised under another name than its own: its status
        // flag 0.
        options.model.advertisedName = "stage-left";
        Bench bench(options);
        // The server passes status messages only to a client that
        // registered for them.
        EXPECT_FALSE(bench.deliverStatus(fake_conmon::modeStatus(1)));
        ASSERT_TRUE(bench.openAndSettle());

        // Before any status: zero versions, and no mode the block could
        // name (byte 102 is 0, never what the buffer held).
        Bytes block(AURELMNGR_STATUS_FRAME_SIZE, 0xEE);
        EXPECT_EQ(0, aurelmngr_GetDeviceStatus(block.data()));
        EXPECT_EQ(0, block[102]);
        EXPECT_EQ(Bytes(16, 0), Bytes(block.begin() + 103, block.begin() + 119));

        ASSERT_TRUE(bench.deliverStatus(fake_conmon::versionsStatus(bridge_test::sampleVersions())));
        ASSERT_TRUE(bench.deliverStatus(fake_conmon::modeStatus(2, 3)));
        ASSERT_TRUE(bench.deliverStatus(fake_conmon::deviceStatus(bridge_test::sampleDevice())));
        ASSERT_TRUE(bench.runUntil([] { return std::string(aurelmngr_GetContext()->c0.name) == "front-of-house"; }));

        std::fill(block.begin(), block.end(), 0xEE);
        EXPECT_EQ(0, aurelmngr_GetDeviceStatus(block.data()));
        // Mode 2 is 3 as the main processor numbers it; the name differs
        // from the advertised one: byte 125 is 1.
        Bytes expected = bridge_test::sampleStatusBlock(3, 1);
        expectBytes(expected, Bytes(block.begin() + 4, block.begin() + 126), "0x97 block", 4);
        // The frame's head and checksum are the handler's.
        EXPECT_EQ(Bytes(4, 0xEE), Bytes(block.begin(), block.begin() + 4));
        EXPECT_EQ(0xEE, block[126]);

        uint8_t name[AURELMNGR_NAME_SIZE];
        memset(name, 0xEE, sizeof(name));
        EXPECT_EQ(0, aurelmngr_GetDeviceName(name));
        EXPECT_EQ(bridgeNameField("front-of-house"), Bytes(name, name + sizeof(name)));

        // A status of another vendor is ignored.
        fake_conmon::ChannelMessage foreign;
        foreign.from = bench.conmon.instanceId();
        foreign.vendorId = text("OtherVnd");
        foreign.body = fake_conmon::modeStatus(4);
        ASSERT_TRUE(fake_conmon::deliver(bench.conmon, foreign));
        ASSERT_TRUE(bench.sync("after-foreign"));
        EXPECT_EQ(2, aurelmngr_GetContext()->mode);
    });
}

struct Answer86Case {
    uint8_t kind;   // data byte 0
    uint8_t value;  // data byte 2
    uint8_t reply;
};

const Answer86Case k_answer86_cases[] = {
    {2, 0, 2}, {2, 1, 3}, {3, 0, 1}, {3, 1, 4}, {200, 1, 4}, {1, 0, 0}, {2, 2, 0}, {0, 1, 0},
};

TEST_F(AurelmngrTest, Answer86BecomesThePending8AReplyAndOnlyThen)
{
    inDevice([] {
        Bench bench;
        ASSERT_TRUE(bench.openAndSettle());
        const Bytes query87 = cat({{0x07, 0x31, 0x00, 0x87}, be32(0)});
        for (const Answer86Case &c : k_answer86_cases) {
            std::string what = "kind " + std::to_string(c.kind) + " value " + std::to_string(c.value);
            size_t sent = bench.controls().size();
            ASSERT_EQ(AUD_SUCCESS, aurelmngr_SendQuery87(AURELMNGR_PENDING_8A)) << what;
            ASSERT_TRUE(bench.conmon.waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE, sent + 1, 2s)) << what;
            EXPECT_EQ(query87, bench.controls().back().body) << what;
            EXPECT_TRUE(bench.takeFrames().empty()) << what;
            ASSERT_TRUE(bench.deliverStatus(fake_conmon::answer86(c.kind, 0x55, c.value, 0x66))) << what;
            ASSERT_TRUE(bench.runUntil([] { return !lineWrites().empty(); })) << what;
            std::vector<Bytes> frames = bench.takeFrames();
            ASSERT_EQ(1u, frames.size()) << what;
            Bytes expected = c.reply ? bridgeFrame({0x8A, 6, 1, 0, c.reply}, 6) : bridgeFrame({0x8A, 6, 2, 4, 0}, 6);
            EXPECT_EQ(expected, frames[0]) << what;
            EXPECT_EQ(AURELMNGR_PENDING_NONE, aurelmngr_GetContext()->pending_reply) << what;
        }

        // Nothing pending: the answer makes no frame.
        ASSERT_TRUE(bench.deliverStatus(fake_conmon::answer86(3, 0, 1, 0)));
        ASSERT_TRUE(bench.sync("nothing-pending"));
        EXPECT_TRUE(bench.takeFrames().empty());

        // An interface status before the answer cancels the pending reply.
        ASSERT_EQ(AUD_SUCCESS, aurelmngr_SendQuery87(AURELMNGR_PENDING_8A));
        ASSERT_TRUE(bench.deliverStatus(fake_conmon::interfaceStatus(bench.conmon.networks())));
        ASSERT_TRUE(bench.deliverStatus(fake_conmon::answer86(3, 0, 1, 0)));
        ASSERT_TRUE(bench.sync("cancelled"));
        EXPECT_TRUE(bench.takeFrames().empty());
    });
}

TEST_F(AurelmngrTest, EveryTenthMeteringMessageSendsTheReceiveLevelsWhileMeteringIsOn)
{
    inDevice([] {
        Bench bench;
        ASSERT_TRUE(bench.openAndSettle());
        EXPECT_EQ(AURELMNGR_METERING_OFF, aurelmngr_GetMeteringFlag());
        // Transmit levels first, then the receive levels the line carries.
        const Body four = fake_conmon::meteringBody(1, {1, 2}, {10, 20, 30, 40});
        auto deliverMessages = [&](int n, const Body &body, const std::string &marker) {
            for (int i = 0; i < n; i++)
                ASSERT_TRUE(bench.deliverMetering(body));
            ASSERT_TRUE(bench.sync(marker));
        };

        aurelmngr_SetMeteringFlag(AURELMNGR_METERING_ON);
        deliverMessages(9, four, "nine");
        EXPECT_TRUE(bench.takeFrames().empty());
        deliverMessages(1, four, "ten");
        std::vector<Bytes> frames = bench.takeFrames();
        ASSERT_EQ(1u, frames.size());
        Bytes levels = {10, 20, 30, 40};
        levels.resize(16, 0xFE);
        EXPECT_EQ(bridgeFrame(cat({{0xC0, 20, 4}, levels}), 20), frames[0]);

        // Off: the messages still count, but nothing goes out.
        aurelmngr_SetMeteringFlag(AURELMNGR_METERING_OFF);
        deliverMessages(10, four, "off");
        EXPECT_TRUE(bench.takeFrames().empty());

        // On again, a wide body with twenty receive levels: the first
        // sixteen, and the count's low byte.
        aurelmngr_SetMeteringFlag(AURELMNGR_METERING_ON);
        Bytes twenty;
        for (uint8_t i = 0; i < 20; i++)
            twenty.push_back(static_cast<uint8_t>(100 + i));
        deliverMessages(10, fake_conmon::meteringBody(3, {7}, twenty), "wide");
        frames = bench.takeFrames();
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(bridgeFrame(cat({{0xC0, 20, 20}, Bytes(twenty.begin(), twenty.begin() + 16)}), 20), frames[0]);
    });
}

TEST_F(AurelmngrTest, GpioStatusRecordsBecome9DFramesReadOnlyWithinTheBody)
{
    inDevice([] {
        Bench bench;
        ASSERT_TRUE(bench.openAndSettle());

        // The request subscribes to the device and sends it the control.
        size_t sent = bench.controls().size();
        ASSERT_EQ(AUD_SUCCESS, aurelmngr_SendGpioControl(AURELMNGR_PENDING_9D, "stage-box", 0x0F, 0x05));
        ASSERT_TRUE(bench.conmon.waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE, sent + 1, 2s));
        EXPECT_EQ(1u, bench.conmon.count(CONMON_IPC_OPCODE_SUBSCRIBE));
        fake_conmon::SentControl control = bench.controls().back();
        EXPECT_EQ("stage-box", control.target);
        EXPECT_EQ(cat({{0x07, 0x31, 0x01, 0x40}, be32(0), be16(1), be16(1), be16(8), be16(16), be32(0x0F), be32(5)}),
                  control.body);
        EXPECT_EQ(AURELMNGR_PENDING_9D, aurelmngr_GetContext()->pending_reply);
        bench.runUntil([] { return false; }, 50ms);
        EXPECT_TRUE(bench.takeFrames().empty());

        const std::vector<fake_conmon::GpioRecord> records = {{1, 0x0F, 0x05, 0xF0, 0x50}, {2, 0x03, 0x01, 0x0C, 0x04}};
        ASSERT_TRUE(bench.deliverStatus(fake_conmon::gpioStatus(1, records), "stage-box"));
        ASSERT_TRUE(bench.sync("gpio"));
        std::vector<Bytes> frames = bench.takeFrames();
        ASSERT_EQ(2u, frames.size());
        EXPECT_EQ(gpioFrame("stage-box", 1, records[0]), frames[0]);
        EXPECT_EQ(gpioFrame("stage-box", 1, records[1]), frames[1]);

        // Any device's GPIO status is passed on, and a count that claims
        // more records than the body holds reads only those it holds.
        Body overstated = fake_conmon::gpioStatus(3, records);
        overstated[10] = 0x00;
        overstated[11] = 0x05;
        ASSERT_TRUE(bench.deliverStatus(overstated, "other-box"));
        // The local interface's own, under the name the server gave it.
        ASSERT_TRUE(bench.deliverStatus(fake_conmon::gpioStatus(2, {records[0]})));
        ASSERT_TRUE(bench.sync("overstated"));
        frames = bench.takeFrames();
        ASSERT_EQ(3u, frames.size());
        EXPECT_EQ(gpioFrame("other-box", 3, records[0]), frames[0]);
        EXPECT_EQ(gpioFrame("other-box", 3, records[1]), frames[1]);
        EXPECT_EQ(gpioFrame("lumi-dev", 2, records[0]), frames[2]);
    });
}

TEST_F(AurelmngrTest, DeviceListIsTheSingleEmptyEntryAndTheAdHocDomainHasNoName)
{
    inDevice([] {
        Bench bench;
        ASSERT_TRUE(bench.openAndSettle());

        // The media-channel browse type starts no browser: the single empty
        // entry.
        EXPECT_EQ(0, aurelmngr_ReportDeviceList());
        std::vector<Bytes> frames = bench.takeFrames();
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(bridgeFrame({0x8F, 40, 1, 0, 0, 0}, 40), frames[0]);

        uint8_t id[AURELMNGR_DOMAIN_ID_SIZE];
        char name[AURELMNGR_NAME_SIZE + 1];
        memset(name, 'x', sizeof(name));
        EXPECT_EQ(0, aurelmngr_GetDomainInfo(id, name, sizeof(name), nullptr));
        EXPECT_EQ(Bytes(16, 0xFF), Bytes(id, id + 16));
        EXPECT_STREQ("", name);
    });
}

TEST_F(AurelmngrTest, ManagedDomainGivesItsIdNameAndTheDdmLink)
{
    inDevice([] {
        Bench bench;
        vexa::test::DomainId studio;
        for (size_t i = 0; i < studio.size(); i++)
            studio[i] = static_cast<uint8_t>(0x10 + i);
        vexa::test::ProxyUpdate update;
        update.enrolled = true;
        update.ddmConnected = true;
        update.domainId = studio;
        update.domainName = "studio-b";
        bench.proxy.setUpdateOnConnect(update);
        ASSERT_EQ(0, aurelmngr_Open());

        uint8_t id[AURELMNGR_DOMAIN_ID_SIZE];
        char name[AURELMNGR_NAME_SIZE + 1];
        uint8_t ddm = 9;
        ASSERT_TRUE(bench.runUntil([&] {
            aurelmngr_GetDomainInfo(id, name, sizeof(name), &ddm);
            return std::string(name) == "studio-b";
        }));
        EXPECT_EQ(Bytes(studio.begin(), studio.end()), Bytes(id, id + 16));
        EXPECT_EQ(1, ddm);
        // The name cut to the caller's room, always terminated.
        char cut[4];
        EXPECT_EQ(0, aurelmngr_GetDomainInfo(nullptr, cut, sizeof(cut), nullptr));
        EXPECT_STREQ("stu", cut);
    });
}

} // namespace
} // namespace aurelmngr_test
