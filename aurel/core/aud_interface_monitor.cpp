// Watches the kernel's link and IPv4 address notifications on a netlink
// route socket and reports which interfaces changed.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "aud_env.h"
#include "aud_event_loop.h"
#include "aud_interface.h"

// Link changes and IPv4 address changes.
static const uint32_t k_interface_monitor_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
static const size_t k_interface_monitor_buffer_size = 4096;
// Interface indexes that fit in the change mask.
static const uint32_t k_interface_monitor_mask_bits = 32;

struct aud_interface_monitor {
    aud_event_loop *loop;
    int fd;
    aud_interface_monitor_fn callback;
    void *context;
};

static void aud_interface_monitor_free(aud_interface_monitor *monitor)
{
    if (monitor->fd >= 0) {
        close(monitor->fd);
    }
    free(monitor);
}

// The index a link or address notification is about. False for any other
// message and for one too short to carry an index: those name no interface,
// and taking them for index 0 would report a change nobody made.
static bool aud_interface_monitor_message_index(const struct nlmsghdr *header, uint32_t *index)
{
    switch (header->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
        if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(struct ifinfomsg))) {
            struct ifinfomsg info;
            memcpy(&info, NLMSG_DATA(header), sizeof(info));
            *index = (uint32_t)info.ifi_index;
            return true;
        }
        break;
    case RTM_NEWADDR:
    case RTM_DELADDR:
        if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(struct ifaddrmsg))) {
            struct ifaddrmsg info;
            memcpy(&info, NLMSG_DATA(header), sizeof(info));
            *index = info.ifa_index;
            return true;
        }
        break;
    default:
        break;
    }
    return false;
}

// Reads the pending notifications and returns the mask of the interfaces
// they name. The whole index is compared against the mask's width: keeping
// only its low byte would let interface 257 pass for interface 1.
static uint32_t aud_interface_monitor_read(int fd)
{
    uint8_t *buffer = (uint8_t *)malloc(k_interface_monitor_buffer_size);
    if (!buffer) {
        return 0;
    }
    uint32_t mask = 0;
    ssize_t received = recv(fd, buffer, k_interface_monitor_buffer_size, 0);
    size_t total = received > 0 ? (size_t)received : 0;
    size_t offset = 0;
    while (total - offset >= sizeof(struct nlmsghdr)) {
        struct nlmsghdr *header = (struct nlmsghdr *)(buffer + offset);
        size_t len = header->nlmsg_len;
        if (len < sizeof(struct nlmsghdr) || len > k_interface_monitor_buffer_size) {
            break;
        }
        if (len > total - offset) {
            // The rest of the message is still to come: move what there is
            // to the front and read the remainder behind it.
            size_t have = total - offset;
            memmove(buffer, buffer + offset, have);
            offset = 0;
            total = have;
            received = recv(fd, buffer + total, k_interface_monitor_buffer_size - total, MSG_DONTWAIT);
            if (received <= 0) {
                break;
            }
            total += (size_t)received;
            continue;
        }
        uint32_t index = 0;
        if (aud_interface_monitor_message_index(header, &index) && index < k_interface_monitor_mask_bits) {
            mask |= 1u << index;
        }
        if (header->nlmsg_type == NLMSG_DONE || (header->nlmsg_flags & ~(uint32_t)NLM_F_REQUEST) == 0) {
            break;
        }
        offset += NLMSG_ALIGN(len);
        if (offset > total) {
            break;
        }
    }
    free(buffer);
    return mask;
}

static aud_error interface_handle_fn(int cause, int fd, int set, void *context)
{
    (void)fd;
    (void)set;
    aud_interface_monitor *monitor = (aud_interface_monitor *)context;
    if (cause == AUD_INTERFACE_MONITOR_CLOSING) {
        monitor->callback(AUD_INTERFACE_MONITOR_CLOSING, monitor, 0);
        aud_interface_monitor_free(monitor);
        return AUD_SUCCESS;
    }
    // A read error is not fatal: the callback still learns that something
    // may have changed, with an empty mask.
    uint32_t mask = aud_interface_monitor_read(monitor->fd);
    monitor->callback(AUD_INTERFACE_MONITOR_CHANGED, monitor, mask);
    return AUD_SUCCESS;
}

aud_error aud_interface_monitor_new(aud_event_loop *loop, aud_interface_monitor_fn callback, void *context,
                                    aud_interface_monitor **out)
{
    if (!loop || !callback || !out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = NULL;
    aud_interface_monitor *monitor = (aud_interface_monitor *)calloc(1, sizeof(*monitor));
    if (!monitor) {
        return AUD_ERR_NOMEMORY;
    }
    monitor->loop = loop;
    monitor->callback = callback;
    monitor->context = context;
    monitor->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (monitor->fd < 0) {
        aud_error result = aud_error_from_errno(errno);
        aud_interface_monitor_free(monitor);
        return result;
    }
    struct sockaddr_nl local;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    local.nl_groups = k_interface_monitor_groups;
    if (bind(monitor->fd, (struct sockaddr *)&local, sizeof(local)) < 0) {
        aud_error result = aud_error_from_errno(errno);
        aud_interface_monitor_free(monitor);
        return result;
    }
    aud_error result = aud_event_loop_set_socket_callback(loop, monitor->fd, AUD_SOCKET_SET_READ, interface_handle_fn,
                                                          monitor, AUD_SOCKET_MODE_MUST_NOT_EXIST);
    if (result != AUD_SUCCESS) {
        aud_interface_monitor_free(monitor);
        return result;
    }
    *out = monitor;
    return AUD_SUCCESS;
}

aud_error aud_interface_monitor_create(aud_event_loop *loop, aud_interface_monitor_fn callback, void *context,
                                       aud_interface_monitor **monitor)
{
    if (!loop || !callback || !monitor) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return aud_interface_monitor_new(loop, callback, context, monitor);
}

aud_error aud_interface_monitor_create_env(aud_env *env, aud_interface_monitor_fn callback, void *context,
                                           aud_interface_monitor **monitor)
{
    if (!env) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return aud_interface_monitor_create(env->loop, callback, context, monitor);
}

aud_error aud_interface_monitor_delete(aud_interface_monitor *monitor)
{
    if (!monitor) {
        return AUD_SUCCESS;
    }
    aud_event_loop_set_socket_callback(monitor->loop, monitor->fd, AUD_SOCKET_SET_READ, NULL, NULL,
                                       AUD_SOCKET_MODE_DONT_CARE);
    aud_interface_monitor_free(monitor);
    return AUD_SUCCESS;
}

void *aud_interface_monitor_get_context(const aud_interface_monitor *monitor)
{
    return monitor ? monitor->context : NULL;
}

int aud_interface_monitor_get_fd(const aud_interface_monitor *monitor)
{
    return monitor ? monitor->fd : -1;
}
