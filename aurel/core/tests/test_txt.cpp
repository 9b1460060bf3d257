// TXT record entries, rdata codecs and the advert TXT parsers.

#include "txt_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "aud_env.h"
#include "aud_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// TXT rdata of plain strings, without a closing zero byte.
Bytes rdata(std::initializer_list<std::string> strings)
{
    Bytes out;
    for (const auto &s : strings) {
        // Only the low eight bits of each size reach the length byte, so callers keep every string
        // at 255 bytes or fewer.
        out.push_back((uint8_t)s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

std::string value_of(const txt_entry &e)
{
    size_t n = 0;
    const char *v = txt_entry_get_value(&e, &n);
    return v ? std::string(v, n) : std::string("<none>");
}

// "rate=48000" is 4 key bytes, '=' and 5 value bytes, so 10. The rdata adds a length byte in front
// and a closing zero byte after, so 12.
TEST(TxtEntry, SetLowerCasesKeyAndWritesRdata)
{
    txt_entry e;
    ASSERT_EQ(TXT_OK, txt_entry_set_string(&e, "Rate", "48000"));
    EXPECT_STREQ("rate", txt_entry_get_key(&e));
    EXPECT_EQ("48000", value_of(e));
    EXPECT_EQ(10u, txt_entry_get_length(&e));
    EXPECT_EQ(48000, txt_entry_get_long(&e));

    uint8_t buf[32];
    // Returns the full rdata size: 1 length byte, 10 string bytes and 1 closing zero.
    EXPECT_EQ(12, txt_entries_write(&e, 1, buf, sizeof(buf)));
    EXPECT_EQ(rdata({"rate=48000"}).size() + 1, 12u);
    Bytes expected = rdata({"rate=48000"});
    expected.push_back(0);
    EXPECT_EQ(expected, Bytes(buf, buf + 12));
    EXPECT_EQ(12u, txt_entries_get_size(&e, 1));

    char text[16];
    // to_string keeps the last byte of the buffer for the NUL. With a size of 10 only 9 characters
    // fit, so the 10-character entry is refused.
    EXPECT_EQ(10, txt_entry_to_string(&e, text, sizeof(text)));
    EXPECT_STREQ("rate=48000", text);
    EXPECT_EQ(TXT_ERR_TOO_LONG, txt_entry_to_string(&e, text, 10));
}

// The table shows that one string holds at most 255 bytes. A 255-byte key alone fits, and so does
// 254 + '=' + "". 254 + '=' + "v" is 256 and is refused.
TEST(TxtEntry, SetRulesTable)
{
    std::string key255(255, 'k');
    std::string key254(254, 'k');
    struct Case {
        const char *name;
        const char *key;
        const char *value;
        int result;
    } cases[] = {
        {"key of 255 with a value", key255.c_str(), "v", TXT_ERR_TOO_LONG},
        {"key of 255 alone", key255.c_str(), nullptr, TXT_OK},
        {"key of 254 with an empty value", key254.c_str(), "", TXT_OK},
        {"key of 254 with one byte", key254.c_str(), "v", TXT_ERR_TOO_LONG},
        {"key with =", "a=b", "v", TXT_ERR_BAD_ARGUMENT},
        {"key starting with =", "=a", "v", TXT_ERR_BAD_ARGUMENT},
        {"key with a control character", "a\tb", nullptr, TXT_ERR_BAD_ARGUMENT},
        {"bare key", "flag", nullptr, TXT_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        txt_entry e;
        // Each case starts from a known entry, so a refused set can be checked to leave the old
        // key and value in place.
        txt_entry_set_string(&e, "keep", "me");
        EXPECT_EQ(c.result, txt_entry_set_string(&e, c.key, c.value));
        if (c.result != TXT_OK) {
            EXPECT_STREQ("keep", txt_entry_get_key(&e));  // unchanged on failure
            EXPECT_EQ("me", value_of(e));
        }
    }
    EXPECT_EQ(TXT_ERR_BAD_ARGUMENT, txt_entry_set_string(nullptr, "a", "b"));
}

// An empty key clears the whole entry and counts as success. Every later call that needs a key
// then reports TXT_ERR_NO_KEY.
TEST(TxtEntry, EmptyKeyClearsAndCannotBeWritten)
{
    txt_entry e;
    txt_entry_set_string(&e, "a", "b");
    EXPECT_EQ(TXT_OK, txt_entry_set_string(&e, "", "x"));
    EXPECT_STREQ("", txt_entry_get_key(&e));
    // A cleared entry has no value; a null length pointer is accepted.
    EXPECT_EQ(nullptr, txt_entry_get_value(&e, nullptr));
    uint8_t buf[8];
    // An empty string would end the record for every reader.
    EXPECT_EQ(TXT_ERR_NO_KEY, txt_entry_write(&e, buf, sizeof(buf)));
    EXPECT_EQ(TXT_ERR_NO_KEY, txt_entry_set_value_string(&e, "v"));
    EXPECT_EQ(TXT_ERR_NO_KEY, txt_entry_set_int(&e, 5, 10));
}

TEST(TxtEntry, ValueReplaceRemoveAndIntegers)
{
    txt_entry e;
    txt_entry_set_string(&e, "n", "a-long-value");
    EXPECT_EQ(TXT_OK, txt_entry_set_value_string(&e, "xy"));
    EXPECT_EQ("xy", value_of(e));
    // A null value with length 0 removes the value and keeps the key. The length drops to 1, the
    // bare "n".
    EXPECT_EQ(TXT_OK, txt_entry_set_value(&e, nullptr, 0));
    EXPECT_EQ("<none>", value_of(e));
    EXPECT_EQ(1u, txt_entry_get_length(&e));

    EXPECT_EQ(TXT_OK, txt_entry_set_int(&e, -42, 10));
    EXPECT_EQ("-42", value_of(e));
    // Base 16 is written with a 0x prefix. get_long reads with automatic base detection, so "0xff"
    // comes back as 255.
    EXPECT_EQ(TXT_OK, txt_entry_set_int(&e, 255, 16));
    EXPECT_EQ("0xff", value_of(e));
    EXPECT_EQ(255, txt_entry_get_long(&e));
    // Only bases 10 and 16 are accepted.
    EXPECT_EQ(TXT_ERR_BAD_ARGUMENT, txt_entry_set_int(&e, 1, 8));
    EXPECT_EQ(TXT_OK, txt_entry_set_key_int(&e, "Chan", 64, 10));
    EXPECT_STREQ("chan", txt_entry_get_key(&e));
    EXPECT_EQ("64", value_of(e));

    // set_int checks the value offset against room for the longest possible number before it
    // formats anything. A 233-byte key takes LONG_MIN (233 + 1 + 20 = 254 with a 64-bit long). A
    // 234-byte key is refused even for the value 1.
    std::string key233(233, 'k');
    std::string key234(234, 'k');
    // The longest number is LONG_MIN: 20 characters with a 64-bit long, 11
    // with a 32-bit one.
    char longest[TXT_ENTRY_INT_TEXT_SIZE];
    int longest_length = snprintf(longest, sizeof longest, "%ld", LONG_MIN);
    EXPECT_EQ(TXT_OK, txt_entry_set_key_int(&e, key233.c_str(), LONG_MIN, 10));
    EXPECT_EQ(233u + 1u + (size_t)longest_length, txt_entry_get_length(&e));
    EXPECT_EQ(longest, value_of(e));
    EXPECT_EQ(TXT_ERR_TOO_LONG, txt_entry_set_key_int(&e, key234.c_str(), 1, 10));
}

// After "a=1" the write position is 4, leaving 2 bytes of room. "b=22222" needs 7, so the write
// fails. Its length slot is set to 0, so bytes 0 to 4 stay a complete record.
TEST(TxtWrite, EntryThatDoesNotFitEndsRdata)
{
    txt_entry e[2];
    txt_entry_set_string(&e[0], "a", "1");
    txt_entry_set_string(&e[1], "b", "22222");
    uint8_t buf[8];
    memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(TXT_ERR_TOO_LONG, txt_entries_write(e, 2, buf, sizeof(buf)));
    EXPECT_EQ(Bytes({3, 'a', '=', '1', 0}), Bytes(buf, buf + 5));
    // The rdata written so far still reads as one entry.
    EXPECT_EQ(1, txt_count_entries(buf, 5));
    // 4 + 8 + 1 is the exact size: "a=1" with its length byte, "b=22222" with its length byte, and
    // the closing zero.
    uint8_t fits[4 + 8 + 1];
    EXPECT_EQ(13, txt_entries_write(e, 2, fits, sizeof(fits)));
}

// Each cursor write takes a length byte plus "ab=c", 5 bytes. Two writes fill the 10-byte buffer
// and the third finds no room. The cursor writes no closing zero.
TEST(TxtWrite, CursorAppendsLengthPrefixedEntries)
{
    uint8_t buf[10] = {0};
    txt_cursor c;
    txt_cursor_init(&c, buf, sizeof(buf));
    txt_entry e;
    txt_entry_set_string(&e, "ab", "c");
    EXPECT_EQ(5, txt_cursor_write(&c, &e));
    EXPECT_EQ(5, txt_cursor_write(&c, &e));
    EXPECT_EQ(TXT_ERR_TOO_LONG, txt_cursor_write(&c, &e));
    EXPECT_EQ(rdata({"ab=c", "ab=c"}), Bytes(buf, buf + 10));
}

// Null and empty strings are skipped. The result is 1 + 3, then 1 + 2, then the closing zero, 8
// bytes in all.
TEST(TxtWrite, BuildFromStrings)
{
    const char *strings[] = {"x=1", nullptr, "", "yy"};
    uint8_t buf[16];
    EXPECT_EQ(8, txt_build_from_strings(strings, 4, buf, sizeof(buf)));
    Bytes expected = rdata({"x=1", "yy"});
    expected.push_back(0);
    EXPECT_EQ(expected, Bytes(buf, buf + 8));
    // A null array writes just the closing zero and returns 0, not 1.
    EXPECT_EQ(0, txt_build_from_strings(nullptr, 3, buf, sizeof(buf)));
    EXPECT_EQ(0, buf[0]);
    const char *big[] = {"abcdef"};
    uint8_t small[8];
    // "abcdef" in 8 bytes gives 0 + 6 + 2 = 8, which is not below the size, so it is refused. A
    // zero is still left at the start.
    EXPECT_EQ(TXT_ERR_TOO_LONG, txt_build_from_strings(big, 1, small, sizeof(small)));
    EXPECT_EQ(0, small[0]);
}

// The record holds "id=ab", then a zero byte, then "x=1".
TEST(TxtRead, CursorStopsAtZeroLengthByte)
{
    Bytes data = rdata({"id=ab"});
    data.push_back(0);
    Bytes more = rdata({"x=1"});
    data.insert(data.end(), more.begin(), more.end());
    txt_cursor c;
    txt_cursor_init(&c, data.data(), data.size());
    txt_entry e;
    int n = 0;
    int count = 0;
    // The cursor stops at the zero length byte and returns 0, so only the first string is read.
    while ((n = txt_cursor_next(&c, &e)) > 0) {
        count++;
        EXPECT_STREQ("id", txt_entry_get_key(&e));
        EXPECT_EQ("ab", value_of(e));
        EXPECT_STREQ("ab", e.text + e.value_offset);  // readers end the value with a NUL
    }
    EXPECT_EQ(0, n);
    EXPECT_EQ(1, count);
    // The whole-record parser skips the zero byte and reads on.
    txt_entry all[4];
    EXPECT_EQ(2, txt_parse_entries(all, 4, data.data(), data.size()));
    EXPECT_STREQ("x", txt_entry_get_key(&all[1]));
    EXPECT_EQ(2, txt_count_entries(data.data(), data.size()));
}

// Readers do not lower-case keys and split only at the first '='. A string without '=' has no
// value, while "empty=" has a present, empty value.
TEST(TxtRead, SplitKeepsKeyAsReceivedAndFirstEquals)
{
    Bytes data = rdata({"Key=a=b", "bare", "empty="});
    txt_entry e[3];
    ASSERT_EQ(3, txt_parse_entries(e, 3, data.data(), data.size()));
    EXPECT_STREQ("Key", txt_entry_get_key(&e[0]));
    EXPECT_EQ("a=b", value_of(e[0]));
    EXPECT_EQ("<none>", value_of(e[1]));
    EXPECT_EQ("", value_of(e[2]));
    EXPECT_NE(nullptr, txt_entry_get_value(&e[2], nullptr));
}

TEST(TxtRead, MalformedAndLimits)
{
    // The second length byte claims 5 bytes where only 1 is left.
    const Bytes overrun = {3, 'a', '=', 'b', 5, 'x'};
    txt_entry e[4];
    // The whole-record calls refuse the record outright. The cursor first returns the good string,
    // and only the next step reports the overrun.
    EXPECT_EQ(TXT_ERR_MALFORMED, txt_parse_entries(e, 4, overrun.data(), overrun.size()));
    EXPECT_EQ(TXT_ERR_MALFORMED, txt_count_entries(overrun.data(), overrun.size()));
    txt_cursor c;
    txt_cursor_init(&c, overrun.data(), overrun.size());
    EXPECT_EQ(3, txt_cursor_next(&c, &e[0]));
    EXPECT_EQ(TXT_ERR_MALFORMED, txt_cursor_next(&c, &e[0]));
    Bytes three = rdata({"a", "b", "c"});
    // Three strings with room for two entries is reported as too long.
    EXPECT_EQ(TXT_ERR_TOO_LONG, txt_parse_entries(e, 2, three.data(), three.size()));

    size_t pos = 0;
    const uint8_t *item = nullptr;
    size_t length = 0;
    // read_item returns success (0) with the item's length and moves the position past it. On the
    // overrun it leaves the position where it was.
    EXPECT_EQ(0, txt_read_item(overrun.data(), &pos, overrun.size(), &item, &length));
    EXPECT_EQ(3u, length);
    EXPECT_EQ(4u, pos);
    EXPECT_EQ(AUD_ERR_TRUNCATED, txt_read_item(overrun.data(), &pos, overrun.size(), &item, &length));
    EXPECT_EQ(4u, pos);
}

TEST(TxtValues, Forms)
{
    aurel_version v;
    EXPECT_TRUE(txt_parse_version("4.1.22", &v));
    EXPECT_EQ(4, v.major);
    EXPECT_EQ(1, v.minor);
    EXPECT_EQ(22, v.bugfix);
    // A lone major number parses, and the missing parts read as 0.
    EXPECT_TRUE(txt_parse_version("3", &v));
    EXPECT_EQ(3, v.major);
    EXPECT_EQ(0, v.minor);
    // Empty text is the version 0.0.0 and counts as parsed.
    EXPECT_TRUE(txt_parse_version("", &v));
    EXPECT_EQ(0, v.major);
    EXPECT_FALSE(txt_parse_version("v1.2", &v));
    // These show the limits: a leading non-digit is refused, 256 is over the major part's range,
    // and 70000 is over the bugfix part's range.
    EXPECT_FALSE(txt_parse_version("256.0.0", &v));
    EXPECT_FALSE(txt_parse_version("1.2.70000", &v));

    aurel_id64 id;
    // Leading blanks and a 0x prefix are accepted. Fewer than 16 hex digits are refused.
    EXPECT_TRUE(txt_parse_hex_id("  0x0011223344556677", &id));
    EXPECT_EQ(0x77, id.data[7]);
    EXPECT_FALSE(txt_parse_hex_id("00112233", &id));

    // Plain text is copied into the id and the rest is zero-filled. A leading underscore reads hex
    // bytes instead, so "_0102" gives 0x01, 0x02.
    EXPECT_TRUE(txt_parse_name_id("Acme", &id));
    EXPECT_EQ('A', id.data[0]);
    EXPECT_EQ(0, id.data[4]);
    EXPECT_TRUE(txt_parse_name_id("_0102", &id));
    EXPECT_EQ(2, id.data[1]);

    uint8_t ip[4];
    EXPECT_TRUE(txt_parse_ipv4("192.168.1.255", ip));
    EXPECT_EQ(255, ip[3]);
    // Exactly four dot-separated parts, each from 0 to 255, are required.
    EXPECT_FALSE(txt_parse_ipv4("10.0.0", ip));
    EXPECT_FALSE(txt_parse_ipv4("10.0.0.256", ip));

    char text[ARCP_TXT_TEXT_SIZE];
    // A null value gives an empty string. A 300-character value is cut to 254 characters, because
    // the size is capped at 255 including the NUL.
    EXPECT_TRUE(txt_parse_text(nullptr, text, sizeof(text)));
    EXPECT_STREQ("", text);
    std::string longer(300, 'r');
    EXPECT_TRUE(txt_parse_text(longer.c_str(), text, sizeof(text)));
    EXPECT_EQ(254u, strlen(text));
}

TEST(ConmonTxt, FullRecord)
{
    Bytes txt = rdata({"cmcp_vers=1.2.3", "cmcp_min=1.0.0", "id=0a1b2cfffe123456", "process=7", "vid=Acme",
                       "vba=10.1.2.3", "mf=_0a0b", "model=X1", "server_vers=4.5.6", "channels=ff",
                       "unknown=zz"});
    conmon_txt_record r;
    ASSERT_EQ(0, parse_conmon_txt_record(&r, txt.data(), txt.size()));
    // Each of the ten known keys sets one present bit. The unknown key is ignored. channels is
    // read in hex, so "ff" is 255.
    EXPECT_EQ(0x3FFu, r.present);
    EXPECT_EQ(2, r.cmcp_vers.minor);
    EXPECT_EQ(0x56, r.instance_id.device_id.data[7]);
    EXPECT_EQ(7, r.instance_id.process_id);
    EXPECT_EQ(10, r.vba[0]);
    EXPECT_EQ(3, r.vba[3]);
    EXPECT_EQ(0x0b, r.mf.data[1]);
    EXPECT_EQ(255u, r.channels);
    EXPECT_EQ(6, r.server_vers.bugfix);
}

TEST(ConmonTxt, RangeRulesTable)
{
    struct Case {
        const char *name;
        std::string entry;
        uint32_t bit;
        bool set;
    } cases[] = {
        {"process above 16 bits", "process=70000", CONMON_TXT_PROCESS, false},
        {"process 65535", "process=65535", CONMON_TXT_PROCESS, true},
        {"negative process", "process=-1", CONMON_TXT_PROCESS, false},
        {"non-numeric process reads as 0", "process=abc", CONMON_TXT_PROCESS, true},
        {"channels above 32 bits", "channels=100000000", CONMON_TXT_CHANNELS, false},
        {"negative channels", "channels=-1", CONMON_TXT_CHANNELS, false},
        {"negated 32-bit channels", "channels=-ffffffff", CONMON_TXT_CHANNELS, false},
        {"vba octet 256", "vba=10.0.0.256", CONMON_TXT_VBA, false},
        {"empty id is the zero id", "id=", CONMON_TXT_ID, true},
        {"bare id key", "id", CONMON_TXT_ID, true},
        {"short id", "id=0011", CONMON_TXT_ID, false},
        {"key case matters", "Process=5", CONMON_TXT_PROCESS, false},
        {"version not starting with a digit", "server_vers=x", CONMON_TXT_SERVER_VERS, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes txt = rdata({c.entry});
        conmon_txt_record r;
        // The record is filled with garbage first, to show that the parser clears it before
        // reading.
        memset(&r, 0xA5, sizeof(r));
        ASSERT_EQ(0, parse_conmon_txt_record(&r, txt.data(), txt.size()));
        // A refused value leaves its bit clear. A value that reads as 0, such as "abc", still sets
        // it.
        EXPECT_EQ(c.set ? c.bit : 0u, r.present);
        if (c.bit == CONMON_TXT_PROCESS && !c.set) {
            EXPECT_EQ(0, r.instance_id.process_id);  // not cut down to 16 bits
        }
        if (c.bit == CONMON_TXT_ID && c.set) {
            EXPECT_EQ(0, memcmp(&k_aurel_id64_zero, &r.instance_id.device_id, 8));
        }
    }
    // A null record is refused before the TXT data is looked at.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, parse_conmon_txt_record(nullptr, "", 0));
}

// The walk stops at the overrunning string. Fields read before it are kept, and the call still
// succeeds.
TEST(ConmonTxt, MalformedRecordKeepsWhatWasRead)
{
    Bytes txt = rdata({"process=9"});
    txt.push_back(40);  // runs past the end
    txt.push_back('x');
    conmon_txt_record r;
    EXPECT_EQ(0, parse_conmon_txt_record(&r, txt.data(), txt.size()));
    EXPECT_EQ((uint32_t)CONMON_TXT_PROCESS, r.present);
}

TEST(ArcpTxt, Record)
{
    Bytes txt = rdata({"arcp_vers=2.8.0", "arcp_min=2.0.0", "router_vers=4.2.1", "router_info=vexa-router",
                       "mf=Acme", "model=_01", "router_debug"});
    arcp_txt_record r;
    ASSERT_EQ(0, parse_arcp_txt_record(&r, txt.data(), txt.size()));
    // Seven known keys give 0x7F. The bare router_debug key is present with empty text.
    EXPECT_EQ(0x7Fu, r.present);
    EXPECT_EQ(8, r.arcp_vers.minor);
    EXPECT_STREQ("vexa-router", r.router_info);
    EXPECT_STREQ("", r.router_debug);
    EXPECT_EQ(1, r.model.data[0]);
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, parse_arcp_txt_record(&r, nullptr, 0));
}

// Collects the lines of an environment's log.
class ViaTxt : public ::testing::Test {
protected:
    // Routes every log line at debug level and above to collect, with lines as the callback
    // context.
    void SetUp() override
    {
        memset(&env, 0, sizeof(env));
        env.log = aud_log_new();
        ASSERT_NE(nullptr, env.log);
        aud_log_set_level(env.log, AUD_LOG_SINK_CALLBACK, AUD_LOG_DEBUG);
        aud_log_set_callback(env.log, &ViaTxt::collect);
        aud_log_set_callback_context(env.log, &lines);
    }
    void TearDown() override { aud_log_free(env.log); }
    // Stores each line as "<level>:<text>" in the vector that SetUp registered as context.
    static void collect(aud_log *log, const char *, unsigned int level, const char *text, size_t length)
    {
        auto *out = static_cast<std::vector<std::string> *>(aud_log_get_callback_context(log));
        out->push_back(std::to_string(level) + ":" + std::string(text, length));
    }
    aud_error parse(const Bytes &txt)
    {
        return parse_via_txt_record(&env, "Stage Left", txt.data(), txt.size(), &id, &min, &cur);
    }
    aud_env env;
    std::vector<std::string> lines;
    aurel_instance_id id = {};
    // The outputs start with set values so a test can tell whether the parser wrote them.
    aurel_version min = {9, 9, 9};
    aurel_version cur = {9, 9, 9};
};

TEST_F(ViaTxt, ParsesValidRecord)
{
    // The upper-case ID key is still found by the lookup for "id", and upper-case hex digits
    // decode.
    ASSERT_EQ(0, parse(rdata({"ID=0A1B2CFFFE123456", "process=3", "vers_min=1.2.3", "vers_curr=1.4.10"})));
    EXPECT_EQ(0x0A, id.device_id.data[0]);
    EXPECT_EQ(0x56, id.device_id.data[7]);
    EXPECT_EQ(3, id.process_id);
    EXPECT_EQ(2, min.minor);
    EXPECT_EQ(10, cur.bugfix);
    // A successful parse logs nothing.
    EXPECT_TRUE(lines.empty());
}

TEST_F(ViaTxt, FailuresTable)
{
    const std::string ok_id = "id=0a1b2cfffe123456";
    struct Case {
        const char *name;
        Bytes txt;
        const char *line;
    } cases[] = {
        {"id of 15 characters", rdata({"id=0a1b2cfffe12345", "process=1", "vers_min=1.0.0", "vers_curr=1.0.0"}),
         "'id' field missing or empty"},
        {"id not hexadecimal", rdata({"id=0a1b2cfffe12345x", "process=1", "vers_min=1.0.0", "vers_curr=1.0.0"}),
         "'id' field has insufficient data"},
        {"no process", rdata({ok_id, "vers_min=1.0.0", "vers_curr=1.0.0"}), "'process' field missing or empty"},
        {"process above 16 bits", rdata({ok_id, "process=70000", "vers_min=1.0.0", "vers_curr=1.0.0"}),
         "'process' field has invalid data"},
        {"process not a number", rdata({ok_id, "process=x", "vers_min=1.0.0", "vers_curr=1.0.0"}),
         "'process' field has invalid data"},
        // A 32-bit strtoul reads this as 1.
        {"negated process", rdata({ok_id, "process=-4294967295", "vers_min=1.0.0", "vers_curr=1.0.0"}),
         "'process' field has invalid data"},
        {"empty vers_min", rdata({ok_id, "process=1", "vers_min=", "vers_curr=1.0.0"}),
         "'vers_min' field missing or empty"},
        {"bad vers_min", rdata({ok_id, "process=1", "vers_min=1.0", "vers_curr=1.0.0"}),
         "'vers_min' has invalid data"},
        {"no vers_curr", rdata({ok_id, "process=1", "vers_min=1.0.0"}), "'vcp_curr' field missing or empty"},
        {"bad vers_curr", rdata({ok_id, "process=1", "vers_min=1.0.0", "vers_curr=a.b.c"}),
         "'vcp_curr' has invalid data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        id.process_id = 1234;
        EXPECT_EQ(AUD_ERR_INVALIDDATA, parse(c.txt));
        // Each refusal logs exactly one line. The leading 2 is the level number the callback
        // receives for the error.
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("2:parse_via_txt_record: Resolve Error: txt record " + std::string(c.line) +
                      " for via device \"Stage Left\"\n",
                  lines[0]);
        // The parser writes its outputs only after every field has passed.
        EXPECT_EQ(1234, id.process_id);  // outputs untouched on failure
    }
}

}  // namespace
