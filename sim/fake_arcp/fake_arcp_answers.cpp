/*
 * Answers the fake ARCP device's device-level and receive-channel requests, and dispatches every
 * request. fakeArcpAnswer checks the header, then looks the opcode up in the four route tables in
 * turn. The matching handler runs against the caller's ArcpDeviceModel, so names and subscriptions
 * set by one request show in later answers. finish then stamps the status and copies the packet
 * out up to its length. Receive channel ids are 1-based, so handlers reach a channel as rx[id -
 * 1].
 */
#include "fake_arcp_answers.h"

#include "arcp_channel.h"
#include "arcp_device.h"
#include "arcp_flow_records.h"
#include "arcp_header.h"
#include "arcp_name_items.h"
#include "dgcp_packet.h"
#include "fake_arcp_answer_support.h"

#include <cstring>
#include <string>

namespace vexa::test {

namespace arcp_fake {

namespace {

// Old-layout receive channel item.
constexpr uint32_t kRxItemSize = 20;
// These are byte offsets within the 20-byte old-layout item, whose first two bytes hold the BE16
// id. The format, name and level fields take offsets into the packet; the mask, receive bits and
// status fields are single bytes.
constexpr uint32_t kRxItemFlags = 2;
constexpr uint32_t kRxItemFormat = 4;
constexpr uint32_t kRxItemSubChannel = 6;
constexpr uint32_t kRxItemSubDevice = 8;
constexpr uint32_t kRxItemName = 10;
constexpr uint32_t kRxItemInterfaceMask = 12;
constexpr uint32_t kRxItemReceiveBits = 13;
constexpr uint32_t kRxItemSubStatus = 15;
constexpr uint32_t kRxItemLevel = 18;
// Receive channel flag word bit 3: subscriptions to the device itself.
constexpr uint16_t kRxFlagLocalSubscription = 0x8;
// This device name in a subscription means the device itself.
constexpr const char *kLocalDevice = ".";
// Subscription block of new-layout receive channel records.
constexpr uint32_t kSubBlockSize = 12;
// These are offsets within the subscription block: BE16 string offsets for the channel and device
// names, and single bytes for status, mask and receive bits.
constexpr uint32_t kSubBlockChannel = 4;
constexpr uint32_t kSubBlockDevice = 6;
constexpr uint32_t kSubBlockStatus = 9;
constexpr uint32_t kSubBlockInterfaceMask = 10;
constexpr uint32_t kSubBlockReceiveBits = 11;
// 0x1003 names block: the advertised name's offset.
constexpr uint32_t kNamesAdvertisedField = 26;
// Typed subscribe items {number, kind, channel name, device name}.
constexpr uint32_t kTypedSubscribeItemSize = 8;
// Property availability items {BE16 id, BE16 flags}.
constexpr uint32_t kPropertyItemSize = 4;

// ---------------------------------------------------------------------------
// Device

uint16_t answerPing(Answer &)
{
    return kArcpStatusSuccess;
}

uint16_t answerCapabilities(Answer &answer)
{
    // The fixed fields give audio figures where they count channels, flows or interfaces.
    const ArcpDeviceModel &model = answer.model;
    uint32_t values[ARCP_CAPS_FIELD_COUNT] = {};
    values[ARCP_CAPS_FLAGS] = model.capabilityFlags;
    values[ARCP_CAPS_TX_CHANNELS] = model.txCount(kArcpKindAudio);
    values[ARCP_CAPS_RX_CHANNELS] = model.rxCount(kArcpKindAudio);
    const ArcpKindLimits &audio = model.kindLimits(kArcpKindAudio);
    values[ARCP_CAPS_TX_FLOW_SLOTS] = audio.txFlowSlots;
    values[ARCP_CAPS_RX_FLOW_SLOTS] = audio.rxFlowSlots;
    values[ARCP_CAPS_TX_FLOWS] = audio.txFlows;
    values[ARCP_CAPS_RX_FLOWS] = audio.rxFlows;
    values[ARCP_CAPS_TX_LABELS] = static_cast<uint32_t>(model.labels.size());
    values[ARCP_CAPS_INTERFACES] = audio.interfaces;
    values[ARCP_CAPS_FLAGS2] = model.capabilityFlags2;
    values[ARCP_CAPS_RXFLOW_ERROR_FLAGS] = model.rxflowErrorFlags;
    values[ARCP_CAPS_RXFLOW_STATS_MASK] = model.rxflowStatsMask;
    values[ARCP_CAPS_DISPLAY_GROUPS] = static_cast<uint32_t>(model.displayGroups.size());
    // The fields present follow the device's version, not the request's.
    dgcp_header asDevice = *answer.request.header;
    dgcp_be16_store(asDevice.bytes, model.version);
    // The fixed part must fit; otherwise the answer is message-size.
    if (!arcp_capabilities_response_init(&answer.packet, &asDevice, values)) {
        return kArcpStatusMsgSize;
    }
    // Kind blocks are added only when the model claims the new opcodes and its version is above
    // the kind-block threshold.
    if (!(model.capabilityFlags & ARCP_CAPABILITY_NEW_OPCODES) || model.version <= k_arcp_version_kind_blocks_above) {
        return kArcpStatusSuccess;
    }
    std::vector<uint16_t> kinds;
    // Kinds are taken in numeric order from audio to ancillary, and the blocks appear in that
    // order.
    for (uint16_t kind = kArcpKindAudio; kind <= kArcpKindAncillary; ++kind) {
        if (model.hasKind(kind)) {
            kinds.push_back(kind);
        }
    }
    // A model with no kinds answers with the fixed fields alone.
    if (kinds.empty()) {
        return kArcpStatusSuccess;
    }
    uint8_t *block = arcp_capabilities_add_kind_blocks(&answer.packet, static_cast<unsigned int>(kinds.size()));
    if (!block) {
        return kArcpStatusMsgSize;
    }
    for (uint16_t kind : kinds) {
        const ArcpKindLimits &limits = model.kindLimits(kind);
        arcp_kind_block values{};
        values.kind = kind;
        values.first[k_arcp_kind_interfaces] = limits.interfaces;
        values.first[k_arcp_kind_tx_channels] = model.txCount(kind);
        values.first[k_arcp_kind_rx_channels] = model.rxCount(kind);
        values.first[k_arcp_kind_tx_flows] = limits.txFlows;
        values.first[k_arcp_kind_rx_flows] = limits.rxFlows;
        values.second[k_arcp_kind_tx_flow_slots] = limits.txFlowSlots;
        values.second[k_arcp_kind_rx_flow_slots] = limits.rxFlowSlots;
        arcp_capabilities_write_kind_block(block, &values);
        // The blocks are contiguous and of fixed size, so each one starts right after the last.
        block += k_arcp_kind_block_size;
    }
    return kArcpStatusSuccess;
}

uint16_t answerSetName(Answer &answer)
{
    const Request &request = answer.request;
    // The body is the name itself from byte 10, with its NUL.
    uint32_t body = request.length - k_dgcp_header_size;
    const char *text = reinterpret_cast<const char *>(request.bytes + k_dgcp_header_size);
    size_t length = strnlen(text, body);
    // The name must end with a NUL inside the body and stay within the maximum length; e.g. a
    // 6-byte body "Stage\0" gives length 5. A body without a NUL makes length equal body and is
    // refused. The characters themselves are not checked.
    if (body == 0 || length == body || length > k_arcp_device_name_max_length) {
        return kArcpStatusInvalidData;
    }
    // The empty name returns the device to its default name.
    answer.model.name = length ? std::string(text, length) : answer.model.defaultName;
    return kArcpStatusSuccess;
}

uint16_t answerNames(Answer &answer)
{
    const ArcpDeviceModel &model = answer.model;
    std::string name = currentName(model.name, model.defaultName);
    // The body is just the current name as a packet string; an offset of 0 means it did not fit.
    uint16_t offset = dgcp_packet_add_string(&answer.packet, name.c_str());
    return offset ? kArcpStatusSuccess : kArcpStatusMsgSize;
}

uint16_t answerNamesExtended(Answer &answer)
{
    const ArcpDeviceModel &model = answer.model;
    std::string name = currentName(model.name, model.defaultName);
    if (!arcp_names_response_init(&answer.packet, answer.request.header, model.softwareVersion, model.version) ||
        arcp_names_response_set_names(&answer.packet, name.c_str(), model.defaultName.c_str()) != AUD_SUCCESS) {
        return kArcpStatusMsgSize;
    }
    // The builder leaves the header as the request's; the device speaks its
    // own version.
    dgcp_be16_store(answer.packet.bytes, model.version);
    // The advertised name's offset goes at byte 26 of the names block, and is 0 when the model has
    // none.
    if (!putString(answer.packet, answer.packet.bytes + kNamesAdvertisedField, model.advertisedName)) {
        return kArcpStatusMsgSize;
    }
    return kArcpStatusSuccess;
}

uint16_t answerPropertyAvailability(Answer &answer)
{
    // One 4-byte item per property, in model order. Nothing here pages, so a list too long for the
    // packet answers message-size.
    dgcp_packet_init_list(&answer.packet);
    for (const ArcpProperty &property : answer.model.properties) {
        auto *item = static_cast<uint8_t *>(dgcp_packet_add_list_item(&answer.packet, kPropertyItemSize));
        if (!item) {
            return kArcpStatusMsgSize;
        }
        dgcp_be16_store(item, property.id);
        dgcp_be16_store(item + 2, property.flags);
    }
    return kArcpStatusSuccess;
}

// ---------------------------------------------------------------------------
// Receive channels

uint32_t rxRecordFlags(const ArcpRxChannel &channel)
{
    // The has-level flag follows the level alone: a model flag with that bit set is cleared, and
    // the bit is set again only when a level is given.
    uint32_t flags = channel.flags & ~kFlagHasLevel;
    if (channel.level != static_cast<int16_t>(kArcpNoLevel)) {
        flags |= kFlagHasLevel;
    }
    return flags;
}

bool buildRxItems(Answer &answer, const std::vector<uint16_t> &ids)
{
    dgcp_packet &packet = answer.packet;
    dgcp_packet_init_list(&packet);
    std::vector<uint8_t *> items;
    // Every fixed-size item is added before any string, format or block, so the items come first
    // in the list and the data they point to follows them.
    for (uint16_t id : ids) {
        auto *item = static_cast<uint8_t *>(dgcp_packet_add_list_item(&packet, kRxItemSize));
        if (!item) {
            return false;
        }
        dgcp_be16_store(item, id);
        items.push_back(item);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        // rangeIds keeps ids within 1..rx.size(), so this index is in range.
        const ArcpRxChannel &channel = answer.model.rx[ids[i] - 1];
        uint8_t *item = items[i];
        dgcp_be16_store(item + kRxItemFlags, static_cast<uint16_t>(rxRecordFlags(channel)));
        item[kRxItemInterfaceMask] = channel.interfaceMask;
        item[kRxItemReceiveBits] = channel.receiveBits;
        item[kRxItemSubStatus] = channel.subscriptionStatus;
        aurel_media_format format = channelFormat(kArcpKindAudio, channel.sampleRate, channel.encoding);
        if (arcp_format_put(&packet, &format, item + kRxItemFormat) != AUD_SUCCESS ||
            !putString(packet, item + kRxItemSubChannel, channel.subscribedChannel) ||
            !putString(packet, item + kRxItemSubDevice, channel.subscribedDevice) ||
            !putString(packet, item + kRxItemName, currentName(channel.name, channel.defaultName))) {
            return false;
        }
        // A level block is written only for a channel with a level, matching the flag from
        // rxRecordFlags.
        if (channel.level != static_cast<int16_t>(kArcpNoLevel) &&
            !putLevelBlock(packet, item + kRxItemLevel, channel.level)) {
            return false;
        }
    }
    return true;
}

bool buildRxRecords(Answer &answer, const std::vector<uint16_t> &ids)
{
    dgcp_packet &packet = answer.packet;
    // The offset list is sized for the whole page before any record is written.
    if (!dgcp_packet_init_offset_list(&packet, static_cast<uint8_t>(ids.size()))) {
        return false;
    }
    for (uint16_t id : ids) {
        const ArcpRxChannel &channel = answer.model.rx[id - 1];
        bool audio = channel.kind == kArcpKindAudio;
        arcp_record_desc desc{};
        desc.id = id;
        desc.kind = channel.kind;
        desc.number = answer.model.rxNumber(id);
        desc.flags = rxRecordFlags(channel);
        desc.name = channel.name.c_str();
        desc.default_name = channel.defaultName.c_str();
        desc.value36 = channel.displayGroup;
        // The blocks after the head are the subscription block and, for audio only, a level block;
        // they come back as blocks[1] and blocks[2].
        dgcp_block_desc_group further = {{{kSubBlockSize, kAlign2, 0}, {audio ? kLevelBlockSize : 0, kAlign2, 0}},
                                         nullptr};
        void *blocks[k_dgcp_chain_max_blocks] = {};
        if (arcp_record_head_write(&packet, &desc, blocks, &further) != AUD_SUCCESS) {
            return false;
        }
        auto *head = static_cast<uint8_t *>(blocks[0]);
        auto *sub = static_cast<uint8_t *>(blocks[1]);
        sub[kSubBlockStatus] = channel.subscriptionStatus;
        sub[kSubBlockInterfaceMask] = channel.interfaceMask;
        sub[kSubBlockReceiveBits] = channel.receiveBits;
        if (audio) {
            // Audio records always carry the level block, and store the no-level value when the
            // channel has no level.
            dgcp_be16_store(static_cast<uint8_t *>(blocks[2]) + kLevelBlockValue, static_cast<uint16_t>(channel.level));
        }
        aurel_media_format format = channelFormat(channel.kind, channel.sampleRate, channel.encoding);
        if (arcp_format_put(&packet, &format, head + kHeadFormat) != AUD_SUCCESS ||
            !putString(packet, sub + kSubBlockChannel, channel.subscribedChannel) ||
            !putString(packet, sub + kSubBlockDevice, channel.subscribedDevice)) {
            return false;
        }
    }
    return true;
}

uint16_t answerRxChannels(Answer &answer)
{
    std::vector<uint16_t> ids;
    if (!rangeIds(answer.request, static_cast<uint16_t>(answer.model.rx.size()), ids)) {
        return kArcpStatusInvalidData;
    }
    // The old layout knows audio channels only.
    std::vector<uint16_t> audio;
    // Non-audio ids are dropped, so a page can be shorter than the range asked for; e.g. kinds
    // audio, video, audio with range 1..3 give ids 1 and 3.
    for (uint16_t id : ids) {
        if (answer.model.rx[id - 1].kind == kArcpKindAudio) {
            audio.push_back(id);
        }
    }
    return answerPage(answer, audio, buildRxItems);
}

uint16_t answerRxChannelsTyped(Answer &answer)
{
    const ArcpDeviceModel &model = answer.model;
    std::vector<uint16_t> ids;
    if (!typedIds(
            answer.request, static_cast<uint16_t>(model.rx.size()),
            [&model](uint16_t kind) { return model.rxCount(kind); },
            [&model](uint16_t kind, uint16_t number) { return model.rxIdOf(kind, number); }, ids)) {
        return kArcpStatusInvalidData;
    }
    // The typed layout answers channels of every kind as records.
    return answerPage(answer, ids, buildRxRecords);
}

// A subscription names a transmit channel and a transmit device, or "." for
// this device when the channel allows it.
bool subscriptionValid(const ArcpRxChannel &channel, const char *channelName, const char *deviceName)
{
    if (!arcp_name_is_valid(channelName)) {
        return false;
    }
    // "." is taken only when the channel's local-subscription bit is set; any other device name
    // must pass the device-name check.
    if (std::strcmp(deviceName, kLocalDevice) == 0) {
        return (channel.flags & kRxFlagLocalSubscription) != 0;
    }
    return arcp_device_name_is_valid(deviceName) != 0;
}

uint16_t answerSubscribe(Answer &answer)
{
    const Request &request = answer.request;
    ArcpDeviceModel &model = answer.model;
    if (request.length < k_dgcp_list_items_offset) {
        return kArcpStatusInvalidData;
    }
    // The client sends 20-byte items; the batch writer 6-byte ones.
    static const uint32_t kSizes[] = {k_arcp_id_item_large, k_arcp_subscription_item_size};
    // Two name fields are checked per item, at bytes 2 and 4: the channel and the device.
    uint32_t size = namedItemSize(request, kSizes, sizeof(kSizes) / sizeof(kSizes[0]), 2);
    if (!size) {
        return kArcpStatusInvalidData;
    }
    struct Change {
        uint16_t id;
        const char *channel;
        const char *device;
    };
    std::vector<Change> changes;
    // namedItemSize has already checked that count items of this size lie in the packet.
    unsigned int count = request.bytes[k_dgcp_list_count_offset];
    for (unsigned int i = 0; i < count; ++i) {
        const uint8_t *item = request.bytes + k_dgcp_list_items_offset + i * size;
        uint16_t id = dgcp_be16_load(item);
        const char *channelName = requestString(request, item + 2, 0);
        const char *deviceName = requestString(request, item + 4, 0);
        // The channel and device names must be both present (subscribe) or both absent
        // (unsubscribe); id 0 or an id past rx is refused.
        if (id == 0 || id > model.rx.size() || (channelName == nullptr) != (deviceName == nullptr)) {
            return kArcpStatusInvalidData;
        }
        if (channelName && !subscriptionValid(model.rx[id - 1], channelName, deviceName)) {
            return kArcpStatusInvalidData;
        }
        changes.push_back({id, channelName, deviceName});
    }
    // Nothing changes unless every item is sound.
    for (const Change &change : changes) {
        ArcpRxChannel &channel = model.rx[change.id - 1];
        channel.subscribedChannel = change.channel ? change.channel : "";
        channel.subscribedDevice = change.device ? change.device : "";
        // A new subscription takes the model's subscribe status, and an unsubscribe resets the
        // status to 0.
        channel.subscriptionStatus = change.channel ? model.subscribeStatus : 0;
    }
    return kArcpStatusSuccess;
}

// 0x3410: sized array of 8-byte items {number, kind, transmit channel name,
// transmit device name}; both offsets 0 unsubscribe.
uint16_t answerSubscribeTyped(Answer &answer)
{
    ArcpDeviceModel &model = answer.model;
    std::vector<const uint8_t *> items;
    if (!sizedItems(answer.request, kTypedSubscribeItemSize, items)) {
        return kArcpStatusInvalidData;
    }
    struct Change {
        uint16_t id;
        const char *channel;
        const char *device;
    };
    std::vector<Change> changes;
    for (const uint8_t *item : items) {
        // The item holds the number within the kind at byte 0 and the kind at byte 2; id 0 is
        // refused.
        uint16_t id = model.rxIdOf(dgcp_be16_load(item + 2), dgcp_be16_load(item));
        const char *channelName = requestString(answer.request, item + 4, 0);
        const char *deviceName = requestString(answer.request, item + 6, 0);
        if (id == 0 || (channelName == nullptr) != (deviceName == nullptr) ||
            (channelName && !subscriptionValid(model.rx[id - 1], channelName, deviceName))) {
            return kArcpStatusInvalidData;
        }
        changes.push_back({id, channelName, deviceName});
    }
    // As in answerSubscribe, changes apply only after every item has passed.
    for (const Change &change : changes) {
        ArcpRxChannel &channel = model.rx[change.id - 1];
        channel.subscribedChannel = change.channel ? change.channel : "";
        channel.subscribedDevice = change.device ? change.device : "";
        channel.subscriptionStatus = change.channel ? model.subscribeStatus : 0;
    }
    return kArcpStatusSuccess;
}

uint16_t answerUnsubscribe(Answer &answer)
{
    std::vector<uint16_t> ids;
    // A malformed range clears nothing, since this returns before the loop.
    if (!rangeIds(answer.request, static_cast<uint16_t>(answer.model.rx.size()), ids)) {
        return kArcpStatusInvalidData;
    }
    for (uint16_t id : ids) {
        ArcpRxChannel &channel = answer.model.rx[id - 1];
        channel.subscribedChannel.clear();
        channel.subscribedDevice.clear();
        channel.subscriptionStatus = 0;
    }
    return kArcpStatusSuccess;
}

} // namespace

// Each opcode is matched by a linear search, and the first table holding it wins.
const Route kDeviceRoutes[] = {
    {ARCP_OP_PING, answerPing},
    {ARCP_OP_CAPABILITIES, answerCapabilities},
    {ARCP_OP_SET_DEVICE_NAME, answerSetName},
    {ARCP_OP_NAMES, answerNames},
    {ARCP_OP_NAMES_EXTENDED, answerNamesExtended},
    {ARCP_OP_PROPERTY_AVAILABILITY, answerPropertyAvailability},
    {ARCP_OP_RXCHANNELS, answerRxChannels},
    {ARCP_OP_RXCHANNELS_TYPED, answerRxChannelsTyped},
    {ARCP_OP_RXCHANNEL_SUBSCRIBE, answerSubscribe},
    {ARCP_OP_RXCHANNEL_SUBSCRIBE_TYPED, answerSubscribeTyped},
    {ARCP_OP_RXCHANNEL_UNSUBSCRIBE, answerUnsubscribe},
};
const size_t kDeviceRouteCount = sizeof(kDeviceRoutes) / sizeof(kDeviceRoutes[0]);

} // namespace arcp_fake

namespace {

using namespace arcp_fake;

std::vector<uint8_t> finish(Answer &answer, uint16_t status)
{
    // An error answer carries no body the client might mistake for data.
    if (status != kArcpStatusSuccess && status != kArcpStatusMore) {
        // The body is reset here, so handlers may fail midway through a build.
        answer.start();
    }
    // The status is set last, so a handler's packet never decides it.
    dgcp_header_set_status(dgcp_packet_header(&answer.packet), status);
    uint16_t length = dgcp_packet_get_length(&answer.packet);
    return std::vector<uint8_t>(answer.packet.bytes, answer.packet.bytes + length);
}

bool openRequest(const uint8_t *bytes, size_t length, Request &request)
{
    if (!bytes || length < k_dgcp_header_size) {
        return false;
    }
    request.header = reinterpret_cast<const dgcp_header *>(bytes);
    request.bytes = bytes;
    request.length = dgcp_header_check_length(request.header, length);
    // A zero checked length or a request that already carries a status is refused.
    return request.length != 0 && dgcp_header_get_status(request.header) == 0;
}

} // namespace

std::vector<uint8_t> fakeArcpAnswer(ArcpDeviceModel &model, const uint8_t *bytes, size_t length)
{
    Request request{};
    if (!openRequest(bytes, length, request)) {
        // An unreadable request gets an empty vector, meaning no answer at all.
        return {};
    }
    Answer answer{model, request};
    answer.start();
    uint16_t opcode = dgcp_header_get_opcode(request.header);
    struct Table {
        const Route *routes;
        size_t count;
    };
    // The device routes are searched first, then transmit, flow and property routes.
    const Table tables[] = {{kDeviceRoutes, kDeviceRouteCount},
                           {kTxRoutes, kTxRouteCount},
                           {kFlowRoutes, kFlowRouteCount},
                           {kPropertyRoutes, kPropertyRouteCount}};
    for (const Table &table : tables) {
        for (size_t i = 0; i < table.count; ++i) {
            if (table.routes[i].opcode == opcode) {
                return finish(answer, table.routes[i].handler(answer));
            }
        }
    }
    // An opcode found in no table gets a bare not-supported answer.
    return finish(answer, kArcpStatusNotSupported);
}

std::vector<uint8_t> fakeArcpStatusAnswer(const ArcpDeviceModel &model, const uint8_t *bytes, size_t length,
                                          uint16_t status)
{
    Request request{};
    if (!openRequest(bytes, length, request)) {
        return {};
    }
    // Answer needs a mutable model, so it gets a copy and the caller's model stays untouched.
    // start still takes the version from the copy, and any given status is sent over a bare
    // header.
    ArcpDeviceModel copy = model;
    Answer answer{copy, request};
    answer.start();
    return finish(answer, status);
}

} // namespace vexa::test
