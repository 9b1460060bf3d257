// Feeds arbitrary netlink link-dump replies to the switch-port speed lookup.
// Input: datagrams, each a 2-byte little-endian length and that many bytes.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <net/if.h>
#include <sys/ioctl.h>

#include <linux/ethtool.h>
#include <linux/sockios.h>

#include <string>
#include <vector>

#include "aud_interface_ops.h"

namespace {

// Holds the current input split into datagrams, and g_next is the index of the next one
// fuzzNetlinkRecv hands out, in order.
std::vector<std::string> g_datagrams;
size_t g_next = 0;

FILE *fuzzOpenList(void)
{
    // There is never a list file to read: every open fails with ENOENT.
    errno = ENOENT;
    return nullptr;
}

int fuzzIoctl(int, unsigned long request, void *argument)
{
    auto *r = static_cast<ifreq *>(argument);
    if (request == SIOCGIFNAME) {
        // Interface indexes divisible by 3 fail with ENODEV, so the lookup meets both named and
        // missing interfaces.
        if (r->ifr_ifindex % 3 == 0) {
            errno = ENODEV;
            return -1;
        }
        strcpy(r->ifr_name, "lan");
        return 0;
    }
    if (request == SIOCETHTOOL) {
        auto *command = reinterpret_cast<ethtool_cmd *>(r->ifr_data);
        // Every ethtool query answers a speed of 1000.
        command->speed = 1000;
        return 0;
    }
    errno = EINVAL;
    return -1;
}

int fuzzNetlinkOpen(void)
{
    // Returns a real descriptor, so fuzzNetlinkClose has one to close.
    return open("/dev/null", O_RDONLY);
}

ssize_t fuzzNetlinkSend(int, const void *, size_t length)
{
    return static_cast<ssize_t>(length);
}

ssize_t fuzzNetlinkRecv(int, void *buffer, size_t size)
{
    // Once every datagram is delivered, each further receive fails with EAGAIN.
    if (g_next >= g_datagrams.size()) {
        errno = EAGAIN;
        return -1;
    }
    const std::string &d = g_datagrams[g_next++];
    // A datagram longer than the caller's buffer is cut to the buffer's size.
    size_t n = d.size() < size ? d.size() : size;
    memcpy(buffer, d.data(), n);
    return static_cast<ssize_t>(n);
}

void fuzzNetlinkClose(int fd)
{
    close(fd);
}

const aud_interface_ops k_fuzz_ops = {fuzzOpenList,    fuzzIoctl,       fuzzNetlinkOpen,
                                      fuzzNetlinkSend, fuzzNetlinkRecv, fuzzNetlinkClose};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_datagrams.clear();
    g_next = 0;
    while (size >= 2) {
        // The prefix is little-endian: the bytes 0x05 0x01 give 0x0105, that is 261 bytes.
        size_t len = data[0] | (static_cast<size_t>(data[1]) << 8);
        data += 2;
        size -= 2;
        // A length that runs past the input is cut to what remains, so the last datagram may be
        // short.
        if (len > size) {
            len = size;
        }
        g_datagrams.emplace_back(reinterpret_cast<const char *>(data), len);
        data += len;
        size -= len;
    }
    // The fuzz operations apply only for this one lookup; the previous set is put back afterwards.
    const aud_interface_ops *previous = aud_interface_set_ops(&k_fuzz_ops);
    aud_interface_lower_link_speed(-1, "eth0");
    aud_interface_set_ops(previous);
    return 0;
}
