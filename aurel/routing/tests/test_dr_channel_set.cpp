// Channel sets, bit-field helpers, and the receive flow operations built on
// them: merge, compare, configuration type and stand-alone flows.

#include <gtest/gtest.h>

#include <string.h>

#include "dr_channel_set.h"
#include "dr_rxflow.h"

namespace {

// The storage holds sixteen bits, but the capacity is narrowed to 12, so bits above channel 12 are
// never used.
class ChannelSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        dr_channel_set_init(&set, storage, 2);
        set.capacity = 12;
    }

    uint8_t storage[2];
    dr_channel_set set;
};

TEST_F(ChannelSet, NumbersInsideTheCapacity)
{
    // add returns 1 for a newly added number. It returns 0 for a duplicate, for 13 (which is above
    // capacity) and for 0.
    EXPECT_EQ(dr_channel_set_add(&set, 1), 1);
    EXPECT_EQ(dr_channel_set_add(&set, 12), 1);
    EXPECT_EQ(dr_channel_set_add(&set, 12), 0);
    EXPECT_EQ(dr_channel_set_add(&set, 13), 0);
    EXPECT_EQ(dr_channel_set_add(&set, 0), 0);
    EXPECT_EQ(set.count, 2);
    // Channel n uses bit n-1, counting from each byte's low bit. Channel 12 is bit 11, which is
    // bit 3 of byte 1, so the byte reads 0x08.
    EXPECT_EQ(storage[1], 0x08);
    EXPECT_TRUE(dr_channel_set_contains(&set, 12));
    // nth counts from 0. Index 1 is the second member, 12. Index 2 is past the end and gives 0.
    EXPECT_EQ(dr_channel_set_nth(&set, 1), 12);
    EXPECT_EQ(dr_channel_set_nth(&set, 2), 0);
    EXPECT_EQ(dr_channel_set_remove(&set, 1), 1);
    EXPECT_EQ(dr_channel_set_remove(&set, 1), 0);
    EXPECT_EQ(set.count, 1);
}

TEST_F(ChannelSet, LoadMasksAboveTheCapacityAndReportsLeftovers)
{
    const uint8_t full[3] = {0xFF, 0xFF, 0xFF};
    // Three source bytes go into two bytes of storage, and load returns 1. The four-byte source
    // below returns 2. load_trimmed ignores trailing zero bytes, so the same source gives 0.
    EXPECT_EQ(dr_channel_set_load(&set, full, 3), 1);
    EXPECT_EQ(set.count, 12);
    // Only channels 9 to 12 remain in byte 1. The upper four bits are masked off.
    EXPECT_EQ(storage[1], 0x0F);
    const uint8_t trailing[4] = {0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(dr_channel_set_load(&set, trailing, 4), 2);
    EXPECT_EQ(dr_channel_set_load_trimmed(&set, trailing, 4), 0);
    const uint8_t carrying[4] = {0x01, 0x00, 0x04, 0x00};
    EXPECT_EQ(dr_channel_set_load_trimmed(&set, carrying, 4), 1);
    // A zero-length load empties the set.
    EXPECT_EQ(dr_channel_set_load(&set, full, 0), 0);
    EXPECT_EQ(set.count, 0);
}

TEST_F(ChannelSet, RangesRunsAndSetAlgebra)
{
    // Channel 0 is skipped, so the range adds 1 to 3. Each return value here is the set's new
    // count: 3, then 10, then 8.
    EXPECT_EQ(dr_channel_set_add_range(&set, 0, 3), 3);
    EXPECT_EQ(dr_channel_set_add_range(&set, 6, 40), 10);  // stops at 12
    EXPECT_EQ(dr_channel_set_remove_range(&set, 8, 9), 8);
    uint16_t first = 0, last = 0;
    // The set is now {1-3, 6-7, 10-12}. Each call finds the next run that starts after the given
    // number.
    ASSERT_TRUE(dr_channel_set_next_run(&set, 0, &first, &last));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 3);
    ASSERT_TRUE(dr_channel_set_next_run(&set, 3, &first, &last));
    EXPECT_EQ(first, 6);
    EXPECT_EQ(last, 7);
    ASSERT_TRUE(dr_channel_set_next_run(&set, 7, &first, &last));
    EXPECT_EQ(first, 10);
    EXPECT_EQ(last, 12);
    EXPECT_FALSE(dr_channel_set_next_run(&set, 12, &first, &last));

    uint8_t other_storage[2];
    dr_channel_set other;
    dr_channel_set_init(&other, other_storage, 2);
    // other uses all sixteen bits and holds 2 to 6.
    dr_channel_set_add_range(&other, 2, 6);
    // The intersection leaves {2, 3, 6}. Subtracting other then empties the set, so no byte is in
    // use.
    EXPECT_EQ(dr_channel_set_intersect(&set, &other), 3);  // 2, 3, 6
    EXPECT_EQ(dr_channel_set_subtract(&set, &other), 0);
    EXPECT_EQ(dr_channel_set_used_bytes(&set), 0);
    EXPECT_EQ(dr_channel_set_union(&set, &other), 5);
    EXPECT_EQ(dr_channel_set_used_bytes(&set), 1);
    // A null source gives 0.
    EXPECT_EQ(dr_channel_set_union(&set, nullptr), 0);
    // other was initialised with 16 bits. It is narrowed to 12 to match set before the two are
    // compared.
    other.capacity = 12;
    EXPECT_TRUE(dr_channel_set_equals(&set, &other));
    dr_channel_set_clear(&other);
    EXPECT_TRUE(dr_channel_set_copy(&other, &set));
    EXPECT_EQ(other.count, 5);
}

TEST(Bits, ExtractAndClear)
{
    const uint8_t source[2] = {0xF0, 0x0F};
    uint8_t out[1] = {0xFF};
    // In the bits 0xF0 0x0F, read from the low end, bits 4 to 9 are all set. Extracting 6 bits
    // from bit 4 gives 0x3F.
    dr_bits_extract(out, source, 4, 6);
    EXPECT_EQ(out[0], 0x3F);
    uint8_t bytes[2] = {0xFF, 0xFF};
    // Clearing 4 bits from bit 6 removes the top two bits of byte 0 and the low two bits of byte
    // 1.
    dr_bits_clear(bytes, 6, 4);
    EXPECT_EQ(bytes[0], 0x3F);
    EXPECT_EQ(bytes[1], 0xFC);
}

class Flows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // a has two slots of 16 channels, and b has four. Both are given one kind, because compare
        // finds no difference between flows of different kinds.
        a = dr_rxflow_new_standalone(2, 2, 16);
        b = dr_rxflow_new_standalone(4, 2, 16);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        a->head.kind = b->head.kind = AUREL_MEDIA_KIND_AUDIO;
    }

    void TearDown() override
    {
        dr_rxflow_free_standalone(a);
        dr_rxflow_free_standalone(b);
    }

    dr_rxflow *a = nullptr;
    dr_rxflow *b = nullptr;
};

TEST_F(Flows, StandaloneNeedsEveryCount)
{
    // A zero in any of the three counts gives a null flow.
    EXPECT_EQ(dr_rxflow_new_standalone(0, 1, 1), nullptr);
    EXPECT_EQ(dr_rxflow_new_standalone(1, 0, 1), nullptr);
    EXPECT_EQ(dr_rxflow_new_standalone(1, 1, 0), nullptr);
    EXPECT_EQ(a->slot_capacity, 2);
    // Each 16-channel slot takes two bytes.
    EXPECT_EQ(a->slots[1].length, 2);
    dr_channel_set_add(&a->slots[1], 16);
    // Freeing a null flow is accepted.
    dr_rxflow_free_standalone(nullptr);
}

TEST_F(Flows, StorageIsReplacedOnlyByStorageOfTheSameCounts)
{
    dr_channel_set sets[3];
    uint8_t bytes[6];
    dr_flow_address addresses[2];
    // Storage with three sets, or with one address, is refused with INVALIDSTATE.
    EXPECT_EQ(dr_rxflow_init_storage(a, sets, 3, bytes, 2, addresses, 2), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_rxflow_init_storage(a, sets, 2, bytes, 2, addresses, 1), AUD_ERR_INVALIDSTATE);
    ASSERT_EQ(dr_rxflow_init_storage(a, sets, 2, bytes, 2, addresses, 2), AUD_SUCCESS);
    EXPECT_EQ(a->slots, sets);
    // With two bytes per set, slot 1 starts two bytes into the buffer.
    EXPECT_EQ(a->slots[1].bytes, bytes + 2);
    EXPECT_EQ(a->slots[1].capacity, 16);
    // Point the flow back at its own block before it is freed.
    dr_rxflow fresh;
    memset(&fresh, 0, sizeof(fresh));
    // A zeroed flow accepts storage of any count, but null sets are refused.
    EXPECT_EQ(dr_rxflow_init_storage(&fresh, sets, 3, bytes, 2, addresses, 2), AUD_SUCCESS);
    EXPECT_EQ(dr_rxflow_init_storage(&fresh, nullptr, 3, bytes, 2, addresses, 2), AUD_ERR_INVALIDPARAMETER);
    dr_rxflow_free_standalone(a);
    // a's slots now point at this test's local arrays. A fresh flow replaces a so that TearDown
    // frees a flow of its own, and its kind is set as in SetUp.
    a = dr_rxflow_new_standalone(2, 2, 16);
    a->head.kind = AUREL_MEDIA_KIND_AUDIO;
}

TEST_F(Flows, MergeCopiesSelectedFieldsWithinTheFlowsStorage)
{
    strcpy(a->default_name, "flow-1");
    b->field_mask = DR_RXFLOW_FIELDS_ALL;
    strcpy(b->name, "custom");
    b->latency_ns = 1000000;
    b->num_slots = 4;  // more than a holds
    dr_channel_set_add(&b->slots[0], 3);
    dr_channel_set_add(&b->slots[3], 5);
    b->num_addresses = 2;
    aud_sockaddr_set_inet(&b->addresses[1].address, 0x0A000001, 4321);
    b->addresses[1].status = 1;
    b->format.body.audio = aurel_audio_format{48000, 24};
    strcpy(b->first_string, "TxDevice");

    uint32_t mask_changes = 0;
    uint32_t changed = dr_rxflow_merge_all(a, b, &mask_changes);
    // b carries every field, so every bit of the field mask changes.
    EXPECT_EQ(mask_changes, (uint32_t)DR_RXFLOW_FIELDS_ALL);
    EXPECT_EQ(changed, (uint32_t)(DR_RXFLOW_FIELD_NAME | DR_RXFLOW_FIELD_LATENCY | DR_RXFLOW_FIELD_SLOT_COUNT
                                  | DR_RXFLOW_FIELD_ADDRESS_COUNT | DR_RXFLOW_FIELD_SLOTS
                                  | DR_RXFLOW_FIELD_ADDRESSES | DR_RXFLOW_FIELD_SAMPLE_RATE
                                  | DR_RXFLOW_FIELD_ENCODING | DR_RXFLOW_FIELD_FIRST_STRING));
    // b has four slots, but a holds two, so the slot count stops at a's capacity.
    EXPECT_EQ(a->num_slots, 2);
    EXPECT_TRUE(dr_channel_set_contains(&a->slots[0], 3));
    EXPECT_EQ(a->addresses[1].status, 0);  // statuses are merged apart
    EXPECT_STREQ(a->name, "custom");
    // A second merge finds nothing left to change.
    EXPECT_EQ(dr_rxflow_merge_all(a, b, &mask_changes), 0u);
    // Address statuses are merged only by this call.
    EXPECT_EQ(dr_rxflow_merge_address_status(a, b), (uint32_t)DR_RXFLOW_FIELD_ADDRESSES);
    EXPECT_EQ(a->addresses[1].status, 1);

    // Naming a flow by its default name clears the custom name.
    strcpy(b->name, "flow-1");
    EXPECT_EQ(dr_rxflow_merge(a, b, DR_RXFLOW_FIELD_NAME, 0, nullptr), (uint32_t)DR_RXFLOW_FIELD_NAME);
    EXPECT_STREQ(a->name, "");
}

TEST_F(Flows, CompareReportsOnlyFieldsBothCarry)
{
    a->field_mask = b->field_mask = DR_RXFLOW_FIELD_LATENCY | DR_RXFLOW_FIELD_NAME;
    b->latency_ns = 5;
    strcpy(b->first_string, "ignored: not carried");
    // Only latency is reported. first_string differs, but neither mask carries it.
    EXPECT_EQ(dr_rxflow_compare(a, b, nullptr), (uint32_t)DR_RXFLOW_FIELD_LATENCY);
    EXPECT_FALSE(dr_rxflow_equals(a, b));
    dr_rxflow_filter exclude = {0, DR_RXFLOW_FIELD_LATENCY, 0};
    EXPECT_EQ(dr_rxflow_compare(a, b, &exclude), 0u);
    b->field_mask |= DR_RXFLOW_FIELD_SLOTS;
    dr_rxflow_filter stop = {0, 0, 1};
    // With the filter's third value set to 1, compare reports SLOTS, which only b carries.
    EXPECT_EQ(dr_rxflow_compare(a, b, &stop), (uint32_t)DR_RXFLOW_FIELD_SLOTS);
    b->head.kind = AUREL_MEDIA_KIND_VIDEO;
    // Once the kinds differ, compare returns 0, yet equals still returns false.
    EXPECT_EQ(dr_rxflow_compare(a, b, nullptr), 0u);
    EXPECT_FALSE(dr_rxflow_equals(a, b));
}

TEST_F(Flows, ConfigurationTypeAndChannelRemoval)
{
    // The configuration type comes from first_string and the field mask. With both empty, the type
    // is NONE. Setting first_string alone makes it TEMPLATE.
    EXPECT_EQ(dr_rxflow_get_state(a), (uint32_t)DR_RXFLOW_CONFIG_NONE);
    strcpy(a->first_string, "tx");
    EXPECT_EQ(dr_rxflow_get_state(a), (uint32_t)DR_RXFLOW_CONFIG_TEMPLATE);
    a->field_mask = 0xF00;
    EXPECT_EQ(dr_rxflow_get_state(a), (uint32_t)DR_RXFLOW_CONFIG_FULL);
    a->field_mask = 0xC0;
    EXPECT_EQ(dr_rxflow_get_state(a), (uint32_t)DR_RXFLOW_CONFIG_STRINGS);
    a->field_mask = 0x140;
    EXPECT_EQ(dr_rxflow_get_state(a), (uint32_t)DR_RXFLOW_CONFIG_SLOTS_AND_FIRST);
    a->field_mask = 0x20;
    EXPECT_EQ(dr_rxflow_get_state(a), (uint32_t)DR_RXFLOW_CONFIG_NONE);

    dr_channel_set_add(&a->slots[0], 7);
    dr_channel_set_add(&a->slots[1], 7);
    // Channel 7 is removed from every slot except slot 1.
    dr_rxflow_remove_channel_except(a, 7, 1);
    EXPECT_FALSE(dr_channel_set_contains(&a->slots[0], 7));
    EXPECT_TRUE(dr_channel_set_contains(&a->slots[1], 7));
    // A reset empties the slots and first_string but keeps the slot capacity.
    dr_rxflow_reset(a);
    EXPECT_EQ(a->slots[1].count, 0);
    EXPECT_EQ(a->slot_capacity, 2);
    EXPECT_STREQ(a->first_string, "");
}

}  // namespace
