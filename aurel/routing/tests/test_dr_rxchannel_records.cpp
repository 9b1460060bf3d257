// Standalone receive channel records, the slot and change mark the receive
// flow code keeps on a channel, and the choice between a query's old and new
// opcode.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include "arcp_device.h"
#include "dr_device_internal.h"
#include "dr_rxchannel.h"

namespace {

// A channel made with no device holds number 0, counts as stale and has no subscription.
TEST(RxChannelRecord, StandaloneChannelIsStaleUnusedAndRefusesRequests)
{
    dr_rxchannel *channel = dr_rxchannel_new(NULL);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(dr_rxchannel_get_number(channel), 0);
    EXPECT_TRUE(dr_rxchannel_is_stale(channel));
    EXPECT_EQ(dr_rxchannel_get_subscription(channel), nullptr);
    dr_request *request = NULL;
    // Both requests need a device, so they return AUD_ERR_INVALIDSTATE and leave request NULL;
    // dr_rxchannel_free also takes NULL.
    EXPECT_EQ(dr_rxchannel_set_name(channel, NULL, &request, "Mic"), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_rxchannel_subscribe(channel, NULL, &request, "dev", "ch"), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(request, nullptr);
    dr_rxchannel_free(channel);
    dr_rxchannel_free(NULL);
}

TEST(RxChannelRecord, FlowSlotAndChangedMarkFollowTheFlowCode)
{
    dr_rxchannel *channel = dr_rxchannel_new(NULL);
    ASSERT_NE(channel, nullptr);
    // A new channel starts unmarked.
    EXPECT_EQ(dr_rxchannel_get_changed_mark(channel), 0);

    dr_rxchannel_set_flow(channel, 3);
    EXPECT_EQ(channel->flow_slot, 3);
    // Setting a slot alone does not claim the subscription changed.
    EXPECT_EQ(dr_rxchannel_get_changed_mark(channel), 0);

    // Releasing the flows clears the slot back to 0 and raises the changed mark.
    dr_rxchannel_release_flows(channel);
    EXPECT_EQ(channel->flow_slot, 0);
    EXPECT_EQ(dr_rxchannel_get_changed_mark(channel), 1);

    dr_rxchannel_set_changed_mark(channel, 0);
    EXPECT_EQ(dr_rxchannel_get_changed_mark(channel), 0);
    // Any non-zero value is one mark, never a count.
    dr_rxchannel_set_changed_mark(channel, 7);
    EXPECT_EQ(dr_rxchannel_get_changed_mark(channel), 1);

    // A missing channel is ignored by every call.
    dr_rxchannel_set_flow(NULL, 1);
    dr_rxchannel_set_changed_mark(NULL, 1);
    dr_rxchannel_release_flows(NULL);
    EXPECT_EQ(dr_rxchannel_get_changed_mark(NULL), 0);
    dr_rxchannel_free(channel);
}

// read_item decodes the old item layout only into audio channels: a channel set to video is
// refused with AUD_ERR_INVALIDPARAMETER, changed stays 0 and the channel stays stale.
TEST(RxChannelRecord, OldLayoutItemsAreReadIntoAudioChannelsOnly)
{
    dr_rxchannel *channel = dr_rxchannel_new(NULL);
    ASSERT_NE(channel, nullptr);
    channel->head.kind = AUREL_MEDIA_KIND_VIDEO;
    arcp_rxchannel_info item;
    memset(&item, 0, sizeof(item));
    dgcp_header packet;
    memset(&packet, 0, sizeof(packet));
    int changed = 0;
    EXPECT_EQ(dr_rxchannel_read_item((dr_rxchannel_device *)channel, &item, &packet, &changed),
              AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(dr_rxchannel_is_stale(channel));
    dr_rxchannel_free(channel);
}

// dr_device_prepare_query returns the new opcode and sets typed to 1 only when
// ARCP_CAPABILITY_NEW_OPCODES is among the capability flags; any other bits, even all of them at
// once, leave the old opcode and typed 0.
TEST(DevicePrepareQuery, OpcodeFollowsTheNewOpcodeCapability)
{
    enum : uint16_t { k_old = 0x3000, k_new = 0x3400 };
    struct Case {
        const char *what;
        uint32_t flags;
        uint16_t opcode;
        int typed;
    } cases[] = {
        {"no capabilities", 0, k_old, 0},
        {"other capabilities only", ~(uint32_t)ARCP_CAPABILITY_NEW_OPCODES, k_old, 0},
        {"new opcodes", ARCP_CAPABILITY_NEW_OPCODES, k_new, 1},
        {"new opcodes among others", ARCP_CAPABILITY_NEW_OPCODES | 0x1u, k_new, 1},
    };
    // A zeroed device, so only capability_flags, set per case, can steer the choice.
    dr_device *device = (dr_device *)calloc(1, sizeof(*device));
    ASSERT_NE(device, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        device->capability_flags = c.flags;
        int typed = -1;
        EXPECT_EQ(dr_device_prepare_query(device, k_old, k_new, &typed), c.opcode);
        EXPECT_EQ(typed, c.typed);
        // typed is optional: passing NULL gives the same opcode.
        EXPECT_EQ(dr_device_prepare_query(device, k_old, k_new, NULL), c.opcode);
    }
    int typed = -1;
    // With no device the old opcode is returned and typed is still written as 0.
    EXPECT_EQ(dr_device_prepare_query(NULL, k_old, k_new, &typed), k_old);
    EXPECT_EQ(typed, 0);
    free(device);
}

} // namespace
