// Device-wide settings of the fake ARCP device's answers: properties and
// their setter, the receive port range, the commands that only ask the
// device to act (configuration, lockdown, follow-ups), receive flow
// statistics and display groups.
#include "arcp_header.h"
#include "fake_arcp_answer_support.h"
#include "fake_arcp_answers.h"

#include <cstring>

namespace vexa::test::arcp_fake {

namespace {

// A 0x1100 query item is only the 16-bit property id.
constexpr uint32_t kPropertyQueryItemSize = 2;
// A refused property is echoed as {0, id}.
constexpr uint16_t kPropertyRefusedId = 0;
// Bit 1 of ArcpProperty::flags. Bit 0 (available) is tested directly in answerProperties.
constexpr uint16_t kPropertyWritable = 0x2;
// The answer body is 8 zeroed bytes. The two ports sit at offsets 14 and 16 from the packet start.
constexpr uint32_t kPortRangeBodySize = 8;
constexpr uint32_t kPortRangeFirst = 14;
constexpr uint32_t kPortRangeLast = 16;
// Flow statistics answer: array offset at 10, 1 at 14, flow count at 16,
// interface count at 18, two 32-bit values at 20 and 24, array from 28.
constexpr uint32_t kStatsArrayField = 10;
constexpr uint32_t kStatsOneField = 14;
constexpr uint32_t kStatsFlowsField = 16;
constexpr uint32_t kStatsInterfacesField = 18;
constexpr uint32_t kStatsFirstValueField = 20;
constexpr uint32_t kStatsSecondValueField = 24;
// Counted from the packet start, so the memset in answerFlowStats clears only the part past the
// header.
constexpr uint32_t kStatsHeadSize = 28;
constexpr uint32_t kStatsFlagsValueSize = 2;
constexpr uint32_t kStatsCounterValueSize = 4;
// Display group record {size, rest, BE16 id, 2 bytes, BE16 name offset}.
constexpr uint32_t kDisplayGroupSize = 8;
constexpr uint32_t kDisplayGroupId = 2;
constexpr uint32_t kDisplayGroupName = 6;

// Heap properties carry their value as an offset into the packet rather than inline.
bool isHeapProperty(uint16_t id)
{
    return (id & k_arcp_property_heap_bit) != 0;
}

// Adds {id, value} to an item list answer; heap values follow the items, so
// every item is added before any value (see putPropertyValues).
struct PropertyEcho {
    // Written as the item's second word when property is null, which makes a refused echo.
    uint16_t id;
    // The item's first word: the property id, or kPropertyRefusedId for a refusal.
    uint16_t itemId;
    const ArcpProperty *property;
};

// Each item is {itemId, word}. The word is the id again for a refusal, the inline value, or the
// offset of the heap string (id 0x8021) or of a big-endian 32-bit heap value. Running out of
// packet room returns kArcpStatusMsgSize.
uint16_t answerPropertyItems(Answer &answer, const std::vector<PropertyEcho> &echoes)
{
    dgcp_packet &packet = answer.packet;
    dgcp_packet_init_list(&packet);
    std::vector<uint8_t *> items;
    for (size_t i = 0; i < echoes.size(); ++i) {
        auto *item = static_cast<uint8_t *>(dgcp_packet_add_list_item(&packet, k_arcp_property_item_size));
        if (!item) {
            return kArcpStatusMsgSize;
        }
        items.push_back(item);
    }
    for (size_t i = 0; i < echoes.size(); ++i) {
        const PropertyEcho &echo = echoes[i];
        uint8_t *item = items[i];
        dgcp_be16_store(item, echo.itemId);
        if (!echo.property) {
            dgcp_be16_store(item + 2, echo.id);
            continue;
        }
        if (!isHeapProperty(echo.id)) {
            // Inline values keep only their low 16 bits.
            dgcp_be16_store(item + 2, static_cast<uint16_t>(echo.property->value));
            continue;
        }
        uint16_t offset;
        if (echo.id == k_arcp_property_string_id) {
            offset = dgcp_packet_add_string(&packet, echo.property->text.c_str());
        } else {
            uint8_t stored[sizeof(uint32_t)];
            dgcp_be32_store(stored, echo.property->value);
            // Non-string heap values go out as 4 big-endian bytes, aligned to 2.
            offset = dgcp_packet_add_bytes(&packet, sizeof(stored), kAlign2, stored);
        }
        if (!offset) {
            return kArcpStatusMsgSize;
        }
        dgcp_offset_store(item + 2, offset);
    }
    return kArcpStatusSuccess;
}

// 0x1100: the values of the available properties asked for; others are
// left out (the client reads them as 0).
uint16_t answerProperties(Answer &answer)
{
    std::vector<const uint8_t *> items;
    // One malformed item list refuses the whole query.
    if (!reservedItems(answer.request, kPropertyQueryItemSize, items)) {
        return kArcpStatusInvalidData;
    }
    std::vector<PropertyEcho> echoes;
    for (const uint8_t *item : items) {
        uint16_t id = dgcp_be16_load(item);
        const ArcpProperty *property = answer.model.property(id);
        // Ids the model lacks, or marks unavailable, are dropped rather than echoed, so the answer
        // can hold fewer items than were asked for.
        if (property && (property->flags & 1)) {
            echoes.push_back({id, id, property});
        }
    }
    return answerPropertyItems(answer, echoes);
}

// 0x1101: each writable property takes its value and is echoed; any other
// is echoed as refused. Nothing changes when an item cannot be read.
uint16_t answerSetProperties(Answer &answer)
{
    std::vector<const uint8_t *> items;
    if (!reservedItems(answer.request, k_arcp_property_item_size, items) || items.empty()) {
        return kArcpStatusInvalidData;
    }
    // All writes go to this copy, which replaces the model only after every item has been read.
    ArcpDeviceModel changed = answer.model;
    std::vector<uint16_t> ids;
    std::vector<bool> applied;
    for (const uint8_t *item : items) {
        uint16_t id = arcp_property_get_id(item);
        ArcpProperty *property = changed.property(id);
        bool writable = property && (property->flags & kPropertyWritable);
        // The string comes from the request's heap. An unreadable one rejects the whole batch.
        if (writable && id == k_arcp_property_string_id) {
            const char *text = arcp_property_get_heap_string(answer.request.header, item);
            if (!text) {
                return kArcpStatusInvalidData;
            }
            property->text = text;
        } else if (writable && isHeapProperty(id)) {
            uint32_t value = 0;
            if (arcp_property_get_heap_value(answer.request.header, item, &value) != AUD_SUCCESS) {
                return kArcpStatusInvalidData;
            }
            property->value = value;
        } else if (writable) {
            property->value = arcp_property_get_value(item);
        }
        // Every item is echoed, including duplicates. With a repeated id the last write wins, and
        // each of its echoes shows that final value, because the echoes read the updated model.
        ids.push_back(id);
        applied.push_back(writable);
    }
    answer.model = std::move(changed);
    std::vector<PropertyEcho> echoes;
    for (size_t i = 0; i < ids.size(); ++i) {
        echoes.push_back(applied[i] ? PropertyEcho{ids[i], ids[i], answer.model.property(ids[i])}
                                    : PropertyEcho{ids[i], kPropertyRefusedId, nullptr});
    }
    return answerPropertyItems(answer, echoes);
}

// Answers with the model's receive port range. The body is zeroed first, so all bytes other than
// the two ports are 0.
uint16_t answerPortRange(Answer &answer)
{
    if (!dgcp_packet_set_body_length(&answer.packet, kPortRangeBodySize)) {
        return kArcpStatusMsgSize;
    }
    std::memset(answer.packet.bytes + k_dgcp_header_size, 0, kPortRangeBodySize);
    dgcp_be16_store(answer.packet.bytes + kPortRangeFirst, answer.model.rxPortFirst);
    dgcp_be16_store(answer.packet.bytes + kPortRangeLast, answer.model.rxPortLast);
    return kArcpStatusSuccess;
}

// Commands routed here succeed without reading the request or changing the model.
uint16_t answerDone(Answer &)
{
    return kArcpStatusSuccess;
}

uint16_t answerLockdownOn(Answer &answer)
{
    answer.model.lockdown = true;
    return kArcpStatusSuccess;
}

uint16_t answerLockdownOff(Answer &answer)
{
    answer.model.lockdown = false;
    return kArcpStatusSuccess;
}

// 0x4000 (16-bit error flags) and 0x4010-0x4020 (32-bit counters): the
// model's values (zeros where it has none) for every receive flow and
// interface of the audio kind.
uint16_t answerFlowStats(Answer &answer)
{
    // Only the audio limits size the answer: one value per receive flow and interface, flow by
    // flow.
    const ArcpKindLimits &audio = answer.model.kindLimits(kArcpKindAudio);
    uint16_t opcode = dgcp_header_get_opcode(answer.request.header);
    // The error-flags opcode carries 16-bit values. Every other opcode routed to this handler
    // carries 32-bit counters.
    uint32_t valueSize = opcode == ARCP_OP_RXFLOW_ERROR_FLAGS ? kStatsFlagsValueSize : kStatsCounterValueSize;
    auto given = answer.model.rxflowStats.find(opcode);
    dgcp_packet &packet = answer.packet;
    // Sets the packet to the fixed head. The value array, if any, is allocated behind it.
    if (!dgcp_packet_set_length(&packet, kStatsHeadSize)) {
        return kArcpStatusMsgSize;
    }
    std::memset(packet.bytes + k_dgcp_header_size, 0, kStatsHeadSize - k_dgcp_header_size);
    dgcp_be16_store(packet.bytes + kStatsOneField, 1);
    dgcp_be16_store(packet.bytes + kStatsFlowsField, audio.rxFlows);
    dgcp_be16_store(packet.bytes + kStatsInterfacesField, audio.interfaces);
    dgcp_be32_store(packet.bytes + kStatsFirstValueField, answer.model.rxflowStatsPair[0]);
    dgcp_be32_store(packet.bytes + kStatsSecondValueField, answer.model.rxflowStatsPair[1]);
    // For example, 4 flows, 1 interface and 32-bit counters give 4 × 1 × 4 = 16 bytes. With no
    // receive flows the size is 0, no array is allocated, and the array offset stays 0.
    uint32_t size = static_cast<uint32_t>(audio.rxFlows) * audio.interfaces * valueSize;
    if (size) {
        void *values = nullptr;
        uint16_t offset = dgcp_packet_alloc(&packet, size, kAlign2, &values);
        if (!offset) {
            return kArcpStatusMsgSize;
        }
        std::memset(values, 0, size);
        auto *bytes = static_cast<uint8_t *>(values);
        // Given values are copied in order until either the list or the array runs out. Extra
        // values are dropped, missing ones stay 0, and flag values keep their low 16 bits.
        for (uint32_t i = 0; given != answer.model.rxflowStats.end() && i < given->second.size() &&
                             (i + 1) * valueSize <= size;
             ++i) {
            if (valueSize == kStatsFlagsValueSize) {
                dgcp_be16_store(bytes + i * valueSize, static_cast<uint16_t>(given->second[i]));
            } else {
                dgcp_be32_store(bytes + i * valueSize, given->second[i]);
            }
        }
        dgcp_offset_store(packet.bytes + kStatsArrayField, offset);
    }
    return kArcpStatusSuccess;
}

// Adds every listed block before writing any name, since names are appended behind the blocks. Ids
// index displayGroups from 1.
bool buildDisplayGroups(Answer &answer, const std::vector<uint16_t> &ids)
{
    dgcp_packet &packet = answer.packet;
    // The list count is one byte wide.
    if (!dgcp_packet_init_offset_list(&packet, static_cast<uint8_t>(ids.size()))) {
        return false;
    }
    std::vector<uint8_t *> blocks;
    for (uint16_t id : ids) {
        auto *block = static_cast<uint8_t *>(dgcp_packet_add_listed_block(&packet, kDisplayGroupSize, kAlign2));
        if (!block) {
            return false;
        }
        dgcp_be16_store(block + kDisplayGroupId, id);
        blocks.push_back(block);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        if (!putString(packet, blocks[i] + kDisplayGroupName, answer.model.displayGroups[ids[i] - 1])) {
            return false;
        }
    }
    return true;
}

// Display groups have no kind of their own. Every kind reports the full group count and a group's
// number is its id, so a query of any kind pages through the same list.
uint16_t answerDisplayGroups(Answer &answer)
{
    uint16_t count = static_cast<uint16_t>(answer.model.displayGroups.size());
    std::vector<uint16_t> ids;
    if (!typedIds(
            answer.request, count, [count](uint16_t) { return count; },
            [](uint16_t, uint16_t number) { return number; }, ids)) {
        return kArcpStatusInvalidData;
    }
    return answerPage(answer, ids, buildDisplayGroups);
}

} // namespace

// Several opcodes share answerDone or answerFlowStats. answerFlowStats tells the statistics
// opcodes apart by reading the request's opcode.
const Route kPropertyRoutes[] = {
    {ARCP_OP_PROPERTIES, answerProperties},
    {ARCP_OP_SET_PROPERTIES, answerSetProperties},
    {ARCP_OP_RX_PORT_RANGE, answerPortRange},
    {ARCP_OP_LOCKDOWN_ON, answerLockdownOn},
    {ARCP_OP_LOCKDOWN_OFF, answerLockdownOff},
    {ARCP_OP_DEVICE_REQUEST_1E40, answerDone},
    {ARCP_OP_DEVICE_REQUEST_1E41, answerDone},
    {ARCP_OP_STORE_CONFIG, answerDone},
    {ARCP_OP_FOLLOW_UP_1F11, answerDone},
    {ARCP_OP_CLEAR_CONFIG, answerDone},
    {ARCP_OP_FOLLOW_UP_3210, answerDone},
    {ARCP_OP_RXFLOW_ERROR_FLAGS, answerFlowStats},
    {ARCP_OP_RXFLOW_EARLY_PACKETS, answerFlowStats},
    {ARCP_OP_RXFLOW_LATE_PACKETS, answerFlowStats},
    {ARCP_OP_RXFLOW_DROPPED_PACKETS, answerFlowStats},
    {ARCP_OP_RXFLOW_OUT_OF_ORDER_PACKETS, answerFlowStats},
    {ARCP_OP_RXFLOW_MAX_LATENCY, answerFlowStats},
    {ARCP_OP_DISPLAY_GROUPS, answerDisplayGroups},
};
// Derived from the array, so adding a route needs no other change.
const size_t kPropertyRouteCount = sizeof(kPropertyRoutes) / sizeof(kPropertyRoutes[0]);

} // namespace vexa::test::arcp_fake
