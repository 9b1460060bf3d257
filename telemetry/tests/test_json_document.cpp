// The JSON document: parse results and error names, the memory budget as the
// controller counts it, building and serialising, filters.
#include "json_document.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

using vexa::telemetry::JsonDocument;
using vexa::telemetry::JsonError;
using vexa::telemetry::jsonErrorName;
using vexa::telemetry::JsonRaw;
using vexa::telemetry::JsonValue;

namespace {

// One parse case; its name becomes the test name through the name generator of the instantiation.
struct ParseCase {
    const char *name;
    std::string input;
    JsonError error;
    // What the document holds afterwards, written as compact JSON.
    std::string content;
};

// Prints the input and content quoted and the error by name, so failure messages stay readable.
void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name << ": " << testing::PrintToString(c.input) << " -> " << jsonErrorName(c.error) << ", "
        << testing::PrintToString(c.content);
}

// Builds the given number of nested arrays around a 1; nested(2) is "[[1]]".
std::string nested(int levels)
{
    return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// The same nesting with nothing inside; nestedEmpty(2) is "[[]]". This is what an eleven-level
// input leaves once its innermost level is refused.
std::string nestedEmpty(int levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

class JsonParse : public testing::TestWithParam<ParseCase> {};

// Errors are compared by name so that a mismatch prints readable names; serialize shows what the
// document kept, also after a failure.
TEST_P(JsonParse, ResultAndContent)
{
    const ParseCase &c = GetParam();
    JsonDocument doc(1024);
    EXPECT_EQ(jsonErrorName(doc.parse(c.input)), std::string(jsonErrorName(c.error)));
    EXPECT_EQ(doc.serialize(), c.content);
}

// A cut input keeps every finished value and closes open containers, with a cut member value left
// as null. A failed literal, or a first character that cannot start a value, leaves the whole
// document null. A duplicate key keeps its first position but takes the later value.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonParse,
    testing::Values(
        ParseCase{"EmptyText", "", JsonError::EmptyInput, "null"},
        ParseCase{"OnlyBlanks", " \r\n\t ", JsonError::EmptyInput, "null"},
        ParseCase{"CompactRewrite", "{ \"b\" : [ 1 , true , null ] ,\n \"a\" : \"x\" }", JsonError::Ok,
                  "{\"b\":[1,true,null],\"a\":\"x\"}"},
        ParseCase{"TextAfterValueIgnored", "{\"a\":1}garbage{", JsonError::Ok, "{\"a\":1}"},
        ParseCase{"SecondValueIgnored", "[1] [2]", JsonError::Ok, "[1]"},
        ParseCase{"DuplicateKeyKeepsFirstPlace", "{\"a\":1,\"b\":2,\"a\":3}", JsonError::Ok, "{\"a\":3,\"b\":2}"},
        ParseCase{"CutAfterMemberKeepsWhatWasRead", "{\"SN1\":{\"xyte-id\":\"x1\"},\"SN2\":{\"xyte",
                  JsonError::IncompleteInput, "{\"SN1\":{\"xyte-id\":\"x1\"},\"SN2\":{}}"},
        ParseCase{"CutInsideString", "{\"a\":\"abc", JsonError::IncompleteInput, "{\"a\":null}"},
        ParseCase{"CutArray", "[1,2", JsonError::IncompleteInput, "[1,2]"},
        ParseCase{"CutLiteral", "tru", JsonError::IncompleteInput, "null"},
        ParseCase{"FirstCharacterCannotStartValue", "xyz", JsonError::InvalidInput, "null"},
        ParseCase{"TrailingComma", "{\"a\":1,}", JsonError::InvalidInput, "{\"a\":1}"},
        ParseCase{"MissingColon", "{\"a\" 1}", JsonError::InvalidInput, "{\"a\":null}"},
        ParseCase{"TenLevelsAllowed", nested(10), JsonError::Ok, nested(10)},
        ParseCase{"ElevenLevelsTooDeep", nested(11), JsonError::TooDeep, nestedEmpty(10)},
        ParseCase{"EscapesDecoded", "[\"a\\\"b\\\\c\\u0041\\n\"]", JsonError::Ok, "[\"a\\\"b\\\\cA\\n\"]"}),
    [](const testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

// These exact strings are what jsonErrorName returns for each error.
TEST(JsonError, NamesAreTheOnesLoggedAndCompared)
{
    EXPECT_STREQ(jsonErrorName(JsonError::Ok), "Ok");
    EXPECT_STREQ(jsonErrorName(JsonError::EmptyInput), "EmptyInput");
    EXPECT_STREQ(jsonErrorName(JsonError::IncompleteInput), "IncompleteInput");
    EXPECT_STREQ(jsonErrorName(JsonError::InvalidInput), "InvalidInput");
    EXPECT_STREQ(jsonErrorName(JsonError::NoMemory), "NoMemory");
    EXPECT_STREQ(jsonErrorName(JsonError::TooDeep), "TooDeep");
}

// ---------------------------------------------------------------------------
// Budget: 16 bytes per member or element, copied strings length + 1, each
// distinct string once.

struct BudgetCase {
    const char *name;
    std::string input;
    // The bytes memoryUsage reports after the input is parsed into a roomy document.
    std::size_t usage;
};

void PrintTo(const BudgetCase &c, std::ostream *os)
{
    *os << c.name << ": " << testing::PrintToString(c.input) << " uses " << c.usage << " bytes";
}

class JsonBudget : public testing::TestWithParam<BudgetCase> {};

// Measures usage in a 4096-byte document. A document of exactly that capacity must take the input.
// One byte less must give NoMemory, set the overflow flag and never report more usage than its
// capacity. The tight check is skipped at usage 0, where c.usage - 1 would wrap around as an
// unsigned size.
TEST_P(JsonBudget, UsageAndExactFit)
{
    const BudgetCase &c = GetParam();
    JsonDocument roomy(4096);
    ASSERT_EQ(roomy.parse(c.input), JsonError::Ok);
    EXPECT_EQ(roomy.memoryUsage(), c.usage);

    JsonDocument exact(c.usage);
    EXPECT_EQ(exact.parse(c.input), JsonError::Ok) << "a document of exactly the needed size must do";
    EXPECT_FALSE(exact.overflowed());

    if (c.usage > 0) {
        JsonDocument tight(c.usage - 1);
        EXPECT_EQ(tight.parse(c.input), JsonError::NoMemory);
        EXPECT_TRUE(tight.overflowed());
        EXPECT_LE(tight.memoryUsage(), c.usage - 1);
    }
}

// Worked sum for the devices entry: four members at 16 bytes each, then "SN1" 4, "access-key" 11,
// "k1" 3, "xyte-id" 8, "x1" 3, "hub-url" 8 and "h" 2 bytes. Scalars and empty containers cost
// nothing. In {"a":"a"} the key and the value share one stored copy.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonBudget,
    testing::Values(BudgetCase{"Scalar", "42", 0}, BudgetCase{"RootStringIsCopied", "\"abc\"", 4},
                    BudgetCase{"EmptyObject", "{}", 0}, BudgetCase{"OneMember", "{\"a\":1}", 16 + 2},
                    BudgetCase{"MemberWithString", "{\"a\":\"xy\"}", 16 + 2 + 3},
                    BudgetCase{"KeyEqualToValueStoredOnce", "{\"a\":\"a\"}", 16 + 2},
                    BudgetCase{"RepeatedValuesStoredOnce", "[\"on\",\"on\",\"on\"]", 3 * 16 + 3},
                    BudgetCase{"ArrayElements", "[1,2,3]", 3 * 16},
                    BudgetCase{"DevicesFileEntry",
                               "{\"SN1\":{\"access-key\":\"k1\",\"xyte-id\":\"x1\",\"hub-url\":\"h\"}}",
                               4 * 16 + 4 + 11 + 3 + 8 + 3 + 8 + 2}),
    [](const testing::TestParamInfo<BudgetCase> &info) { return std::string(info.param.name); });

TEST(JsonBudget, NoMemoryKeepsWhatFitted)
{
    // Capacity 36 holds two members with one-character keys, 2 * (16 + 2). The third needs 18
    // more, so parsing stops with NoMemory and keeps "a" and "b".
    JsonDocument doc(2 * 16 + 2 + 2);
    EXPECT_EQ(doc.parse("{\"a\":1,\"b\":2,\"c\":3}"), JsonError::NoMemory);
    EXPECT_EQ(doc.serialize(), "{\"a\":1,\"b\":2}");
}

TEST(JsonBudget, ClearAndParseGiveTheBudgetBack)
{
    // clear empties the document and returns all budget. parse does the same before reading, so
    // the earlier ten-character string costs nothing afterwards and only the element's 16 bytes
    // remain.
    JsonDocument doc(64);
    doc["name"] = std::string("0123456789");
    EXPECT_GT(doc.memoryUsage(), 0u);
    doc.clear();
    EXPECT_EQ(doc.memoryUsage(), 0u);
    EXPECT_TRUE(doc.isNull());
    doc["name"] = std::string("0123456789");
    ASSERT_EQ(doc.parse("[1]"), JsonError::Ok);
    EXPECT_EQ(doc.memoryUsage(), 16u);
}

TEST(JsonBudget, ReferencedTextsCostNothingCopiedOnesDo)
{
    // A string literal is referenced and costs only its 16-byte slot; std::string values are
    // copied at length plus one ("id" 3, "online" 7). The key "other" is a literal and "online" is
    // already stored, so only the slot is added. The raw text of 7 characters costs 8.
    JsonDocument doc(1024);
    doc["status"] = "online";  // both referenced
    EXPECT_EQ(doc.memoryUsage(), 16u);
    doc[std::string("id")] = std::string("online");  // both copied
    EXPECT_EQ(doc.memoryUsage(), 16u + 16u + 3u + 7u);
    doc["other"] = std::string("online");  // same text again: stored once
    EXPECT_EQ(doc.memoryUsage(), 16u + 16u + 3u + 7u + 16u);
    doc["raw"] = JsonRaw{"{\"a\":1}"};
    EXPECT_EQ(doc.memoryUsage(), 16u + 16u + 3u + 7u + 16u + 16u + 8u);
}

TEST(JsonBudget, RemovedMembersKeepTheirMemory)
{
    // remove takes the member out of the output but not out of the budget; only clear or a new
    // parse gives memory back.
    JsonDocument doc(1024);
    ASSERT_EQ(doc.parse("{\"a\":1,\"b\":2}"), JsonError::Ok);
    const std::size_t before = doc.memoryUsage();
    doc.remove("a");
    EXPECT_EQ(doc.serialize(), "{\"b\":2}");
    EXPECT_EQ(doc.memoryUsage(), before);
}

TEST(JsonBuild, MemberThatDoesNotFitIsNotStoredAndMarksOverflow)
{
    // Capacity 32 fits exactly two members with literal keys. The third set returns false and
    // raises the overflow flag without storing anything.
    JsonDocument doc(2 * 16);
    EXPECT_TRUE(doc["a"].set(1));
    EXPECT_TRUE(doc["b"].set(2));
    EXPECT_FALSE(doc.overflowed());
    EXPECT_FALSE(doc["c"].set(3));
    EXPECT_TRUE(doc.overflowed());
    EXPECT_EQ(doc.serialize(), "{\"a\":1,\"b\":2}");
    // Reassigning an existing member needs no new slot.
    EXPECT_TRUE(doc["a"].set(5));
    EXPECT_EQ(doc.serialize(), "{\"a\":5,\"b\":2}");
}

TEST(JsonBuild, StringThatDoesNotFitLeavesNull)
{
    // The 16-byte slot fits, but "too long" needs 9 bytes and only 4 remain, so set fails and the
    // member stays, holding null.
    JsonDocument doc(16 + 4);
    EXPECT_FALSE(doc["a"].set(std::string("too long")));
    EXPECT_TRUE(doc.overflowed());
    EXPECT_EQ(doc.serialize(), "{\"a\":null}");
}

TEST(JsonBuild, NearlyFullRuleSeesCapacityMinusUsage)
{
    // The batch rule: flush when at most 384 bytes are left.
    JsonDocument doc(2048);
    int children = 0;
    // capacity() minus memoryUsage() is the remaining budget, and children are added until 384
    // bytes or fewer remain. Each child costs its copied key, its own slot, two member slots and a
    // copy of the raw text. The copied "online" is stored once for all children.
    while (doc.capacity() - doc.memoryUsage() > 384) {
        JsonValue child = doc[std::string("xyte-id-") + std::to_string(children++)];
        child["status"] = std::string("online");
        child["telemetries"] = JsonRaw{"{\"state\":\"on\",\"clip\":\"ok\"}"};
    }
    EXPECT_FALSE(doc.overflowed());
    EXPECT_GT(children, 1);
    EXPECT_LE(doc.memoryUsage(), 2048u);
}

// ---------------------------------------------------------------------------
// Building and writing

TEST(JsonBuild, EmptyDocumentIsNull)
{
    JsonDocument doc(64);
    EXPECT_EQ(doc.serialize(), "null");
    EXPECT_TRUE(doc.isNull());
}

TEST(JsonBuild, MembersKeepInsertionOrderAndReassignedKeysTheirPlace)
{
    // Members serialise in insertion order. Assigning an existing key replaces its value, even
    // with one of another kind, but keeps its place.
    JsonDocument doc(1024);
    doc["zeta"] = 1;
    doc["alpha"] = 2;
    doc["mid"] = 3;
    doc["zeta"] = std::string("again");
    EXPECT_EQ(doc.serialize(), "{\"zeta\":\"again\",\"alpha\":2,\"mid\":3}");
    EXPECT_EQ(doc.keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
}

TEST(JsonBuild, NestedPathsAreMadeOnWrite)
{
    // Writing through missing keys creates the objects on the way, and writing index 2 of a new
    // array fills indices 0 and 1 with null.
    JsonDocument doc(1024);
    doc["protocol"] = 1;
    doc["telemetry"]["status"]["cloud-id"] = std::string("P-SN1");
    doc["telemetry"]["status"]["enabled"] = false;
    doc["list"][2] = 7;
    EXPECT_EQ(doc.serialize(),
              "{\"protocol\":1,\"telemetry\":{\"status\":{\"cloud-id\":\"P-SN1\",\"enabled\":false}},"
              "\"list\":[null,null,7]}");
}

TEST(JsonBuild, WritingThroughAValueOfAnotherKindFails)
{
    // "a" holds a number, so writing a member into it fails. This is not a memory overflow, and
    // the document is left unchanged.
    JsonDocument doc(1024);
    doc["a"] = 1;
    EXPECT_FALSE(doc["a"]["b"].set(2));
    EXPECT_FALSE(doc.overflowed());
    EXPECT_EQ(doc.serialize(), "{\"a\":1}");
}

TEST(JsonBuild, RawJsonIsWrittenVerbatim)
{
    // JsonRaw text is inserted as it is, including its inner blank, and the member reports isRaw.
    JsonDocument doc(1024);
    doc["status"] = "online";
    doc["telemetries"] = JsonRaw{"{\"state\":\"on\", \"temp\":41.5}"};
    EXPECT_EQ(doc.serialize(), "{\"status\":\"online\",\"telemetries\":{\"state\":\"on\", \"temp\":41.5}}");
    EXPECT_TRUE(doc["telemetries"].isRaw());
}

TEST(JsonBuild, StringsAreEscapedForJson)
{
    JsonDocument doc(1024);
    doc["t"] = std::string("q\"b\\n\n\t\x01 \xC3\xA9/");
    EXPECT_EQ(doc.serialize(), "{\"t\":\"q\\\"b\\\\n\\n\\t\\u0001 \xC3\xA9/\"}");
    // And what was written reads back the same.
    JsonDocument back(1024);
    ASSERT_EQ(back.parse(doc.serialize()), JsonError::Ok);
    EXPECT_EQ(back["t"].asString(), "q\"b\\n\n\t\x01 \xC3\xA9/");
}

TEST(JsonBuild, BytesThatAreNotUtf8StillMakeReadableJson)
{
    // Well-formed UTF-8 (2, 3 and 4 bytes) goes out as it is; stray bytes,
    // overlong forms and surrogates are written as characters of their value.
    JsonDocument doc(1024);
    doc["t"] = std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5|\xFF|\xC0\xAF|\xED\xA0\x80|\xE2\x82");
    EXPECT_EQ(doc.serialize(), "{\"t\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5|\\u00ff|\\u00c0\\u00af|"
                               "\\u00ed\\u00a0\\u0080|\\u00e2\\u0082\"}");
    JsonDocument back(1024);
    EXPECT_EQ(back.parse(doc.serialize()), JsonError::Ok);
}

TEST(JsonBuild, ScalarsAndArrays)
{
    JsonDocument doc(1024);
    // 4000000000 lies above the 32-bit signed range and must still print in full; nullptr writes
    // null.
    doc["int"] = -5;
    doc["big"] = static_cast<unsigned long long>(4000000000ULL);
    doc["float"] = 2.5;
    doc["null"] = nullptr;
    JsonValue list = doc["list"];
    // add() appends a new element to the array and returns it for setting.
    list.add().set(std::string("a"));
    list.add().set(true);
    EXPECT_EQ(doc.serialize(),
              "{\"int\":-5,\"big\":4000000000,\"float\":2.5,\"null\":null,\"list\":[\"a\",true]}");
}

TEST(JsonBuild, FloatsPrintAsTheControllerPrintsThem)
{
    struct Case {
        double value;
        const char *text;
    };
    // Doubles with no fraction print like integers. NaN and infinity, which JSON cannot hold,
    // print as null.
    const Case cases[] = {
        {30.0, "30"},
        {-2.0, "-2"},
        {0.0, "0"},
        {0.25, "0.25"},
        {12.5, "12.5"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case &c : cases) {
        JsonDocument doc(64);
        doc["v"] = c.value;
        EXPECT_EQ(doc.serialize(), std::string("{\"v\":") + c.text + "}") << c.value;
    }
}

TEST(JsonBuild, CopyOfAValueFromTheSameDocument)
{
    JsonDocument doc(1024);
    ASSERT_EQ(doc.parse("{\"cmd\":{\"id\":\"7\",\"name\":\"dump\"}}"), JsonError::Ok);
    // Assigning a value of the same document copies it, so adding "status" to "ack" leaves "cmd"
    // as it was.
    doc["ack"] = doc["cmd"];
    doc["ack"]["status"] = "in_progress";
    EXPECT_EQ(doc.serialize(),
              "{\"cmd\":{\"id\":\"7\",\"name\":\"dump\"},\"ack\":{\"id\":\"7\",\"name\":\"dump\",\"status\":\"in_progress\"}}");
}

// ---------------------------------------------------------------------------
// Reading

TEST(JsonRead, ConversionsAsTheClientReadsThem)
{
    // stringOr returns the fallback for anything that is not a string, so the number 42 gives
    // "dflt". asBool is true for true and for nonzero numbers, and false for strings and missing
    // members. asInt truncates 1.5 to 1, and containsKey is true for a member holding null.
    JsonDocument doc(1024);
    ASSERT_EQ(doc.parse("{\"s\":\"text\",\"n\":42,\"f\":1.5,\"t\":true,\"z\":0,\"nul\":null,\"o\":{\"a\":1}}"),
              JsonError::Ok);
    // Text reads: a missing member or null is "null", a number its JSON text.
    EXPECT_EQ(doc["s"].asString(), "text");
    EXPECT_EQ(doc["n"].asString(), "42");
    EXPECT_EQ(doc["nul"].asString(), "null");
    EXPECT_EQ(doc["missing"].asString(), "null");
    EXPECT_EQ(doc["o"].asString(), "{\"a\":1}");
    EXPECT_EQ(doc["missing"].stringOr(""), "");
    EXPECT_EQ(doc["n"].stringOr("dflt"), "dflt");
    EXPECT_TRUE(doc["t"].asBool());
    EXPECT_TRUE(doc["n"].asBool());
    EXPECT_FALSE(doc["z"].asBool());
    EXPECT_FALSE(doc["s"].asBool());
    EXPECT_FALSE(doc["missing"].asBool());
    EXPECT_EQ(doc["n"].asInt(), 42);
    EXPECT_EQ(doc["f"].asInt(), 1);
    EXPECT_DOUBLE_EQ(doc["f"].asDouble(), 1.5);
    EXPECT_TRUE(doc["o"].isObject());
    EXPECT_TRUE(doc.containsKey("nul"));
    EXPECT_FALSE(doc.containsKey("missing"));
    EXPECT_EQ(doc["o"].serialize(), "{\"a\":1}");
    EXPECT_EQ(doc["missing"]["deeper"].serialize(), "null");
}

TEST(JsonRead, ReadingAMissingPathCreatesNothing)
{
    // Reading through missing keys and indices gives null or 0, and it neither creates members nor
    // uses budget.
    JsonDocument doc(1024);
    ASSERT_EQ(doc.parse("{\"a\":1}"), JsonError::Ok);
    const std::size_t usage = doc.memoryUsage();
    EXPECT_TRUE(doc["b"]["c"].isNull());
    EXPECT_EQ(doc["b"][3].asInt(), 0);
    EXPECT_EQ(doc.serialize(), "{\"a\":1}");
    EXPECT_EQ(doc.memoryUsage(), usage);
}

TEST(JsonRead, ConstDocumentCannotBeWrittenThrough)
{
    JsonDocument doc(1024);
    // Through a const reference, set returns false and the document stays null.
    const JsonDocument &view = doc;
    EXPECT_FALSE(view["a"].set(1));
    EXPECT_TRUE(doc.isNull());
}

// ---------------------------------------------------------------------------
// Filters

struct FilterCase {
    const char *name;
    // The filter document's text, the input text and the compact JSON expected after a filtered
    // parse.
    std::string filter;
    std::string input;
    std::string content;
};

void PrintTo(const FilterCase &c, std::ostream *os)
{
    *os << c.name << ": " << testing::PrintToString(c.input) << " through " << testing::PrintToString(c.filter)
        << " -> " << testing::PrintToString(c.content);
}

class JsonFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(JsonFilter, KeepsOnlyWhatTheFilterNames)
{
    // The filter is parsed into its own document and passed to parse, which keeps only the parts
    // the filter names.
    const FilterCase &c = GetParam();
    JsonDocument filter(1024);
    ASSERT_EQ(filter.parse(c.filter), JsonError::Ok);
    JsonDocument doc(1024);
    EXPECT_EQ(doc.parse(c.input, &filter), JsonError::Ok);
    EXPECT_EQ(doc.serialize(), c.content);
}

// The "*" key applies its inner filter to every member of the root, keeping only these five keys
// of each.
const std::string k_batch_filter =
    "{\"*\":{\"command\":true,\"latest_fw_version\":true,\"latest_fw_file_id\":true,\"success\":true,\"error\":true}}";

// A wildcard with an object filter drops members that are not objects, and a named key wins over
// "*". A one-element array filter applies to every element. A root of another kind than the
// filter's leaves null.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonFilter,
    testing::Values(
        FilterCase{"BatchReplyPerChild", k_batch_filter,
                   "{\"id1\":{\"success\":true,\"extra\":[1,{\"x\":2}],\"command\":{\"a\":1}},"
                   "\"id2\":{\"error\":\"Not found\"}}",
                   "{\"id1\":{\"success\":true,\"command\":{\"a\":1}},\"id2\":{\"error\":\"Not found\"}}"},
        FilterCase{"MembersThatAreNotObjectsDropped", k_batch_filter,
                   "{\"count\":2,\"note\":\"x\",\"list\":[1],\"id1\":{\"success\":false}}",
                   "{\"id1\":{\"success\":false}}"},
        FilterCase{"NamedKeyWinsOverWildcard", "{\"keep\":true,\"*\":false}", "{\"a\":1,\"keep\":[1,2]}",
                   "{\"keep\":[1,2]}"},
        FilterCase{"ArrayElementFilter", "{\"list\":[{\"id\":true}]}",
                   "{\"list\":[{\"id\":1,\"x\":2},{\"id\":3}],\"other\":1}", "{\"list\":[{\"id\":1},{\"id\":3}]}"},
        FilterCase{"RootOfOtherKindLeavesNull", "{\"a\":true}", "[1,2]", "null"}),
    [](const testing::TestParamInfo<FilterCase> &info) { return std::string(info.param.name); });

TEST(JsonFilter, SkippedPartsStillCountForNesting)
{
    JsonDocument filter(256);
    ASSERT_EQ(filter.parse("{\"keep\":true}"), JsonError::Ok);
    JsonDocument doc(1024);
    // The root object is level 1, so ten brackets under "deep" make eleven levels. Skipped values
    // still count, so TooDeep is returned and only "keep" stays.
    EXPECT_EQ(doc.parse("{\"keep\":1,\"deep\":" + std::string(10, '[') + std::string(10, ']') + "}", &filter),
              JsonError::TooDeep);
    EXPECT_EQ(doc.serialize(), "{\"keep\":1}");
}

TEST(JsonFilter, SkippedPartsCostNothing)
{
    JsonDocument filter(256);
    ASSERT_EQ(filter.parse("{\"a\":true}"), JsonError::Ok);
    // Capacity 18 fits just the "a" member, so the skipped 500-character string must not be stored
    // at all.
    JsonDocument doc(16 + 2);
    EXPECT_EQ(doc.parse("{\"big\":\"" + std::string(500, 'x') + "\",\"a\":1}", &filter), JsonError::Ok);
    EXPECT_EQ(doc.serialize(), "{\"a\":1}");
}

} // namespace
