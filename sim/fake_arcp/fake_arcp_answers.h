// How the fake ARCP device answers one request: the response built from its
// model, and the change a command makes to the model. No sockets and no
// threads: the device (fake_arcp_device.h) and the domain-manager relay
// call it with the bytes they received.
//
// Every answer carries the request's sequence number and opcode and the
// model's protocol version. A list the answer cannot carry whole (the
// model's page size, or the 1400-byte packet) ends with status 0x8112 and
// the client asks again from the next item. Requests the device cannot
// parse get an error status, never a success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fake_arcp_model.h"

namespace vexa::test {

// Status words of the answers: the result code in bits 4-14, 1 in bits
// 0-3, as a device reports them.
constexpr uint16_t kArcpStatusSuccess = 0x0001;
constexpr uint16_t kArcpStatusMore = 0x8112;
constexpr uint16_t kArcpStatusVersion = 0x0011;
constexpr uint16_t kArcpStatusMsgSize = 0x0021;
constexpr uint16_t kArcpStatusNotSupported = 0x0031;
constexpr uint16_t kArcpStatusInvalidState = 0x00F1;
constexpr uint16_t kArcpStatusInvalidData = 0x0101;

// The answer to one datagram; empty when it is not a request (shorter than
// its header, a length field beyond the bytes, or a nonzero status).
std::vector<uint8_t> fakeArcpAnswer(ArcpDeviceModel &model, const uint8_t *request, size_t length);

// An answer of the request's header with the given status and no body.
std::vector<uint8_t> fakeArcpStatusAnswer(const ArcpDeviceModel &model, const uint8_t *request, size_t length,
                                          uint16_t status);

} // namespace vexa::test
