// The switch control's register access, VLAN setup, table dumps and address
// load against the simulated switch.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fake_switch.h"
#include "switch.h"
#include "test_support.h"

namespace {

using vexa::test::CaptureFd;
using vexa::test::FakeSwitch;
using Writes = std::vector<FakeSwitch::Write>;

// A stand-in descriptor: the simulated switch ignores it.
const int k_sock = 7;

// Device numbers as the recorded writes carry them. The table operations of the setup and of the
// dumps go to G. Port settings go to 0x10 plus the port number, which is also how the printreg
// lines number them (10, 11, 13, 15, 16).
const uint16_t G = 0x1B;
const uint16_t P0 = 0x10;
const uint16_t P1 = 0x11;
const uint16_t P3 = 0x13;
const uint16_t P6 = 0x16;

struct Output {
    std::string out;
    std::string err;
};

// Runs f with stdout and stderr captured (the failed accesses print their
// perror lines on stderr). Checks run after it, so that their own messages
// are not captured.
template <typename F>
Output capture(F &&f)
{
    Output output;
    // stderr is redirected before stdout. Both stay redirected until capture returns, after
    // out.text() and err.text() have been read.
    CaptureFd err(2);
    CaptureFd out(1);
    f();
    output.out = out.text();
    output.err = err.text();
    return output;
}

// Renders each write as device/register=value, so {G, 5, 0x9000} becomes "1b/5=9000". A mismatch
// then shows in the failure message as readable lines instead of raw structs.
std::string describe(const Writes &writes)
{
    std::string text;
    char line[48];
    for (const FakeSwitch::Write &w : writes) {
        snprintf(line, sizeof line, "%02x/%u=%04x\n", w.device, w.reg, w.value);
        text += line;
    }
    return text;
}

// A table walk that finds `entries` entries before its end.
void appendWalk(Writes &writes, uint16_t operation, int entries)
{
    // Register 6 is first set to 0x0FFF. Every dump's end entry prints with that id ("fff 0 0 0").
    writes.push_back({G, 6, 0x0FFF});
    // The `<=` gives entries + 1 steps, the last one returning the end entry. A walk over one
    // entry therefore writes 1 + 2 × 4 = 9 registers.
    for (int step = 0; step <= entries; step++) {
        writes.push_back({G, 7, 0});
        writes.push_back({G, 8, 0});
        writes.push_back({G, 9, 0});
        writes.push_back({G, 5, operation});
    }
}

// One switch_SetupVlan run. port1Map is preloaded into port 1's register 6, and the last four
// fields are the values the expected writes take from the mode and the layout.
struct SetupCase {
    const char *name;
    uint16_t vid;
    uint8_t mode;
    uint16_t port1Map;
    // What the mode and the layout change.
    uint16_t vlanData1;
    uint16_t port3Mode;
    uint16_t portControl;
    uint16_t isolationVid;  // 0: no isolation VLAN
};

// Everything switch_SetupVlan writes, in order, on a switch whose tables
// end up holding the one STU entry and the one VLAN just loaded.
Writes expectedSetup(const SetupCase &c)
{
    // The expected order is the flush, then the STU entry with id 1, then the VTU entry with
    // register 6 = vid | 0x1000 (vid 2 gives 0x1002). After that come register 8 of ports 0, 1, 3
    // and 6, port 3's VLAN id, and the control word on ports 3 and 6.
    Writes writes = {
        {G, 5, 0x9000},
        {G, 7, 0xCCCC}, {G, 8, 0x0CCC}, {G, 9, 0}, {G, 2, 0}, {G, 3, 1}, {G, 6, 0x1000}, {G, 5, 0xD000},
        {G, 7, c.vlanData1}, {G, 8, 0x0233}, {G, 9, 0}, {G, 6, (uint16_t)(c.vid | 0x1000)}, {G, 5, 0xB000},
        {P0, 8, 0x2080}, {P1, 8, 0x2080}, {P3, 8, c.port3Mode}, {P6, 8, 0x2480},
        {P3, 7, c.vid}, {P3, 4, c.portControl}, {P6, 4, c.portControl},
    };
    // Only an isolated layout adds the isolation VLAN to ports 1 and 6, between the port controls
    // and the walks.
    if (c.isolationVid != 0) {
        writes.push_back({P1, 7, c.isolationVid});
        writes.push_back({P6, 7, c.isolationVid});
    }
    // The setup ends with an STU dump (0xE000), then a VTU dump (0xC000). Each table holds one
    // entry, so each walk has two steps.
    appendWalk(writes, 0xE000, 1);
    appendWalk(writes, 0xC000, 1);
    return writes;
}

class SwitchTest : public ::testing::Test {
protected:
    FakeSwitch sw;
};

TEST_F(SwitchTest, SetupVlanWritesEachModeAndLayout)
{
    // Mode 0 and mode 1 differ in vlanData1, port 3's register 8 and the control word, and mode 7
    // behaves as mode 1. Only layout 0x40 adds an isolation VLAN, whose id varies with vid (3 for
    // vid 2, 5 for vid 3).
    const SetupCase cases[] = {
        {"mode 0, common layout", 2, 0, 0x00, 0x1333, 0x2A80, 0x2F, 0},
        {"mode 1, common layout", 2, 1, 0x00, 0x2333, 0x2980, 0x3F, 0},
        {"any other mode is mode 1", 2, 7, 0x00, 0x2333, 0x2980, 0x3F, 0},
        {"port-5-only layout is not isolated", 2, 0, 0x20, 0x1333, 0x2A80, 0x2F, 0},
        {"isolated, vid 2: isolation VLAN 3", 2, 0, 0x40, 0x1333, 0x2A80, 0x2F, 3},
        {"isolated, vid 3: isolation VLAN 5", 3, 0, 0x40, 0x1333, 0x2A80, 0x2F, 5},
        {"isolated, vid 3, mode 1", 3, 1, 0x40, 0x2333, 0x2980, 0x3F, 5},
        {"highest vid", 4094, 0, 0x00, 0x1333, 0x2A80, 0x2F, 0},
    };
    for (const SetupCase &c : cases) {
        // Each case gets its own simulated switch, so its writes, tables and pause counts start
        // empty.
        FakeSwitch fresh;
        fresh.setReg(P1, 6, c.port1Map);
        // -2 is neither success (0) nor failure (-1), so a lambda that never ran cannot pass.
        int result = -2;
        Output printed = capture([&] { result = switch_SetupVlan(k_sock, c.vid, c.mode); });
        EXPECT_EQ(0, result) << c.name;
        EXPECT_EQ(describe(expectedSetup(c)), describe(fresh.writes())) << c.name;
        // The tables hold what was loaded, and nothing else.
        std::map<uint16_t, FakeSwitch::Entry> vtu = {{c.vid, {c.vlanData1, 0x0233, 0}}};
        std::map<uint16_t, FakeSwitch::Entry> stu = {{1, {0xCCCC, 0x0CCC, 0}}};
        EXPECT_EQ(vtu, fresh.vtu()) << c.name;
        EXPECT_EQ(stu, fresh.stu()) << c.name;
        // "ISO VID = " is printed exactly when the case expects an isolation VLAN.
        bool printedIso = printed.out.find("ISO VID = ") != std::string::npos;
        EXPECT_EQ(c.isolationVid != 0, printedIso) << c.name;
        // One 250 ms pause per walk step: two steps in each table.
        EXPECT_EQ(4u, fresh.pauses()) << c.name;
        // 4 pauses × 250 ms = 1000 ms.
        EXPECT_EQ(1000u, fresh.pausedMs()) << c.name;
    }
}

TEST_F(SwitchTest, SetupVlanPrintsItsStepsRegistersAndTables)
{
    // Isolated layout, vid 3, mode 1, so the isolation id is 5. Values print in hex without
    // padding. The walks print each entry's id with its 0x1000 bit (1001, 1003) before the end
    // entry fff.
    sw.setReg(P1, 6, 0x40);
    int result = -2;
    Output printed = capture([&] { result = switch_SetupVlan(k_sock, 3, 1); });
    ASSERT_EQ(0, result);
    EXPECT_EQ("FLUSH VTU entrys\n"
              "Write VTU entry\n"
              "ISO VID = 5\n"
              "printreg 10 4 = 0 \n"
              "printreg 10 6 = 0 \n"
              "printreg 10 8 = 2080 \n"
              "printreg 10 7 = 0 \n"
              "printreg 11 4 = 0 \n"
              "printreg 11 6 = 40 \n"
              "printreg 11 8 = 2080 \n"
              "printreg 11 7 = 5 \n"
              "printreg 13 4 = 3f \n"
              "printreg 13 6 = 0 \n"
              "printreg 13 8 = 2980 \n"
              "printreg 13 7 = 3 \n"
              "printreg 15 4 = 0 \n"
              "printreg 15 6 = 0 \n"
              "printreg 15 8 = 0 \n"
              "printreg 15 7 = 0 \n"
              "printreg 16 4 = 3f \n"
              "printreg 16 6 = 0 \n"
              "printreg 16 8 = 2480 \n"
              "printreg 16 7 = 5 \n"
              "STU VID: 1001 cccc ccc 0\n"
              "STU VID: fff 0 0 0\n"
              "VTU VID: 1003 2333 233 0\n"
              "VTU VID: fff 0 0 0\n",
              printed.out);
    // Every access succeeded, so no perror line was printed.
    EXPECT_EQ("", printed.err);
}

TEST_F(SwitchTest, SetupVlanRefusesIdsOutsideOneTo4094)
{
    // Only 1..4094 is accepted. 0x1002 is refused as well, although its low twelve bits are 2.
    for (uint16_t vid : {0, 4095, 4096, 0x1002, 0xFFFF}) {
        FakeSwitch fresh;
        int result = -2;
        Output printed = capture([&] { result = switch_SetupVlan(k_sock, vid, 0); });
        EXPECT_EQ(-1, result) << vid;
        // The id is checked before any register access.
        EXPECT_EQ(0u, fresh.accesses()) << vid << ": the switch was touched";
        EXPECT_NE(std::string::npos, printed.out.find("ERROR: VLAN id")) << vid;
    }
}

TEST_F(SwitchTest, SetupVlanReportsFailedAccesses)
{
    int result = -2;
    {
        // Every access fails: the setup still ends, writes nothing and says so.
        sw.failEverything(EIO);
        Output printed = capture([&] { result = switch_SetupVlan(k_sock, 2, 0); });
        EXPECT_EQ(-1, result);
        EXPECT_TRUE(sw.writes().empty());
        // The perror line is "Cannot get driver information: " followed by the text of the
        // injected errno.
        EXPECT_NE(std::string::npos, printed.err.find("Cannot get driver information: Input/output error"));
        EXPECT_EQ(std::string::npos, printed.out.find("ISO VID"));
    }
    {
        // No control socket: every access fails as the ioctl would, without
        // reaching the switch.
        FakeSwitch fresh;
        // With descriptor -1 the error is EBADF, and the simulated switch counts no access at all.
        Output printed = capture([&] { result = switch_SetupVlan(-1, 2, 0); });
        EXPECT_EQ(-1, result);
        EXPECT_EQ(0u, fresh.accesses());
        EXPECT_NE(std::string::npos, printed.err.find("Cannot get driver information: Bad file descriptor"));
    }
    {
        // One failed step: the rest is still programmed, the result is a
        // failure.
        FakeSwitch fresh;
        // Only the write to port 3 register 8 fails. The failed write is not recorded, while the
        // later steps still are.
        fresh.failWrite(P3, 8, ENXIO);
        capture([&] { result = switch_SetupVlan(k_sock, 2, 0); });
        EXPECT_EQ(-1, result);
        SetupCase c = {"", 2, 0, 0, 0x1333, 0x2A80, 0x2F, 0};
        Writes expected = expectedSetup(c);
        // The indices run: flush at 0, seven STU writes at 1–7, five VTU writes at 8–12, then
        // register 8 of ports 0, 1 and 3 at 13, 14 and 15.
        expected.erase(expected.begin() + 15);  // port 3 register 8
        EXPECT_EQ(describe(expected), describe(fresh.writes()));
    }
    {
        // An unread layout is not guessed isolated; the setup reports it.
        FakeSwitch fresh;
        fresh.setReg(P1, 6, 0x40);
        // The layout register holds 0x40, but its read fails. Port 3 still gets the mode 0 control
        // word 0x2F.
        fresh.failRead(P1, 6, EIO);
        Output printed = capture([&] { result = switch_SetupVlan(k_sock, 2, 0); });
        EXPECT_EQ(-1, result);
        EXPECT_EQ(std::string::npos, printed.out.find("ISO VID"));
        EXPECT_EQ(0x2Fu, fresh.reg(P3, 4));
    }
    {
        // A table walk that does not end is a diagnostic's failure, not the
        // setup's.
        FakeSwitch fresh;
        fresh.setWalkNeverEnds(true);
        capture([&] { result = switch_SetupVlan(k_sock, 2, 0); });
        EXPECT_EQ(0, result);
    }
}

TEST_F(SwitchTest, BusyBitThatNeverClearsIsBounded)
{
    int result = -2;
    {
        // Register 5 of G now reads busy forever. switch_WaitReady stops after exactly
        // SWITCH_BUSY_READ_LIMIT reads and returns ETIMEDOUT rather than -1.
        sw.setBusyReads(5, FakeSwitch::k_busy_forever);
        sw.makeBusy(5);
        Output printed = capture([&] { result = switch_WaitReady(k_sock, 5); });
        EXPECT_EQ(ETIMEDOUT, result);
        EXPECT_EQ(unsigned(SWITCH_BUSY_READ_LIMIT), sw.reads(G, 5));
        EXPECT_NE(std::string::npos, printed.out.find("ERROR: switch register 5 still busy"));
    }
    {
        // A setup on a switch whose operations never finish ends, reports
        // failure, and has still tried every step.
        FakeSwitch fresh;
        fresh.setBusyReads(5, FakeSwitch::k_busy_forever);
        fresh.makeBusy(5);
        capture([&] { result = switch_SetupVlan(k_sock, 2, 0); });
        EXPECT_EQ(-1, result);
        // Port 3's VLAN id and port 6's control word are written even though every table operation
        // timed out.
        EXPECT_EQ(2u, fresh.reg(P3, 7));
        EXPECT_EQ(0x2Fu, fresh.reg(P6, 4));
        // Four waits of the setup, one per walk: each gives up at the bound.
        EXPECT_EQ(6u * SWITCH_BUSY_READ_LIMIT, fresh.reads(G, 5));
    }
}

TEST_F(SwitchTest, WaitReadyEndsOnClearBitOrFailedRead)
{
    struct Case {
        const char *name;
        int busyReads;
        int readError;
        int expected;
        unsigned reads;
    };
    // A case makes busyReads busy reads, then a clear one: 3 busy reads give 4 reads, 0 gives 1. A
    // failed read returns its own errno after one read, although the bit never clears.
    const Case cases[] = {
        {"clears after three busy reads", 3, 0, 0, 4},
        {"never busy", 0, 0, 0, 1},
        {"a failed read ends the wait", FakeSwitch::k_busy_forever, EIO, EIO, 1},
    };
    for (const Case &c : cases) {
        FakeSwitch fresh;
        fresh.setBusyReads(11, c.busyReads);
        fresh.makeBusy(11);
        if (c.readError)
            fresh.failRead(G, 11, c.readError);
        int result = -2;
        capture([&] { result = switch_WaitReady(k_sock, 11); });
        EXPECT_EQ(c.expected, result) << c.name;
        EXPECT_EQ(c.reads, fresh.reads(G, 11)) << c.name;
    }
}

TEST_F(SwitchTest, DumpsEndOnTheWalksLastEntry)
{
    // The map is walked in ascending id order. Each id is printed with 0x1000 added (2 → 1002, 10
    // → 100a, 4094 → 1ffe), and the data words in hex without padding (0x0233 → 233).
    sw.vtu()[2] = {0x1333, 0x0233, 0};
    sw.vtu()[10] = {0x2333, 0x0233, 0};
    sw.vtu()[4094] = {0x1111, 0x0222, 0x0003};
    sw.stu()[1] = {0xCCCC, 0x0CCC, 0};
    int vtuResult = -2;
    int stuResult = -2;
    Output printed = capture([&] {
        vtuResult = switch_DumpVtu(k_sock);
        stuResult = switch_DumpStu(k_sock);
    });
    EXPECT_EQ(0, vtuResult);
    EXPECT_EQ(0, stuResult);
    EXPECT_EQ("VTU VID: 1002 1333 233 0\n"
              "VTU VID: 100a 2333 233 0\n"
              "VTU VID: 1ffe 1111 222 3\n"
              "VTU VID: fff 0 0 0\n"
              "STU VID: 1001 cccc ccc 0\n"
              "STU VID: fff 0 0 0\n",
              printed.out);
    Writes expected;
    // Three VTU entries take four steps and one STU entry takes two, so six steps at 250 ms each.
    appendWalk(expected, 0xC000, 3);
    appendWalk(expected, 0xE000, 1);
    EXPECT_EQ(describe(expected), describe(sw.writes()));
    EXPECT_EQ(6u, sw.pauses());
    EXPECT_EQ(6u * 250u, sw.pausedMs());
}

TEST_F(SwitchTest, DumpOfAnEmptyTableIsItsEndEntry)
{
    int result = -2;
    Output printed = capture([&] { result = switch_DumpVtu(k_sock); });
    EXPECT_EQ(0, result);
    // An empty table still takes one walk step, which returns only the end entry.
    EXPECT_EQ("VTU VID: fff 0 0 0\n", printed.out);
    EXPECT_EQ(1u, sw.pauses());
}

TEST_F(SwitchTest, DumpsThatCannotEndGiveUp)
{
    int result = -2;
    {
        sw.vtu()[2] = {0x1333, 0x0233, 0};
        sw.setWalkNeverEnds(true);
        Output printed = capture([&] { result = switch_DumpVtu(k_sock); });
        EXPECT_EQ(ETIMEDOUT, result);
        // A walk that keeps returning entries stops after SWITCH_WALK_STEP_LIMIT steps, one pause
        // each.
        EXPECT_EQ(unsigned(SWITCH_WALK_STEP_LIMIT), sw.pauses());
        EXPECT_NE(std::string::npos, printed.out.find("ERROR: VTU walk did not end"));
    }
    {
        // The id read fails: the walk ends there.
        FakeSwitch fresh;
        fresh.stu()[1] = {0xCCCC, 0x0CCC, 0};
        // The id in register 6 can't be read, so the walk returns EIO after its first step's
        // pause, before any line is printed.
        fresh.failRead(G, 6, EIO);
        Output printed = capture([&] { result = switch_DumpStu(k_sock); });
        EXPECT_EQ(EIO, result);
        EXPECT_EQ(1u, fresh.pauses());
        EXPECT_EQ(std::string::npos, printed.out.find("STU VID"));
    }
    {
        // The operation never finishes: no entry is read from it.
        FakeSwitch fresh;
        fresh.vtu()[2] = {0x1333, 0x0233, 0};
        // The wait for the operation times out, so register 6 is never read and the first step
        // returns ETIMEDOUT.
        fresh.setBusyReads(5, FakeSwitch::k_busy_forever);
        capture([&] { result = switch_DumpVtu(k_sock); });
        EXPECT_EQ(ETIMEDOUT, result);
        EXPECT_EQ(1u, fresh.pauses());
        EXPECT_EQ(0u, fresh.reads(G, 6));
    }
}

TEST_F(SwitchTest, LoadAtuEntryWritesTheMacFirstByteHigh)
{
    // Each pair of bytes goes into registers 13–15 with the first byte high: 00 1D → 0x001D, C1 12
    // → 0xC112, 34 56 → 0x3456. Register 11 then starts the load with 0xB000, followed by one 250
    // ms pause.
    const uint8_t mac[6] = {0x00, 0x1D, 0xC1, 0x12, 0x34, 0x56};
    EXPECT_EQ(0, switch_LoadAtuEntry(k_sock, mac));
    Writes expected = {{G, 12, 0x0408}, {G, 13, 0x001D}, {G, 14, 0xC112}, {G, 15, 0x3456}, {G, 11, 0xB000}};
    EXPECT_EQ(describe(expected), describe(sw.writes()));
    EXPECT_EQ(250u, sw.pausedMs());
    ASSERT_EQ(1u, sw.atu().size());
    // The simulated ATU keys the entry by the 48-bit address 0x001DC1123456 and keeps register
    // 12's 0x0408 as its value.
    EXPECT_EQ(0x001DC1123456ull, sw.atu().begin()->first);
    EXPECT_EQ(0x0408u, sw.atu().begin()->second);

    FakeSwitch fresh;
    // A failed register 13 write makes ENXIO the result. The four recorded writes are the other
    // four.
    fresh.failWrite(G, 13, ENXIO);
    int result = -2;
    capture([&] { result = switch_LoadAtuEntry(k_sock, mac); });
    EXPECT_EQ(ENXIO, result);
    // The steps after the failed one still ran.
    EXPECT_EQ(4u, fresh.writes().size());
    // A null MAC gives EINVAL.
    EXPECT_EQ(EINVAL, switch_LoadAtuEntry(k_sock, nullptr));
}

TEST_F(SwitchTest, RegisterAccessReportsTheErrno)
{
    sw.setReg(P0, 0, 0x0E00);
    uint16_t value = 0xBEEF;
    // Success returns 0 and stores the register value through the pointer.
    EXPECT_EQ(0, switch_ReadReg(k_sock, P0, 0, &value));
    EXPECT_EQ(0x0E00u, value);

    sw.failRead(P0, 0, ENODEV);
    sw.failWrite(P0, 4, EPERM);
    value = 0xBEEF;
    int readResult = -2;
    int writeResult = -2;
    Output printed = capture([&] {
        readResult = switch_ReadReg(k_sock, P0, 0, &value);
        writeResult = switch_WriteReg(k_sock, P0, 4, 0x3F);
        // printreg says nothing of a register it could not read.
        switch_PrintReg(k_sock, P0, 0);
    });
    EXPECT_EQ(ENODEV, readResult);
    EXPECT_EQ(0xBEEFu, value) << "a failed read changed its out value";
    EXPECT_EQ(EPERM, writeResult);
    EXPECT_TRUE(sw.writes().empty());
    // Each failed access prints one perror line, including the one from printreg's failed read.
    // That makes three lines on stderr and nothing on stdout.
    EXPECT_EQ("Cannot get driver information: No such device\n"
              "Cannot get driver information: Operation not permitted\n"
              "Cannot get driver information: No such device\n",
              printed.err);
    EXPECT_EQ("", printed.out);
}

TEST_F(SwitchTest, OperationsLeftOutNeverReachTheHardware)
{
    // Members left null fail their accesses instead of falling through to
    // the ioctls.
    const switch_Ops partial = {nullptr, nullptr, nullptr};
    // Reads and writes through this table return ENOSYS. switch_PauseMs(250) returns normally with
    // its member null.
    switch_SetOps(&partial);
    uint16_t value = 0;
    int readResult = -2;
    int writeResult = -2;
    capture([&] {
        readResult = switch_ReadReg(k_sock, P0, 0, &value);
        writeResult = switch_WriteReg(k_sock, P0, 4, 0x3F);
        switch_PauseMs(250);
    });
    EXPECT_EQ(ENOSYS, readResult);
    EXPECT_EQ(ENOSYS, writeResult);
    EXPECT_EQ(0u, sw.accesses());
}

} // namespace
