// The routing resources of a peer Aurel device as the fake ARCP device keeps
// them: names, channels of each media kind, transmit labels, flows and
// device properties. Queries are answered from it and commands change it the
// way a device would, so a test can read back what a routing client did.
//
// Channels carry device-wide ids: transmit (and receive) channels are
// numbered 1..n in the order of the vector, and kinds must be grouped in the
// order 3, 4, 5. A channel's number within its kind follows from that order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexa::test {

// Wire values shared by the model and the answers.
constexpr uint16_t kArcpFakeVersion = 0x2808;
constexpr uint16_t kArcpNoLevel = 0x7FFF;
constexpr uint16_t kArcpKindAudio = 3;
constexpr uint16_t kArcpKindVideo = 4;
constexpr uint16_t kArcpKindAncillary = 5;
constexpr uint32_t kArcpDefaultSampleRate = 48000;
constexpr uint16_t kArcpDefaultEncoding = 24;

struct ArcpTxChannel {
    uint16_t kind = kArcpKindAudio;
    std::string name;  // custom name; "" when the channel has none
    std::string defaultName;
    uint16_t flags = 0;  // the channel's flag bits 0-2
    int16_t level = static_cast<int16_t>(kArcpNoLevel);
    uint32_t sampleRate = kArcpDefaultSampleRate;
    uint16_t encoding = kArcpDefaultEncoding;
    uint16_t displayGroup = 0;
};

struct ArcpRxChannel {
    uint16_t kind = kArcpKindAudio;
    std::string name;  // custom name; "" when the channel has none
    std::string defaultName;
    // The record's flag word: bits 4-5 status, bit 3 local subscription
    // allowed, bit 10 channel flag 2. Bit 8 (level given) follows `level`.
    uint16_t flags = 0;
    std::string subscribedChannel;  // "" when not subscribed
    std::string subscribedDevice;
    uint8_t subscriptionStatus = 0;
    uint8_t interfaceMask = 1;
    uint8_t receiveBits = 0;
    int16_t level = static_cast<int16_t>(kArcpNoLevel);
    uint32_t sampleRate = kArcpDefaultSampleRate;
    uint16_t encoding = kArcpDefaultEncoding;
    uint16_t displayGroup = 0;
    uint16_t flowId = 0;  // receive flow carrying the subscription, 0 none
};

// Label ids are positions in the label vector (1-based); a label without a
// name is free.
struct ArcpLabel {
    uint16_t channel = 0;
    std::string name;
};

struct ArcpTxFlow {
    uint16_t id = 0;  // 0: free
    uint16_t kind = kArcpKindAudio;
    std::string name;
    uint32_t latencyNs = 1000000;
    uint32_t sampleRate = kArcpDefaultSampleRate;
    uint16_t encoding = kArcpDefaultEncoding;
    uint32_t address = 0;  // IPv4, host order; 0: none
    uint16_t port = 0;
    std::vector<uint16_t> slots;  // transmit channel number per slot, 0 empty
    uint32_t flags = 0;
};

struct ArcpRxFlow {
    uint16_t id = 0;  // 0: free
    uint16_t kind = kArcpKindAudio;
    std::string name;
    std::string device;  // transmit device the flow comes from
    uint32_t latencyNs = 1000000;
    uint32_t sampleRate = kArcpDefaultSampleRate;
    uint16_t encoding = kArcpDefaultEncoding;
    uint32_t address = 0;  // IPv4, host order; 0: none
    uint16_t port = 0;
    uint8_t receiveState = 0;
    // Receive channel ids per slot; a slot may feed several channels.
    std::vector<std::vector<uint16_t>> slots;
    uint32_t flags = 0;
};

// flags: bit 0 available, bit 1 writable (as the availability answer says).
struct ArcpProperty {
    uint16_t id = 0;
    uint16_t flags = 0x3;
    uint32_t value = 0;
    std::string text;  // for string properties (id 0x8021)
};

// Limits of one media kind that the channel vectors do not give.
struct ArcpKindLimits {
    uint16_t interfaces = 1;
    uint16_t txFlows = 0;
    uint16_t rxFlows = 0;
    uint16_t txFlowSlots = 0;
    uint16_t rxFlowSlots = 0;
};

struct ArcpDeviceModel {
    uint16_t version = kArcpFakeVersion;
    // 0x1000 new opcodes (typed queries, records), 0x0100 names via 0x1003,
    // 0x0200 transmit signal reference levels.
    uint16_t capabilityFlags = 0x1100;
    uint32_t capabilityFlags2 = 0;
    uint16_t rxflowErrorFlags = 0;
    uint16_t rxflowStatsMask = 0;
    // Values of the receive flow statistics answers by opcode (0x4000 error
    // flags, 0x4010-0x4020 counters), flow by flow and within a flow
    // interface by interface, over the audio receive flows and interfaces;
    // values not given are 0.
    std::map<uint16_t, std::vector<uint32_t>> rxflowStats;
    // The two 32-bit values every statistics answer carries.
    std::array<uint32_t, 2> rxflowStatsPair{};
    // Display group names; their count is the capability's group count.
    std::vector<std::string> displayGroups;
    bool lockdown = false;  // set by 0x1601, cleared by 0x1602
    // major, minor, patch in the first three bytes
    uint32_t softwareVersion = 0x04020100;
    uint16_t infoValue = 0;

    std::string name = "fake-arcp";
    std::string defaultName = "fake-arcp";
    std::string advertisedName;  // "" advertises no different name

    std::vector<ArcpTxChannel> tx;
    std::vector<ArcpRxChannel> rx;
    std::vector<ArcpLabel> labels;
    std::vector<ArcpTxFlow> txFlows;  // capacity: the limits' txFlows
    std::vector<ArcpRxFlow> rxFlows;
    std::vector<ArcpProperty> properties;
    // Kinds 3, 4, 5 in that order.
    std::array<ArcpKindLimits, 3> limits{};

    // Items one answer carries at most; 0: as many as fit in a packet.
    uint16_t pageSize = 0;
    // Subscription status a subscribe request leaves on the channel.
    uint8_t subscribeStatus = 1;
    // Receive port range of the 0x3300 answer.
    uint16_t rxPortFirst = 14336;
    uint16_t rxPortLast = 14591;

    // Adds channels of a kind with default names "01", "02", ... counted
    // within the kind. Kinds must be added in the order 3, 4, 5.
    void addChannels(uint16_t kind, uint16_t txCount, uint16_t rxCount);
    ArcpKindLimits &kindLimits(uint16_t kind);
    const ArcpKindLimits &kindLimits(uint16_t kind) const;
    // The channel's number within its kind (1-based), 0 for no such id.
    uint16_t txNumber(uint16_t id) const;
    uint16_t rxNumber(uint16_t id) const;
    // Device-wide id of the number-th channel of a kind, 0 when none.
    uint16_t txIdOf(uint16_t kind, uint16_t number) const;
    uint16_t rxIdOf(uint16_t kind, uint16_t number) const;
    uint16_t txCount(uint16_t kind) const;
    uint16_t rxCount(uint16_t kind) const;
    // Kinds that have at least one channel or an interface limit set.
    bool hasKind(uint16_t kind) const;
    ArcpProperty *property(uint16_t id);
    const ArcpRxChannel *rxChannel(uint16_t id) const;
};

// A device with 8 transmit and 8 receive audio channels, 4 flows each way
// and 8 labels, named "fake-arcp".
ArcpDeviceModel defaultArcpDeviceModel();

} // namespace vexa::test
