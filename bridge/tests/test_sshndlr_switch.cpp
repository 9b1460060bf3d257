// The handlers that reach the switch, against the simulated switch: the
// port status of request 0x19 bit by bit, the VLAN setup of request 0x1E
// and its failures, and the start of the port watch (0x1C). End to end the
// simulated device has no switch at all, so only their failure paths show
// there.

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "fake_switch.h"
#include "sshndlr.h"
#include "sslink.h"
#include "switch.h"
#include "test_support.h"

namespace {

using vexa::test::CaptureFd;
using vexa::test::FakeSwitch;
using Bytes = std::vector<uint8_t>;

const uint16_t P0 = SWITCH_DEVICE_PORT0;
const uint16_t P1 = SWITCH_DEVICE_PORT1;
const uint16_t P3 = SWITCH_DEVICE_PORT3;

std::vector<Bytes> g_writes;

// The line: every encoded frame the handlers send, SLIP undone.
int captureWrite(const uint8_t *bytes, size_t count)
{
    Bytes frame;
    for (size_t i = 1; i + 1 < count; i++) {
        if (bytes[i] == SSLINK_ESC && i + 2 < count) {
            frame.push_back(bytes[++i] == SSLINK_ESC_END ? SSLINK_END : SSLINK_ESC);
        } else {
            frame.push_back(bytes[i]);
        }
    }
    g_writes.push_back(frame);
    return 0;
}

// Fields zero-filled to length, the checksum last.
Bytes frame(Bytes fields, size_t length)
{
    fields.resize(length, 0);
    fields[length - 1] = sslink_Checksum(SSLINK_CHECKSUM_SEED, fields.data(), static_cast<uint8_t>(length - 1));
    return fields;
}

Bytes request(uint8_t id, const Bytes &payload = {})
{
    Bytes fields = {id, static_cast<uint8_t>(payload.size() + 3)};
    fields.insert(fields.end(), payload.begin(), payload.end());
    return frame(fields, payload.size() + 3);
}

class SwitchHandlers : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_writes.clear();
        sslink_Config config = {nullptr, nullptr, nullptr, captureWrite, nullptr, nullptr, 0};
        sslink_Init(&config);
        ASSERT_GE(sshndlr_OpenSwitchSocket(), 0);
    }
    void TearDown() override { sshndlr_CloseSwitchSocket(); }

    // The handler's one reply to the request (printed lines captured).
    Bytes answer(void (*handler)(const uint8_t *, size_t), const Bytes &req)
    {
        g_writes.clear();
        {
            CaptureFd err(2);
            CaptureFd out(1);
            handler(req.data(), req.size());
        }
        EXPECT_EQ(1u, g_writes.size());
        return g_writes.empty() ? Bytes{} : g_writes.back();
    }

    FakeSwitch sw;
};

TEST_F(SwitchHandlers, PortStatusGivesLinkDuplexAndSpeedOfPorts0And3)
{
    sw.setPortStatus(P0, true, true, 2);
    sw.setPortStatus(P3, false, false, 1);
    EXPECT_EQ(frame({0x99, 11, 1, 0, 1, 1, 2, 0, 0, 1}, 11), answer(sshndlr_GetPortStatus, request(0x19)));
    // Bits beside the three fields do not leak into them.
    sw.setReg(P0, SWITCH_PORT_STATUS, 0xF3FF);
    sw.setReg(P3, SWITCH_PORT_STATUS, 0x0C00 | 0x0300);
    EXPECT_EQ(frame({0x99, 11, 1, 0, 0, 0, 3, 1, 1, 3}, 11), answer(sshndlr_GetPortStatus, request(0x19)));
}

TEST_F(SwitchHandlers, PortStatusFailsWhenEitherPortCannotBeRead)
{
    const Bytes failed = frame({0x99, 11, 2, 3}, 11);
    for (uint16_t port : {P0, P3}) {
        sw.clearFailures();
        sw.failRead(port, SWITCH_PORT_STATUS, EIO);
        EXPECT_EQ(failed, answer(sshndlr_GetPortStatus, request(0x19))) << port;
        // Both ports are read whichever failed.
        EXPECT_GE(sw.reads(P0, SWITCH_PORT_STATUS) + sw.reads(P3, SWITCH_PORT_STATUS), 2u);
    }
    // Without a control socket nothing is read at all.
    sw.clearFailures();
    sshndlr_CloseSwitchSocket();
    unsigned before = sw.accesses();
    EXPECT_EQ(failed, answer(sshndlr_GetPortStatus, request(0x19)));
    EXPECT_EQ(before, sw.accesses());
}

struct VlanCase {
    const char *name;
    Bytes payload;
    Bytes reply;
    bool programmed;  // VLAN id 0x0123 in the table afterwards
};

TEST_F(SwitchHandlers, VlanSetupAnswersWhetherTheSwitchTookIt)
{
    const VlanCase cases[] = {
        // The id least significant byte first.
        {"VLAN 0x123, mode 1", {0x23, 0x01, 1}, frame({0x9E, 5, 1, 0}, 5), true},
        {"VLAN 0 is no VLAN", {0x00, 0x00, 0}, frame({0x9E, 5, 2, 3}, 5), false},
        {"VLAN 0xFFF is the walk's end", {0xFF, 0x0F, 0}, frame({0x9E, 5, 2, 3}, 5), false},
        {"id past 12 bits", {0x23, 0x11, 0}, frame({0x9E, 5, 2, 3}, 5), false},
        {"no mode byte", {0x23, 0x01}, frame({0x9E, 5, 2, 2}, 5), false},
    };
    for (const VlanCase &c : cases) {
        sw.vtu().clear();
        EXPECT_EQ(c.reply, answer(sshndlr_SetupVlan, request(0x1E, c.payload))) << c.name;
        EXPECT_EQ(c.programmed, sw.vtu().count(0x0123) == 1) << c.name;
        if (c.programmed) {
            // Mode 1: port 3's VLAN mode and the two port controls.
            EXPECT_EQ(0x2980, sw.reg(P3, SWITCH_PORT_CONTROL2)) << c.name;
            EXPECT_EQ(0x0123, sw.reg(P3, SWITCH_PORT_DEFAULT_VID)) << c.name;
        }
    }
    // A switch that takes no access: failure, not success.
    sw.failEverything(EIO);
    EXPECT_EQ(frame({0x9E, 5, 2, 3}, 5), answer(sshndlr_SetupVlan, request(0x1E, {2, 0, 0})));
}

TEST_F(SwitchHandlers, PortPollingIsAcknowledgedAndStartsTheWatch)
{
    switch_WatchInit(sshndlr_GetSwitchSocket());
    sw.setReg(P1, SWITCH_PORT_VLAN_MAP, 0);
    sw.setPortStatus(P3, true);
    // Off: a poll reads nothing.
    switch_PollPortLinks();
    EXPECT_EQ(0u, sw.reads(P3, SWITCH_PORT_STATUS));

    EXPECT_EQ(frame({0x9C, 5, 1, 0}, 5), answer(sshndlr_EnablePortPolling, request(0x1C)));
    switch_PollPortLinks();
    EXPECT_EQ(1u, sw.reads(P3, SWITCH_PORT_STATUS));
    EXPECT_EQ(frame({0x9B, 5, 1, 0}, 5), answer(sshndlr_AckReq1B, request(0x1B)));
}

} // namespace
