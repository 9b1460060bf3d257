// Stand-in of the board's managed Ethernet switch behind its MII registers,
// installed as the switch control's register access (switch_SetOps) for
// the life of a FakeSwitch, so that no test reaches a real interface.
//
// It holds port and global registers (0 until set), carries out the table
// operations written to global registers 5 and 11 (VLAN table flush, load
// and walk; STU load and walk; address table load), keeps their busy bit
// set for a chosen number of reads (or for ever), lets the test flip the
// ports' link, duplex and speed bits, fails chosen register accesses with a
// chosen errno, logs every accepted write in order and counts pauses
// instead of sleeping.
//
// The operations record holds no context, so the live instance is
// process-wide: the one made last, until it goes.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace vexa::test {

class FakeSwitch {
public:
    struct Write {
        uint16_t device;
        uint16_t reg;
        uint16_t value;
        bool operator==(const Write &other) const
        {
            return device == other.device && reg == other.reg && value == other.value;
        }
    };

    // Three data words of a VLAN or STU entry (global registers 7, 8, 9).
    struct Entry {
        uint16_t data1;
        uint16_t data2;
        uint16_t data3;
        bool operator==(const Entry &other) const
        {
            return data1 == other.data1 && data2 == other.data2 && data3 == other.data3;
        }
    };

    // Busy reads that never end.
    static const int k_busy_forever = -1;

    // Installs this switch's register access; the busy bits clear after one
    // busy read.
    FakeSwitch();
    // Gives the access back to the FakeSwitch that was live before this one,
    // or, without one, installs an access that fails every register with
    // ENODEV: what runs after the fake has gone must still not reach "eth0".
    ~FakeSwitch();
    FakeSwitch(const FakeSwitch &) = delete;
    FakeSwitch &operator=(const FakeSwitch &) = delete;

    uint16_t reg(uint16_t device, uint16_t reg) const;
    void setReg(uint16_t device, uint16_t reg, uint16_t value);

    // Port status register 0 of a port device: link (bit 11), duplex (bit
    // 10), speed (bits 9-8).
    void setPortStatus(uint16_t device, bool link, bool fullDuplex = true, uint8_t speed = 2);
    void setLink(uint16_t device, bool link);

    // How many reads of global register 5 or 11 show the busy bit after an
    // operation was written there (k_busy_forever: every read).
    void setBusyReads(uint16_t reg, int reads);
    // Sets the busy bit of global register 5 or 11 as if an operation had
    // just been written there.
    void makeBusy(uint16_t reg);

    // Fails reads and/or writes of one register with error, until cleared.
    void failRead(uint16_t device, uint16_t reg, int error);
    void failWrite(uint16_t device, uint16_t reg, int error);
    // Fails every access with error (0 ends it).
    void failEverything(int error);
    void clearFailures();

    // The tables, by VLAN id and by SID.
    std::map<uint16_t, Entry> &vtu() { return vtu_; }
    std::map<uint16_t, Entry> &stu() { return stu_; }
    // Address table entries loaded, by MAC (six bytes, first byte high).
    const std::map<uint64_t, uint16_t> &atu() const { return atu_; }
    // Table walks return their first entry again and again and never read
    // back the end id.
    void setWalkNeverEnds(bool never) { walkNeverEnds_ = never; }

    // Every write the switch accepted, in order.
    const std::vector<Write> &writes() const { return writes_; }
    void clearWrites() { writes_.clear(); }
    // Reads of a register, failed ones included.
    unsigned reads(uint16_t device, uint16_t reg) const;
    // Every access attempted, read or write, failed or not.
    unsigned accesses() const { return accesses_; }
    unsigned pauses() const { return pauses_; }
    unsigned pausedMs() const { return pausedMs_; }

private:
    static int readOp(int sock, uint16_t device, uint16_t reg, uint16_t *value);
    static int writeOp(int sock, uint16_t device, uint16_t reg, uint16_t value);
    static void pauseOp(unsigned ms);
    static void installOps();

    int read(uint16_t device, uint16_t reg, uint16_t *value);
    int write(uint16_t device, uint16_t reg, uint16_t value);
    void runVtuOperation(uint16_t operation);
    void walk(std::map<uint16_t, Entry> &table);

    FakeSwitch *previous_;
    using Key = std::pair<uint16_t, uint16_t>;
    std::map<Key, uint16_t> registers_;
    std::map<Key, int> readFailures_;
    std::map<Key, int> writeFailures_;
    std::map<Key, unsigned> reads_;
    std::map<uint16_t, int> busyReads_;  // by global register: reads an operation shows busy
    std::map<uint16_t, int> busyLeft_;
    int failEverything_ = 0;
    std::map<uint16_t, Entry> vtu_;
    std::map<uint16_t, Entry> stu_;
    std::map<uint64_t, uint16_t> atu_;
    bool walkNeverEnds_ = false;
    std::vector<Write> writes_;
    unsigned accesses_ = 0;
    unsigned pauses_ = 0;
    unsigned pausedMs_ = 0;
};

} // namespace vexa::test
