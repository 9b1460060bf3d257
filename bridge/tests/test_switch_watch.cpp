// The switch port watch against the simulated switch: when it reports port
// 3 and ports 0/1, its debounce, the three board layouts, and the 0xD0
// frames as they leave on the serial link.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fake_switch.h"
#include "sslink.h"
#include "switch.h"
#include "test_support.h"

namespace {

using vexa::test::CaptureFd;
using vexa::test::FakeSwitch;
using Bytes = std::vector<uint8_t>;

const int k_sock = 7;
const uint16_t P0 = 0x10;
const uint16_t P1 = 0x11;
const uint16_t P3 = 0x13;

// The 0xD0 frames as encoded on the line: END, id, length 5, group, state,
// checksum, END.
const Bytes k_port3_up = {0xC0, 0xD0, 0x05, 0x01, 0x01, 0xD4, 0xC0};
const Bytes k_port3_down = {0xC0, 0xD0, 0x05, 0x01, 0x00, 0xD5, 0xC0};
const Bytes k_ports01_up = {0xC0, 0xD0, 0x05, 0x00, 0x01, 0xD5, 0xC0};
const Bytes k_ports01_down = {0xC0, 0xD0, 0x05, 0x00, 0x00, 0xD6, 0xC0};

std::vector<Bytes> g_sent;

int recordFrame(const uint8_t *bytes, size_t count)
{
    g_sent.emplace_back(bytes, bytes + count);
    return 0;
}

class PortWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_sent.clear();
        sslink_Config config = {nullptr, nullptr, nullptr, recordFrame, nullptr, rx_, sizeof rx_};
        ASSERT_EQ(0, sslink_Init(&config));
        switch_WatchInit(k_sock);
        sw.setPortStatus(P0, true);
        sw.setPortStatus(P1, true);
        sw.setPortStatus(P3, true);
    }

    // Polls, keeping what they print in lines_; the perror lines of failed
    // reads are dropped.
    void poll(int count)
    {
        CaptureFd err(2);
        CaptureFd out(1);
        for (int i = 0; i < count; i++)
            switch_PollPortLinks();
        lines_ += out.text();
    }

    // Enabled, port 3 reported up, and ports 0 and 1 reported as their links
    // stand now; nothing sent is kept.
    void settle()
    {
        switch_EnablePortWatch();
        poll(20);
        poll(19);
        g_sent.clear();
        lines_.clear();
    }

    // The frames of port 3's group; ports 0 and 1 report beside them.
    static std::vector<Bytes> port3Frames()
    {
        std::vector<Bytes> frames;
        for (const Bytes &frame : g_sent)
            if (frame.size() > 3 && frame[3] == 0x01)
                frames.push_back(frame);
        return frames;
    }

    FakeSwitch sw;
    uint8_t rx_[16];
    std::string lines_;
};

TEST_F(PortWatchTest, NothingBeforeTheWatchIsEnabled)
{
    poll(100);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(0u, sw.accesses()) << "a disabled watch read the switch";

    switch_EnablePortWatch();
    poll(19);
    EXPECT_TRUE(g_sent.empty());
    poll(1);
    EXPECT_EQ(std::vector<Bytes>{k_port3_up}, g_sent);
    EXPECT_EQ("PORT 3 Network Connection\n", lines_);
}

TEST_F(PortWatchTest, Port3IsReportedAfterTwentyPollsInItsNewState)
{
    // The first report replaces the unknown state, down as well as up.
    for (bool up : {true, false}) {
        g_sent.clear();
        lines_.clear();
        switch_WatchInit(k_sock);
        sw.setLink(P3, up);
        switch_EnablePortWatch();
        poll(19);
        EXPECT_TRUE(g_sent.empty()) << up;
        poll(1);
        EXPECT_EQ(std::vector<Bytes>{up ? k_port3_up : k_port3_down}, g_sent) << up;
        EXPECT_EQ(up ? "PORT 3 Network Connection\n" : "PORT 3 Network DOWN\n", lines_);
    }

    // Settled down (the last case above): up for 19 polls and down again on
    // the 20th is not a change; up for 20 polls is.
    g_sent.clear();
    sw.setLink(P3, true);
    poll(19);
    sw.setLink(P3, false);
    poll(40);
    EXPECT_TRUE(port3Frames().empty());
    sw.setLink(P3, true);
    poll(19);
    EXPECT_TRUE(port3Frames().empty());
    poll(1);
    EXPECT_EQ(std::vector<Bytes>{k_port3_up}, port3Frames());

    // Settled up: the same both ways.
    g_sent.clear();
    sw.setLink(P3, false);
    poll(19);
    sw.setLink(P3, true);
    poll(40);
    EXPECT_TRUE(port3Frames().empty());
    sw.setLink(P3, false);
    poll(19);
    EXPECT_TRUE(port3Frames().empty());
    poll(1);
    EXPECT_EQ(std::vector<Bytes>{k_port3_down}, port3Frames());
}

TEST_F(PortWatchTest, Ports0And1WaitForPort3)
{
    switch_EnablePortWatch();
    // Whatever ports 0 and 1 do before port 3 has been reported is not seen.
    for (int i = 0; i < 19; i++) {
        sw.setLink(P0, i % 2 == 0);
        poll(1);
    }
    EXPECT_TRUE(g_sent.empty());
    sw.setLink(P0, true);
    poll(1);
    EXPECT_EQ(std::vector<Bytes>{k_port3_up}, g_sent);
    // Their own debounce starts with the poll that settled port 3.
    poll(18);
    EXPECT_EQ(1u, g_sent.size());
    poll(1);
    EXPECT_EQ((std::vector<Bytes>{k_port3_up, k_ports01_up, k_ports01_up}), g_sent);
    EXPECT_EQ("PORT 3 Network Connection\nPORT 0 Network UP\nPORT 1 Network UP\n", lines_);
}

TEST_F(PortWatchTest, EachLayoutReportsItsPorts)
{
    struct Case {
        const char *name;
        uint16_t port1Map;
        bool link0;
        bool link1;
        std::vector<Bytes> frames;
        const char *lines;
    };
    const Case cases[] = {
        {"common: both up", 0x00, true, true, {k_ports01_up, k_ports01_up}, "PORT 0 Network UP\nPORT 1 Network UP\n"},
        {"common: port 0 up", 0x00, true, false, {k_ports01_up}, "PORT 0 Network UP\n"},
        {"common: port 1 up", 0x00, false, true, {k_ports01_up}, "PORT 1 Network UP\n"},
        {"common: both down", 0x00, false, false, {k_ports01_down}, "PORT 0 and 1 Network DOWN\n"},
        {"isolated: port 1 alone counts, down", 0x40, true, false, {k_ports01_down}, "PORT 1 Network DOWN\n"},
        {"isolated: port 1 alone counts, up", 0x40, false, true, {k_ports01_up}, "PORT 1 Network UP\n"},
        {"port-5-only: port 0 alone counts, down", 0x20, false, true, {k_ports01_down}, "PORT 0 Network DOWN\n"},
        {"port-5-only: port 0 alone counts, up", 0x20, true, false, {k_ports01_up}, "PORT 0 Network UP\n"},
    };
    for (const Case &c : cases) {
        switch_WatchInit(k_sock);
        sw.setReg(P1, 6, c.port1Map);
        sw.setLink(P0, c.link0);
        sw.setLink(P1, c.link1);
        switch_EnablePortWatch();
        poll(20);
        g_sent.clear();
        lines_.clear();
        poll(18);
        EXPECT_TRUE(g_sent.empty()) << c.name;
        poll(1);
        EXPECT_EQ(c.frames, g_sent) << c.name;
        EXPECT_EQ(c.lines, lines_) << c.name;
        // Reported once, not again while nothing changes.
        g_sent.clear();
        poll(40);
        EXPECT_TRUE(g_sent.empty()) << c.name;
    }
}

TEST_F(PortWatchTest, Ports0And1ReportSettledChangesOnly)
{
    settle();
    // A change undone within 19 polls is not reported.
    sw.setLink(P0, false);
    poll(19);
    sw.setLink(P0, true);
    poll(40);
    EXPECT_TRUE(g_sent.empty());

    // Port 0 down while port 1 holds the group up: no report.
    sw.setLink(P0, false);
    poll(40);
    EXPECT_TRUE(g_sent.empty());
    // Port 1 down as well: the group is down after port 1's debounce.
    sw.setLink(P1, false);
    poll(19);
    EXPECT_TRUE(g_sent.empty());
    poll(1);
    EXPECT_EQ(std::vector<Bytes>{k_ports01_down}, g_sent);
    // And up again with port 0.
    g_sent.clear();
    sw.setLink(P0, true);
    poll(20);
    EXPECT_EQ(std::vector<Bytes>{k_ports01_up}, g_sent);
    EXPECT_EQ("PORT 0 and 1 Network DOWN\nPORT 0 Network UP\n", lines_);

    // Isolated: port 0 is not watched at all.
    g_sent.clear();
    sw.setReg(P1, 6, 0x40);
    sw.setLink(P0, false);
    poll(100);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(PortWatchTest, FailedReadsReportNothing)
{
    {
        // Never read: nothing is reported from values that were not read.
        sw.failEverything(EIO);
        switch_EnablePortWatch();
        poll(100);
        EXPECT_TRUE(g_sent.empty());
        sw.clearFailures();
    }

    switch_WatchInit(k_sock);
    settle();
    {
        // Port 3 goes down while its reads fail: nothing, and the failed
        // polls do not count towards its debounce.
        sw.setLink(P3, false);
        sw.failRead(P3, 0, EIO);
        poll(50);
        EXPECT_TRUE(g_sent.empty());
        sw.clearFailures();
        poll(19);
        EXPECT_TRUE(g_sent.empty());
        poll(1);
        EXPECT_EQ(std::vector<Bytes>{k_port3_down}, g_sent);
        g_sent.clear();
    }
    struct Case {
        const char *name;
        uint16_t device;
        uint16_t reg;
    };
    const Case cases[] = {
        {"port 0's link", P0, 0},
        {"port 1's link", P1, 0},
        {"the layout", P1, 6},
    };
    for (const Case &c : cases) {
        // Both ports down while one of the readings fails: nothing, until
        // they have been read down for a whole debounce.
        sw.setLink(P0, false);
        sw.setLink(P1, false);
        sw.failRead(c.device, c.reg, EIO);
        poll(50);
        EXPECT_TRUE(g_sent.empty()) << c.name;
        sw.clearFailures();
        poll(19);
        EXPECT_TRUE(g_sent.empty()) << c.name;
        poll(1);
        EXPECT_EQ(std::vector<Bytes>{k_ports01_down}, g_sent) << c.name;
        // Back up for the next case.
        sw.setLink(P0, true);
        sw.setLink(P1, true);
        poll(20);
        g_sent.clear();
    }
}

} // namespace
