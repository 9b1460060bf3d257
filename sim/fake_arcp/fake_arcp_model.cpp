/*
 * Keeps the device's channels in flat transmit and receive vectors, where a channel's 1-based
 * position is its device-wide id. A channel's number within its kind is found by counting the
 * channels of that kind up to it. Per-kind flow limits sit in a three-entry array chosen by kind.
 * defaultArcpDeviceModel builds an eight-channel audio device with flows, labels and a property
 * table.
 */
#include "fake_arcp_model.h"

#include <cstdio>

namespace vexa::test {

namespace {

// Default channel names count within the kind: "01", "02", ...
constexpr const char *kDefaultNameFormat = "%02u";
// Room for the largest 16-bit count in "%02u", five digits plus the terminator.
constexpr size_t kDefaultNameSize = 8;

// Kinds 3, 4 and 5 map to slots 0, 1 and 2. Any other kind falls back to slot 0, so an unknown
// kind reads and writes the audio limits.
size_t kindIndex(uint16_t kind)
{
    return kind >= kArcpKindAudio && kind <= kArcpKindAncillary ? kind - kArcpKindAudio : 0;
}

std::string defaultChannelName(unsigned int number)
{
    char text[kDefaultNameSize];
    std::snprintf(text, sizeof(text), kDefaultNameFormat, number);
    return text;
}

// Counts the channels of id's kind from the start through id itself, which gives its 1-based
// number in the kind. For example, with kinds [3, 3, 4, 4], id 4 is the second kind-4 channel and
// gives 2. An id of 0 or past the end gives 0.
template <typename Channel>
uint16_t numberOf(const std::vector<Channel> &channels, uint16_t id)
{
    if (id == 0 || id > channels.size()) {
        return 0;
    }
    uint16_t kind = channels[id - 1].kind;
    uint16_t number = 0;
    for (uint16_t i = 0; i < id; ++i) {
        if (channels[i].kind == kind) {
            ++number;
        }
    }
    return number;
}

// Walks the vector in order and returns the position of the number-th channel of the kind. Gives 0
// when the kind has fewer channels than that.
template <typename Channel>
uint16_t idOf(const std::vector<Channel> &channels, uint16_t kind, uint16_t number)
{
    uint16_t seen = 0;
    for (size_t i = 0; i < channels.size(); ++i) {
        if (channels[i].kind == kind && ++seen == number) {
            return static_cast<uint16_t>(i + 1);
        }
    }
    return 0;
}

template <typename Channel>
uint16_t countOf(const std::vector<Channel> &channels, uint16_t kind)
{
    uint16_t count = 0;
    for (const Channel &channel : channels) {
        if (channel.kind == kind) {
            ++count;
        }
    }
    return count;
}

} // namespace

// Default names restart at "01" on each call, so they count within a kind only if each kind is
// added once.
void ArcpDeviceModel::addChannels(uint16_t kind, uint16_t txCount, uint16_t rxCount)
{
    for (uint16_t i = 1; i <= txCount; ++i) {
        ArcpTxChannel channel;
        channel.kind = kind;
        channel.defaultName = defaultChannelName(i);
        tx.push_back(channel);
    }
    for (uint16_t i = 1; i <= rxCount; ++i) {
        ArcpRxChannel channel;
        channel.kind = kind;
        channel.defaultName = defaultChannelName(i);
        rx.push_back(channel);
    }
}

ArcpKindLimits &ArcpDeviceModel::kindLimits(uint16_t kind)
{
    return limits[kindIndex(kind)];
}

const ArcpKindLimits &ArcpDeviceModel::kindLimits(uint16_t kind) const
{
    return limits[kindIndex(kind)];
}

uint16_t ArcpDeviceModel::txNumber(uint16_t id) const
{
    return numberOf(tx, id);
}

uint16_t ArcpDeviceModel::rxNumber(uint16_t id) const
{
    return numberOf(rx, id);
}

uint16_t ArcpDeviceModel::txIdOf(uint16_t kind, uint16_t number) const
{
    return idOf(tx, kind, number);
}

uint16_t ArcpDeviceModel::rxIdOf(uint16_t kind, uint16_t number) const
{
    return idOf(rx, kind, number);
}

uint16_t ArcpDeviceModel::txCount(uint16_t kind) const
{
    return countOf(tx, kind);
}

uint16_t ArcpDeviceModel::rxCount(uint16_t kind) const
{
    return countOf(rx, kind);
}

// Channels on either side or a nonzero flow limit make a kind present. An interface count alone
// does not.
bool ArcpDeviceModel::hasKind(uint16_t kind) const
{
    const ArcpKindLimits &kindLimit = kindLimits(kind);
    return txCount(kind) || rxCount(kind) || kindLimit.txFlows || kindLimit.rxFlows;
}

// Returns the first entry with that id, or null. The pointer is invalidated if properties
// reallocates.
ArcpProperty *ArcpDeviceModel::property(uint16_t id)
{
    for (ArcpProperty &entry : properties) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

const ArcpRxChannel *ArcpDeviceModel::rxChannel(uint16_t id) const
{
    return id && id <= rx.size() ? &rx[id - 1] : nullptr;
}

ArcpDeviceModel defaultArcpDeviceModel()
{
    constexpr uint16_t kChannels = 8;
    constexpr uint16_t kFlows = 4;
    constexpr uint16_t kSlots = 8;
    constexpr uint16_t kLabels = 8;
    ArcpDeviceModel model;
    model.addChannels(kArcpKindAudio, kChannels, kChannels);
    ArcpKindLimits &audio = model.kindLimits(kArcpKindAudio);
    audio.txFlows = kFlows;
    audio.rxFlows = kFlows;
    audio.txFlowSlots = kSlots;
    audio.rxFlowSlots = kSlots;
    // New labels are default-constructed with channel 0, which makes them free.
    model.labels.resize(kLabels);
    // The properties a device query asks for, with plausible values.
    model.properties = {
        {0x0201, 0x3, 1, ""},       {0x8204, 0x3, 1000000, ""}, {0x8205, 0x3, 1000000, ""},
        {0x0210, 0x3, 16, ""},      {0x0211, 0x3, 16, ""},      {0x8218, 0x3, 0, ""},
        {0x8219, 0x1, 0, ""},       {0x8301, 0x3, 1000000, ""}, {0x8302, 0x1, 150000, ""},
        {0x8306, 0x1, 5000000, ""}, {0x8304, 0x3, 250000, ""},  {0x0310, 0x3, 16, ""},
        {0x0311, 0x1, 16, ""},      {0x0303, 0x3, 4, ""},       {0x8021, 0x1, 0, "sub0"},
        {0x00F0, 0x3, 0, ""},       {0x8060, 0x3, 0xEFFF0000u, ""}, {0x0022, 0x3, 2, ""},
        {0x0063, 0x1, 0, ""},
    };
    return model;
}

} // namespace vexa::test
