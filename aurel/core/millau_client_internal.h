// Entry points of the millau client below its socket, for its tests and
// fuzz targets; the domain handler does not use them.

#ifndef MILLAU_CLIENT_INTERNAL_H
#define MILLAU_CLIENT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "millau_client.h"

// Handles one datagram as if the socket had just delivered it: a proxy
// message (hello answer, update request) or a packet for the owner. As with
// the socket's receive buffer, at most k_millau_buffer_size bytes are read.
aud_error millau_client_udp_handle_datagram(millau_client_udp *client, const uint8_t *bytes, size_t length);

#endif
