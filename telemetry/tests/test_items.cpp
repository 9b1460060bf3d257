/*
 * Tests the two telemetry item types: TelemetryNumber parses text into a number and prints it with
 * a clamped count of decimals, and TelemetryString holds text and writes it as an escaped JSON
 * member. Both share the TelemetryItem interface. setValue feeds a value and toJson or toString
 * reports it; commit records what was sent and markUnsent forces a resend, so hasChanged compares
 * the current value with the last committed one. An unset or invalid item gives an empty JSON
 * member, which formatters take as "leave out".
 */
#include "telemetry_item.h"

#include "json_document.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vexa::telemetry {
namespace {

// One parameter set: the precision passed to the constructor, the text given to setValue and the
// text expected back from toString.
struct PrecisionCase {
    int precision;
    const char *input;
    const char *text;
};

// Lets googletest print a case readably in failure messages.
void PrintTo(const PrecisionCase &c, std::ostream *os)
{
    *os << "precision " << c.precision << ", \"" << c.input << "\" -> \"" << c.text << "\"";
}

class NumberPrecision : public ::testing::TestWithParam<PrecisionCase> {};

// Numbers appear unquoted in JSON, so the member is the quoted name, a colon and the same text
// that toString gives.
TEST_P(NumberPrecision, PrintsTheItemsDecimalCount)
{
    const PrecisionCase &c = GetParam();
    TelemetryNumber n("value", "", c.precision);
    ASSERT_EQ(n.setValue(c.input), ReturnCode::OK);
    EXPECT_EQ(n.toString(), c.text);
    EXPECT_EQ(n.toJson(), std::string("\"value\":") + c.text);
}

// Worked cases: 45.678 gives 46, 45.7 and 45.68 for 0, 1 and 2 decimals. 1234567 with 9 decimals
// would take 17 characters, so only 7 decimals are printed to stay at 15.
INSTANTIATE_TEST_SUITE_P(
    Items, NumberPrecision,
    ::testing::Values(PrecisionCase{0, "3.0", "3"}, PrecisionCase{0, "45.678", "46"},
                      PrecisionCase{1, "45.678", "45.7"}, PrecisionCase{2, "45.678", "45.68"},
                      PrecisionCase{0, "1", "1"},
                      // clamped to 9 and to 0
                      PrecisionCase{12, "1.5", "1.500000000"}, PrecisionCase{-1, "2.7", "3"},
                      // leading blanks skipped, longest number prefix taken
                      PrecisionCase{1, "  75.04xyz", "75.0"}, PrecisionCase{0, "-3", "-3"},
                      // never more than 15 characters
                      PrecisionCase{9, "1234567", "1234567.0000000"}));

// The constructor stores the clamped value, so precision() reports 9 for 12 and 0 for -1.
TEST(TelemetryNumberTest, PrecisionIsClamped)
{
    EXPECT_EQ(TelemetryNumber("a", "", 12).precision(), 9);
    EXPECT_EQ(TelemetryNumber("a", "", -1).precision(), 0);
}

TEST(TelemetryNumberTest, NewItemIsUnsetAndInvalid)
{
    // A new number is neither valid nor null and prints as an empty string, which makes formatters
    // skip it; it is not counted as changed either.
    TelemetryNumber n("clip", "AUDIOLEVEL", 0);
    EXPECT_FALSE(n.isValid());
    EXPECT_FALSE(n.isNull());
    EXPECT_EQ(n.toString(), "");
    EXPECT_FALSE(n.hasChanged());
}

TEST(TelemetryNumberTest, NullIsReportedOnceThenLeftOut)
{
    // "@null" is a marker value: it makes the item valid and null, and it prints as the JSON
    // literal null rather than as a number.
    TelemetryNumber n("alarm-open", "", 0);
    ASSERT_EQ(n.setValue("1"), ReturnCode::OK);
    ASSERT_EQ(n.setValue("@null"), ReturnCode::OK);
    EXPECT_TRUE(n.isNull());
    EXPECT_TRUE(n.isValid());
    EXPECT_EQ(n.toString(), "null");
    EXPECT_EQ(n.toJson(), "\"alarm-open\":null");
    // Reported: the item is unset again and formatters leave it out.
    EXPECT_FALSE(n.isValid());
    EXPECT_FALSE(n.isNull());
    EXPECT_EQ(n.toString(), "");
    ASSERT_EQ(n.setValue("0"), ReturnCode::OK);
    EXPECT_EQ(n.toJson(), "\"alarm-open\":0");
    EXPECT_TRUE(n.isValid());
}

TEST(TelemetryNumberTest, TextWithoutNumberIsRefusedAndKeepsTheValue)
{
    // Each refused text returns PARSE_ERROR and leaves the earlier value 2 in place; infinities
    // and NaN are refused like letters.
    TelemetryNumber n("tempfault", "", 0);
    ASSERT_EQ(n.setValue("2"), ReturnCode::OK);
    for (const char *bad : {"", "abc", "inf", "nan", "-inf"}) {
        EXPECT_EQ(n.setValue(bad), ReturnCode::PARSE_ERROR) << bad;
        EXPECT_EQ(n.toString(), "2") << bad;
    }
}

// Values persist between polls; only a commit (after a send) moves the
// mark that hasChanged() compares with, and marking unsent takes it away.
TEST(TelemetryItemTest, ChangeTrackingFollowsCommit)
{
    TelemetryNumber number("ram_used", "sysinfo", 1);
    TelemetryString text("state", "");
    // Both item kinds are driven through a TelemetryItem reference, so one sequence checks change
    // tracking through the shared interface.
    struct {
        TelemetryItem &item;
        const char *first;
        const char *second;
    } cases[] = {{number, "10", "11"}, {text, "online", "standby"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.item.name());
        // No value yet: nothing to report, unsent or not.
        c.item.markUnsent();
        EXPECT_FALSE(c.item.hasChanged());
        c.item.setValue(c.first);
        EXPECT_TRUE(c.item.hasChanged());
        c.item.commit();
        EXPECT_FALSE(c.item.hasChanged());
        c.item.setValue(c.first);
        EXPECT_FALSE(c.item.hasChanged());
        c.item.setValue(c.second);
        EXPECT_TRUE(c.item.hasChanged());
        // Changed and changed back before the next commit: not a change.
        c.item.setValue(c.first);
        EXPECT_FALSE(c.item.hasChanged());
        // Marked unsent, the committed value counts as changed until the
        // next commit.
        c.item.markUnsent();
        EXPECT_TRUE(c.item.hasChanged());
        c.item.commit();
        EXPECT_FALSE(c.item.hasChanged());
    }
}

TEST(TelemetryStringTest, InvalidUntilSetAndLeftOutOfJson)
{
    // Unlike a number, an unset string prints the marker "@INVALID" through toString, yet its JSON
    // member is still empty.
    TelemetryString s("state", "multiple");
    EXPECT_FALSE(s.isValid());
    EXPECT_FALSE(s.isNull());
    EXPECT_EQ(s.toString(), "@INVALID");
    EXPECT_EQ(s.toJson(), "");
    EXPECT_EQ(s.setValue("fault"), ReturnCode::OK);
    EXPECT_TRUE(s.isValid());
    EXPECT_EQ(s.toJson(), "\"state\":\"fault\"");
}

// A string value comes from a device reply. Whatever it holds, the member
// must read back as one member with exactly that value; plain values keep
// the text they always had.
TEST(TelemetryStringTest, ValueIsEscapedAndReadsBackWhole)
{
    // Values holding quotes, braces or backslashes that look like member syntax must still parse
    // back as a single member.
    struct {
        std::string value;
        const char *json; // null: only the read-back is checked
    } cases[] = {
        {"online", "\"state\":\"online\""},
        {"ACK VERSION 1.2.3 (build 7)", "\"state\":\"ACK VERSION 1.2.3 (build 7)\""},
        {"B\xC3\xBChne", "\"state\":\"B\xC3\xBChne\""},
        {"", "\"state\":\"\""},
        {"say \"hi\"", "\"state\":\"say \\\"hi\\\"\""},
        {"C:\\dir", "\"state\":\"C:\\\\dir\""},
        {"GF C\rGY N\n", "\"state\":\"GF C\\rGY N\\n\""},
        {std::string("\x01\x1f\t", 3), "\"state\":\"\\u0001\\u001f\\t\""},
        {std::string("nul\0byte", 8), nullptr},
        {"fault\",\"admin\":\"yes", nullptr},
        {"x\"}, {\"y\":\"", nullptr},
        {"\\", nullptr},
        {"\"", nullptr},
    };
    for (const auto &c : cases) {
        TelemetryString s("state", "");
        s.setValue(c.value);
        std::string member = s.toJson();
        if (c.json) {
            EXPECT_EQ(member, c.json);
        }
        // Wraps the member in braces and parses it; the keys must be exactly "state", and the
        // string must equal the input byte for byte, including an embedded NUL byte.
        JsonDocument doc(1024);
        ASSERT_EQ(doc.parse("{" + member + "}"), JsonError::Ok) << member;
        EXPECT_EQ(doc.keys(), std::vector<std::string>{"state"}) << member;
        EXPECT_TRUE(doc["state"].isString()) << member;
        EXPECT_EQ(doc["state"].asString(), c.value) << member;
    }
}

TEST(TelemetryStringTest, SettingTheInvalidMarkerLeavesItOut)
{
    // Setting the "@INVALID" marker as a value turns a set item back to invalid, so it is left out
    // of JSON again.
    TelemetryString s("signal", "");
    s.setValue("present");
    s.setValue("@INVALID");
    EXPECT_FALSE(s.isValid());
    EXPECT_EQ(s.toJson(), "");
}

// Matches the callback signature taking the item, its connector and a user pointer; only its
// address is compared.
ReturnCode noopCallback(TelemetryItem &, Connector &, void *)
{
    return ReturnCode::OK;
}

TEST(TelemetryItemTest, SettersCompleteTheRoles)
{
    TelemetryNumber n("alarm-limit1", "", 0);
    EXPECT_FALSE(n.isSubscription());
    EXPECT_FALSE(n.isEvent());
    EXPECT_EQ(n.callback(), nullptr);

    // setSubscription stores the reply pattern and the category, and from then on the item reports
    // being a subscription.
    n.setSubscription("GR 1,W,L,S", "alarm-limit");
    EXPECT_TRUE(n.isSubscription());
    EXPECT_EQ(n.pattern(), "GR 1,W,L,S");
    EXPECT_EQ(n.category(), "alarm-limit");

    // Null arguments keep what was there.
    n.setSubscription(nullptr, nullptr);
    EXPECT_EQ(n.pattern(), "GR 1,W,L,S");
    EXPECT_EQ(n.category(), "alarm-limit");
    n.setSubscription(nullptr, "alarm");
    EXPECT_EQ(n.pattern(), "GR 1,W,L,S");
    EXPECT_EQ(n.category(), "alarm");

    n.setCallback(noopCallback);
    EXPECT_EQ(n.callback(), &noopCallback);

    // An item named "@startup" reports the startup role; the item named "alarm-limit1" does not.
    TelemetryString startup("@startup", "clear-alarms");
    EXPECT_TRUE(startup.isStartup());
    EXPECT_FALSE(n.isStartup());
}

TEST(TelemetryItemTest, AddEventNumberAppendsAnEventItemOfPrecisionZero)
{
    TelemetryItemList items;
    addEventNumber(items, "clip", "AUDIOLEVEL");
    addEventNumber(items, "limit", "");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->name(), "clip");
    EXPECT_EQ(items[0]->command(), "AUDIOLEVEL");
    EXPECT_TRUE(items[0]->isEvent());
    EXPECT_FALSE(items[0]->isSubscription());
    EXPECT_EQ(items[1]->name(), "limit");
    // The appended item is a TelemetryNumber, so its precision and rounding can be checked through
    // a downcast.
    auto *n = dynamic_cast<TelemetryNumber *>(items[0].get());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->precision(), 0);
    // With precision 0 the value 0.6 rounds to 1.
    n->setValue("0.6");
    EXPECT_EQ(n->toJson(), "\"clip\":1");
}

} // namespace
} // namespace vexa::telemetry
