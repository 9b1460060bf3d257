/*
 * Packs network datagrams into 'U' tunnel frames for the serial line, unpacks 'U' frames from the
 * line into a destination and a payload, and receives datagrams only when whole. The kind is at
 * byte 0, the IPv4 address at bytes 1 to 4, the port at bytes 5 and 6, and the payload starts at
 * byte 7.
 */
#include "meter_tunnel.h"

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

namespace {

const size_t k_tunnel_address_offset = 1;
const size_t k_tunnel_port_offset = 5;
const size_t k_tunnel_address_size = 4;
const size_t k_tunnel_port_size = 2;

} // namespace

size_t meter_TunnelFrame(const struct sockaddr_in *from, const uint8_t *payload, size_t length, uint8_t *frame,
                         size_t capacity)
{
    // capacity is checked against the head before the subtraction so it cannot wrap. For example,
    // capacity 518 takes a payload of up to 511 bytes.
    if (!from || !frame || (length > 0 && !payload) || capacity < METER_TUNNEL_HEAD_SIZE ||
        length > capacity - METER_TUNNEL_HEAD_SIZE)
        return 0;
    frame[0] = METER_TUNNEL_KIND;
    // Both fields are already in network order in the socket address.
    memcpy(frame + k_tunnel_address_offset, &from->sin_addr.s_addr, k_tunnel_address_size);
    memcpy(frame + k_tunnel_port_offset, &from->sin_port, k_tunnel_port_size);
    if (length > 0)
        memcpy(frame + METER_TUNNEL_HEAD_SIZE, payload, length);
    return METER_TUNNEL_HEAD_SIZE + length;
}

int meter_TunnelParse(const uint8_t *frame, size_t length, struct sockaddr_in *to, const uint8_t **payload,
                      size_t *payload_length)
{
    if (!frame || !to || !payload || !payload_length || length < METER_TUNNEL_HEAD_SIZE ||
        frame[0] != METER_TUNNEL_KIND)
        return -1;
    // Clearing the whole address zeroes its padding before the family, address and port are set.
    memset(to, 0, sizeof(*to));
    to->sin_family = AF_INET;
    memcpy(&to->sin_addr.s_addr, frame + k_tunnel_address_offset, k_tunnel_address_size);
    memcpy(&to->sin_port, frame + k_tunnel_port_offset, k_tunnel_port_size);
    *payload = frame + METER_TUNNEL_HEAD_SIZE;
    *payload_length = length - METER_TUNNEL_HEAD_SIZE;
    return 0;
}

int meter_ReceiveDatagram(int fd, uint8_t *buffer, size_t capacity, struct sockaddr_in *from)
{
    socklen_t from_length = sizeof(*from);
    memset(from, 0, sizeof(*from));
    // MSG_TRUNC: the datagram's real length comes back even when only
    // capacity bytes of it were kept.
    ssize_t n = recvfrom(fd, buffer, capacity, MSG_TRUNC, (struct sockaddr *)from, &from_length);
    // An empty datagram counts as nothing read.
    if (n <= 0)
        return -1;
    if ((size_t)n > capacity) {
        fprintf(stderr, "Dropped a datagram of %zd bytes: more than %zu\n", n, capacity);
        return -1;
    }
    return (int)n;
}
