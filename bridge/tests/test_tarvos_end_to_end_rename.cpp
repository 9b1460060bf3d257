// Request 0x18 end to end: the rename closes every Aurel API object and
// opens them again before it is answered; a reopen that fails leaves the
// bridge serving what needs no Aurel API and refusing the rest until the
// tick's reopen succeeds.

#include "tarvos_e2e.h"

#include "arcp_header.h"

namespace tarvos_e2e {
namespace {

// A rename's reply comes only after the close and the reopen.
constexpr auto k_rename_timeout = 10s;

Bytes nameRequest(const std::string &name)
{
    Bytes payload = text(name);
    payload.push_back(0);
    return bridgeRequest(0x18, payload);
}

Bytes routeRequest(uint8_t channel)
{
    Bytes payload = {channel};
    Bytes name = bridgeNameField("01");
    payload.insert(payload.end(), name.begin(), name.end());
    name = bridgeNameField("stage-box");
    payload.insert(payload.end(), name.begin(), name.end());
    return bridgeRequest(0x1A, payload);
}

Bytes gpioRequest()
{
    Bytes payload = bridgeNameField("stage-box");
    payload.push_back(1);
    payload.push_back(1);
    return bridgeRequest(0x1D, payload);
}

TEST_F(TarvosEndToEnd, RenameReopensEverythingBeforeItIsAnswered)
{
    expectPassed(runBridge(k_tarvos, [](Running &run) {
        const size_t registers = run.conmon().count(CONMON_IPC_OPCODE_REGISTER);
        const size_t controls = fake_conmon::sentControls(run.conmon()).size();

        // A name the device must not take is refused with nothing closed.
        std::optional<Bytes> reply = run.line.exchange(nameRequest("9-lives"), k_frame_timeout);
        ASSERT_TRUE(reply.has_value());
        expectBytes(status(0x98, 2, 3), *reply, "refused name");
        EXPECT_EQ(1u, run.conmon().count(CONMON_IPC_OPCODE_CONNECT));

        reply = run.line.exchange(nameRequest("stage-left"), k_rename_timeout);
        ASSERT_TRUE(reply.has_value());
        expectBytes(status(0x98, 1, 0), *reply, "rename");
        // By the reply the device has its new name (the reopen's queries
        // went to the device after the rename) and the new conmon client
        // has sent its Connect. The reopen does not wait for the server to
        // answer it, so the server may count it a moment after the reply.
        EXPECT_EQ(1u, run.arcp().count(ARCP_OP_SET_DEVICE_NAME));
        EXPECT_EQ("stage-left", run.arcp().model().name);
        EXPECT_TRUE(run.conmon().waitFor(CONMON_IPC_OPCODE_CONNECT, 2, 2000ms));
        EXPECT_TRUE(run.conmon().waitFor(CONMON_IPC_OPCODE_DISCONNECT, 1, 2000ms));
        EXPECT_EQ(2u, run.conmon().count(CONMON_IPC_OPCODE_CONNECT));

        // The new client registers and queries again: three registrations
        // and the five queries.
        EXPECT_TRUE(run.conmon().waitFor(CONMON_IPC_OPCODE_REGISTER, 2 * registers, 5000ms));
        EXPECT_TRUE(run.waitRegistered());
        EXPECT_TRUE(run.conmon().waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE, 2 * controls, 5000ms));

        // The reopened objects serve the requests.
        reply = run.line.exchange(routeRequest(1), k_frame_timeout);
        ASSERT_TRUE(reply.has_value());
        expectBytes(status(0x9A, 1, 0), *reply, "subscribe after the rename");
        EXPECT_TRUE(run.arcp().waitForCount(ARCP_OP_RXCHANNEL_SUBSCRIBE, 1, 2000ms));
        reply = run.ask(0x02);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(0x82, (*reply)[0]);
        EXPECT_EQ(1, (*reply)[2]);
    }));
}

struct HeldCase {
    const char *name;
    Bytes request;
    Bytes reply;
};

TEST_F(TarvosEndToEnd, FailedReopenRefusesTheAurelRequestsUntilTheTickReopens)
{
    expectPassed(runBridge(k_tarvos, [](Running &run) {
        ASSERT_TRUE(run.ask(0x07, {1}).has_value());
        // The device reports no channels from now on: the reopen gives up.
        run.arcp().setModel(vexa::test::ArcpDeviceModel());
        std::optional<Bytes> reply = run.line.exchange(nameRequest("stage-left"), k_rename_timeout);
        ASSERT_TRUE(reply.has_value());
        expectBytes(status(0x98, 2, 3), *reply, "rename whose reopen failed");
        EXPECT_TRUE(run.device.running());

        // What needs the Aurel API is refused; the rest is served.
        const HeldCase held[] = {
            {"0x02 MAC", bridgeRequest(0x02), bridgeFrame({0x82, 11, 2, 3}, 11)},
            {"0x04 address", bridgeRequest(0x04), bridgeFrame({0x84, 9, 2, 3}, 9)},
            {"0x03 address", bridgeRequest(0x03, {10, 1, 2, 3}), status(0x83, 2, 3)},
            {"0x0A deferred reply", bridgeRequest(0x0A), bridgeFrame({0x8A, 6, 2, 3}, 6)},
            {"0x0C channels", bridgeRequest(0x0C), bridgeFrame({0x8C, 6, 2, 3}, 6)},
            {"0x0F device list", bridgeRequest(0x0F), bridgeFrame({0x8F, 40, 2, 3}, 40)},
            {"0x18 rename", nameRequest("stage-right"), status(0x98, 2, 3)},
            {"0x1A subscribe", routeRequest(1), status(0x9A, 2, 3)},
            {"0x1D GPIO", gpioRequest(), status(0x9D, 2, 3)},
            {"0x01 refused as ever", bridgeRequest(0x01), status(0x81, 2, 1)},
            {"0x08 metering flag", bridgeRequest(0x08), bridgeFrame({0x88, 6, 1, 0, 1}, 6)},
            {"0x07 metering off", bridgeRequest(0x07, {2}), status(0x87, 1, 0)},
            {"0x16 cached name", bridgeRequest(0x16), bridgeFrame({0x96, 37, 1, 0}, 37)},
            {"0x1B acknowledged", bridgeRequest(0x1B), status(0x9B, 1, 0)},
        };
        for (const HeldCase &c : held) {
            reply = run.line.exchange(c.request, k_frame_timeout);
            ASSERT_TRUE(reply.has_value()) << c.name;
            expectBytes(c.reply, *reply, c.name);
        }
        // The status block is written all the same, and reports failure.
        reply = run.ask(0x17);
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(127u, reply->size());
        EXPECT_EQ(Bytes({0x97, 127, 2, 3}), Bytes(reply->begin(), reply->begin() + 4));

        // The tick tries the open again every second.
        size_t opens = run.arcp().count(ARCP_OP_CAPABILITIES);
        EXPECT_TRUE(run.arcp().waitForCount(ARCP_OP_CAPABILITIES, opens + 6, 5000ms));

        // Once the device reports its channels again, the next tick's open
        // holds: the Aurel requests are served and the new client registers.
        run.arcp().setModel(vexa::test::defaultArcpDeviceModel());
        bool reopened = false;
        for (int i = 0; i < 100 && !reopened; i++) {
            reply = run.ask(0x0C);
            ASSERT_TRUE(reply.has_value());
            reopened = *reply == bridgeFrame({0x8C, 6, 1, 0, 1}, 6);
            if (!reopened) {
                std::this_thread::sleep_for(100ms);
            }
        }
        EXPECT_TRUE(reopened);
        EXPECT_TRUE(run.waitRegistered());
        reply = run.line.exchange(routeRequest(2), k_frame_timeout);
        ASSERT_TRUE(reply.has_value());
        expectBytes(status(0x9A, 1, 0), *reply, "subscribe after the reopen");
    }));
}

} // namespace
} // namespace tarvos_e2e
