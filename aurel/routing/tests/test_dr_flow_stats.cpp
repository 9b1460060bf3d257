// Receive flow statistics of a routing device: the arrays its capabilities
// call for, the queries and their answers against the fake ARCP device
// (values stored interface by interface, the change told once), crafted
// answers that do not fit the device, and the flow handle getters that read
// the arrays.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include "arcp_header.h"
#include "dr_device_flow_stats.h"
#include "dr_device_internal.h"
#include "dr_flow_handle.h"
#include "dr_rxflow_table.h"
#include "fake_device_fixture.h"

namespace {

using routing_test::Received;
using vexa::test::ArcpDeviceModel;
using vexa::test::ArcpRxFlow;
using vexa::test::defaultArcpDeviceModel;
using vexa::test::kArcpKindAudio;

constexpr uint16_t kFlows = 4;
constexpr uint16_t kInterfaces = 2;
// Every statistic the mask can name, and bit 5, which has none.
constexpr uint16_t kAllStatistics = 0x3F;

// A device reporting error flags and every statistic over 4 receive flows
// on 2 interfaces, with flows 1 and 3 configured.
ArcpDeviceModel statsModel()
{
    ArcpDeviceModel model = defaultArcpDeviceModel();
    model.rxflowErrorFlags = 1;
    model.rxflowStatsMask = kAllStatistics;
    model.kindLimits(kArcpKindAudio).interfaces = kInterfaces;
    for (uint16_t id : {1, 3}) {
        ArcpRxFlow flow;
        flow.id = id;
        flow.device = "Box2";
        flow.address = 0xEF000000u + id;
        flow.port = 5004;
        flow.slots = {{id}};
        model.rxFlows.push_back(flow);
    }
    return model;
}

// Wire values, flow by flow: flow f (0-based) on interface i is
// base + 10 f + i.
std::vector<uint32_t> wireValues(uint32_t base)
{
    std::vector<uint32_t> values;
    for (uint32_t f = 0; f < kFlows; f++) {
        for (uint32_t i = 0; i < kInterfaces; i++)
            values.push_back(base + 10 * f + i);
    }
    return values;
}

struct StatCase {
    const char *what;
    int statistic;  // -1: error flags
    uint16_t opcode;
    unsigned int change;
};

const StatCase k_stat_cases[] = {
    {"error flags", -1, ARCP_OP_RXFLOW_ERROR_FLAGS, DR_DEVICE_CHANGE_RXFLOW_ERROR_FLAGS},
    {"early", DR_FLOW_STAT_EARLY, ARCP_OP_RXFLOW_EARLY_PACKETS, DR_DEVICE_CHANGE_RXFLOW_EARLY_PACKETS},
    {"late", DR_FLOW_STAT_LATE, ARCP_OP_RXFLOW_LATE_PACKETS, DR_DEVICE_CHANGE_RXFLOW_LATE_PACKETS},
    {"out of order", DR_FLOW_STAT_OUT_OF_ORDER, ARCP_OP_RXFLOW_OUT_OF_ORDER_PACKETS,
     DR_DEVICE_CHANGE_RXFLOW_OUT_OF_ORDER_PACKETS},
    {"dropped", DR_FLOW_STAT_DROPPED, ARCP_OP_RXFLOW_DROPPED_PACKETS, DR_DEVICE_CHANGE_RXFLOW_DROPPED_PACKETS},
    {"maximum latency", DR_FLOW_STAT_MAX_LATENCY, ARCP_OP_RXFLOW_MAX_LATENCY, DR_DEVICE_CHANGE_RXFLOW_MAX_LATENCY},
};

class FlowStats : public routing_test::FakeDeviceFixture {
protected:
    aud_error query(const StatCase &c, int reset)
    {
        completions.clear();
        changes.clear();
        dr_request *request = nullptr;
        aud_error sent = c.statistic < 0 ? dr_device_query_flow_errors(device, onComplete, &request, reset)
                                         : dr_device_query_flow_stat(device, onComplete, &request,
                                                                     (unsigned int)c.statistic, reset);
        EXPECT_EQ(sent, AUD_SUCCESS);
        EXPECT_TRUE(waitCompletions(1));
        return completions.empty() ? AUD_ERR_TIMEDOUT : completions[0].result;
    }

    unsigned int told(unsigned int change) const
    {
        unsigned int count = 0;
        for (dr_device_changes set : changes)
            count += (set & DR_DEVICE_CHANGE_BIT(change)) != 0;
        return count;
    }

    // The device's value of flow id on an interface, through the getters.
    uint32_t stored(const StatCase &c, uint16_t flow_id, uint16_t interface_index, uint32_t pair[2])
    {
        size_t at = (size_t)interface_index * kFlows + flow_id - 1;
        if (c.statistic < 0) {
            const uint16_t *values = nullptr;
            EXPECT_EQ(dr_device_get_flow_errors(device, &values, pair), AUD_SUCCESS);
            return values ? values[at] : 0;
        }
        const uint32_t *values = nullptr;
        EXPECT_EQ(dr_device_get_flow_stat(device, (unsigned int)c.statistic, &values, pair), AUD_SUCCESS);
        return values ? values[at] : 0;
    }

    // Hands a crafted answer to the device as the response to a request
    // of its own; the request's result.
    aud_error answer(const Received &r)
    {
        completions.clear();
        dr_request *request = nullptr;
        EXPECT_EQ(dr_devices_alloc_request(devices, device, onComplete, &request), AUD_SUCCESS);
        dr_device_handle_response(device, request, r.header());
        EXPECT_EQ(completions.size(), 1u);
        return completions.empty() ? AUD_ERR_TIMEDOUT : completions[0].result;
    }
};

TEST_F(FlowStats, QueriesSendTheirOpcodeAndResetFlag)
{
    openActive(statsModel());
    for (const StatCase &c : k_stat_cases) {
        for (int reset : {0, 1}) {
            SCOPED_TRACE(c.what);
            fake->clearReceived();
            ASSERT_EQ(query(c, reset), AUD_SUCCESS);
            auto sent = fake->received(c.opcode);
            ASSERT_EQ(sent.size(), 1u);
            const std::vector<uint8_t> &bytes = sent[0].bytes;
            ASSERT_EQ(bytes.size(), 16u);
            EXPECT_EQ(dgcp_be16_load(&bytes[10]), reset);
            EXPECT_EQ(dgcp_be16_load(&bytes[12]), 1);
            EXPECT_EQ(dgcp_be16_load(&bytes[14]), 0);
        }
    }
    dr_request *request = nullptr;
    EXPECT_EQ(dr_device_query_flow_stat(device, onComplete, &request, DR_FLOW_STAT_COUNT, 0),
              AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_device_get_flow_stats_support(device), 1);
    EXPECT_EQ(dr_device_get_flow_stats_mask(device), kAllStatistics);
}

// The answer's values land interface by interface, the pair is kept, and
// the statistic's change is told once: not again for the same values, again
// when one moves.
TEST_F(FlowStats, AnswersAreStoredAndChangesToldOnce)
{
    ArcpDeviceModel model = statsModel();
    uint32_t base = 100;
    for (const StatCase &c : k_stat_cases)
        model.rxflowStats[c.opcode] = wireValues(base += 100);
    model.rxflowStatsPair = {7, 9};
    openActive(model);
    base = 100;
    for (const StatCase &c : k_stat_cases) {
        SCOPED_TRACE(c.what);
        base += 100;
        ASSERT_EQ(query(c, 0), AUD_SUCCESS);
        EXPECT_EQ(told(c.change), 1u);
        for (const StatCase &other : k_stat_cases) {
            if (other.change != c.change) {
                EXPECT_EQ(told(other.change), 0u) << other.what;
            }
        }
        uint32_t pair[2] = {0, 0};
        EXPECT_EQ(stored(c, 1, 0, pair), base);
        EXPECT_EQ(stored(c, 1, 1, pair), base + 1);
        EXPECT_EQ(stored(c, 4, 0, pair), base + 30);
        EXPECT_EQ(stored(c, 4, 1, pair), base + 31);
        EXPECT_EQ(pair[0], 7u);
        EXPECT_EQ(pair[1], 9u);

        ASSERT_EQ(query(c, 0), AUD_SUCCESS);
        EXPECT_EQ(told(c.change), 0u);

        fake->editModel([&](ArcpDeviceModel &m) { m.rxflowStats[c.opcode][3] = 1; });  // flow 2, interface 1
        ASSERT_EQ(query(c, 0), AUD_SUCCESS);
        EXPECT_EQ(told(c.change), 1u);
        EXPECT_EQ(stored(c, 2, 1, pair), 1u);
    }
}

// Answers that do not fit the device's arrays complete with INVALIDDATA
// and leave the stored values as they were.
TEST_F(FlowStats, AnswersThatDoNotFitAreRefused)
{
    openActive(statsModel());
    auto make = [](uint16_t opcode, const std::function<void(Received &)> &edit) {
        // Head: array offset 28, layout 1, counts, pair; then the values.
        bool small = opcode == ARCP_OP_RXFLOW_ERROR_FLAGS;
        std::vector<uint8_t> body(18 + kFlows * kInterfaces * (small ? 2 : 4), 0x11);
        dgcp_be16_store(&body[0], 28);
        dgcp_be16_store(&body[2], 0);
        dgcp_be16_store(&body[4], 1);
        dgcp_be16_store(&body[6], kFlows);
        dgcp_be16_store(&body[8], kInterfaces);
        Received r(0x2808, opcode, DGCP_STATUS_SUCCESS, body);
        edit(r);
        return r;
    };
    struct Case {
        const char *what;
        std::function<void(Received &)> edit;
        aud_error result;
    };
    const Case cases[] = {
        {"as the device has them", [](Received &) {}, AUD_SUCCESS},
        {"another flow count", [](Received &r) { r.put16(16, kFlows - 1); }, AUD_ERR_INVALIDDATA},
        {"another interface count", [](Received &r) { r.put16(18, 1); }, AUD_ERR_INVALIDDATA},
        {"another layout", [](Received &r) { r.put16(14, 2); }, AUD_ERR_INVALIDDATA},
        {"values past the packet",
         [](Received &r) {
             r.bytes.resize(r.bytes.size() - 2);
             dgcp_be16_store(&r.bytes[2], (uint16_t)r.bytes.size());
         },
         AUD_ERR_INVALIDDATA},
        {"no array offset", [](Received &r) { r.put16(10, 0); }, AUD_ERR_INVALIDDATA},
    };
    for (const StatCase &s : {k_stat_cases[0], k_stat_cases[5]}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(s.what) + ": " + c.what);
            changes.clear();
            EXPECT_EQ(answer(make(s.opcode, c.edit)), c.result);
            // The fitting answer (the first) stored its values; the refused
            // ones after it changed nothing.
            uint32_t pair[2];
            EXPECT_EQ(stored(s, 2, 1, pair), s.statistic < 0 ? 0x1111u : 0x11111111u);
            EXPECT_EQ(told(s.change), c.result == AUD_SUCCESS ? 1u : 0u);
        }
    }
}

// A device whose capabilities call for no array: queries still go out and
// complete with 0, the getters answer NOTSUPPORTED, and flow handles
// NODATA.
TEST_F(FlowStats, DevicesWithoutArrays)
{
    struct Case {
        const char *what;
        std::function<void(ArcpDeviceModel &)> edit;
    };
    const Case cases[] = {
        {"neither reported", [](ArcpDeviceModel &m) { m.rxflowErrorFlags = m.rxflowStatsMask = 0; }},
        {"a version without the fields",
         [](ArcpDeviceModel &m) {
             m.version = 0x2710;
             // Per-kind blocks come later than this version.
             m.capabilityFlags = 0x0100;
         }},
        {"no receive flows to keep them for",
         [](ArcpDeviceModel &m) {
             m.rxFlows.clear();
             m.kindLimits(kArcpKindAudio).rxFlows = 0;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ArcpDeviceModel model = statsModel();
        c.edit(model);
        completions.clear();
        openActive(model);
        EXPECT_EQ(dr_device_get_flow_stats_support(device) != 0, model.version > 0x2710 && model.rxflowErrorFlags);
        for (const StatCase &s : k_stat_cases) {
            EXPECT_EQ(query(s, 0), AUD_SUCCESS) << s.what;
        }
        EXPECT_EQ(dr_device_get_flow_errors(device, nullptr, nullptr), AUD_ERR_NOTSUPPORTED);
        EXPECT_EQ(dr_device_get_flow_stat(device, DR_FLOW_STAT_DROPPED, nullptr, nullptr), AUD_ERR_NOTSUPPORTED);
        dr_device_close(device);
        forget(device);
        settle();
        fake.reset();
    }
}

// Flow handles read their own element of each array: [interface x flows +
// id - 1], for an interface the flow has an address on and a row 0..5.
TEST_F(FlowStats, FlowHandlesReadTheirElement)
{
    ArcpDeviceModel model = statsModel();
    model.rxflowStatsMask = 1u << DR_FLOW_STAT_LATE;
    model.rxflowStats[ARCP_OP_RXFLOW_ERROR_FLAGS] = wireValues(200);
    model.rxflowStats[ARCP_OP_RXFLOW_LATE_PACKETS] = wireValues(500);
    model.rxflowStatsPair = {3, 4};
    openActive(model);
    ASSERT_EQ(query(k_stat_cases[0], 0), AUD_SUCCESS);
    ASSERT_EQ(query(k_stat_cases[2], 0), AUD_SUCCESS);
    completions.clear();
    ASSERT_EQ(dr_device_query_component(device, onComplete, nullptr, DR_DEVICE_COMPONENT_RXFLOWS), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    ASSERT_EQ(completions[0].result, AUD_SUCCESS);

    dr_flow_handle *handle = nullptr;
    ASSERT_EQ(dr_device_kind_rxflow_by_number(&device->kinds[0], 3, &handle), AUD_SUCCESS);
    uint32_t value = 0, pair[2] = {0, 0};
    EXPECT_EQ(dr_rxflow_get_error_flags(handle, 0, &value, pair), AUD_SUCCESS);
    EXPECT_EQ(value, 220u);
    EXPECT_EQ(pair[0], 3u);
    EXPECT_EQ(pair[1], 4u);
    EXPECT_EQ(dr_rxflow_get_statistic(handle, 0, DR_FLOW_STAT_LATE, &value, pair), AUD_SUCCESS);
    EXPECT_EQ(value, 520u);

    struct Case {
        const char *what;
        uint16_t interface_index;
        uint16_t row;
        aud_error result;
    };
    const Case cases[] = {
        // The flow has one address: its second interface is not there.
        {"interface without an address", 1, DR_FLOW_STAT_LATE, AUD_ERR_INVALIDPARAMETER},
        {"row above 5", 0, DR_FLOW_STAT_ROWS, AUD_ERR_INVALIDPARAMETER},
        {"statistic not reported", 0, DR_FLOW_STAT_EARLY, AUD_ERR_NODATA},
        {"row without a statistic", 0, DR_FLOW_STAT_COUNT, AUD_ERR_NODATA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dr_rxflow_get_statistic(handle, c.interface_index, c.row, &value, pair), c.result);
    }
    EXPECT_EQ(dr_rxflow_get_error_flags(handle, 1, &value, pair), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_device_get_flow_stat(device, DR_FLOW_STAT_ROWS, nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_device_get_flow_stat(device, DR_FLOW_STAT_COUNT, nullptr, nullptr), AUD_ERR_NOTSUPPORTED);
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);
    EXPECT_EQ(dr_rxflow_get_error_flags(handle, 0, &value, pair), DR_ERR_INVALID_HANDLE);
}

TEST_F(FlowStats, QueriesNeedAnActiveDevice)
{
    fake.emplace(vexa::test::ArcpTransport::Unix, dir.file("fake"), statsModel());
    ASSERT_EQ(dr_device_open_local_unix(devices, fake->path().c_str(), 0, &device), AUD_SUCCESS);
    track(device);
    dr_request *request = nullptr;
    EXPECT_EQ(dr_device_query_flow_errors(device, onComplete, &request, 0), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_device_query_flow_stat(device, onComplete, &request, DR_FLOW_STAT_EARLY, 0), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(fake->total(), 0u);
}

}  // namespace
