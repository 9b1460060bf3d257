// Transmit side of the fake ARCP device's answers: transmit channel queries
// in both layouts, signal reference levels, labels, channel renames (both
// sides), and the transmit channel flag and request commands.
#include "arcp_channel.h"
#include "arcp_flow_records.h"
#include "arcp_header.h"
#include "fake_arcp_answer_support.h"
#include "fake_arcp_answers.h"

#include <strings.h>

#include <cstring>

namespace vexa::test::arcp_fake {

namespace {

// Old-layout transmit channel item {id, flags, format, name}.
constexpr uint32_t kTxItemFlags = 2;
constexpr uint32_t kTxItemFormat = 4;
constexpr uint32_t kTxItemName = 6;
// Item flags bits 1-3 are the channel's flag bits 0-2.
constexpr unsigned int kTxFlagShift = 1;
constexpr uint16_t kTxFlagMask = 0x7;
// Commands 0x2020/0x2021 work on channel flag 2, 0x2022/0x2023 on flag 4.
constexpr uint16_t kTxFlag2 = 0x2;
constexpr uint16_t kTxFlag4 = 0x4;
// Name items {a, b, offset of a name}, label items {id, channel, name}.
constexpr uint32_t kNameItemSize = 6;
constexpr uint32_t kRxRenameItemSize = 4;
constexpr uint32_t kLevelItemSize = 6;

int16_t noLevel()
{
    return static_cast<int16_t>(kArcpNoLevel);
}

uint32_t txRecordFlags(const ArcpTxChannel &channel)
{
    uint32_t flags = static_cast<uint32_t>(channel.flags & kTxFlagMask) << kTxFlagShift;
    if (channel.level != noLevel()) {
        flags |= kFlagHasLevel;
    }
    return flags;
}

// ---------------------------------------------------------------------------
// Transmit channels

bool buildTxItems(Answer &answer, const std::vector<uint16_t> &ids)
{
    dgcp_packet &packet = answer.packet;
    dgcp_packet_init_list(&packet);
    std::vector<uint8_t *> items;
    for (uint16_t id : ids) {
        auto *item = static_cast<uint8_t *>(dgcp_packet_add_list_item(&packet, k_arcp_txchannel_item_size));
        if (!item) {
            return false;
        }
        dgcp_be16_store(item, id);
        items.push_back(item);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        const ArcpTxChannel &channel = answer.model.tx[ids[i] - 1];
        uint8_t *item = items[i];
        dgcp_be16_store(item + kTxItemFlags, static_cast<uint16_t>(txRecordFlags(channel)));
        aurel_media_format format = channelFormat(kArcpKindAudio, channel.sampleRate, channel.encoding);
        if (arcp_format_put(&packet, &format, item + kTxItemFormat) != AUD_SUCCESS ||
            !putString(packet, item + kTxItemName, currentName(channel.name, channel.defaultName))) {
            return false;
        }
    }
    return true;
}

bool buildTxRecords(Answer &answer, const std::vector<uint16_t> &ids)
{
    dgcp_packet &packet = answer.packet;
    if (!dgcp_packet_init_offset_list(&packet, static_cast<uint8_t>(ids.size()))) {
        return false;
    }
    for (uint16_t id : ids) {
        const ArcpTxChannel &channel = answer.model.tx[id - 1];
        arcp_record_desc desc{};
        desc.id = id;
        desc.kind = channel.kind;
        desc.number = answer.model.txNumber(id);
        desc.flags = txRecordFlags(channel);
        desc.name = channel.name.c_str();
        desc.default_name = channel.defaultName.c_str();
        desc.value36 = channel.displayGroup;
        void *blocks[k_dgcp_chain_max_blocks] = {};
        if (arcp_record_head_write(&packet, &desc, blocks, nullptr) != AUD_SUCCESS) {
            return false;
        }
        aurel_media_format format = channelFormat(channel.kind, channel.sampleRate, channel.encoding);
        if (arcp_format_put(&packet, &format, static_cast<uint8_t *>(blocks[0]) + kHeadFormat) != AUD_SUCCESS) {
            return false;
        }
    }
    return true;
}

uint16_t answerTxChannels(Answer &answer)
{
    std::vector<uint16_t> ids;
    if (!rangeIds(answer.request, static_cast<uint16_t>(answer.model.tx.size()), ids)) {
        return kArcpStatusInvalidData;
    }
    std::vector<uint16_t> audio;
    for (uint16_t id : ids) {
        if (answer.model.tx[id - 1].kind == kArcpKindAudio) {
            audio.push_back(id);
        }
    }
    return answerPage(answer, audio, buildTxItems);
}

uint16_t answerTxChannelsTyped(Answer &answer)
{
    const ArcpDeviceModel &model = answer.model;
    std::vector<uint16_t> ids;
    if (!typedIds(
            answer.request, static_cast<uint16_t>(model.tx.size()),
            [&model](uint16_t kind) { return model.txCount(kind); },
            [&model](uint16_t kind, uint16_t number) { return model.txIdOf(kind, number); }, ids)) {
        return kArcpStatusInvalidData;
    }
    return answerPage(answer, ids, buildTxRecords);
}

// 0x2032: {first, last, level} items, one per run of equal levels.
uint16_t answerLevels(Answer &answer)
{
    const ArcpDeviceModel &model = answer.model;
    dgcp_packet_init_list(&answer.packet);
    for (uint16_t id = 1; id <= model.tx.size(); ++id) {
        int16_t level = model.tx[id - 1].level;
        if (!arcp_value_item_add_merged(&answer.packet, id, id, static_cast<uint16_t>(level))) {
            return kArcpStatusMsgSize;
        }
    }
    return kArcpStatusSuccess;
}

// 0x2033: items {first, last, level}; {0, n} is channel n, {1, 0} every
// channel.
uint16_t answerSetLevels(Answer &answer)
{
    ArcpDeviceModel &model = answer.model;
    std::vector<const uint8_t *> items;
    if (!reservedItems(answer.request, kLevelItemSize, items) || items.empty()) {
        return kArcpStatusInvalidData;
    }
    std::vector<std::pair<std::vector<uint16_t>, int16_t>> changes;
    for (const uint8_t *item : items) {
        uint16_t first = dgcp_be16_load(item);
        uint16_t last = dgcp_be16_load(item + 2);
        if (!arcp_range_clamp(&first, &last, static_cast<uint16_t>(model.tx.size()))) {
            return kArcpStatusInvalidData;
        }
        std::vector<uint16_t> ids;
        for (uint32_t id = first; id <= last; ++id) {
            ids.push_back(static_cast<uint16_t>(id));
        }
        changes.push_back({ids, static_cast<int16_t>(dgcp_be16_load(item + 4))});
    }
    for (const auto &change : changes) {
        for (uint16_t id : change.first) {
            model.tx[id - 1].level = change.second;
        }
    }
    return kArcpStatusSuccess;
}

uint16_t setTxFlag(Answer &answer, uint16_t flag, bool on)
{
    std::vector<uint16_t> ids;
    if (!rangeIds(answer.request, static_cast<uint16_t>(answer.model.tx.size()), ids)) {
        return kArcpStatusInvalidData;
    }
    for (uint16_t id : ids) {
        uint16_t &flags = answer.model.tx[id - 1].flags;
        flags = static_cast<uint16_t>(on ? flags | flag : flags & ~flag);
    }
    return kArcpStatusSuccess;
}

uint16_t answerFlag2Set(Answer &answer)
{
    return setTxFlag(answer, kTxFlag2, true);
}

uint16_t answerFlag2Clear(Answer &answer)
{
    return setTxFlag(answer, kTxFlag2, false);
}

uint16_t answerFlag4Set(Answer &answer)
{
    return setTxFlag(answer, kTxFlag4, true);
}

uint16_t answerFlag4Clear(Answer &answer)
{
    return setTxFlag(answer, kTxFlag4, false);
}

// Channel requests that only ask the device to act: the range must name
// channels of the device.
uint16_t answerTxChannelRequest(Answer &answer)
{
    std::vector<uint16_t> ids;
    return rangeIds(answer.request, static_cast<uint16_t>(answer.model.tx.size()), ids) && !ids.empty()
               ? kArcpStatusSuccess
               : kArcpStatusInvalidData;
}

uint16_t answerRxChannelRequest(Answer &answer)
{
    std::vector<uint16_t> ids;
    return rangeIds(answer.request, static_cast<uint16_t>(answer.model.rx.size()), ids) && !ids.empty()
               ? kArcpStatusSuccess
               : kArcpStatusInvalidData;
}

// ---------------------------------------------------------------------------
// Labels

// 0x2010: the label items of the ids asked for that carry a channel.
bool buildLabels(Answer &answer, const std::vector<uint16_t> &ids)
{
    dgcp_packet &packet = answer.packet;
    dgcp_packet_init_list(&packet);
    std::vector<std::pair<uint8_t *, uint16_t>> items;
    for (uint16_t id : ids) {
        auto *item = static_cast<uint8_t *>(dgcp_packet_add_list_item(&packet, k_arcp_label_item_size));
        if (!item) {
            return false;
        }
        items.push_back({item, id});
    }
    for (const auto &entry : items) {
        const ArcpLabel &label = answer.model.labels[entry.second - 1];
        dgcp_be16_store(entry.first, entry.second);
        dgcp_be16_store(entry.first + 2, label.channel);
        if (!putString(packet, entry.first + 4, label.name)) {
            return false;
        }
    }
    return true;
}

uint16_t answerLabels(Answer &answer)
{
    std::vector<uint16_t> asked;
    if (!rangeIds(answer.request, static_cast<uint16_t>(answer.model.labels.size()), asked)) {
        return kArcpStatusInvalidData;
    }
    // Free labels are left out: the client reads a label it asked for and
    // did not get as free.
    std::vector<uint16_t> ids;
    for (uint16_t id : asked) {
        if (answer.model.labels[id - 1].channel) {
            ids.push_back(id);
        }
    }
    return answerPage(answer, ids, buildLabels);
}

uint16_t findLabel(const ArcpDeviceModel &model, const char *name)
{
    for (size_t i = 0; i < model.labels.size(); ++i) {
        if (model.labels[i].channel && strcasecmp(model.labels[i].name.c_str(), name) == 0) {
            return static_cast<uint16_t>(i + 1);
        }
    }
    return 0;
}

uint16_t freeLabel(const ArcpDeviceModel &model)
{
    for (size_t i = 0; i < model.labels.size(); ++i) {
        if (!model.labels[i].channel) {
            return static_cast<uint16_t>(i + 1);
        }
    }
    return 0;
}

// A label batch's item without a name on a channel: the channel goes by its
// default name, so the label the item names, which that channel must carry,
// is given up; without a label id nothing changes.
uint16_t applyUnnamedLabel(ArcpDeviceModel &model, uint16_t id, uint16_t channel)
{
    uint16_t txId = model.txIdOf(kArcpKindAudio, channel);
    if (!txId || (id && model.labels[id - 1].channel != txId)) {
        return kArcpStatusInvalidData;
    }
    if (id) {
        model.labels[id - 1] = ArcpLabel{};
    }
    return kArcpStatusSuccess;
}

// 0x2011: items {label id, channel number, name}. Without a name, label id
// with channel 0 frees the label (with a channel see applyUnnamedLabel).
// With a name the label (the given id, the one already carrying the name, or
// a free one) goes to the channel, and the answer names the label id used.
uint16_t answerSetLabels(Answer &answer)
{
    ArcpDeviceModel &model = answer.model;
    std::vector<const uint8_t *> items;
    if (!reservedItems(answer.request, kNameItemSize, items) || items.empty()) {
        return kArcpStatusInvalidData;
    }
    ArcpDeviceModel changed = model;
    std::vector<uint16_t> used;
    for (const uint8_t *item : items) {
        uint16_t id = dgcp_be16_load(item);
        uint16_t channel = dgcp_be16_load(item + 2);
        const char *name = requestString(answer.request, item + 4, 0);
        if (id > changed.labels.size()) {
            return kArcpStatusInvalidData;
        }
        if (!name && channel != 0) {
            uint16_t status = applyUnnamedLabel(changed, id, channel);
            if (status != kArcpStatusSuccess) {
                return status;
            }
            continue;
        }
        if (!name) {
            if (id == 0) {
                return kArcpStatusInvalidData;
            }
            changed.labels[id - 1] = ArcpLabel{};
            continue;
        }
        if (!channelNameValid(name) || channel == 0 || channel > changed.txCount(kArcpKindAudio)) {
            return kArcpStatusInvalidData;
        }
        uint16_t holder = findLabel(changed, name);
        uint16_t target = id ? id : (holder ? holder : freeLabel(changed));
        if (!target) {
            return kArcpStatusInvalidState;
        }
        // A name belongs to one label only.
        if (holder && holder != target) {
            changed.labels[holder - 1] = ArcpLabel{};
        }
        changed.labels[target - 1].channel = changed.txIdOf(kArcpKindAudio, channel);
        changed.labels[target - 1].name = name;
        used.push_back(target);
    }
    model = std::move(changed);
    arcp_range_query_init(&answer.packet);
    for (uint16_t id : used) {
        if (!arcp_range_query_add(&answer.packet, 0, id)) {
            return kArcpStatusMsgSize;
        }
    }
    return kArcpStatusSuccess;
}

// A channel's custom name; NULL or the default name resets it.
void renameTxChannel(ArcpTxChannel &channel, const char *name)
{
    channel.name = name && strcasecmp(name, channel.defaultName.c_str()) != 0 ? name : "";
}

void renameRxChannel(ArcpRxChannel &channel, const char *name)
{
    channel.name = name && strcasecmp(name, channel.defaultName.c_str()) != 0 ? name : "";
}

// 0x2013: items {label id, channel number, name}. A label id of a label on
// that channel renames the label; any other label id gives its name up to
// the channel; without one the channel takes the name (none: its default).
uint16_t answerTxRename(Answer &answer)
{
    std::vector<const uint8_t *> items;
    if (!reservedItems(answer.request, kNameItemSize, items) || items.empty()) {
        return kArcpStatusInvalidData;
    }
    ArcpDeviceModel changed = answer.model;
    for (const uint8_t *item : items) {
        uint16_t labelId = dgcp_be16_load(item);
        uint16_t number = dgcp_be16_load(item + 2);
        const char *name = requestString(answer.request, item + 4, 0);
        uint16_t id = changed.txIdOf(kArcpKindAudio, number);
        if (!id || labelId > changed.labels.size() || (name && !channelNameValid(name))) {
            return kArcpStatusInvalidData;
        }
        if (labelId && changed.labels[labelId - 1].channel == id) {
            if (!name) {
                return kArcpStatusInvalidData;
            }
            changed.labels[labelId - 1].name = name;
            continue;
        }
        if (labelId) {
            changed.labels[labelId - 1] = ArcpLabel{};
        }
        renameTxChannel(changed.tx[id - 1], name);
    }
    answer.model = std::move(changed);
    return kArcpStatusSuccess;
}

// Renames of the new layout: sized arrays of {number, kind, name}.
template <typename Rename>
uint16_t renameTyped(Answer &answer, const std::function<uint16_t(uint16_t, uint16_t)> &idOf, Rename rename)
{
    std::vector<const uint8_t *> items;
    if (!sizedItems(answer.request, kNameItemSize, items) || items.empty()) {
        return kArcpStatusInvalidData;
    }
    std::vector<std::pair<uint16_t, const char *>> changes;
    for (const uint8_t *item : items) {
        uint16_t id = idOf(dgcp_be16_load(item + 2), dgcp_be16_load(item));
        const char *name = requestString(answer.request, item + 4, 0);
        if (!id || (name && !channelNameValid(name))) {
            return kArcpStatusInvalidData;
        }
        changes.push_back({id, name});
    }
    for (const auto &change : changes) {
        rename(change.first, change.second);
    }
    return kArcpStatusSuccess;
}

uint16_t answerTxRenameTyped(Answer &answer)
{
    ArcpDeviceModel &model = answer.model;
    return renameTyped(
        answer, [&model](uint16_t kind, uint16_t number) { return model.txIdOf(kind, number); },
        [&model](uint16_t id, const char *name) { renameTxChannel(model.tx[id - 1], name); });
}

uint16_t answerRxRenameTyped(Answer &answer)
{
    ArcpDeviceModel &model = answer.model;
    return renameTyped(
        answer, [&model](uint16_t kind, uint16_t number) { return model.rxIdOf(kind, number); },
        [&model](uint16_t id, const char *name) { renameRxChannel(model.rx[id - 1], name); });
}

// 0x3001: items {channel id, name}; no name resets to the default.
uint16_t answerRxRename(Answer &answer)
{
    ArcpDeviceModel &model = answer.model;
    std::vector<const uint8_t *> items;
    if (!reservedItems(answer.request, kRxRenameItemSize, items) || items.empty()) {
        return kArcpStatusInvalidData;
    }
    std::vector<std::pair<uint16_t, const char *>> changes;
    for (const uint8_t *item : items) {
        uint16_t id = dgcp_be16_load(item);
        const char *name = requestString(answer.request, item + 2, 0);
        if (id == 0 || id > model.rx.size() || (name && !channelNameValid(name))) {
            return kArcpStatusInvalidData;
        }
        changes.push_back({id, name});
    }
    for (const auto &change : changes) {
        renameRxChannel(model.rx[change.first - 1], change.second);
    }
    return kArcpStatusSuccess;
}

} // namespace

const Route kTxRoutes[] = {
    {ARCP_OP_TXCHANNELS, answerTxChannels},
    {ARCP_OP_TXCHANNELS_TYPED, answerTxChannelsTyped},
    {ARCP_OP_TX_SIGNAL_LEVELS, answerLevels},
    {ARCP_OP_SET_TX_SIGNAL_LEVELS, answerSetLevels},
    {ARCP_OP_TXCHANNEL_FLAG2_SET, answerFlag2Set},
    {ARCP_OP_TXCHANNEL_FLAG2_CLEAR, answerFlag2Clear},
    {ARCP_OP_TXCHANNEL_FLAG4_SET, answerFlag4Set},
    {ARCP_OP_TXCHANNEL_FLAG4_CLEAR, answerFlag4Clear},
    {ARCP_OP_TXCHANNEL_REQUEST_2030, answerTxChannelRequest},
    {ARCP_OP_TXCHANNEL_REQUEST_2031, answerTxChannelRequest},
    {ARCP_OP_RXCHANNEL_REQUEST_3030, answerRxChannelRequest},
    {ARCP_OP_RXCHANNEL_REQUEST_3031, answerRxChannelRequest},
    {ARCP_OP_TXLABELS, answerLabels},
    {ARCP_OP_SET_TXLABELS, answerSetLabels},
    {ARCP_OP_TXCHANNEL_RENAME, answerTxRename},
    {ARCP_OP_TXCHANNEL_RENAME_TYPED, answerTxRenameTyped},
    {ARCP_OP_RXCHANNEL_RENAME, answerRxRename},
    {ARCP_OP_RXCHANNEL_RENAME_TYPED, answerRxRenameTyped},
};
const size_t kTxRouteCount = sizeof(kTxRoutes) / sizeof(kTxRoutes[0]);

} // namespace vexa::test::arcp_fake
