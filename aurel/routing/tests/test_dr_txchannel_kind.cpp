// Transmit channels by kind of a device opened against the fake ARCP
// device with audio and video channels: counts, the per-kind arrays and
// lookups stay inside the kind.

#include <gtest/gtest.h>

#include "dr_device_internal.h"
#include "dr_device_kind.h"
#include "fake_arcp_device.h"
#include "fake_device_fixture.h"
#include "routing_test_device.h"

using namespace routing_test;

namespace {

class TxChannelKindTest : public FakeDeviceFixture {
protected:
    void SetUp() override
    {
        RoutingFixture::SetUp();
        vexa::test::ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
        // Adds channels to the default model; the cases expect 8 of kind 3 and 2 of kind 4.
        model.addChannels(4, 2, 0);
        openActive(model);
    }
};

TEST_F(TxChannelKindTest, ArraysAndLookupsPerKind)
{
    // Kind 1 returns all 10 channels (8 + 2), so its entries are not checked for kind; kind 5
    // succeeds with 0 and a null array; kind 2 is not supported.
    struct Case {
        uint32_t kind;
        aud_error result;
        uint16_t count;
    } cases[] = {
        {1, AUD_SUCCESS, 10}, {3, AUD_SUCCESS, 8}, {4, AUD_SUCCESS, 2}, {5, AUD_SUCCESS, 0}, {2, AUD_ERR_NOTSUPPORTED, 0},
    };
    for (const Case &c : cases) {
        uint16_t count = 99;
        dr_txchannel **array = NULL;
        ASSERT_EQ(dr_device_get_txchannels_of_kind(device, c.kind, &count, &array), c.result) << c.kind;
        if (c.result != AUD_SUCCESS)
            continue;
        EXPECT_EQ(count, c.count) << c.kind;
        EXPECT_EQ(array == NULL, c.count == 0) << c.kind;
        for (uint16_t i = 0; i < count; i++) {
            if (c.kind != 1) {
                EXPECT_EQ(dr_txchannel_get_kind(array[i]), c.kind);
            }
            EXPECT_NE(dr_txchannel_get_media_format(array[i]), nullptr);
        }
    }
    dr_device_kind *video = dr_device_get_kind(device, 4);
    EXPECT_EQ(dr_device_kind_num_txchannels(video), 2);
    dr_txchannel *channel = NULL;
    // Numbers within kind 4 run from 1 to 2, so 0 and 3 are rejected.
    ASSERT_EQ(dr_device_kind_txchannel_by_number(video, 2, &channel), AUD_SUCCESS);
    EXPECT_EQ(dr_txchannel_get_kind(channel), 4u);
    EXPECT_EQ(dr_device_kind_txchannel_by_number(video, 3, &channel), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_device_kind_txchannel_by_number(video, 0, &channel), AUD_ERR_INVALIDPARAMETER);
    // For a null channel the getters answer 0 and null.
    EXPECT_EQ(dr_txchannel_get_kind(NULL), 0u);
    EXPECT_EQ(dr_txchannel_get_media_format(NULL), nullptr);
}

} // namespace
