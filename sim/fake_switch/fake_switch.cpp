/*
 * Routes the switch control's register reads, writes and pauses, through static callbacks, to the
 * FakeSwitch made last, which a file-wide pointer holds; each instance remembers the one it
 * replaced so that destroying it hands the access back. Each access is counted, then may fail for
 * one register or for all of them, and otherwise reads or writes a sparse register map. Writing an
 * operation with the busy bit set to the global VTU or ATU operation register runs that table
 * operation at once and arms a countdown of reads that still show busy. VLAN and STU loads and
 * walks go through the VID and data registers, and an ATU load builds a MAC from three registers.
 * Pauses are counted and summed, never slept.
 */
#include "fake_switch.h"

#include <cerrno>

#include "switch.h"

namespace vexa::test {

namespace {

// The instance the static callbacks forward to; the constructor replaces it and the destructor
// puts back the one it replaced.
FakeSwitch *g_current = nullptr;

// The operation field of the two operation registers.
const uint16_t k_operation_mask = 0x7000;
// Keeps the low six bits of entry field 3, so SIDs range from 0 to 63.
const uint16_t k_sid_mask = 0x3F;

// Installed once the last fake has gone, so a later access fails with ENODEV instead of touching
// an interface.
int goneRead(int, uint16_t, uint16_t, uint16_t *)
{
    return ENODEV;
}

int goneWrite(int, uint16_t, uint16_t, uint16_t)
{
    return ENODEV;
}

void gonePause(unsigned)
{
}

} // namespace

// previous_ takes the live instance before this one replaces it, so the destructor can restore it.
FakeSwitch::FakeSwitch() : previous_(g_current)
{
    busyReads_[SWITCH_GLOBAL_VTU_OP] = 1;
    busyReads_[SWITCH_GLOBAL_ATU_OP] = 1;
    g_current = this;
    installOps();
}

FakeSwitch::~FakeSwitch()
{
    g_current = previous_;
    if (g_current) {
        installOps();
        return;
    }
    const switch_Ops gone = {goneRead, goneWrite, gonePause};
    switch_SetOps(&gone);
}

uint16_t FakeSwitch::reg(uint16_t device, uint16_t reg) const
{
    auto found = registers_.find({device, reg});
    // A register never written reads as 0.
    return found == registers_.end() ? 0 : found->second;
}

void FakeSwitch::setReg(uint16_t device, uint16_t reg, uint16_t value)
{
    registers_[{device, reg}] = value;
}

void FakeSwitch::setPortStatus(uint16_t device, bool link, bool fullDuplex, uint8_t speed)
{
    uint16_t value = reg(device, SWITCH_PORT_STATUS);
    // Clears link, duplex and the whole speed field first, so bits from an earlier status do not
    // survive; all other bits of the register are kept.
    value &= (uint16_t)~(SWITCH_STATUS_LINK | SWITCH_STATUS_DUPLEX |
                         (SWITCH_STATUS_SPEED_MASK << SWITCH_STATUS_SPEED_SHIFT));
    if (link)
        value |= SWITCH_STATUS_LINK;
    if (fullDuplex)
        value |= SWITCH_STATUS_DUPLEX;
    // speed is masked to the field width, so a value too large for it cannot spill into the
    // neighbouring bits.
    value |= (uint16_t)((speed & SWITCH_STATUS_SPEED_MASK) << SWITCH_STATUS_SPEED_SHIFT);
    setReg(device, SWITCH_PORT_STATUS, value);
}

void FakeSwitch::setLink(uint16_t device, bool link)
{
    uint16_t value = reg(device, SWITCH_PORT_STATUS);
    setReg(device, SWITCH_PORT_STATUS,
           link ? (uint16_t)(value | SWITCH_STATUS_LINK) : (uint16_t)(value & ~SWITCH_STATUS_LINK));
}

void FakeSwitch::setBusyReads(uint16_t reg, int reads)
{
    busyReads_[reg] = reads;
}

void FakeSwitch::makeBusy(uint16_t reg)
{
    // k_busy_forever is copied as -1, which read never counts down, so the bit then stays set.
    busyLeft_[reg] = busyReads_[reg];
}

void FakeSwitch::failRead(uint16_t device, uint16_t reg, int error)
{
    readFailures_[{device, reg}] = error;
}

void FakeSwitch::failWrite(uint16_t device, uint16_t reg, int error)
{
    writeFailures_[{device, reg}] = error;
}

void FakeSwitch::failEverything(int error)
{
    failEverything_ = error;
}

void FakeSwitch::clearFailures()
{
    readFailures_.clear();
    writeFailures_.clear();
    failEverything_ = 0;
}

unsigned FakeSwitch::reads(uint16_t device, uint16_t reg) const
{
    auto found = reads_.find({device, reg});
    return found == reads_.end() ? 0 : found->second;
}

void FakeSwitch::installOps()
{
    const switch_Ops ops = {readOp, writeOp, pauseOp};
    switch_SetOps(&ops);
}

int FakeSwitch::readOp(int, uint16_t device, uint16_t reg, uint16_t *value)
{
    return g_current ? g_current->read(device, reg, value) : ENODEV;
}

int FakeSwitch::writeOp(int, uint16_t device, uint16_t reg, uint16_t value)
{
    return g_current ? g_current->write(device, reg, value) : ENODEV;
}

void FakeSwitch::pauseOp(unsigned ms)
{
    if (g_current) {
        g_current->pauses_++;
        g_current->pausedMs_ += ms;
    }
}

int FakeSwitch::read(uint16_t device, uint16_t reg, uint16_t *value)
{
    accesses_++;
    // Counted before the failure checks, so failed reads also show in reads().
    reads_[{device, reg}]++;
    if (failEverything_ != 0)
        return failEverything_;
    auto failure = readFailures_.find({device, reg});
    if (failure != readFailures_.end())
        return failure->second;
    uint16_t result = this->reg(device, reg);
    // Only the two operation registers of the global device simulate busy; a register with no
    // armed countdown gets a new entry of 0 here and reads as not busy. With a count of 2, the two
    // reads after the operation show busy and the third clears it.
    if (device == SWITCH_DEVICE_GLOBAL && (reg == SWITCH_GLOBAL_VTU_OP || reg == SWITCH_GLOBAL_ATU_OP)) {
        int &left = busyLeft_[reg];
        if (left != 0) {
            result |= SWITCH_OP_BUSY;
            if (left > 0)
                left--;
        } else {
            // The stored value still carries the busy bit from the operation write, so it has to
            // be masked off here.
            result &= (uint16_t)~SWITCH_OP_BUSY;
        }
    }
    *value = result;
    return 0;
}

int FakeSwitch::write(uint16_t device, uint16_t reg, uint16_t value)
{
    // A failed write still counts as an access but is neither logged in writes_ nor stored.
    accesses_++;
    if (failEverything_ != 0)
        return failEverything_;
    auto failure = writeFailures_.find({device, reg});
    if (failure != writeFailures_.end())
        return failure->second;
    writes_.push_back({device, reg, value});
    // Stored before the operation runs, so the register keeps the busy bit, which read shows or
    // masks according to the countdown.
    setReg(device, reg, value);
    // Plain writes, and global writes without the busy bit, only store the value.
    if (device != SWITCH_DEVICE_GLOBAL || (value & SWITCH_OP_BUSY) == 0)
        return 0;
    if (reg == SWITCH_GLOBAL_VTU_OP) {
        // The table changes at once, before any busy poll, and the countdown is armed afterwards.
        runVtuOperation(value & k_operation_mask);
        busyLeft_[reg] = busyReads_[reg];
    } else if (reg == SWITCH_GLOBAL_ATU_OP) {
        // Other ATU operations are stored but leave atu_ unchanged.
        if ((value & k_operation_mask) == (SWITCH_ATU_LOAD & k_operation_mask)) {
            uint64_t mac = 0;
            // The first register goes into the high bits: words 0x0011, 0x2233 and 0x4455 give
            // 0x001122334455; the loop takes the registers from MAC01 to MAC45 as consecutive
            // numbers.
            for (uint16_t r = SWITCH_GLOBAL_ATU_MAC01; r <= SWITCH_GLOBAL_ATU_MAC45; r++)
                mac = (mac << 16) | this->reg(SWITCH_DEVICE_GLOBAL, r);
            atu_[mac] = this->reg(SWITCH_DEVICE_GLOBAL, SWITCH_GLOBAL_ATU_STATE);
        }
        busyLeft_[reg] = busyReads_[reg];
    }
    return 0;
}

void FakeSwitch::runVtuOperation(uint16_t operation)
{
    // The VID and data registers are read when the operation runs, so a load takes whatever was
    // written there before it.
    uint16_t vidRegister = reg(SWITCH_DEVICE_GLOBAL, SWITCH_GLOBAL_VTU_VID);
    Entry entry = {reg(SWITCH_DEVICE_GLOBAL, SWITCH_GLOBAL_VTU_DATA1), reg(SWITCH_DEVICE_GLOBAL, SWITCH_GLOBAL_VTU_DATA2),
                   reg(SWITCH_DEVICE_GLOBAL, SWITCH_GLOBAL_VTU_DATA3)};
    bool valid = (vidRegister & SWITCH_VID_VALID) != 0;
    // Each code is masked the same way as the operation passed in; codes that match none of the
    // branches do nothing.
    if (operation == (SWITCH_VTU_FLUSH_ALL & k_operation_mask)) {
        vtu_.clear();
    } else if (operation == (SWITCH_VTU_LOAD_VLAN & k_operation_mask)) {
        uint16_t vid = vidRegister & SWITCH_VID_MASK;
        if (valid)
            vtu_[vid] = entry;
        else
            vtu_.erase(vid);
    } else if (operation == (SWITCH_VTU_LOAD_STU & k_operation_mask)) {
        // An STU load takes its id from entry field 3 but its valid bit from the VID register.
        uint16_t sid = reg(SWITCH_DEVICE_GLOBAL, SWITCH_GLOBAL_ENTRY_FIELD3) & k_sid_mask;
        if (valid)
            stu_[sid] = entry;
        else
            stu_.erase(sid);
    } else if (operation == (SWITCH_VTU_NEXT_VLAN & k_operation_mask)) {
        walk(vtu_);
    } else if (operation == (SWITCH_VTU_NEXT_STU & k_operation_mask)) {
        walk(stu_);
    }
}

// The walk's cursor is the id in register 6 (0xFFF: from the start); the
// next entry's id comes back there with the valid bit, its data in 7-9, and
// 0xFFF once there is none. The STU walk reports SIDs the same way.
void FakeSwitch::walk(std::map<uint16_t, Entry> &table)
{
    uint16_t cursor = reg(SWITCH_DEVICE_GLOBAL, SWITCH_GLOBAL_VTU_VID) & SWITCH_VID_MASK;
    auto next = table.end();
    // Ignores the cursor and always takes the first entry, so the walker never reaches the end.
    if (walkNeverEnds_)
        next = table.begin();
    else
        next = cursor == SWITCH_VID_WALK_END ? table.begin() : table.upper_bound(cursor);
    uint16_t id = SWITCH_VID_WALK_END;
    Entry entry = {0, 0, 0};
    if (next != table.end()) {
        id = (uint16_t)(next->first | SWITCH_VID_VALID);
        entry = next->second;
    } else if (walkNeverEnds_) {
        // On an empty table the endless walk still reports id 1 as valid, with zero data.
        id = (uint16_t)(1 | SWITCH_VID_VALID);
    }
    // At the end of a walk the three data registers are zeroed along with the end id.
    setReg(SWITCH_DEVICE_GLOBAL, SWITCH_GLOBAL_VTU_VID, id);
    setReg(SWITCH_DEVICE_GLOBAL, SWITCH_GLOBAL_VTU_DATA1, entry.data1);
    setReg(SWITCH_DEVICE_GLOBAL, SWITCH_GLOBAL_VTU_DATA2, entry.data2);
    setReg(SWITCH_DEVICE_GLOBAL, SWITCH_GLOBAL_VTU_DATA3, entry.data3);
}

} // namespace vexa::test
