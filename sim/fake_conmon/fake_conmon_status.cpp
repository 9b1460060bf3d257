/*
 * Builds the vendor bodies of the local interface's status messages and delivers them as events.
 * Each builder fills a zeroed stack buffer of the largest body size through the conmon library's
 * codecs, then copies out only the size the codec reports, so a Body is never padded. A builder
 * returns an empty Body when a codec refuses its input. isRegistered replays the server's record
 * of received messages in order, and deliver needs it to return true before it wraps a body in a
 * Channel Message or Named Channel Message event and pushes it to the clients.
 */
#include "fake_conmon_status.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>

#include "conmon_metering_message.h"

namespace fake_conmon {

namespace {

// The local interface's own messages carry 0 in the head's value.
constexpr uint32_t k_head_value = 0;
// Class value set in every delivered message head.
constexpr uint16_t k_message_class = 0;
// Layout of the 0x0014 body, which the library reads but does not build.
constexpr size_t k_msg14_records_offset = 24;
// Each 0x0014 record takes 33 * 4 = 132 bytes; its number is in its first two bytes and its name
// starts at byte 4.
constexpr size_t k_msg14_record_fixed = 33 * 4;
constexpr size_t k_msg14_name_offset = 4;

// Writes big-endian, high byte first: 0x0102 becomes the bytes 01 02.
void putBe16(uint8_t *at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// Copies only the first size bytes, so the unused zero tail of a builder's buffer stays out of the
// body.
Body sizedBody(const uint8_t *bytes, size_t size)
{
    return Body(bytes, bytes + size);
}

} // namespace

Body versionsStatus(const VersionsStatus &status)
{
    // Zero-filled, so every field the setters below leave alone reads as zero.
    uint8_t body[CONMON_LUMIVANE_MAX_BODY_SIZE] = {};
    conmon_lumivane_versions_init(body, k_head_value);
    conmon_lumivane_versions_set_versions(body, &status.first, &status.second);
    conmon_lumivane_versions_set_model_id(body, status.modelId.data());
    conmon_lumivane_versions_set_field(body, CONMON_LUMIVANE_VERSIONS_CAPABILITIES, status.capabilities);
    conmon_lumivane_versions_set_field(body, CONMON_LUMIVANE_VERSIONS_FIRST_VERSION_VALUE, status.firstValue);
    conmon_lumivane_versions_set_field(body, CONMON_LUMIVANE_VERSIONS_SECOND_VERSION_VALUE, status.secondValue);
    // The fixed fields end with the record count and offset at 208 and 210.
    constexpr size_t k_versions_fixed = 212;
    return sizedBody(body, k_versions_fixed);
}

Body deviceStatus(const DeviceStatus &status)
{
    uint8_t body[CONMON_LUMIVANE_MAX_BODY_SIZE] = {};
    conmon_lumivane_msgc0_init(body, k_head_value);
    // Only the second id is set; null leaves the first and third as the zeroed buffer has them.
    conmon_lumivane_msgc0_set_ids(body, nullptr, status.id.data(), nullptr);
    conmon_lumivane_msgc0_set_version(body, 0, &status.first, &status.firstValue);
    conmon_lumivane_msgc0_set_version(body, 1, &status.second, &status.secondValue);
    // The third version has no value to go with it, so null is passed.
    conmon_lumivane_msgc0_set_version(body, 2, &status.third, nullptr);
    conmon_lumivane_msgc0_set_extra_value(body, status.extraValue);
    // An empty name passes null rather than an empty string to the setter.
    conmon_lumivane_msgc0_set_second_name(body, status.name.empty() ? nullptr : status.name.c_str());
    return sizedBody(body, conmon_lumivane_msgc0_get_size());
}

Body modeStatus(uint16_t mode, uint16_t records)
{
    // The size grows with the record count: 2 records give 24 + 2 * 132 = 288 bytes, with records
    // at 24 and 156, all zero until filled.
    Body body(k_msg14_records_offset + records * k_msg14_record_fixed, 0);
    conmon_lumivane_init_head(body.data(), CONMON_LUMIVANE_TYPE_MSG14, k_head_value);
    // Writes the record count at 8, the records' offset (24) at 10, the record size (132) at 12
    // and the mode at 20, after the head the init call wrote.
    putBe16(&body[8], records);
    putBe16(&body[10], static_cast<uint16_t>(k_msg14_records_offset));
    putBe16(&body[12], static_cast<uint16_t>(k_msg14_record_fixed));
    putBe16(&body[20], mode);
    for (uint16_t i = 0; i < records; i++) {
        uint8_t *record = &body[k_msg14_records_offset + i * k_msg14_record_fixed];
        // Records are numbered from 1, and the name "record-1", "record-2" and so on is copied
        // without its terminator; the zero fill gives the byte after it.
        putBe16(record, static_cast<uint16_t>(i + 1));
        std::string name = "record-" + std::to_string(i + 1);
        std::memcpy(record + k_msg14_name_offset, name.c_str(), name.size());
    }
    return body;
}

Body answer86(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    uint8_t body[CONMON_LUMIVANE_MAX_BODY_SIZE] = {};
    const uint8_t bytes[4] = {b0, b1, b2, b3};
    // The codec takes the four data bytes as one array, in the order of the arguments.
    conmon_lumivane_msg86_init(body, k_head_value, bytes);
    return sizedBody(body, conmon_lumivane_msg86_get_size());
}

Body interfaceStatus(const conmon_networks &networks)
{
    uint8_t body[CONMON_LUMIVANE_MAX_BODY_SIZE] = {};
    size_t size = 0;
    // An empty Body tells the caller the networks table could not be encoded.
    if (conmon_lumivane_interface_status_init(body, k_head_value, &networks, &size) != AUD_SUCCESS)
        return Body();
    return sizedBody(body, size);
}

Body gpioStatus(uint16_t field, const std::vector<GpioRecord> &records)
{
    uint8_t body[CONMON_LUMIVANE_MAX_BODY_SIZE] = {};
    // The record count is written first, so each record index passed below must be below
    // records.size().
    conmon_lumivane_gpio_status_init(body, k_head_value, field, static_cast<uint16_t>(records.size()));
    for (size_t i = 0; i < records.size(); i++) {
        const GpioRecord &r = records[i];
        // A record the codec refuses discards the whole body, not just that record.
        if (conmon_lumivane_gpio_status_set_record(body, static_cast<uint16_t>(i), r.trigger, r.inputMask,
                                                   r.inputValue, r.outputMask, r.outputValue) != AUD_SUCCESS)
            return Body();
    }
    // The size is read back from the filled body, so it accounts for the record count written at
    // init.
    return sizedBody(body, conmon_lumivane_gpio_status_get_size(body, sizeof(body)));
}

Body meteringBody(uint8_t version, const std::vector<uint8_t> &first, const std::vector<uint8_t> &second)
{
    uint8_t body[CONMON_LUMIVANE_MAX_BODY_SIZE] = {};
    size_t size = 0;
    // The codec reports the body's full size for the two group lengths; a size beyond the buffer
    // returns an empty Body before any level is written.
    if (conmon_metering_message_init(body, version, static_cast<uint16_t>(first.size()),
                                     static_cast<uint16_t>(second.size()), &size) != AUD_SUCCESS ||
        size > sizeof(body))
        return Body();
    // Levels are written as one run from group 0's start: 2 first levels and 3 second levels fill
    // levels[0..1] and levels[2..4]. The getter returns const, so the cast is needed to write.
    uint8_t *levels = const_cast<uint8_t *>(conmon_metering_message_get_levels(body, size, 0));
    if (!levels)
        return Body();
    std::copy(first.begin(), first.end(), levels);
    std::copy(second.begin(), second.end(), levels + first.size());
    return sizedBody(body, size);
}

bool isRegistered(const Server &server, uint16_t channelType, uint16_t direction)
{
    // Holders are keyed by the sender's address, so repeated Registers from one client count once
    // and a single Deregister clears it.
    std::set<std::string> holders;
    for (const Received &r : server.received()) {
        uint16_t type = 0;
        uint16_t dir = 0;
        uint16_t port = 0;
        // A Disconnect drops the client's registrations of every channel type and direction.
        if (r.opcode == CONMON_IPC_OPCODE_DISCONNECT) {
            holders.erase(r.from);
        } else if ((r.opcode == CONMON_IPC_OPCODE_REGISTER || r.opcode == CONMON_IPC_OPCODE_DEREGISTER) &&
                   conmon_ipc_register_get(r.bytes.data(), r.bytes.size(), &type, &dir, &port) == AUD_SUCCESS &&
                   type == channelType && dir == direction) {
            // Example: A registers, B registers, A deregisters; B still holds it, so the result is
            // true. A Register whose body does not decode is ignored.
            if (r.opcode == CONMON_IPC_OPCODE_REGISTER)
                holders.insert(r.from);
            else
                holders.erase(r.from);
        }
    }
    // True as long as at least one client still holds the registration.
    return !holders.empty();
}

bool deliver(Server &server, const ChannelMessage &message)
{
    // Nothing is built or sent when the body is too large, the vendor id has the wrong length, or
    // no client holds the registration.
    if (message.body.size() > CONMON_MESSAGE_MAX_BODY_SIZE || message.vendorId.size() != CONMON_VENDOR_ID_SIZE ||
        !isRegistered(server, message.channelType, message.direction))
        return false;
    conmon_message_head head;
    // Zeroed first, so head fields with no setter call here read as zero.
    std::memset(&head, 0, sizeof(head));
    conmon_message_head_set_class(&head, k_message_class);
    // The total size counts the head and the body together.
    conmon_message_head_set_total_size(&head, static_cast<uint16_t>(CONMON_MESSAGE_HEAD_SIZE + message.body.size()));
    conmon_message_head_set_seqnum(&head, message.seqnum);
    conmon_message_head_set_instance_id(&head, &message.from);
    conmon_message_head_set_vendor_id(&head, message.vendorId.data());

    // Built in a buffer of full IPC size, then shrunk at the resize below to the size the built
    // event reports.
    std::vector<uint8_t> event(CONMON_IPC_BUFFER_SIZE);
    // With no sender name, a plain Channel Message of ad hoc origin is built; with one, a Named
    // Channel Message that carries the name.
    aud_error result =
        message.senderName.empty()
            ? conmon_ipc_channel_message_init(event.data(), event.size(), CONMON_IPC_VERSION, message.channelType,
                                              message.direction, CONMON_IPC_ORIGIN_ADHOC, &head,
                                              message.body.data(), message.body.size())
            : conmon_ipc_named_channel_message_init(event.data(), event.size(), CONMON_IPC_VERSION,
                                                    message.channelType, message.direction,
                                                    message.senderName.c_str(), &head, message.body.data(),
                                                    message.body.size());
    // A failed build sends nothing and returns false, like the checks above.
    if (result != AUD_SUCCESS)
        return false;
    event.resize(conmon_ipc_get_size(event.data()));
    // Pushed to every connected client; clients without the registration get it too, and ignore
    // it.
    server.pushEvent(event);
    return true;
}

} // namespace fake_conmon
