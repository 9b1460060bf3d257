// The host's network interface list, read from the kernel's interface table
// and interface ioctls.

#include "aud_interface.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>

#include "aud_interface_ops.h"
#include "aud_text.h"

// Builds the list of usable network interfaces by reading the kernel's interface table line by
// line and asking ioctls on one datagram socket for each named interface's hardware address,
// index, flags, IPv4 address, netmask and ethtool link speed. The table, the ioctls and the
// netlink calls go through the operations table g_interface_ops, which aud_interface_set_ops can
// swap as a set. aud_interfaces_list reads the table twice: once to count the accepted lines, then
// again to fill an array of that size, which grows if lines appeared in between. When an Ethernet
// interface gives no ethtool speed, a netlink link dump finds the links whose parent it is, and
// the slowest speed among them is used.
static const char k_interface_list_path[] = "/proc/net/dev";
// Longest interface name kept in a record (the field holds 64 bytes).
static const size_t k_interface_name_copy_max = 62;
// Longest line of the interface table that is read whole.
static const size_t k_interface_line_size = 1024;
// Wireless-extensions name query; answered only by wireless drivers.
static const unsigned long k_interface_siocgiwname = 0x8B01;
// Speed the kernel reports for a link whose speed it does not know.
static const uint32_t k_interface_speed_unknown = 0xFFFFFFFFu;
// Speed assumed when nothing better is known, in Mbit/s.
static const uint32_t k_interface_speed_default = 100;

// Link dump limits: one reply datagram, and the links remembered from it.
static const size_t k_interface_netlink_reply_size = 65535;
// Links past the 256th in a dump are not remembered, so an interface or child port that comes
// later in the dump is not matched.
static const unsigned int k_interface_netlink_max_links = 256;
// Put on the single dump request each socket sends; the replies are read without checking it.
static const uint32_t k_interface_netlink_seq = 1;

// ---- The kernel's operations ----

static FILE *aud_interface_system_open_list(void)
{
    // On failure this returns null with errno set, which aud_interfaces_list turns into its
    // returned error.
    return fopen(k_interface_list_path, "r");
}

static int aud_interface_system_ioctl(int fd, unsigned long request, void *argument)
{
    return ioctl(fd, request, argument);
}

static int aud_interface_system_netlink_open(void)
{
    // SOCK_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
    return socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
}

static ssize_t aud_interface_system_netlink_send(int fd, const void *data, size_t length)
{
    return send(fd, data, length, 0);
}

static ssize_t aud_interface_system_netlink_recv(int fd, void *buffer, size_t size)
{
    // Blocking receive; the dump loop keeps calling it until a NLMSG_DONE message arrives or it
    // returns 0 or less.
    return recv(fd, buffer, size, 0);
}

static void aud_interface_system_netlink_close(int fd)
{
    close(fd);
}

// Positional initialiser, so the entries must follow the order of the aud_interface_ops fields.
static const aud_interface_ops k_interface_system_ops = {
    aud_interface_system_open_list,     aud_interface_system_ioctl,
    aud_interface_system_netlink_open,  aud_interface_system_netlink_send,
    aud_interface_system_netlink_recv,  aud_interface_system_netlink_close,
};

// Read by every function in this file at call time, so a table installed through
// aud_interface_set_ops applies to all later reads and must stay valid while it is installed.
static const aud_interface_ops *g_interface_ops = &k_interface_system_ops;

// Returns the table that was in use so the caller can put it back; passing null restores the
// kernel's operations.
const aud_interface_ops *aud_interface_set_ops(const aud_interface_ops *ops)
{
    const aud_interface_ops *previous = g_interface_ops;
    g_interface_ops = ops ? ops : &k_interface_system_ops;
    return previous;
}

// ---- One interface ----

static void aud_interface_request_init(struct ifreq *request, const char *name)
{
    // Zeroing first leaves the union that follows the name empty for the ioctl.
    memset(request, 0, sizeof(*request));
    aud_strlcpy(request->ifr_name, name, sizeof(request->ifr_name));
}

// Runs one ioctl on a freshly initialised request; on success the kernel's answer stays in request
// for the caller to read, and on failure errno is mapped to an aud_error.
static aud_error aud_interface_query(int fd, unsigned long code, const char *name, struct ifreq *request)
{
    aud_interface_request_init(request, name);
    if (g_interface_ops->ioctl(fd, code, request) < 0) {
        return aud_error_from_errno(errno);
    }
    return AUD_SUCCESS;
}

int aud_interface_is_wireless(int fd, const char *name)
{
    struct ifreq request;
    // Any failure of the query, an unknown name included, reads as not wireless.
    return name && aud_interface_query(fd, k_interface_siocgiwname, name, &request) == AUD_SUCCESS;
}

// The ethtool speed of an interface (high and low halves joined); -1 when
// the driver does not answer.
static int aud_interface_ethtool_speed(int fd, const char *name, uint32_t *speed)
{
    struct ethtool_cmd command;
    memset(&command, 0, sizeof(command));
    command.cmd = ETHTOOL_GSET;
    struct ifreq request;
    aud_interface_request_init(&request, name);
    request.ifr_data = (char *)&command;
    // The driver writes its answer into command, which ifr_data points at; the speed comes in two
    // 16-bit halves, so speed_hi 1 and speed 34464 join to 100000 Mbit/s.
    if (g_interface_ops->ioctl(fd, SIOCETHTOOL, &request) < 0) {
        return -1;
    }
    *speed = ((uint32_t)command.speed_hi << 16) | command.speed;
    return 0;
}

// The speeds the rest of the API knows how to use; anything unusual is
// treated as Fast Ethernet.
static uint32_t aud_interface_reported_speed(uint32_t speed)
{
    // Traced: 2500 becomes 1000, 25000 and the all-ones unknown value become 100, and 0 stays 0,
    // so a link the driver reports with speed 0 is listed with speed 0.
    switch (speed) {
    case 0:
    case 10:
    case 100:
    case 10000:
        return speed;
    case 1000:
    case 2500:
        return 1000;
    default:
        return k_interface_speed_default;
    }
}

// Address or netmask; an interface without an IPv4 address is listed with
// the field left empty.
static aud_error aud_interface_read_address(int fd, unsigned long code, const char *name, aud_sockaddr *out)
{
    struct ifreq request;
    aud_error result = aud_interface_query(fd, code, name, &request);
    // A missing IPv4 address is not an error here: the field is cleared and the interface is still
    // listed.
    if (result == AUD_ERR_ADDRNOTAVAIL) {
        aud_sockaddr_clear(out);
        return AUD_SUCCESS;
    }
    if (result != AUD_SUCCESS) {
        return result;
    }
    struct sockaddr_in inet;
    // Copied out rather than cast, so the sockaddr_in is read from its own aligned storage.
    memcpy(&inet, &request.ifr_addr, sizeof(inet));
    return aud_sockaddr_set_inet(out, inet.sin_addr.s_addr, ntohs(inet.sin_port));
}

// A line that names no interface, or an interface of a kind that is not kept, gives success with
// *accepted 0 and out untouched; an ioctl failure on an interface that is kept is returned and
// ends the whole table read.
aud_error aud_interface_parse_line(int fd, const char *line, aud_interface *out, int *accepted)
{
    if (!line || !out || !accepted) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *accepted = 0;
    while (*line != '\0' && isspace((unsigned char)*line)) {
        line++;
    }
    const char *colon = strchr(line, ':');
    // Lines without a colon, such as column headings, blank lines and a colon in first place (an
    // empty name) are skipped without error.
    if (*line == '\0' || !colon || colon == line) {
        return AUD_SUCCESS;
    }

    aud_interface record;
    memset(&record, 0, sizeof(record));
    // For "  eth0: 123 ..." the leading spaces are skipped and the name is the 4 bytes before the
    // colon; a 70-byte name keeps its first 62, and the terminator then lands at index 62, inside
    // the 64-byte field.
    size_t name_len = (size_t)(colon - line);
    if (name_len > k_interface_name_copy_max) {
        name_len = k_interface_name_copy_max;
    }
    memcpy(record.name, line, name_len);
    record.name[name_len] = '\0';

    struct ifreq request;
    // The answer stays in request and is read below for both the hardware family and the MAC.
    aud_error result = aud_interface_query(fd, SIOCGIFHWADDR, record.name, &request);
    if (result != AUD_SUCCESS) {
        return result;
    }
    // Asked before the hardware family, so an interface that answers the wireless query is
    // wireless whatever family it reports.
    if (aud_interface_is_wireless(fd, record.name)) {
        record.kind = AUD_INTERFACE_KIND_WIRELESS;
    } else if (request.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
        record.kind = AUD_INTERFACE_KIND_ETHERNET;
    } else if (request.ifr_hwaddr.sa_family == ARPHRD_LOOPBACK) {
        record.kind = AUD_INTERFACE_KIND_LOOPBACK;
    } else {
        // Tunnels and other links carry no audio network.
        return AUD_SUCCESS;
    }
    // request still holds the SIOCGIFHWADDR answer; the is_wireless query used its own request.
    memcpy(record.mac, request.ifr_hwaddr.sa_data, AUD_MAC_SIZE);

    result = aud_interface_query(fd, SIOCGIFINDEX, record.name, &request);
    if (result != AUD_SUCCESS) {
        return result;
    }
    record.index = (uint32_t)request.ifr_ifindex;

    result = aud_interface_query(fd, SIOCGIFFLAGS, record.name, &request);
    if (result != AUD_SUCCESS) {
        return result;
    }
    // ifr_flags is a short; going through unsigned short keeps a set top bit from sign-extending
    // into the higher flag bits.
    unsigned int flags = (unsigned short)request.ifr_flags;
    record.up = (flags & IFF_UP) && (flags & IFF_RUNNING);
    record.loopback = (flags & IFF_LOOPBACK) != 0;
    record.multicast = (flags & IFF_MULTICAST) != 0;

    // Only a missing address is forgiven; any other failure of either query rejects the whole
    // read.
    result = aud_interface_read_address(fd, SIOCGIFADDR, record.name, &record.address);
    if (result != AUD_SUCCESS) {
        return result;
    }
    result = aud_interface_read_address(fd, SIOCGIFNETMASK, record.name, &record.netmask);
    if (result != AUD_SUCCESS) {
        return result;
    }

    // Example: eth0 answers no ethtool query but has child ports at 1000 and 100 Mbit/s, so it
    // gets 100; the child speed is used as given, not mapped through aud_interface_reported_speed.
    uint32_t speed = 0;
    if (aud_interface_ethtool_speed(fd, record.name, &speed) == 0) {
        record.link_speed = aud_interface_reported_speed(speed);
    } else if (record.kind == AUD_INTERFACE_KIND_ETHERNET) {
        // The host port of an Ethernet switch often has no PHY of its own;
        // the switch ports behind it tell how fast the network is.
        record.link_speed = aud_interface_lower_link_speed(fd, record.name);
        // 0 means no child port gave a usable speed, or the dump failed.
        if (record.link_speed == 0) {
            record.link_speed = k_interface_speed_default;
        }
    } else {
        record.link_speed = k_interface_speed_default;
    }

    *out = record;
    *accepted = 1;
    return AUD_SUCCESS;
}

// ---- Links behind an interface ----

typedef struct aud_interface_link {
    // Kernel interface index from the ifinfomsg header.
    int index;
    // Index from the IFLA_LINK attribute; stays 0 when the message carries none.
    int parent;
    char name[IFNAMSIZ];
} aud_interface_link;

// Walks the attributes after the ifinfomsg; the caller has checked nlmsg_len is at least
// NLMSG_LENGTH(sizeof(struct ifinfomsg)), so remaining cannot wrap below zero.
static void aud_interface_read_link(const struct nlmsghdr *header, aud_interface_link *link)
{
    const struct ifinfomsg *info = (const struct ifinfomsg *)NLMSG_DATA(header);
    memset(link, 0, sizeof(*link));
    link->index = info->ifi_index;
    size_t remaining = header->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifinfomsg));
    const uint8_t *cursor = (const uint8_t *)info + NLMSG_ALIGN(sizeof(struct ifinfomsg));
    while (remaining >= sizeof(struct rtattr)) {
        struct rtattr attribute;
        // Copied out because cursor is only a byte pointer into the reply.
        memcpy(&attribute, cursor, sizeof(attribute));
        // An attribute shorter than its own header or running past the message ends the walk,
        // keeping what was read so far.
        if (attribute.rta_len < sizeof(struct rtattr) || attribute.rta_len > remaining) {
            break;
        }
        size_t payload = attribute.rta_len - RTA_LENGTH(0);
        const uint8_t *data = cursor + RTA_LENGTH(0);
        if (attribute.rta_type == IFLA_IFNAME) {
            // IFLA_IFNAME normally carries its terminator; "eth0" has payload 5, copies 5 bytes
            // and then writes the terminator at index 5, and a longer payload is cut at IFNAMSIZ -
            // 1.
            size_t copy = payload < sizeof(link->name) - 1 ? payload : sizeof(link->name) - 1;
            memcpy(link->name, data, copy);
            link->name[copy] = '\0';
        } else if (attribute.rta_type == IFLA_LINK && payload >= sizeof(int32_t)) {
            int32_t parent;
            memcpy(&parent, data, sizeof(parent));
            link->parent = parent;
        }
        size_t step = RTA_ALIGN(attribute.rta_len);
        // Stops when the aligned step reaches the end, so remaining never wraps when the last
        // attribute's padding lies beyond the message.
        if (step >= remaining) {
            break;
        }
        cursor += step;
        remaining -= step;
    }
}

// Dumps every link with its parent. Returns the number of links, or -1 when
// the dump failed or a reply was malformed.
static int aud_interface_dump_links(int netlink, aud_interface_link *links, unsigned int max_links)
{
    struct {
        struct nlmsghdr header;
        struct ifinfomsg info;
    } request;
    memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETLINK;
    // NLM_F_ROOT asks for every link instead of one.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT;
    request.header.nlmsg_seq = k_interface_netlink_seq;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_change = 0xFFFFFFFFu;
    // A short or failed send gives up at once, before any buffer is allocated.
    if (g_interface_ops->netlink_send(netlink, &request, sizeof(request)) != (ssize_t)sizeof(request)) {
        return -1;
    }

    // One recv fills this buffer; each reply datagram is walked message by message.
    uint8_t *reply = (uint8_t *)malloc(k_interface_netlink_reply_size);
    if (!reply) {
        return -1;
    }
    unsigned int count = 0;
    int result = -1;
    // Ends with the count only on NLMSG_DONE; a failed or empty recv, an error message or a
    // malformed header leaves result at -1.
    for (;;) {
        ssize_t received = g_interface_ops->netlink_recv(netlink, reply, k_interface_netlink_reply_size);
        if (received <= 0) {
            break;
        }
        size_t total = (size_t)received;
        size_t offset = 0;
        int done = 0;
        int bad = 0;
        while (offset < total) {
            struct nlmsghdr header;
            if (total - offset < sizeof(header)) {
                bad = 1;
                break;
            }
            memcpy(&header, reply + offset, sizeof(header));
            // A length that cannot hold its own header or runs past the datagram, or an error
            // reply, discards the whole dump.
            if (header.nlmsg_len < sizeof(header) || header.nlmsg_len > total - offset ||
                header.nlmsg_type == NLMSG_ERROR) {
                bad = 1;
                break;
            }
            if (header.nlmsg_type == NLMSG_DONE) {
                done = 1;
                break;
            }
            // Links beyond max_links are skipped but still walked, so the NLMSG_DONE after them is
            // still reached.
            if (header.nlmsg_type == RTM_NEWLINK && header.nlmsg_len >= NLMSG_LENGTH(sizeof(struct ifinfomsg)) &&
                count < max_links) {
                // Messages start on 4-byte boundaries of the heap buffer,
                // which is all the netlink records need.
                aud_interface_read_link((const struct nlmsghdr *)(reply + offset), &links[count++]);
            }
            // An aligned length that passes the end of the datagram simply ends the inner loop.
            offset += NLMSG_ALIGN(header.nlmsg_len);
        }
        if (bad) {
            break;
        }
        if (done) {
            result = (int)count;
            break;
        }
    }
    free(reply);
    return result;
}

// Returns the lowest non-zero known ethtool speed among links whose parent is the named interface,
// or 0 when there are none; for children at 1000, 100 and a down port reporting 0, the result is
// 100.
uint32_t aud_interface_lower_link_speed(int fd, const char *name)
{
    if (!name) {
        return 0;
    }
    int netlink = g_interface_ops->netlink_open();
    if (netlink < 0) {
        return 0;
    }
    aud_interface_link *links =
        (aud_interface_link *)calloc(k_interface_netlink_max_links, sizeof(aud_interface_link));
    // count is -1 when the array could not be allocated or the dump failed, which keeps both loops
    // below from running.
    int count = links ? aud_interface_dump_links(netlink, links, k_interface_netlink_max_links) : -1;
    // Closed before the ioctls, which need only fd and the remembered links.
    g_interface_ops->netlink_close(netlink);

    // Stays 0 when the name is not in the dump, which stops the second loop before it starts.
    int own_index = 0;
    for (int i = 0; i < count; i++) {
        if (strcmp(links[i].name, name) == 0) {
            own_index = links[i].index;
            break;
        }
    }

    uint32_t slowest = 0;
    for (int i = 0; own_index > 0 && i < count; i++) {
        if (links[i].parent != own_index || links[i].index <= 0) {
            continue;
        }
        struct ifreq request;
        memset(&request, 0, sizeof(request));
        request.ifr_ifindex = links[i].index;
        // The port's name is asked of the kernel by index rather than taken from the dump.
        if (g_interface_ops->ioctl(fd, SIOCGIFNAME, &request) < 0) {
            continue;
        }
        char port_name[IFNAMSIZ];
        // Terminated explicitly so the ethtool query always gets a bounded name.
        memcpy(port_name, request.ifr_name, sizeof(port_name));
        port_name[sizeof(port_name) - 1] = '\0';
        uint32_t speed = 0;
        if (aud_interface_ethtool_speed(fd, port_name, &speed) < 0) {
            continue;
        }
        // A port that is down reports 0 or "unknown"; neither is a speed.
        if (speed != 0 && speed != k_interface_speed_unknown && (slowest == 0 || speed < slowest)) {
            slowest = speed;
        }
    }
    free(links);
    return slowest;
}

// ---- The list ----

// Counts (records null) or fills the usable interfaces of the table. When
// filling, *records grows one record at a time if the table has gained
// lines since it was counted.
static aud_error aud_interface_read_table(FILE *file, int fd, aud_interface **records, unsigned int *capacity,
                                          unsigned int *filled)
{
    char line[k_interface_line_size];
    // In counting mode records and capacity are null and only *filled moves; in filling mode each
    // accepted record goes to the next slot.
    while (fgets(line, sizeof(line), file)) {
        aud_interface record;
        int accepted = 0;
        aud_error result = aud_interface_parse_line(fd, line, &record, &accepted);
        // The first line that fails ends the read; records already stored stay in *records and are
        // counted in *filled.
        if (result != AUD_SUCCESS) {
            return result;
        }
        if (!accepted) {
            continue;
        }
        if (records) {
            // Grows by one record at a time, so each line added since counting costs one realloc;
            // on failure *records is left as it was.
            if (*filled == *capacity) {
                aud_interface *grown =
                    (aud_interface *)realloc(*records, (size_t)(*capacity + 1) * sizeof(aud_interface));
                if (!grown) {
                    return AUD_ERR_NOMEMORY;
                }
                *records = grown;
                (*capacity)++;
            }
            (*records)[*filled] = record;
        }
        (*filled)++;
    }
    return AUD_SUCCESS;
}

aud_error aud_interfaces_list(aud_interface **interfaces, unsigned int *count)
{
    if (!interfaces || !count) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *interfaces = NULL;
    *count = 0;

    // One IPv4 datagram socket serves every ioctl of both passes.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return aud_error_from_errno(errno);
    }

    FILE *file = g_interface_ops->open_list();
    if (!file) {
        aud_error result = aud_error_from_errno(errno);
        close(fd);
        return result;
    }
    unsigned int usable = 0;
    // Counting pass; a table with no usable interfaces returns success with *interfaces null and
    // *count 0.
    aud_error result = aud_interface_read_table(file, fd, NULL, NULL, &usable);
    fclose(file);
    if (result != AUD_SUCCESS || usable == 0) {
        close(fd);
        return result;
    }

    aud_interface *records = (aud_interface *)calloc(usable, sizeof(aud_interface));
    if (!records) {
        close(fd);
        return AUD_ERR_NOMEMORY;
    }
    // The table is opened again, so the second pass sees whatever the kernel lists now.
    file = g_interface_ops->open_list();
    if (!file) {
        result = aud_error_from_errno(errno);
        free(records);
        close(fd);
        return result;
    }
    unsigned int capacity = usable;
    unsigned int filled = 0;
    result = aud_interface_read_table(file, fd, &records, &capacity, &filled);
    fclose(file);
    close(fd);

    // An allocation failure or an empty second pass frees the array; any other error hands back
    // the records read so far.
    if (result == AUD_ERR_NOMEMORY || filled == 0) {
        free(records);
        return result;
    }
    // On a line's error the records read so far stay with the caller.
    *interfaces = records;
    *count = filled;
    return result;
}

// The environment is not read; this is aud_interfaces_list under another name.
aud_error aud_interfaces_get(struct aud_env *env, aud_interface **interfaces, unsigned int *count)
{
    (void)env;
    return aud_interfaces_list(interfaces, count);
}

void aud_interfaces_free(aud_interface *interfaces)
{
    // The array comes from calloc and realloc, so free releases it.
    free(interfaces);
}
