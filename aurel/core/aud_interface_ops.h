// What the interface list reads from the kernel, gathered in one table of
// operations so that tests can show hardware a network namespace cannot
// (wireless cards, link speeds, the ports of a switch behind a host port).
// Production code never changes the table.

#ifndef AUD_INTERFACE_OPS_H
#define AUD_INTERFACE_OPS_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "aud_interface.h"

typedef struct aud_interface_ops {
    // Opens the kernel's interface table ("/proc/net/dev") for reading.
    FILE *(*open_list)(void);
    // ioctl on the interface-query socket; -1 with errno set on failure.
    int (*ioctl)(int fd, unsigned long request, void *argument);
    // A netlink route datagram socket for the link dump; -1 with errno set.
    int (*netlink_open)(void);
    ssize_t (*netlink_send)(int fd, const void *data, size_t length);
    ssize_t (*netlink_recv)(int fd, void *buffer, size_t size);
    void (*netlink_close)(int fd);
} aud_interface_ops;

// Installs a table (null: the kernel's again) and returns the one it replaces.
const aud_interface_ops *aud_interface_set_ops(const aud_interface_ops *ops);

// One line of the interface table. *accepted is 1 when the line names a
// listed interface (out filled), 0 when it is skipped (headers, blank lines,
// hardware other than Ethernet, loopback or wireless).
aud_error aud_interface_parse_line(int fd, const char *line, aud_interface *out, int *accepted);

// 1 when the interface answers the wireless-extensions name query.
int aud_interface_is_wireless(int fd, const char *name);

// Speed in Mbit/s of the slowest link whose parent is the named interface
// (the ports of a switch behind a host port); 0 when none reports one.
uint32_t aud_interface_lower_link_speed(int fd, const char *name);

#endif
