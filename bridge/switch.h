// Control of the board's managed Ethernet switch: its registers through the
// MII register ioctls of "eth0", the VLAN and STU tables programmed at
// start-up and on request 0x1E, their dumps, and the watch of the link state
// of ports 0, 1 and 3, reported to the main processor as 0xD0 frames once
// request 0x1C has switched it on.
//
// Every register access goes through one operations record: the program
// uses the ioctls, the tests a simulated switch. Nothing else here knows
// which one it got.
//
// The switchless build links only the register access (switch_regs.cpp);
// the VLAN setup and dumps (switch_vlan.cpp) and the port watch
// (switch_watch.cpp) live in files of their own.

#ifndef SWITCH_H
#define SWITCH_H

#include <stdint.h>

// The interface whose MII ioctls reach the switch.
#define SWITCH_INTERFACE "eth0"

// Switch device addresses: the ports the bridge touches and the global
// device.
#define SWITCH_DEVICE_PORT0 0x10
#define SWITCH_DEVICE_PORT1 0x11
#define SWITCH_DEVICE_PORT3 0x13
#define SWITCH_DEVICE_PORT5 0x15
#define SWITCH_DEVICE_PORT6 0x16
#define SWITCH_DEVICE_GLOBAL 0x1B

// Port registers.
#define SWITCH_PORT_STATUS 0        // bit 11 link, bit 10 duplex, bits 9-8 speed
#define SWITCH_PORT_CONTROL 4
#define SWITCH_PORT_VLAN_MAP 6
#define SWITCH_PORT_DEFAULT_VID 7
#define SWITCH_PORT_CONTROL2 8

#define SWITCH_STATUS_LINK 0x0800
#define SWITCH_STATUS_DUPLEX 0x0400
#define SWITCH_STATUS_SPEED_SHIFT 8
#define SWITCH_STATUS_SPEED_MASK 0x3

// Port 1's VLAN map tells the board's port layout.
#define SWITCH_MAP_ISOLATED 0x40
#define SWITCH_MAP_PORT5_ONLY 0x20

// Global registers.
#define SWITCH_GLOBAL_ENTRY_FIELD2 2
#define SWITCH_GLOBAL_ENTRY_FIELD3 3  // the STU entry's SID
#define SWITCH_GLOBAL_VTU_OP 5
#define SWITCH_GLOBAL_VTU_VID 6
#define SWITCH_GLOBAL_VTU_DATA1 7
#define SWITCH_GLOBAL_VTU_DATA2 8
#define SWITCH_GLOBAL_VTU_DATA3 9
#define SWITCH_GLOBAL_ATU_OP 11
#define SWITCH_GLOBAL_ATU_STATE 12
#define SWITCH_GLOBAL_ATU_MAC01 13  // two MAC bytes per register, first byte high
#define SWITCH_GLOBAL_ATU_MAC23 14
#define SWITCH_GLOBAL_ATU_MAC45 15

// Bit 15 of the two operation registers stays set while the switch carries
// out an operation.
#define SWITCH_OP_BUSY 0x8000
#define SWITCH_VTU_FLUSH_ALL 0x9000
#define SWITCH_VTU_LOAD_VLAN 0xB000
#define SWITCH_VTU_NEXT_VLAN 0xC000
#define SWITCH_VTU_LOAD_STU 0xD000
#define SWITCH_VTU_NEXT_STU 0xE000
#define SWITCH_ATU_LOAD 0xB000
#define SWITCH_ATU_STATE_STATIC 0x0408

// VLAN id register: the id's 12 bits and the entry's valid bit; the id
// 0xFFF starts a table walk and is read back at its end.
#define SWITCH_VID_MASK 0x0FFF
#define SWITCH_VID_VALID 0x1000
#define SWITCH_VID_WALK_END 0x0FFF

// VLAN ids a VLAN entry may carry (0 and 0xFFF are reserved).
#define SWITCH_VID_MIN 1
#define SWITCH_VID_MAX 4094

// A busy bit read this many times without clearing is taken as a switch
// that will not finish: the wait gives up with ETIMEDOUT.
#define SWITCH_BUSY_READ_LIMIT 1000
// The bridge keeps one entry in each table, so a walk that has not reached
// its end after this many steps is a switch that never reports one; every
// step pauses the main loop for SWITCH_TABLE_PAUSE_MS.
#define SWITCH_WALK_STEP_LIMIT 64
// The pause of each table walk step and of the address load.
#define SWITCH_TABLE_PAUSE_MS 250

// What the ioctl's ifr_data points to (the ifreq carries only the interface
// name and that pointer).
typedef struct switch_MiiRequest {
    uint16_t device;
    uint16_t reg;
    uint16_t value_in;
    uint16_t value_out;
} switch_MiiRequest;

// The switch's register access. read and write return 0 or an errno value;
// pause_ms waits between the steps of a table walk.
typedef struct switch_Ops {
    int (*read)(int sock, uint16_t device, uint16_t reg, uint16_t *value);
    int (*write)(int sock, uint16_t device, uint16_t reg, uint16_t value);
    void (*pause_ms)(unsigned ms);
} switch_Ops;

// Installs a copy of ops; null puts back the ioctls on "eth0" and real
// sleeps. A member left null fails its accesses with ENOSYS (or, for
// pause_ms, does not pause), so it never falls through to the hardware.
void switch_SetOps(const switch_Ops *ops);

// ---- Register access (switch_regs.cpp) ----

// 0, or the errno of the failed access (also EBADF without a control
// socket); a failure prints perror's "Cannot get driver information" line.
int switch_WriteReg(int sock, uint16_t device, uint16_t reg, uint16_t value);
// As switch_WriteReg; value is left unchanged on failure.
int switch_ReadReg(int sock, uint16_t device, uint16_t reg, uint16_t *value);

// Reads the global device's register reg (5 or 11) until its busy bit is
// clear: 0 then, the errno of a failed read, or ETIMEDOUT (with an error
// line) after SWITCH_BUSY_READ_LIMIT busy reads.
int switch_WaitReady(int sock, uint16_t reg);

// Prints "printreg %x %x = %x \n" with the register's value; nothing but
// the failure line when it cannot be read.
void switch_PrintReg(int sock, uint16_t device, uint16_t reg);

// Pauses through the installed operations.
void switch_PauseMs(unsigned ms);

// ---- VLAN and address tables (switch_vlan.cpp) ----

// Programs the switch's STU entry and VLAN vid (mode 0 or, for any other
// value, 1), the ports' VLAN settings, the isolation VLAN when port 1's map
// says the board is isolated, then prints the port registers and dumps both
// tables. A failed step does not stop the following ones. 0 when every
// programming step succeeded; -1 when one failed (the dumps and prints are
// diagnostics and do not count), or, with nothing read or written, when vid
// is outside SWITCH_VID_MIN..SWITCH_VID_MAX.
int switch_SetupVlan(int sock, uint16_t vid, uint8_t mode);

// Walk the VLAN table ("VTU VID: %x %x %x %x") or the STU ("STU VID: ...")
// and print each entry, the end entry 0xFFF included. 0 when the walk
// reached its end; the errno of a failed id read or busy wait; ETIMEDOUT
// when it had not ended after SWITCH_WALK_STEP_LIMIT steps.
int switch_DumpVtu(int sock);
int switch_DumpStu(int sock);

// Loads a static address table entry for the 6-byte mac: 0, or the errno of
// the first failed step (the remaining steps are still tried).
int switch_LoadAtuEntry(int sock, const uint8_t *mac);

// ---- Port watch (switch_watch.cpp) ----

// Puts the watch in its start state on the control socket sock: every
// port's last state unknown, every debounce counter at 20, port 3 not yet
// settled, the watch off.
void switch_WatchInit(int sock);

// Request 0x1C: raises the watch's enable counter by one (nothing lowers
// it).
void switch_EnablePortWatch(void);

// One poll of ports 0, 1 and 3, run in every pass of the main loop; reports
// settled link changes as 0xD0 frames. Does nothing while the watch is off.
void switch_PollPortLinks(void);

#endif
