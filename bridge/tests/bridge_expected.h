// Byte builders and the bodies and frames the bridge's tests expect, shared
// by the Aurel manager's cases (in process) and the end-to-end cases (the
// programs on their line). Everything here is written from the protocol's
// layouts, never from the code under test, so that a fault of the bridge is
// not mirrored in what it is held against.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_line.h"
#include "fake_conmon_status.h"

namespace bridge_test {

using Bytes = std::vector<uint8_t>;
using vexa::test::bridgeNameField;

// ---- Byte builders ----

inline Bytes be16(uint16_t v)
{
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline Bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// One encoded write of the link with SLIP undone: END first and last, the
// escapes resolved (the tests' own decoder, so that a fault of the link's
// codec is not mirrored).
inline Bytes unslip(const Bytes &raw)
{
    Bytes out;
    EXPECT_GE(raw.size(), 2u);
    if (raw.empty())
        return out;
    EXPECT_EQ(0xC0, raw.front());
    EXPECT_EQ(0xC0, raw.back());
    for (size_t i = 1; i + 1 < raw.size(); i++) {
        if (raw[i] == 0xDB && i + 2 < raw.size()) {
            out.push_back(raw[i + 1] == 0xDC ? 0xC0 : 0xDB);
            i++;
        } else {
            out.push_back(raw[i]);
        }
    }
    return out;
}

inline std::string hex(const Bytes &bytes)
{
    std::ostringstream out;
    for (uint8_t b : bytes) {
        char digits[4];
        snprintf(digits, sizeof(digits), "%02x ", b);
        out << digits;
    }
    return out.str();
}

// Compares byte by byte and names every byte that differs by its offset
// (first_offset for the first byte compared), which a whole-vector dump
// hides.
inline void expectBytes(const Bytes &expected, const Bytes &actual, const std::string &what = {},
                        size_t first_offset = 0)
{
    const std::string prefix = what.empty() ? std::string() : what + ", ";
    EXPECT_EQ(expected.size(), actual.size()) << prefix << "got " << hex(actual);
    for (size_t i = 0; i < expected.size() && i < actual.size(); i++) {
        EXPECT_EQ(static_cast<int>(expected[i]), static_cast<int>(actual[i])) << prefix << "byte " << first_offset + i;
    }
}

// ---- Messages to the bridge ----

// A status message of the local interface or, with a sender name, of
// another device (a remote one, under another instance id), as the conmon
// server passes it on.
inline bool deliverStatus(fake_conmon::Server &server, uint16_t seqnum, const Bytes &body,
                          const std::string &sender = {})
{
    fake_conmon::ChannelMessage message;
    message.body = body;
    message.seqnum = seqnum;
    message.from = server.instanceId();
    if (!sender.empty()) {
        message.direction = CONMON_CHANNEL_DIRECTION_REMOTE;
        message.senderName = sender;
        message.from.device_id[0] ^= 0xFF;
    }
    return fake_conmon::deliver(server, message);
}

inline bool deliverMetering(fake_conmon::Server &server, uint16_t seqnum, const Bytes &body)
{
    fake_conmon::ChannelMessage message;
    message.channelType = CONMON_CHANNEL_TYPE_METERING;
    message.body = body;
    message.seqnum = seqnum;
    message.from = server.instanceId();
    return fake_conmon::deliver(server, message);
}

// ---- Control bodies to the local device ----

// The 0x0013 interface configuration of one interface: the vendor head with
// value 0, then one 28-byte record at offset 16; address 0.0.0.0 is the
// dynamic configuration, any other a static one with this netmask.
inline Bytes interfaceConfig(uint8_t interface_index, const Bytes &address, uint32_t netmask)
{
    bool dynamic = address == Bytes{0, 0, 0, 0};
    return cat({{0x07, 0x31, 0x00, 0x13},
                be32(0),
                {1, 28, static_cast<uint8_t>(dynamic ? 0x00 : 0x0F), 16},
                be16(0),
                be16(0),
                be16(interface_index),
                be16(dynamic ? 0x0000 : 0x0002),
                address,
                be32(netmask),
                be32(0),
                be32(0),
                be16(0x0002),
                Bytes(6, 0)});
}

// ---- The status block ----

// A 0x0060 versions status and a 0x00C0 device status, every field of the
// block set to a value of its own.
inline fake_conmon::VersionsStatus sampleVersions()
{
    fake_conmon::VersionsStatus versions;
    versions.first = {4, 4, 3882};
    versions.firstValue = 0x01020304;
    versions.second = {1, 2, 0x0304};
    versions.secondValue = 0xA0B0C0D0;
    versions.modelId = {'M', 'O', 'D', 'E', 'L', 0, 0, 0};
    versions.capabilities = 0x11223344;
    return versions;
}

inline fake_conmon::DeviceStatus sampleDevice()
{
    fake_conmon::DeviceStatus device;
    device.name = "front-of-house";
    device.id = {1, 2, 3, 4, 5, 6, 7, 8};
    device.first = {5, 6, 0x0708};
    device.firstValue = 0x11111111;
    device.second = {9, 10, 0x0B0C};
    device.secondValue = 0x22222222;
    device.third = {13, 14, 0x0F10};
    device.extraValue = 0x33445566;
    return device;
}

// Bytes 4 to 125 of reply 0x97 once the two samples were received, on the
// fake ARCP device's 8 and 8 channels: mode is byte 102 (the 0x0014 mode as
// the main processor numbers it), status_flag byte 125.
inline Bytes sampleStatusBlock(uint8_t mode, uint8_t status_flag)
{
    return cat({
        bridgeNameField("lumi-dev"),                 // 4-35 the conmon server's name of the device
        bridgeNameField("front-of-house"),           // 36-67 the 0x00C0 name
        {1, 2, 3, 4, 5, 6, 7, 8},              // 68-75 its id
        {13, 14, 0x0F, 0x10},                  // 76-79 third version
        {5, 6, 0x07, 0x08}, be32(0x11111111),  // 80-87 first version and value
        {9, 10, 0x0B, 0x0C}, be32(0x22222222), // 88-95 second
        {0x66, 0x55, 0x44, 0x33},              // 96-99 extra value, low byte first
        {8, 8},                                // 100-101 channel counts
        {mode},                                // 102
        {4, 4, 0x0F, 0x2A}, be32(0x01020304),  // 103-110 0x0060 first version and value
        {1, 2, 0x03, 0x04}, be32(0xA0B0C0D0),  // 111-118 second
        {0x44, 0x33, 0x22, 0x11},              // 119-122 capabilities, low byte first
        {2, 4},                                // 123-124
        {status_flag},                         // 125
    });
}

// ---- Unasked frames ----

// 0x9D: one record of a device's GPIO status, under the device's name.
inline Bytes gpioFrame(const std::string &name, uint8_t field, const fake_conmon::GpioRecord &r)
{
    return vexa::test::bridgeFrame(cat({{0x9D, 43, 1},
                                        bridgeNameField(name),
                                        {field, static_cast<uint8_t>(r.trigger), static_cast<uint8_t>(r.inputMask),
                                         static_cast<uint8_t>(r.inputValue), static_cast<uint8_t>(r.outputMask),
                                         static_cast<uint8_t>(r.outputValue), 0}}),
                                   43);
}

} // namespace bridge_test
