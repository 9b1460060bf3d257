// The UDP tunnel between port 49494 and the serial line. A tunnel frame is
// the kind 'U', the IPv4 address (4 bytes) and the UDP port (2 bytes), both
// in network order, then the datagram's payload: from the network the
// address is the sender's, from the main processor the destination's.

#ifndef METER_TUNNEL_H
#define METER_TUNNEL_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#define METER_TUNNEL_PORT 49494
#define METER_TUNNEL_KIND 'U'
#define METER_TUNNEL_HEAD_SIZE 7
// Largest datagram payload taken from the network.
#define METER_TUNNEL_MAX_PAYLOAD 511
#define METER_TUNNEL_FRAME_SIZE (METER_TUNNEL_HEAD_SIZE + METER_TUNNEL_MAX_PAYLOAD)

// Builds the tunnel frame for a datagram from `from` into frame (capacity
// bytes). Its length, or 0 when it does not fit.
size_t meter_TunnelFrame(const struct sockaddr_in *from, const uint8_t *payload, size_t length, uint8_t *frame,
                         size_t capacity);

// Reads a decoded 'U' frame: the destination and the payload inside frame.
// 0, or -1 for a frame of another kind or shorter than the head.
int meter_TunnelParse(const uint8_t *frame, size_t length, struct sockaddr_in *to, const uint8_t **payload,
                      size_t *payload_length);

// Receives one datagram of at most capacity bytes. Its length, or -1 when
// nothing was read or the datagram was longer than capacity: a cut datagram
// is dropped, never passed on as if whole.
int meter_ReceiveDatagram(int fd, uint8_t *buffer, size_t capacity, struct sockaddr_in *from);

#endif
