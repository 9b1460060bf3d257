// The transmit flow component query against the fake ARCP device in both
// protocol generations: paging on one request, a flow id beyond the
// device's capabilities, an answer to a flow command that failed, the
// per-kind lookups, and handles that outlive the device's table.

#include <gtest/gtest.h>

#include <vector>

#include "arcp_device.h"
#include "arcp_header.h"
#include "dr_device_internal.h"
#include "dr_device_kind.h"
#include "dr_txflow_config.h"
#include "dr_txflow_table.h"
#include "fake_device_fixture.h"

namespace {

using routing_test::FakeDeviceFixture;

// Six flows is what the audio kind's capabilities allow and five is what the fake reports, so
// number 6 is allowed but absent and id 7 (k_flows + 1) exceeds the capabilities.
enum : uint16_t {
    k_audio = 3,
    k_video = 4,
    k_flows = 6,
    k_reported = 5,
    // An error status whose code (16) says the device refused the data.
    k_refused = 16 << 4,
};

// The first range of a flow query: {first} of the older range query, or
// {kind, first} of the typed one.
uint16_t firstOf(const vexa::test::ArcpRequestRecord &record, bool typed)
{
    // Only range 0 is read. A getter that fails records a test failure without stopping the test
    // and returns the zero-initialised first.
    const dgcp_header *header = (const dgcp_header *)record.bytes.data();
    if (typed) {
        arcp_typed_range range{};
        EXPECT_EQ(arcp_typed_query_get(header, 0, &range), AUD_SUCCESS);
        return range.first;
    }
    arcp_range range{};
    EXPECT_EQ(arcp_range_query_get(header, 0, &range), AUD_SUCCESS);
    return range.first;
}

// Each test runs twice: true drives the typed opcodes of the current generation, and false makes
// the model drop the new-opcodes capability so the older opcodes are used.
class TxFlowQuery : public FakeDeviceFixture, public ::testing::WithParamInterface<bool> {
protected:
    bool typed() const { return GetParam(); }
    uint16_t queryOpcode() const { return typed() ? ARCP_OP_TXFLOWS_TYPED : ARCP_OP_TXFLOWS; }

    // Five flows of six the capabilities allow, two per answer.
    vexa::test::ArcpDeviceModel model(uint16_t extra_id = 0)
    {
        vexa::test::ArcpDeviceModel m = vexa::test::defaultArcpDeviceModel();
        m.kindLimits(k_audio).txFlows = k_flows;
        m.pageSize = 2;
        // Flow N gets the name "FlowN" and the single slot N, so flow 5's slot 0 must resolve to
        // audio transmit channel 5.
        for (uint16_t id = 1; id <= k_reported; id++) {
            vexa::test::ArcpTxFlow flow;
            flow.id = id;
            flow.name = "Flow" + std::to_string(id);
            flow.slots = {id};
            m.txFlows.push_back(flow);
        }
        // The extra flow has only an id, with no name or slots. Only its id matters, for pushing
        // the reported ids past the limit.
        if (extra_id) {
            vexa::test::ArcpTxFlow flow;
            flow.id = extra_id;
            m.txFlows.push_back(flow);
        }
        if (!typed())
            m.capabilityFlags &= static_cast<uint16_t>(~ARCP_CAPABILITY_NEW_OPCODES);
        return m;
    }

    // Keeps, in arrival order, only the requests carrying this generation's query opcode. Other
    // traffic the fake received is ignored.
    std::vector<vexa::test::ArcpRequestRecord> queries() const
    {
        std::vector<vexa::test::ArcpRequestRecord> out;
        for (const vexa::test::ArcpRequestRecord &record : fake->received()) {
            if (record.opcode == queryOpcode())
                out.push_back(record);
        }
        return out;
    }

    aud_error query()
    {
        // Marking the component stale first forces a real query. A fresh component makes
        // dr_device_query_component succeed without a request, as the end of the first test shows.
        dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TXFLOWS, 0);
        dr_request *request = nullptr;
        EXPECT_EQ(dr_device_query_component(device, onComplete, &request, DR_DEVICE_COMPONENT_TXFLOWS), AUD_SUCCESS);
        EXPECT_NE(request, nullptr);
        EXPECT_TRUE(waitCompletions(1));
        settle();
        EXPECT_EQ(completions.size(), 1u);
        // When no completion arrived, the result becomes AUD_ERR_TIMEDOUT, so a caller expecting
        // success fails instead of reading an empty list.
        aud_error result = completions.empty() ? AUD_ERR_TIMEDOUT : completions.front().result;
        // Cleared so that the next query() or waitCompletions starts counting from zero.
        completions.clear();
        return result;
    }

    const dr_device_kind *audio() { return dr_device_get_kind(device, k_audio); }
};

TEST_P(TxFlowQuery, PagesFromTheLargestIdOnOneRequestAndCompletesOnce)
{
    openActive(model());
    ASSERT_EQ(query(), AUD_SUCCESS);
    EXPECT_EQ(dr_device_kind_num_txflows(audio()), k_reported);
    std::vector<vexa::test::ArcpRequestRecord> pages = queries();
    ASSERT_EQ(pages.size(), 3u);
    // Five flows at two per answer take three requests, each starting after the last id of the one
    // before: 1 (ids 1–2), 3 (ids 3–4), 5 (id 5).
    const uint16_t firsts[] = {1, 3, 5};
    for (size_t i = 0; i < pages.size(); i++)
        EXPECT_EQ(firstOf(pages[i], typed()), firsts[i]);
    // A successful query leaves the component no longer stale.
    EXPECT_EQ(device->stale[DR_DEVICE_COMPONENT_TXFLOWS], 0);

    dr_flow_handle *handle = nullptr;
    ASSERT_EQ(dr_device_kind_txflow_by_number(audio(), 5, &handle), AUD_SUCCESS);
    EXPECT_STREQ(dr_txflow_get_name(handle), "Flow5");
    dr_txchannel *slot = nullptr;
    EXPECT_EQ(dr_txflow_get_slot(handle, 0, &slot), AUD_SUCCESS);
    EXPECT_EQ(slot, dr_model_txchannel_by_kind(device->model, k_audio, 5));
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);

    // Nothing is sent while the flows are known.
    fake->clearReceived();
    // With the flows known, the call still succeeds, but it leaves the request null because
    // nothing is sent.
    dr_request *request = nullptr;
    EXPECT_EQ(dr_device_query_component(device, onComplete, &request, DR_DEVICE_COMPONENT_TXFLOWS), AUD_SUCCESS);
    EXPECT_EQ(request, nullptr);
}

TEST_P(TxFlowQuery, AFlowIdBeyondTheCapabilitiesPutsTheDeviceIntoError)
{
    // The reported ids run 1–5 and then 7. Seven is above the six allowed, so the query fails, and
    // the device moves to ERROR with this message.
    openActive(model(k_flows + 1));
    EXPECT_EQ(query(), DR_ERR_CAPABILITIES_CHANGED);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ERROR);
    EXPECT_STREQ(dr_device_get_error_message(device), "TxFlowQuery: Invalid ID");
}

TEST_P(TxFlowQuery, AFailedFlowCommandStillReadsTheFlowsAgain)
{
    openActive(model());
    ASSERT_EQ(query(), AUD_SUCCESS);
    fake->clearReceived();
    uint16_t create = typed() ? ARCP_OP_TXFLOW_CREATE_TYPED : ARCP_OP_TXFLOW_CREATE;
    vexa::test::ArcpScript script;
    // The fake answers the create command of this generation with the refused status, and the
    // commit maps that status to AUD_ERR_INVALIDDATA.
    script.fault = vexa::test::ArcpFault::Status;
    script.opcode = create;
    script.value = k_refused;
    fake->script(script);

    dr_txflow_config *config = nullptr;
    ASSERT_EQ(dr_txflow_config_new_audio(device, k_flows, 1, &config), AUD_SUCCESS);
    ASSERT_EQ(dr_txflow_config_commit(config, onComplete, nullptr), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions.front().result, AUD_ERR_INVALIDDATA);
    // Even though the create failed, a flow query went out, the component ended up fresh, and the
    // count is still the five reported flows.
    EXPECT_FALSE(queries().empty());
    EXPECT_EQ(device->stale[DR_DEVICE_COMPONENT_TXFLOWS], 0);
    EXPECT_EQ(dr_device_kind_num_txflows(audio()), k_reported);
}

TEST_P(TxFlowQuery, KindLookupsCheckStateKindAndNumber)
{
    openActive(model());
    ASSERT_EQ(query(), AUD_SUCCESS);
    EXPECT_EQ(dr_device_kind_max_txflows(audio()), k_flows);
    EXPECT_EQ(dr_device_kind_txflow_slots(audio()), 8);
    dr_flow_handle *handle = nullptr;
    const dr_device_kind *video = dr_device_get_kind(device, k_video);
    struct Case {
        const char *what;
        const dr_device_kind *context;
        uint16_t number;
        aud_error result;
    };
    // No context and a kind the device lacks are both NOTFOUND. Number 0 is an invalid parameter.
    // Number 6 is within the six allowed but was never reported, so it is NOTFOUND.
    const Case cases[] = {
        {"no context", nullptr, 1, AUD_ERR_NOTFOUND},
        {"number 0", audio(), 0, AUD_ERR_INVALIDPARAMETER},
        {"kind the device lacks", video, 1, AUD_ERR_NOTFOUND},
        {"number not reported", audio(), k_flows, AUD_ERR_NOTFOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dr_device_kind_txflow_by_number(c.context, c.number, &handle), c.result);
    }
    // txflow_at takes a zero-based index, so index 5 (the count) is one past the last flow, while
    // index 0 succeeds.
    EXPECT_EQ(dr_device_kind_txflow_at(audio(), k_reported, &handle), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_device_kind_txflow_at(video, 0, &handle), AUD_ERR_NOTFOUND);
    ASSERT_EQ(dr_device_kind_txflow_at(audio(), 0, &handle), AUD_SUCCESS);
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);

    // The state is forced directly. Outside ACTIVE, both lookups return INVALIDSTATE and the
    // maximum reads 0. The state is set back to ACTIVE afterwards.
    device->state = DR_DEVICE_STATE_QUERYING;
    EXPECT_EQ(dr_device_kind_txflow_by_number(audio(), 1, &handle), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_device_kind_txflow_at(audio(), 0, &handle), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_device_kind_max_txflows(audio()), 0);
    device->state = DR_DEVICE_STATE_ACTIVE;
}

TEST_P(TxFlowQuery, AHandleOutlivesTheDeviceSafely)
{
    openActive(model());
    ASSERT_EQ(query(), AUD_SUCCESS);
    dr_flow_handle *handle = nullptr;
    // The handle is taken while the device is open and is still held across the close.
    ASSERT_EQ(dr_device_kind_txflow_by_number(audio(), 2, &handle), AUD_SUCCESS);
    forget(device);
    dr_device_close(device);
    settle();
    // After the close the fixture is left with no pointer to the closed device.
    device = nullptr;
    uint16_t id = 0;
    // Once the device is gone, every accessor refuses the handle (errors, or null for the name),
    // yet releasing it still succeeds.
    EXPECT_EQ(dr_txflow_get_id(handle, &id), DR_ERR_INVALID_HANDLE);
    EXPECT_EQ(dr_txflow_get_name(handle), nullptr);
    EXPECT_EQ(dr_txflow_delete(&handle, onComplete, nullptr), DR_ERR_INVALID_HANDLE);
    EXPECT_EQ(dr_flow_handle_release(&handle), AUD_SUCCESS);
}

// The true instance is named "Current" and the false one "Older".
INSTANTIATE_TEST_SUITE_P(BothGenerations, TxFlowQuery, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Current" : "Older"; });

}  // namespace
