#include "switch.h"

#include <stdio.h>

#include "sshndlr_send.h"

namespace {

// Last state of a port before its first report.
const uint8_t k_watch_unknown = 3;
const uint8_t k_watch_down = 0;
const uint8_t k_watch_up = 1;
// A link must hold its new state for this many polls before it is reported,
// so that a cable being plugged in or a link renegotiating is not reported
// up and down again.
const uint8_t k_watch_debounce_polls = 20;

// 0xD0 groups: port 3 alone, and ports 0 and 1 together.
const uint8_t k_watch_group_port3 = 1;
const uint8_t k_watch_group_ports01 = 0;

enum { WATCH_PORT0, WATCH_PORT1, WATCH_PORT3, WATCH_PORT_COUNT };

const uint16_t k_watch_devices[WATCH_PORT_COUNT] = {SWITCH_DEVICE_PORT0, SWITCH_DEVICE_PORT1, SWITCH_DEVICE_PORT3};

typedef struct switch_PortMonitor {
    int sock;
    uint8_t last_state[WATCH_PORT_COUNT];
    uint8_t debounce[WATCH_PORT_COUNT];
    uint32_t enable_count;  // 0: off
    uint8_t isolated;
    uint8_t port5_only;
    uint8_t port3_settled;
} switch_PortMonitor;

const switch_PortMonitor k_watch_start = {
    -1,
    {k_watch_unknown, k_watch_unknown, k_watch_unknown},
    {k_watch_debounce_polls, k_watch_debounce_polls, k_watch_debounce_polls},
    0,
    0,
    0,
    0,
};

switch_PortMonitor g_watch = k_watch_start;

// 1 with the port's link bit in *link when its status register was read.
int watch_read_link(int sock, int port, uint8_t *link)
{
    uint16_t status = 0;
    if (switch_ReadReg(sock, k_watch_devices[port], SWITCH_PORT_STATUS, &status) != 0)
        return 0;
    *link = (status & SWITCH_STATUS_LINK) != 0 ? k_watch_up : k_watch_down;
    return 1;
}

// Counts a poll of port 0 or 1: 1 when its link is its last reported state,
// or has differed from it for the whole debounce.
int watch_settled(switch_PortMonitor *watch, int port, uint8_t link)
{
    if (link == watch->last_state[port]) {
        watch->debounce[port] = k_watch_debounce_polls;
        return 1;
    }
    if (watch->debounce[port] > 0)
        watch->debounce[port]--;
    return watch->debounce[port] == 0;
}

void watch_report(const char *line, uint8_t group, uint8_t state)
{
    printf("%s\n", line);
    sshndlr_SendPortLinkState(group, state);
}

void watch_port3(switch_PortMonitor *watch, uint8_t link)
{
    if (link == watch->last_state[WATCH_PORT3]) {
        watch->debounce[WATCH_PORT3] = k_watch_debounce_polls;
        return;
    }
    if (watch->debounce[WATCH_PORT3] > 0)
        watch->debounce[WATCH_PORT3]--;
    if (watch->debounce[WATCH_PORT3] > 0)
        return;
    if (link == k_watch_up)
        watch_report("PORT 3 Network Connection", k_watch_group_port3, k_watch_up);
    else if (watch->last_state[WATCH_PORT3] != k_watch_down)
        watch_report("PORT 3 Network DOWN", k_watch_group_port3, k_watch_down);
    watch->last_state[WATCH_PORT3] = link;
    watch->debounce[WATCH_PORT3] = k_watch_debounce_polls;
    watch->port3_settled = 1;
}

void watch_accept_ports01(switch_PortMonitor *watch, const uint8_t *link)
{
    for (int port = WATCH_PORT0; port <= WATCH_PORT1; port++) {
        watch->last_state[port] = link[port];
        watch->debounce[port] = k_watch_debounce_polls;
    }
}

// One port of the pair reports for the group in the isolated and the
// port-5-only layouts.
void watch_single_port(switch_PortMonitor *watch, int port, uint8_t link, const char *up_line, const char *down_line)
{
    if (link == k_watch_up && link != watch->last_state[port])
        watch_report(up_line, k_watch_group_ports01, k_watch_up);
    else if (link == k_watch_down && watch->last_state[port] != k_watch_down)
        watch_report(down_line, k_watch_group_ports01, k_watch_down);
}

void watch_ports01(switch_PortMonitor *watch, const uint8_t *link)
{
    int settled0 = watch_settled(watch, WATCH_PORT0, link[WATCH_PORT0]);
    int settled1 = watch_settled(watch, WATCH_PORT1, link[WATCH_PORT1]);
    if (watch->isolated) {
        if (!settled1)
            return;
        watch_single_port(watch, WATCH_PORT1, link[WATCH_PORT1], "PORT 1 Network UP", "PORT 1 Network DOWN");
    } else if (watch->port5_only) {
        if (!settled0)
            return;
        watch_single_port(watch, WATCH_PORT0, link[WATCH_PORT0], "PORT 0 Network UP", "PORT 0 Network DOWN");
    } else {
        if (!settled0 || !settled1)
            return;
        if (link[WATCH_PORT0] == k_watch_up && link[WATCH_PORT0] != watch->last_state[WATCH_PORT0])
            watch_report("PORT 0 Network UP", k_watch_group_ports01, k_watch_up);
        if (link[WATCH_PORT1] == k_watch_up && link[WATCH_PORT1] != watch->last_state[WATCH_PORT1])
            watch_report("PORT 1 Network UP", k_watch_group_ports01, k_watch_up);
        if (link[WATCH_PORT0] == k_watch_down && link[WATCH_PORT1] == k_watch_down &&
            (watch->last_state[WATCH_PORT0] != k_watch_down || watch->last_state[WATCH_PORT1] != k_watch_down))
            watch_report("PORT 0 and 1 Network DOWN", k_watch_group_ports01, k_watch_down);
    }
    watch_accept_ports01(watch, link);
}

} // namespace

void switch_WatchInit(int sock)
{
    g_watch = k_watch_start;
    g_watch.sock = sock;
}

void switch_EnablePortWatch(void)
{
    // Saturates: wrapping back to 0 would switch the watch off.
    if (g_watch.enable_count < UINT32_MAX)
        g_watch.enable_count++;
}

void switch_PollPortLinks(void)
{
    switch_PortMonitor *watch = &g_watch;
    if (watch->enable_count == 0)
        return;

    uint16_t map = 0;
    int layout_read = switch_ReadReg(watch->sock, SWITCH_DEVICE_PORT1, SWITCH_PORT_VLAN_MAP, &map) == 0;
    if (layout_read) {
        watch->isolated = map == SWITCH_MAP_ISOLATED;
        watch->port5_only = map == SWITCH_MAP_PORT5_ONLY;
    }
    uint8_t link[WATCH_PORT_COUNT] = {0, 0, 0};
    int link_read[WATCH_PORT_COUNT];
    for (int port = 0; port < WATCH_PORT_COUNT; port++)
        link_read[port] = watch_read_link(watch->sock, port, &link[port]);

    // A poll whose reading failed does not count towards a port's debounce
    // and reports nothing from it: the port keeps its last known state.
    if (link_read[WATCH_PORT3])
        watch_port3(watch, link[WATCH_PORT3]);
    if (!watch->port3_settled)
        return;
    // Ports 0 and 1 are judged together and in the board's layout, so they
    // wait for a poll in which all three readings succeeded.
    if (layout_read && link_read[WATCH_PORT0] && link_read[WATCH_PORT1])
        watch_ports01(watch, link);
}
