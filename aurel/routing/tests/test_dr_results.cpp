// Routing result texts and the names of states, components, changes and
// properties.

#include <gtest/gtest.h>

#include <string>

#include "dr_results.h"

namespace {

// Each routing code has a text of its own; the returned string is compared, and a failing case
// prints the code through the streamed c.code.
TEST(DrResults, RoutingCodesHaveTheirOwnTexts)
{
    struct {
        aud_error code;
        const char *text;
    } cases[] = {
        {256, "invalid handle"},
        {257, "no more handles"},
        {320, "capabilities changed"},
        {336, "label error: the name is the canonical name of this channel"},
        {337, "label error: the name is the canonical name of another channel"},
        {338, "label error: the label exists on another channel"},
        {339, "label error: the label doesn't exist"},
    };
    // One buffer of AUD_ERROR_MESSAGE_SIZE serves every case, the same size aud_error_message
    // fills in the next test.
    char buffer[AUD_ERROR_MESSAGE_SIZE];
    for (const auto &c : cases)
        EXPECT_STREQ(dr_result_message(c.code, buffer), c.text) << c.code;
}

TEST(DrResults, OtherCodesGetTheGenericText)
{
    char expected[AUD_ERROR_MESSAGE_SIZE];
    char buffer[AUD_ERROR_MESSAGE_SIZE];
    // Codes outside the routing table fall through to aud_error_message: 321 sits just past 320,
    // 0xffff is the end row, and each result must equal the generic text exactly.
    for (aud_error code : {5, 0xffff, 321, -1}) {
        aud_error_message(code, expected);
        EXPECT_STREQ(dr_result_message(code, buffer), expected) << code;
    }
    // The end row names no routing text of its own.
    EXPECT_EQ(std::string(dr_result_message(0xffff, buffer)).find("label"), std::string::npos);
}

// Out-of-range indices, one past the last and -1, give "UNKNOWN" for states, components and
// changes alike.
TEST(DrResults, Names)
{
    EXPECT_STREQ(dr_device_state_name(0), "UNKNOWN");
    EXPECT_STREQ(dr_device_state_name(1), "ERROR");
    EXPECT_STREQ(dr_device_state_name(5), "ACTIVE");
    EXPECT_STREQ(dr_device_state_name(6), "UNKNOWN");
    EXPECT_STREQ(dr_device_state_name(-1), "UNKNOWN");
    EXPECT_STREQ(dr_device_component_name(0), "TXCHANNELS");
    EXPECT_STREQ(dr_device_component_name(6), "DISPLAY_GROUPS");
    EXPECT_STREQ(dr_device_component_name(7), "UNKNOWN");
    EXPECT_STREQ(dr_device_change_name(7), "NAME");
    EXPECT_STREQ(dr_device_change_name(16), "RXFLOW_OUT_OF_ORDER_PACKETS");
    EXPECT_STREQ(dr_device_change_name(17), "RXFLOW_MAX_LATENCY");
    EXPECT_STREQ(dr_device_change_name(18), "UNKNOWN");
    EXPECT_STREQ(dr_device_property_name(0), "TX_STATIC_LATENCY_NS");
    EXPECT_STREQ(dr_device_property_name(11), "NETWORK_LOOPBACK");
    // Properties differ: past index 11 the name is "?", not "UNKNOWN".
    EXPECT_STREQ(dr_device_property_name(12), "?");
    EXPECT_STREQ(dr_device_property_name(18), "?");
}

}  // namespace
