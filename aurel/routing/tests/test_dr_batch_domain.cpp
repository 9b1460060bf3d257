// A batch to a device in a managed domain: its packets are relayed by the
// domain manager, whose payload is smaller than a packet on the device's own
// socket, so every packet must be built to fit the relay.

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "arcp_device.h"
#include "arcp_header.h"
#include "dr_batch.h"
#include "dr_routing_domain.h"
#include "fake_device_fixture.h"

using vexa::test::ArcpDeviceModel;

namespace {

constexpr uint32_t kDomainAddress = 0x0A000105;
constexpr uint16_t kDomainId = 0x1234;
constexpr uint16_t kOldOpcodes = 0x0100;

class BatchThroughDdm : public routing_test::FakeDeviceThroughDdmFixture {
protected:
    void SetUp() override
    {
        DapiFixture::SetUp();
        ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
        model.name = "Stage-Box";
        model.capabilityFlags = kOldOpcodes;
        model.capabilityFlags2 = ARCP_CAPABILITY2_NAMES_BEFORE_ACTIVE;
        model.rx.clear();
        model.tx.clear();
        model.addChannels(vexa::test::kArcpKindAudio, 8, 40);
        ASSERT_NO_FATAL_FAILURE(startBehindProxy(model, "Stage-Box", kDomainAddress, kDomainId));
    }
};

TEST_F(BatchThroughDdm, PacketsFitTheRelayAndTheBatchCompletes)
{
    ASSERT_EQ(dr_device_open_by_name(devices, "Stage-Box", &device), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; }));
    ASSERT_EQ(dr_device_query_capabilities(device, onComplete, NULL), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return !results.empty(); }));
    ASSERT_EQ(results[0], AUD_SUCCESS);
    ASSERT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
    results.clear();
    fake->clearReceived();

    // Distinct names of the longest kind: the first packet fills by its
    // bytes before it runs out of items.
    std::vector<dr_batch_subscription> items(32);
    for (size_t i = 0; i < items.size(); i++) {
        items[i].rxchannel = (uint16_t)(i + 1);
        std::string name = "A-very-long-channel-name-" + std::to_string(100000 + i);
        snprintf(items[i].channel_name, sizeof(items[i].channel_name), "%s", name.c_str());
        snprintf(items[i].device_name, sizeof(items[i].device_name), "Stagebox");
    }
    dr_request *request = nullptr;
    ASSERT_EQ(dr_device_batch_subscribe(device, (unsigned)items.size(), items.data(), onComplete, &request),
              AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return !results.empty(); }));
    settle();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], AUD_SUCCESS);

    auto sent = fake->received(ARCP_OP_RXCHANNEL_SUBSCRIBE);
    ASSERT_GE(sent.size(), 2u);
    unsigned int subscribed = 0;
    for (const auto &record : sent) {
        EXPECT_TRUE(record.relayed);
        EXPECT_LE(record.bytes.size(), (size_t)k_dr_routing_domain_max_payload);
        subscribed += record.bytes[k_dgcp_list_count_offset];
    }
    EXPECT_EQ(subscribed, 32u);
    EXPECT_EQ(fake->model().rx[31].subscribedChannel, "A-very-long-channel-name-100031");
}

}  // namespace
