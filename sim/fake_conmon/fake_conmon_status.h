// The status and metering messages of the local Aurel interface, as the
// fake conmon server sends them to the clients that registered for them:
// builders of the vendor bodies (the "Lumivane" types 0x0011, 0x0014,
// 0x0060, 0x0086, 0x00C0 and 0x0141, and the metering body) made with the
// conmon library's own codecs, and the delivery of one message as a Channel
// Message event (or a Named Channel Message, which carries the sender's
// name, for a message from another device).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "conmon_lumivane.h"
#include "fake_conmon.h"

namespace fake_conmon {

using Body = std::vector<uint8_t>;

// ---- Bodies ----

// 0x0060 versions.
struct VersionsStatus {
    conmon_lumivane_version first{};
    uint32_t firstValue = 0;
    conmon_lumivane_version second{};
    uint32_t secondValue = 0;
    std::array<uint8_t, CONMON_LUMIVANE_ID_SIZE> modelId{};
    uint32_t capabilities = 0;
};
Body versionsStatus(const VersionsStatus &status);

// 0x00C0, 344 bytes: the device's name is its second text, its id the
// second id.
struct DeviceStatus {
    std::string name;
    std::array<uint8_t, CONMON_LUMIVANE_ID_SIZE> id{};
    conmon_lumivane_version first{};
    uint32_t firstValue = 0;
    conmon_lumivane_version second{};
    uint32_t secondValue = 0;
    conmon_lumivane_version third{};
    uint32_t extraValue = 0;
};
Body deviceStatus(const DeviceStatus &status);

// 0x0014 with the mode and `records` named records of no values.
Body modeStatus(uint16_t mode, uint16_t records = 0);

// 0x0086 with its four data bytes.
Body answer86(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);

// 0x0011 built from a networks table.
Body interfaceStatus(const conmon_networks &networks);

// 0x0141 with one record per entry.
struct GpioRecord {
    uint32_t trigger = 0;
    uint32_t inputMask = 0;
    uint32_t inputValue = 0;
    uint32_t outputMask = 0;
    uint32_t outputValue = 0;
};
Body gpioStatus(uint16_t field, const std::vector<GpioRecord> &records);

// A metering body of the version with the two level groups.
Body meteringBody(uint8_t version, const std::vector<uint8_t> &first, const std::vector<uint8_t> &second);

// ---- Delivery ----

struct ChannelMessage {
    uint16_t channelType = CONMON_CHANNEL_TYPE_STATUS;
    uint16_t direction = CONMON_CHANNEL_DIRECTION_LOCAL;
    // The sender's instance id in the head; a local message carries the
    // server's own (Server::instanceId()).
    conmon_instance_id from{};
    // Empty: a Channel Message; else a Named Channel Message with this name.
    std::string senderName;
    std::vector<uint8_t> vendorId{CONMON_VENDOR_ID_LUMIVANE, CONMON_VENDOR_ID_LUMIVANE + CONMON_VENDOR_ID_SIZE};
    uint16_t seqnum = 1;
    Body body;
};

// True when a client that is still connected holds a registration of the
// channel type and direction (Register received, no Deregister or
// Disconnect from it since).
bool isRegistered(const Server &server, uint16_t channelType, uint16_t direction);

// Sends the message the way the server passes a registered channel's
// traffic on: as an event to its connected clients, once one of them holds
// the registration (a client without it ignores the event). False, and
// nothing sent, without such a registration or for a body the event cannot
// carry.
bool deliver(Server &server, const ChannelMessage &message);

} // namespace fake_conmon
