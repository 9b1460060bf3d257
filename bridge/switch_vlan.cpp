/*
 * Programs and dumps the switch's VLAN tables through the global device's table registers. Each
 * table operation follows one order: wait until the operation register is idle, write the data and
 * id registers, write the operation code, then wait again before the next one. The setup goes on
 * after a failed step and keeps only the first error through vlan_note, so one bad access still
 * leaves the remaining steps tried. The dumps walk a table one entry at a time until the switch
 * returns the end id.
 */
#include "switch.h"

#include <errno.h>
#include <stdio.h>

namespace {

// The STU entry (SID 1) with its port states.
const uint16_t k_vlan_stu_sid = 1;
const uint16_t k_vlan_stu_data1 = 0xCCCC;
const uint16_t k_vlan_stu_data2 = 0x0CCC;

// The VLAN entry's port membership: mode 1 tags port 3's traffic.
const uint16_t k_vlan_member_data1_mode0 = 0x1333;
const uint16_t k_vlan_member_data1_mode1 = 0x2333;
const uint16_t k_vlan_member_data2 = 0x0233;

// Port control 2 (the port's VLAN mode) and port control.
const uint16_t k_vlan_port_mode = 0x2080;
const uint16_t k_vlan_port3_mode_mode0 = 0x2A80;
const uint16_t k_vlan_port3_mode_mode1 = 0x2980;
const uint16_t k_vlan_port6_mode = 0x2480;
const uint16_t k_vlan_port_control_mode0 = 0x2F;
const uint16_t k_vlan_port_control_mode1 = 0x3F;

// On an isolated board ports 1 and 6 get a VLAN of their own, which must
// not be the one just set up.
const uint16_t k_vlan_isolation_vid = 3;
const uint16_t k_vlan_isolation_vid_alternate = 5;

const uint16_t k_vlan_printed_ports[] = {SWITCH_DEVICE_PORT0, SWITCH_DEVICE_PORT1, SWITCH_DEVICE_PORT3,
                                         SWITCH_DEVICE_PORT5, SWITCH_DEVICE_PORT6};
const uint16_t k_vlan_printed_regs[] = {SWITCH_PORT_CONTROL, SWITCH_PORT_VLAN_MAP, SWITCH_PORT_CONTROL2,
                                        SWITCH_PORT_DEFAULT_VID};

// The steps of a setup go on after a failure; the first one is kept for the
// result.
void vlan_note(int result, int *first_error)
{
    // Only the first nonzero result is kept; later failures leave it unchanged, so the caller sees
    // the error of the earliest failed step.
    if (result != 0 && *first_error == 0)
        *first_error = result;
}

void vlan_write(int sock, uint16_t device, uint16_t reg, uint16_t value, int *first_error)
{
    vlan_note(switch_WriteReg(sock, device, reg, value), first_error);
}

void vlan_global(int sock, uint16_t reg, uint16_t value, int *first_error)
{
    vlan_write(sock, SWITCH_DEVICE_GLOBAL, reg, value, first_error);
}

void vlan_wait(int sock, int *first_error)
{
    vlan_note(switch_WaitReady(sock, SWITCH_GLOBAL_VTU_OP), first_error);
}

int vlan_walk(int sock, uint16_t next_operation, const char *label)
{
    int first_error = 0;
    // The id register starts at 0xFFF, which begins a walk; each next operation leaves the
    // following entry's id there to be read back.
    vlan_global(sock, SWITCH_GLOBAL_VTU_VID, SWITCH_VID_WALK_END, &first_error);
    for (int step = 0; step < SWITCH_WALK_STEP_LIMIT; step++) {
        vlan_global(sock, SWITCH_GLOBAL_VTU_DATA1, 0, &first_error);
        vlan_global(sock, SWITCH_GLOBAL_VTU_DATA2, 0, &first_error);
        vlan_global(sock, SWITCH_GLOBAL_VTU_DATA3, 0, &first_error);
        vlan_global(sock, SWITCH_GLOBAL_VTU_OP, next_operation, &first_error);
        // Each step pauses 250 ms, so a walk that never reaches its end holds up the main loop for
        // 64 steps, about 16 seconds, before it gives up.
        switch_PauseMs(SWITCH_TABLE_PAUSE_MS);
        // An operation that did not finish left no entry to read.
        int result = switch_WaitReady(sock, SWITCH_GLOBAL_VTU_OP);
        if (result != 0)
            return result;
        uint16_t vid = 0;
        result = switch_ReadReg(sock, SWITCH_DEVICE_GLOBAL, SWITCH_GLOBAL_VTU_VID, &vid);
        if (result != 0)
            return result;
        uint16_t data[3] = {0, 0, 0};
        // A failed data read is noted, but the entry is still printed with 0 in place of that
        // value and the walk goes on. A failed wait or id read ends the walk at once and returns
        // that errno instead of any earlier one.
        for (uint16_t i = 0; i < 3; i++)
            vlan_note(switch_ReadReg(sock, SWITCH_DEVICE_GLOBAL, (uint16_t)(SWITCH_GLOBAL_VTU_DATA1 + i), &data[i]),
                      &first_error);
        printf("%s VID: %x", label, (unsigned)vid);
        printf(" %x", (unsigned)data[0]);
        printf(" %x", (unsigned)data[1]);
        printf(" %x\n", (unsigned)data[2]);
        // Only the id's low 12 bits are compared, so the end entry is found whether or not its
        // valid bit is set; it is printed before the walk returns.
        if ((vid & SWITCH_VID_MASK) == SWITCH_VID_WALK_END)
            return first_error;
    }
    printf("ERROR: %s walk did not end after %d entries\n", label, SWITCH_WALK_STEP_LIMIT);
    return ETIMEDOUT;
}

} // namespace

int switch_DumpVtu(int sock)
{
    return vlan_walk(sock, SWITCH_VTU_NEXT_VLAN, "VTU");
}

int switch_DumpStu(int sock)
{
    return vlan_walk(sock, SWITCH_VTU_NEXT_STU, "STU");
}

int switch_SetupVlan(int sock, uint16_t vid, uint8_t mode)
{
    // 0 and 0xFFF are not VLANs, and ids above 12 bits would spill into the
    // entry's valid bit.
    if (vid < SWITCH_VID_MIN || vid > SWITCH_VID_MAX) {
        printf("ERROR: VLAN id %u outside %d-%d\n", (unsigned)vid, SWITCH_VID_MIN, SWITCH_VID_MAX);
        return -1;
    }
    int first_error = 0;
    uint16_t map = 0;
    // Port 1's map is read before anything is written. Only an exact 0x40 marks the board
    // isolated, so any other value, 0x20 included, takes the common layout.
    int result = switch_ReadReg(sock, SWITCH_DEVICE_PORT1, SWITCH_PORT_VLAN_MAP, &map);
    vlan_note(result, &first_error);
    // An unread layout is not taken as isolated: the setup then programs the
    // common layout and reports the failure.
    int isolated = result == 0 && map == SWITCH_MAP_ISOLATED;

    vlan_wait(sock, &first_error);
    printf("FLUSH VTU entrys\n");
    vlan_global(sock, SWITCH_GLOBAL_VTU_OP, SWITCH_VTU_FLUSH_ALL, &first_error);
    vlan_wait(sock, &first_error);

    vlan_global(sock, SWITCH_GLOBAL_VTU_DATA1, k_vlan_stu_data1, &first_error);
    vlan_global(sock, SWITCH_GLOBAL_VTU_DATA2, k_vlan_stu_data2, &first_error);
    vlan_global(sock, SWITCH_GLOBAL_VTU_DATA3, 0, &first_error);
    vlan_global(sock, SWITCH_GLOBAL_ENTRY_FIELD2, 0, &first_error);
    vlan_global(sock, SWITCH_GLOBAL_ENTRY_FIELD3, k_vlan_stu_sid, &first_error);
    // The STU entry is loaded with the id register holding only the valid bit, its id bits all
    // zero.
    vlan_global(sock, SWITCH_GLOBAL_VTU_VID, SWITCH_VID_VALID, &first_error);
    vlan_global(sock, SWITCH_GLOBAL_VTU_OP, SWITCH_VTU_LOAD_STU, &first_error);
    vlan_wait(sock, &first_error);

    vlan_global(sock, SWITCH_GLOBAL_VTU_DATA1, mode != 0 ? k_vlan_member_data1_mode1 : k_vlan_member_data1_mode0,
                &first_error);
    vlan_global(sock, SWITCH_GLOBAL_VTU_DATA2, k_vlan_member_data2, &first_error);
    vlan_global(sock, SWITCH_GLOBAL_VTU_DATA3, 0, &first_error);
    // The VLAN's id carries the valid bit: vid 100 (0x64) is written as 0x1064.
    vlan_global(sock, SWITCH_GLOBAL_VTU_VID, (uint16_t)(vid | SWITCH_VID_VALID), &first_error);
    printf("Write VTU entry\n");
    vlan_global(sock, SWITCH_GLOBAL_VTU_OP, SWITCH_VTU_LOAD_VLAN, &first_error);
    vlan_wait(sock, &first_error);

    uint16_t port_control = mode != 0 ? k_vlan_port_control_mode1 : k_vlan_port_control_mode0;
    vlan_write(sock, SWITCH_DEVICE_PORT0, SWITCH_PORT_CONTROL2, k_vlan_port_mode, &first_error);
    vlan_write(sock, SWITCH_DEVICE_PORT1, SWITCH_PORT_CONTROL2, k_vlan_port_mode, &first_error);
    vlan_write(sock, SWITCH_DEVICE_PORT3, SWITCH_PORT_CONTROL2,
               mode != 0 ? k_vlan_port3_mode_mode1 : k_vlan_port3_mode_mode0, &first_error);
    vlan_write(sock, SWITCH_DEVICE_PORT6, SWITCH_PORT_CONTROL2, k_vlan_port6_mode, &first_error);
    // Port 3's default id becomes the new VLAN, and ports 3 and 6 share one port control value
    // chosen by mode.
    vlan_write(sock, SWITCH_DEVICE_PORT3, SWITCH_PORT_DEFAULT_VID, vid, &first_error);
    vlan_write(sock, SWITCH_DEVICE_PORT3, SWITCH_PORT_CONTROL, port_control, &first_error);
    vlan_write(sock, SWITCH_DEVICE_PORT6, SWITCH_PORT_CONTROL, port_control, &first_error);

    if (isolated) {
        // The isolation id is 3, or 5 when the new VLAN is itself 3, so ports 1 and 6 never land
        // in the VLAN just set up.
        uint16_t isolation_vid = vid == k_vlan_isolation_vid ? k_vlan_isolation_vid_alternate : k_vlan_isolation_vid;
        printf("ISO VID = %d\n", (int)isolation_vid);
        vlan_write(sock, SWITCH_DEVICE_PORT1, SWITCH_PORT_DEFAULT_VID, isolation_vid, &first_error);
        vlan_write(sock, SWITCH_DEVICE_PORT6, SWITCH_PORT_DEFAULT_VID, isolation_vid, &first_error);
    }

    for (uint16_t port : k_vlan_printed_ports)
        for (uint16_t reg : k_vlan_printed_regs)
            switch_PrintReg(sock, port, reg);
    // The dumps' results are not used, so a failed dump leaves the setup's result as it was.
    switch_DumpStu(sock);
    switch_DumpVtu(sock);
    return first_error != 0 ? -1 : 0;
}

int switch_LoadAtuEntry(int sock, const uint8_t *mac)
{
    if (!mac)
        return EINVAL;
    int first_error = 0;
    vlan_global(sock, SWITCH_GLOBAL_ATU_STATE, SWITCH_ATU_STATE_STATIC, &first_error);
    for (uint16_t i = 0; i < 3; i++)
        vlan_global(sock, (uint16_t)(SWITCH_GLOBAL_ATU_MAC01 + i), (uint16_t)((mac[2 * i] << 8) | mac[2 * i + 1]),
                    &first_error);
    vlan_global(sock, SWITCH_GLOBAL_ATU_OP, SWITCH_ATU_LOAD, &first_error);
    // The load gets 250 ms before the busy wait, and a failed wait is recorded like a failed
    // write.
    switch_PauseMs(SWITCH_TABLE_PAUSE_MS);
    vlan_note(switch_WaitReady(sock, SWITCH_GLOBAL_ATU_OP), &first_error);
    return first_error;
}
