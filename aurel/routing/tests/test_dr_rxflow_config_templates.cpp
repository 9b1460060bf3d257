// Receive flow configurations against the fake ARCP device: templates with
// their named slots, the gates on protocol version and device state, the
// 0x3241 records and slot tables a commit sends, and the settings that need
// the device's properties (latency range, unicast receive ports).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "arcp_header.h"
#include "arcp_rxflow_record.h"
#include "dr_device_internal.h"
#include "dr_device_properties.h"
#include "dr_rxflow.h"
#include "dr_rxflow_config.h"
#include "fake_arcp_device.h"
#include "fake_device_fixture.h"
#include "routing_test_device.h"

using namespace routing_test;

namespace {

// The model the tests open has 40 audio receive channels and 8 slots per flow; standalone flows
// here are sized with the same values.
constexpr uint16_t kRxChannels = 40;
constexpr uint16_t kSlotsPerFlow = 8;
// A template flow the device already has, for configurations made from it.
constexpr uint16_t kExistingFlow = 3;

// Lets a Config own a dr_flow_config; release() is used where a commit takes it over.
struct ConfigDeleter {
    void operator()(dr_flow_config *config) const { dr_flow_config_free(config); }
};
using Config = std::unique_ptr<dr_flow_config, ConfigDeleter>;

// A channel number with the name of its slot, comparable and printable so gtest can show a
// mismatch.
struct SlotEntry {
    uint16_t channel;
    std::string name;
    bool operator==(const SlotEntry &other) const { return channel == other.channel && name == other.name; }
};

std::ostream &operator<<(std::ostream &out, const SlotEntry &entry)
{
    return out << "{" << entry.channel << ", " << entry.name << "}";
}

// The default model at the given version, with the 40 channels and the existing flow 3 from
// "tx-dev", slots holding 5 and 6, that the tests rely on.
vexa::test::ArcpDeviceModel deviceModel(uint16_t version)
{
    vexa::test::ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
    model.version = version;
    // Per-kind capability blocks, and the opcodes that go with them, came
    // after the generations tried here.
    if (version <= k_arcp_version_kind_blocks_above)
        model.capabilityFlags &= static_cast<uint16_t>(~ARCP_CAPABILITY_NEW_OPCODES);
    model.rx.clear();
    model.addChannels(vexa::test::kArcpKindAudio, 0, kRxChannels);
    model.kindLimits(vexa::test::kArcpKindAudio).rxFlowSlots = kSlotsPerFlow;
    vexa::test::ArcpRxFlow existing;
    existing.id = kExistingFlow;
    existing.device = "tx-dev";
    existing.slots = {{5}, {6}};
    model.rxFlows.push_back(existing);
    return model;
}

class TemplateConfig : public FakeDeviceFixture {
protected:
    // Opens an active device on the model for version, the fake's own version by default.
    void open(uint16_t version = vexa::test::kArcpFakeVersion) { openActive(deviceModel(version)); }

    // The model's receive channel record for a number, compared by pointer with what the config
    // keeps.
    dr_rxchannel *rx(uint16_t number) { return dr_model_rxchannel_by_kind(device->model, 3, number); }

    // A new channel template on "tx-dev" with the given slot count and flow number; a failure is
    // recorded through EXPECT and yields an empty Config.
    Config channelTemplate(uint16_t slots, uint16_t number = 1)
    {
        dr_flow_config *config = nullptr;
        EXPECT_EQ(dr_flow_config_new_channel_template(device, number, "tx-dev", slots, &config), AUD_SUCCESS);
        return Config(config);
    }

    // A new flow template, flow 1 from "tx-dev" flow "tx-flow"; its slot count comes from the
    // device, not the caller.
    Config flowTemplate()
    {
        dr_flow_config *config = nullptr;
        EXPECT_EQ(dr_flow_config_new_flow_template(device, 1, "tx-dev", "tx-flow", &config), AUD_SUCCESS);
        return Config(config);
    }

    // The device's receive flow as a template decoded from a 44-byte record
    // would leave it in the flow table, and a handle on it.
    dr_flow_handle *templateFlow(uint32_t fields, uint16_t slots)
    {
        dr_rxflow *flow = dr_rxflow_new_standalone(kSlotsPerFlow, 1, kRxChannels);
        flow->head.id = flow->head.number = kExistingFlow;
        flow->head.kind = AUREL_MEDIA_KIND_AUDIO;
        flow->field_mask = fields;
        flow->num_slots = slots;
        strcpy(flow->first_string, "tx-dev");
        strcpy(flow->second_string, "tx-flow");
        dr_rxflow_table_item *item = nullptr;
        // The flow is freed right after being added; the handle comes from the table, and the
        // caller releases it.
        EXPECT_EQ(dr_rxflow_table_add_template(dr_device_rxflow_table(device), flow, &item), AUD_SUCCESS);
        dr_rxflow_free_standalone(flow);
        dr_flow_handle *handle = nullptr;
        EXPECT_EQ(dr_rxflow_table_find_handle(dr_device_rxflow_table(device), kExistingFlow, 3, &handle),
                  AUD_SUCCESS);
        return handle;
    }

    // Runs a request to its completion and answers its result.
    aud_error complete()
    {
        // AUD_ERR_TIMEDOUT when no completion arrives.
        if (!waitCompletions(1))
            return AUD_ERR_TIMEDOUT;
        aud_error result = completions[0].result;
        // Cleared so the next call waits for a fresh completion instead of seeing this one.
        completions.clear();
        return result;
    }

    // The latency range and unicast ports are known only after this query completes.
    void queryProperties()
    {
        ASSERT_EQ(dr_device_query_properties(device, onComplete, nullptr), AUD_SUCCESS);
        ASSERT_EQ(complete(), AUD_SUCCESS);
    }

    // Flattens the named slots in slot order, each slot's channels in the order dr_channel_set_nth
    // gives, so placement and names are checked at once.
    static std::vector<SlotEntry> named(const dr_flow_config *config)
    {
        std::vector<SlotEntry> out;
        for (uint16_t i = 0; i < config->num_named_slots; i++) {
            const dr_flow_config_named_slot &slot = config->named_slots[i];
            for (uint16_t n = 0; n < slot.channels.count; n++)
                out.push_back({dr_channel_set_nth(&slot.channels, n), slot.name});
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// Named slots

TEST_F(TemplateConfig, ChannelTemplateSlotsAreNamedByTransmitChannel)
{
    open();
    // Flow 1 from "tx-dev" with three slots; a channel template names only the device, so the
    // second name is NULL.
    Config config = channelTemplate(3);
    EXPECT_STREQ(dr_flow_config_get_first_name(config.get()), "tx-dev");
    EXPECT_EQ(dr_flow_config_get_second_name(config.get()), nullptr);

    // Receive channels fed by the same transmit channel share its slot.
    ASSERT_EQ(dr_flow_config_add_named_channel(config.get(), rx(1), "A"), AUD_SUCCESS);
    ASSERT_EQ(dr_flow_config_add_named_channel(config.get(), rx(2), "A"), AUD_SUCCESS);
    ASSERT_EQ(dr_flow_config_add_named_channel(config.get(), rx(3), "B"), AUD_SUCCESS);
    EXPECT_EQ(named(config.get()), (std::vector<SlotEntry>{{1, "A"}, {2, "A"}, {3, "B"}}));
    // The third slot is still unnamed and its name is empty.
    EXPECT_EQ(config->named_slots[2].name[0], 0);
    // The slot found is a pointer into named_slots; a channel in no slot gives NULL.
    EXPECT_EQ(dr_flow_config_find_named_slot(config.get(), rx(2)), &config->named_slots[0]);
    EXPECT_EQ(dr_flow_config_find_named_slot(config.get(), rx(4)), nullptr);
    // Names are told apart by case.
    ASSERT_EQ(dr_flow_config_add_named_channel(config.get(), rx(4), "a"), AUD_SUCCESS);
    EXPECT_STREQ(dr_flow_config_find_named_slot(config.get(), rx(4))->name, "a");

    // A channel is fed by one slot only, whatever name it is given again.
    EXPECT_EQ(dr_flow_config_add_named_channel(config.get(), rx(2), "B"), AUD_ERR_ALREADY);
    EXPECT_EQ(dr_flow_config_add_named_channel(config.get(), rx(2), "A"), AUD_ERR_ALREADY);
    // Every slot is named: a fourth transmit channel finds no room.
    EXPECT_EQ(dr_flow_config_add_named_channel(config.get(), rx(5), "C"), AUD_ERR_NOBUFS);

    // The last channel leaving a slot frees it for another name.
    ASSERT_EQ(dr_flow_config_remove_named_channel(config.get(), rx(3)), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_config_remove_named_channel(config.get(), rx(3)), AUD_ERR_NOTFOUND);
    ASSERT_EQ(dr_flow_config_add_named_channel(config.get(), rx(5), "C"), AUD_SUCCESS);
    // C takes slot 1, freed by B, in place, so later slots keep their index and the list reads A,
    // C, then a.
    EXPECT_EQ(dr_flow_config_find_named_slot(config.get(), rx(5)), &config->named_slots[1]);
    // A slot that keeps a channel keeps its name.
    ASSERT_EQ(dr_flow_config_remove_named_channel(config.get(), rx(1)), AUD_SUCCESS);
    EXPECT_STREQ(config->named_slots[0].name, "A");
    EXPECT_EQ(named(config.get()), (std::vector<SlotEntry>{{2, "A"}, {5, "C"}, {4, "a"}}));
}

// Two slots, but the limit counts channels across the template: 32 are taken, 16 under each name,
// and the 33rd finds no room even though "Odd" exists.
TEST_F(TemplateConfig, ChannelTemplateFeedsAtMost32Channels)
{
    open();
    Config config = channelTemplate(2);
    for (uint16_t n = 1; n <= 32; n++)
        ASSERT_EQ(dr_flow_config_add_named_channel(config.get(), rx(n), n % 2 ? "Odd" : "Even"), AUD_SUCCESS) << n;
    EXPECT_EQ(dr_flow_config_add_named_channel(config.get(), rx(33), "Odd"), AUD_ERR_NOBUFS);
    EXPECT_EQ(dr_flow_config_find_named_slot(config.get(), rx(33)), nullptr);
    // Removing one channel makes room for another.
    ASSERT_EQ(dr_flow_config_remove_named_channel(config.get(), rx(32)), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_config_add_named_channel(config.get(), rx(33), "Odd"), AUD_SUCCESS);
}

TEST_F(TemplateConfig, FlowTemplateGivesEachChannelTheFirstFreeSlot)
{
    open();
    Config config = flowTemplate();
    // A flow template starts with all kSlotsPerFlow slots and names the transmit flow as its
    // second name.
    ASSERT_EQ(config->num_named_slots, kSlotsPerFlow);
    EXPECT_STREQ(dr_flow_config_get_second_name(config.get()), "tx-flow");
    // The same name twice still takes two slots: a flow template names its
    // slots per receive channel.
    ASSERT_EQ(dr_flow_config_add_named_channel(config.get(), rx(7), "L"), AUD_SUCCESS);
    ASSERT_EQ(dr_flow_config_add_named_channel(config.get(), rx(2), "L"), AUD_SUCCESS);
    ASSERT_EQ(dr_flow_config_add_named_channel(config.get(), rx(3), "R"), AUD_SUCCESS);
    EXPECT_EQ(named(config.get()), (std::vector<SlotEntry>{{7, "L"}, {2, "L"}, {3, "R"}}));
    ASSERT_EQ(dr_flow_config_remove_named_channel(config.get(), rx(2)), AUD_SUCCESS);
    ASSERT_EQ(dr_flow_config_add_named_channel(config.get(), rx(9), "X"), AUD_SUCCESS);
    // Channel 2 left slot 1 and channel 9 takes it, the first free one, rather than slot 3.
    EXPECT_EQ(dr_flow_config_find_named_slot(config.get(), rx(9)), &config->named_slots[1]);
    // Three slots are in use, so channels 10 to 14 fill the other five and channel 20 finds none.
    for (uint16_t n = 10; n < 10 + kSlotsPerFlow - 3; n++)
        ASSERT_EQ(dr_flow_config_add_named_channel(config.get(), rx(n), "Y"), AUD_SUCCESS) << n;
    EXPECT_EQ(dr_flow_config_add_named_channel(config.get(), rx(20), "Y"), AUD_ERR_NOBUFS);
}

TEST_F(TemplateConfig, OperationsOfOneTypeAreRefusedOnTheOther)
{
    open();
    Config channel = channelTemplate(2);
    dr_flow_config *raw = nullptr;
    ASSERT_EQ(dr_flow_config_new_manual(device, 2, 2, &raw), AUD_SUCCESS);
    Config manual(raw);
    struct Case {
        const char *what;
        std::function<aud_error()> call;
        aud_error result;
    };
    // Calls meant for the other config type give AUD_ERR_INVALIDSTATE; on the right type, NULL
    // arguments give AUD_ERR_INVALIDPARAMETER and a name with a dot or an empty name
    // AUD_ERR_INVALIDDATA.
    const Case cases[] = {
        {"named channel on a manual flow",
         [&] { return dr_flow_config_add_named_channel(manual.get(), rx(1), "A"); }, AUD_ERR_INVALIDSTATE},
        {"named removal on a manual flow", [&] { return dr_flow_config_remove_named_channel(manual.get(), rx(1)); },
         AUD_ERR_INVALIDSTATE},
        {"slot on a template", [&] { return dr_flow_config_set_channel_slot(channel.get(), rx(1), 0); },
         AUD_ERR_INVALIDSTATE},
        {"address on a template", [&] { return dr_flow_config_set_multicast_address(channel.get(), 0, htonl(0xEF000001)); },
         AUD_ERR_INVALIDSTATE},
        {"transport on a template", [&] { return dr_flow_config_set_transport(channel.get(), 2); },
         AUD_ERR_INVALIDSTATE},
        {"no name", [&] { return dr_flow_config_add_named_channel(channel.get(), rx(1), nullptr); },
         AUD_ERR_INVALIDPARAMETER},
        {"no channel", [&] { return dr_flow_config_add_named_channel(channel.get(), nullptr, "A"); },
         AUD_ERR_INVALIDPARAMETER},
        {"a name with a dot", [&] { return dr_flow_config_add_named_channel(channel.get(), rx(1), "A.1"); },
         AUD_ERR_INVALIDDATA},
        {"an empty name", [&] { return dr_flow_config_add_named_channel(channel.get(), rx(1), ""); },
         AUD_ERR_INVALIDDATA},
        {"removal of no channel", [&] { return dr_flow_config_remove_named_channel(channel.get(), nullptr); },
         AUD_ERR_INVALIDPARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.result);
    }
    // No refused call left anything behind in the template.
    EXPECT_TRUE(named(channel.get()).empty());
    EXPECT_EQ(dr_flow_config_get_slot_channel(channel.get(), 0, 0), nullptr);
}

// ---------------------------------------------------------------------------
// Creation gates

TEST_F(TemplateConfig, CreationChecksNamesAndSlots)
{
    open();
    // A 40-character first name, refused by both constructors.
    std::string tooLong(40, 'n');
    struct Case {
        const char *what;
        const char *first;
        const char *second;
        uint16_t slots;
        aud_error channel;
        aud_error flow;
    };
    // Both constructors check the first name alike; only the flow template checks the second name,
    // and only the channel template takes a slot count, which the flow template ignores.
    const Case cases[] = {
        {"fine", "dev", "flow", 2, AUD_SUCCESS, AUD_SUCCESS},
        {"no first name", nullptr, "flow", 2, AUD_ERR_INVALIDPARAMETER, AUD_ERR_INVALIDPARAMETER},
        {"empty first name", "", "flow", 2, AUD_ERR_INVALIDDATA, AUD_ERR_INVALIDDATA},
        {"first name with =", "a=b", "flow", 2, AUD_ERR_INVALIDDATA, AUD_ERR_INVALIDDATA},
        {"first name too long", tooLong.c_str(), "flow", 2, AUD_ERR_INVALIDDATA, AUD_ERR_INVALIDDATA},
        {"second name bad", "dev", "f@x", 2, AUD_SUCCESS, AUD_ERR_INVALIDDATA},
        {"no second name", "dev", nullptr, 2, AUD_SUCCESS, AUD_ERR_INVALIDPARAMETER},
        {"no slots", "dev", "flow", 0, AUD_ERR_INVALIDPARAMETER, AUD_SUCCESS},
        {"more slots than a flow has", "dev", "flow", kSlotsPerFlow + 1, AUD_ERR_INVALIDPARAMETER, AUD_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dr_flow_config *config = nullptr;
        EXPECT_EQ(dr_flow_config_new_channel_template(device, 1, c.first, c.slots, &config), c.channel);
        // A config is handed out exactly when creation succeeds.
        EXPECT_EQ(config != nullptr, c.channel == AUD_SUCCESS);
        dr_flow_config_free(config);
        config = nullptr;
        EXPECT_EQ(dr_flow_config_new_flow_template(device, 1, c.first, c.second, &config), c.flow);
        EXPECT_EQ(config != nullptr, c.flow == AUD_SUCCESS);
        dr_flow_config_free(config);
    }
}

TEST_F(TemplateConfig, TemplatesNeedAnActiveDevice)
{
    open();
    // Leaving the active state is enough for both template types to be refused.
    dr_device_set_state(device, DR_DEVICE_STATE_ERROR, DR_ERR_CAPABILITIES_CHANGED, "test");
    dr_flow_config *config = nullptr;
    EXPECT_EQ(dr_flow_config_new_channel_template(device, 1, "dev", 2, &config), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_flow_config_new_flow_template(device, 1, "dev", "flow", &config), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(config, nullptr);
}

// What each protocol generation allows: templates from 0x2700; manual
// flows and configurations of existing flows from 0x2600, where a template
// configuration can be made but not sent.
struct VersionCase {
    uint16_t version;
    aud_error newTemplate;
    aud_error manual;
    aud_error fromTemplate;
    // What committing a configuration made from the existing channel template returns.
    aud_error commitFromTemplate;
};

class TemplateVersion : public TemplateConfig, public ::testing::WithParamInterface<VersionCase> {};

INSTANTIATE_TEST_SUITE_P(Generations, TemplateVersion,
                         ::testing::Values(VersionCase{0x2500, AUD_ERR_VERSION, AUD_ERR_VERSION, AUD_ERR_VERSION,
                                                       AUD_ERR_VERSION},
                                           VersionCase{0x2600, AUD_ERR_VERSION, AUD_SUCCESS, AUD_SUCCESS,
                                                       AUD_ERR_VERSION},
                                           VersionCase{0x2700, AUD_SUCCESS, AUD_SUCCESS, AUD_SUCCESS, AUD_SUCCESS}));

TEST_P(TemplateVersion, GatesFollowTheProtocolVersion)
{
    const VersionCase &c = GetParam();
    open(c.version);
    dr_flow_config *config = nullptr;
    EXPECT_EQ(dr_flow_config_new_channel_template(device, 1, "dev", 2, &config), c.newTemplate);
    dr_flow_config_free(config);
    config = nullptr;
    EXPECT_EQ(dr_flow_config_new_flow_template(device, 1, "dev", "flow", &config), c.newTemplate);
    dr_flow_config_free(config);
    config = nullptr;
    EXPECT_EQ(dr_flow_config_new_manual(device, 1, 2, &config), c.manual);
    dr_flow_config_free(config);
    config = nullptr;

    // Flow 3 as a channel template, mask 0x151 with two slots, whatever the version.
    dr_flow_handle *handle = templateFlow(0x151, 2);
    ASSERT_EQ(dr_flow_config_from_template_flow(handle, &config), c.fromTemplate);
    if (config) {
        dr_request *request = nullptr;
        aud_error result = dr_flow_config_commit(config, onComplete, &request);
        EXPECT_EQ(result, c.commitFromTemplate);
        // A refused commit leaves the config with the test, which frees it; a successful commit
        // takes it over and must complete.
        if (result != AUD_SUCCESS) {
            dr_flow_config_free(config);
        } else {
            EXPECT_EQ(complete(), AUD_SUCCESS);
        }
    }
    dr_flow_handle_release(&handle);
}

TEST_F(TemplateConfig, ConfigurationOfAnExistingFlowTakesItsTemplateType)
{
    open();
    struct Case {
        const char *what;
        uint32_t fields;
        uint16_t slots;
        aud_error result;
        uint32_t type;
        uint16_t named;
    };
    // 0x151 gives a channel template, type 5, keeping the flow's two slots; 0xC1 a flow template,
    // type 4, with all kSlotsPerFlow slots; the manual mask and an empty mask are refused.
    const Case cases[] = {
        {"channel template", 0x151, 2, AUD_SUCCESS, 5, 2},
        {"flow template", 0xC1, 0, AUD_SUCCESS, 4, kSlotsPerFlow},
        {"manual flow", 0xF00, 2, AUD_ERR_INVALIDPARAMETER, 0, 0},
        {"flow without fields", 0, 2, AUD_ERR_INVALIDPARAMETER, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dr_flow_handle *handle = templateFlow(c.fields, c.slots);
        dr_flow_config *config = nullptr;
        ASSERT_EQ(dr_flow_config_from_template_flow(handle, &config), c.result);
        if (config) {
            EXPECT_EQ(config->type, c.type);
            EXPECT_EQ(config->mode, (uint32_t)DR_FLOW_CONFIG_MODE_FROM_TEMPLATE);
            EXPECT_EQ(config->num_named_slots, c.named);
            EXPECT_EQ(config->flow->head.id, kExistingFlow);
            // The flow's names stay with the flow.
            EXPECT_EQ(dr_flow_config_get_first_name(config), nullptr);
            dr_flow_config_free(config);
        }
        dr_flow_handle_release(&handle);
    }
    dr_flow_config *config = nullptr;
    // With no handle the result is DR_ERR_INVALID_HANDLE.
    EXPECT_EQ(dr_flow_config_from_template_flow(nullptr, &config), DR_ERR_INVALID_HANDLE);
}

// ---------------------------------------------------------------------------
// Commit

struct Sent {
    // False when the request carried no flow record, only the body's slot table.
    bool hasRecord = false;
    uint16_t flowId = 0;
    uint32_t fieldMask = 0;
    uint16_t flags = 0;
    uint16_t slots = 0;
    uint32_t latencyNs = 0;
    std::string first;
    std::string second;
    std::vector<SlotEntry> entries;
};

// Decodes a 0x3241 request: its one flow record with the record's slot
// table, or the body's stand-alone slot table.
Sent decode(const std::vector<uint8_t> &bytes)
{
    Sent sent;
    const dgcp_header *header = (const dgcp_header *)bytes.data();
    arcp_slot_entry entries[k_arcp_slot_list_max];
    // An empty list of capacity k_arcp_slot_list_max over entries; whichever read runs below fills
    // it.
    arcp_slot_list list = {0, k_arcp_slot_list_max, 0, entries};
    const uint8_t *records[4];
    // Up to four records are collected, but a commit must send at most one.
    unsigned int count = arcp_rxflow_record_collect(header, records, 4);
    EXPECT_LE(count, 1u);
    if (count == 1) {
        sent.hasRecord = true;
        dr_rxflow *flow = dr_rxflow_new_standalone(kSlotsPerFlow, 1, kRxChannels);
        // Reading the record fills the flow and also the list from the record's own slot table.
        EXPECT_EQ(arcp_rxflow_record_read(header, records[0], flow, 1, &list), AUD_SUCCESS);
        sent.flowId = flow->head.id;
        sent.fieldMask = flow->field_mask;
        sent.flags = flow->flags;
        // The slot count is taken from the record itself, big-endian at byte 22.
        sent.slots = dgcp_be16_load(records[0] + 22);
        sent.latencyNs = flow->latency_ns;
        sent.first = flow->first_string;
        sent.second = flow->second_string;
        dr_rxflow_free_standalone(flow);
        // A record carries its table itself: the body's list stays empty.
        EXPECT_EQ(dgcp_be16_load(bytes.data() + 14), 0);
    } else {
        // With no record, byte 14 of the body holds the offset of a stand-alone table that carries
        // the flow id.
        EXPECT_EQ(arcp_slot_table_read(header, dgcp_offset_load(bytes.data() + 14), &list), AUD_SUCCESS);
        sent.flowId = list.flow_id;
    }
    // Each entry's value and flags must be 0; channel and name are all a commit sets.
    for (uint32_t i = 0; i < list.count; i++) {
        EXPECT_EQ(entries[i].value, 0);
        EXPECT_EQ(entries[i].flags, 0);
        sent.entries.push_back({entries[i].channel, entries[i].name});
    }
    return sent;
}

TEST_F(TemplateConfig, CommitSendsTheRecordAndSlotTable)
{
    open();
    struct Case {
        const char *what;
        std::function<dr_flow_config *()> make;
        Sent expected;
    };
    // Names each channel in the order given and returns the config, so a case can build and fill
    // it in one expression.
    auto add = [this](dr_flow_config *config, std::vector<std::pair<uint16_t, const char *>> channels) {
        for (auto &c : channels)
            EXPECT_EQ(dr_flow_config_add_named_channel(config, rx(c.first), c.second), AUD_SUCCESS);
        return config;
    };
    // New templates send a record with the flow's number, field mask, flags 0x1, slot count (3 for
    // the channel template, 0 for the flow template) and names; changes of flow 3 send only a slot
    // table.
    const Case cases[] = {
        {"new channel template",
         [&] {
             // Named out of order: the table lists slot by slot, channels
             // in number order within a slot.
             dr_flow_config *config = add(channelTemplate(3, 2).release(), {{3, "Left"}, {2, "Right"}, {1, "Left"}});
             EXPECT_EQ(dr_flow_config_set_latency_us(config, 1000), AUD_ERR_RANGE);  // properties not read yet
             return config;
         },
         {true, 2, 0x151, 0x1, 3, 0, "tx-dev", "", {{1, "Left"}, {3, "Left"}, {2, "Right"}}}},
        {"new flow template",
         [&] { return add(flowTemplate().release(), {{4, "L"}, {1, "R"}}); },
         {true, 1, 0xC1, 0x1, 0, 0, "tx-dev", "tx-flow", {{4, "L"}, {1, "R"}}}},
        {"existing channel template",
         [&] {
             dr_flow_handle *handle = templateFlow(0x151, 2);
             dr_flow_config *config = nullptr;
             EXPECT_EQ(dr_flow_config_from_template_flow(handle, &config), AUD_SUCCESS);
             dr_flow_handle_release(&handle);
             // 8 takes the first slot as "Right", 6 the second as "Left", and 5 joins "Right", so
             // the table lists 5 before 8.
             return add(config, {{8, "Right"}, {6, "Left"}, {5, "Right"}});
         },
         {false, kExistingFlow, 0, 0, 0, 0, "", "", {{5, "Right"}, {8, "Right"}, {6, "Left"}}}},
        {"existing flow template",
         [&] {
             dr_flow_handle *handle = templateFlow(0xC1, 0);
             dr_flow_config *config = nullptr;
             EXPECT_EQ(dr_flow_config_from_template_flow(handle, &config), AUD_SUCCESS);
             dr_flow_handle_release(&handle);
             return add(config, {{6, "R"}, {5, "L"}});
         },
         {false, kExistingFlow, 0, 0, 0, 0, "", "", {{6, "R"}, {5, "L"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sees only its own request.
        fake->clearReceived();
        dr_flow_config *config = c.make();
        ASSERT_NE(config, nullptr);
        dr_request *request = nullptr;
        // The commit takes the config over, so no case frees it.
        ASSERT_EQ(dr_flow_config_commit(config, onComplete, &request), AUD_SUCCESS);
        EXPECT_NE(request, nullptr);
        EXPECT_EQ(complete(), AUD_SUCCESS);
        // Template commits use the record opcode only; the legacy configure opcode never goes out.
        auto requests = fake->received(ARCP_OP_RXFLOW_CONFIGURE_RECORD);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(fake->received(ARCP_OP_RXFLOW_CONFIGURE).empty());
        Sent sent = decode(requests[0].bytes);
        const Sent &e = c.expected;
        EXPECT_EQ(sent.hasRecord, e.hasRecord);
        EXPECT_EQ(sent.flowId, e.flowId);
        EXPECT_EQ(sent.fieldMask, e.fieldMask);
        EXPECT_EQ(sent.flags, e.flags);
        EXPECT_EQ(sent.slots, e.slots);
        EXPECT_EQ(sent.first, e.first);
        EXPECT_EQ(sent.second, e.second);
        EXPECT_EQ(sent.entries, e.entries);
        // The device took each channel's transmit channel as its
        // subscription.
        auto model = fake->model();
        for (const SlotEntry &entry : e.entries)
            EXPECT_EQ(model.rx[entry.channel - 1].subscribedChannel, entry.name) << entry.channel;
    }
}

TEST_F(TemplateConfig, CommitOfAnEmptyConfigurationIsRefused)
{
    open();
    dr_flow_config *config = nullptr;
    // A config with nothing set to send.
    ASSERT_EQ(dr_flow_config_new(device, 1, 1, 0, 1, &config), AUD_SUCCESS);
    // Refused before anything is sent: the device received no request at all, and the config is
    // still the test's to free.
    EXPECT_EQ(dr_flow_config_commit(config, onComplete, nullptr), AUD_ERR_INVALIDSTATE);
    dr_flow_config_free(config);
    EXPECT_EQ(fake->total(), 0u);
}

// ---------------------------------------------------------------------------
// Settings read from the device's properties

TEST_F(TemplateConfig, LatencyMustLieInTheDevicesReceiveRange)
{
    open();
    // Properties are read first; before them any latency gives AUD_ERR_RANGE.
    queryProperties();
    // The device reports 150 us to 5 ms.
    struct Case {
        const char *what;
        uint32_t us;
        aud_error result;
    };
    // 150 and 5000 are the edges and are accepted; one step past either is refused.
    const Case cases[] = {
        {"below the minimum", 149, AUD_ERR_RANGE},
        {"the minimum", 150, AUD_SUCCESS},
        {"the maximum", 5000, AUD_SUCCESS},
        {"above the maximum", 5001, AUD_ERR_RANGE},
        // 4295118 us is 150704 ns once cut to 32 bits.
        {"a value that wraps into the range", 4295118, AUD_ERR_RANGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh template per case, so a refused value is checked against a flow with no latency.
        Config config = channelTemplate(2);
        EXPECT_EQ(dr_flow_config_set_latency_us(config.get(), c.us), c.result);
        bool set = c.result == AUD_SUCCESS;
        // Stored in nanoseconds with the latency bit set, or neither when refused.
        EXPECT_EQ(config->flow->latency_ns, set ? c.us * 1000u : 0u);
        EXPECT_EQ((config->flow->field_mask & DR_RXFLOW_FIELD_LATENCY) != 0, set);
    }

    // A change of an existing manual flow keeps the flow's latency.
    dr_flow_handle *handle = templateFlow(0xF00, 2);
    dr_flow_config *config = nullptr;
    ASSERT_EQ(dr_flow_config_from_manual_flow(handle, &config), AUD_SUCCESS);
    // The manual-flow change keeps its latency, while a new manual config accepts 1000 us.
    EXPECT_EQ(dr_flow_config_set_latency_us(config, 1000), AUD_ERR_INVALIDSTATE);
    dr_flow_config_free(config);
    dr_flow_handle_release(&handle);
    ASSERT_EQ(dr_flow_config_new_manual(device, 1, 2, &config), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_config_set_latency_us(config, 1000), AUD_SUCCESS);
    dr_flow_config_free(config);
}

TEST_F(TemplateConfig, UnicastNeedsAPortOfTheDevicesReceiveRange)
{
    open();
    dr_flow_config *raw = nullptr;
    ASSERT_EQ(dr_flow_config_new_manual(device, 1, 2, &raw), AUD_SUCCESS);
    Config config(raw);
    dr_rxflow_address inRange = {0, 14400};
    // Before the device told its range no unicast port is known.
    EXPECT_EQ(dr_flow_config_set_address_entry(config.get(), 0, &inRange), AUD_ERR_INVALIDPARAMETER);
    queryProperties();
    // The device keeps 14336..14591.
    struct Case {
        const char *what;
        dr_rxflow_address entry;
        aud_error result;
    };
    // Address 0 with a port in the device's range is a unicast receive entry; a unicast host
    // address is refused even with an in-range port, and a multicast group needs no port from that
    // range.
    const Case cases[] = {
        {"any address, first port", {0, 14336}, AUD_SUCCESS},
        {"any address, last port", {0, 14591}, AUD_SUCCESS},
        {"any address, port below", {0, 14335}, AUD_ERR_INVALIDPARAMETER},
        {"any address, port above", {0, 14592}, AUD_ERR_INVALIDPARAMETER},
        {"a unicast host", {htonl(0x0A000001), 14400}, AUD_ERR_INVALIDPARAMETER},
        {"a multicast group", {htonl(0xEF010203), 5004}, AUD_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing entry 0 first makes the stored port this case's own, 0 when refused.
        ASSERT_EQ(dr_flow_config_set_address_entry(config.get(), 0, nullptr), AUD_SUCCESS);
        EXPECT_EQ(dr_flow_config_set_address_entry(config.get(), 0, &c.entry), c.result);
        const aud_sockaddr &stored = config->flow->addresses[0].address;
        EXPECT_EQ(aud_sockaddr_get_port(&stored), c.result == AUD_SUCCESS ? c.entry.port : 0);
    }

    // A unicast flow goes out with its port and no address.
    ASSERT_EQ(dr_flow_config_set_address_entry(config.get(), 0, &inRange), AUD_SUCCESS);
    ASSERT_EQ(dr_flow_config_set_channel_slot(config.get(), rx(1), 0), AUD_SUCCESS);
    // release() hands the config to the commit, which takes it over on success.
    ASSERT_EQ(dr_flow_config_commit(config.release(), onComplete, nullptr), AUD_SUCCESS);
    EXPECT_EQ(complete(), AUD_SUCCESS);
    auto model = fake->model();
    auto it = std::find_if(model.rxFlows.begin(), model.rxFlows.end(),
                           [](const vexa::test::ArcpRxFlow &flow) { return flow.id == 1; });
    ASSERT_NE(it, model.rxFlows.end());
    // In the device's model flow 1 holds address 0 and port 14400.
    EXPECT_EQ(it->address, 0u);
    EXPECT_EQ(it->port, 14400);
}

}  // namespace
