/*
 * Checks the aud_text routines with googletest, mostly through tables of cases that pair an input
 * with the expected result and the expected stored text. Buffers and result fields are filled
 * beforehand with a marker ('#', 0xEE or 99), so a byte or field the routine should leave alone
 * shows when it is overwritten. The text-buffer tests use a fixture whose storage is longer than
 * the capacity under test. Each of those tests checks both the stored prefix and the length, which
 * keeps counting past the capacity. Tests that feed text to routines that write NULs into it use
 * local arrays or std::string copies.
 */
#include "aud_text.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Bounded strings
// ---------------------------------------------------------------------------

TEST(BoundedCopy, CutsAndReportsTheFullLength)
{
    // Each row gives the source, the size passed, the text expected in the field and the length
    // returned.
    struct Case {
        const char *source;
        size_t size;
        const char *stored;
        size_t result;
    };
    // A result of size or more marks a cut: "abcdefgh" with size 5 keeps "abcd" and answers 8,
    // "abcde" answers 5, and "xyz" with size 1 stores only the NUL.
    const Case cases[] = {
        {"abcdefgh", 5, "abcd", 8},
        {"abcd", 5, "abcd", 4},
        {"abcde", 5, "abcd", 5},
        {"", 1, "", 0},
        {"xyz", 1, "", 3},
    };
    for (const Case &c : cases) {
        char field[16];
        // The '#' fill lets field[c.size] show any write beyond the size passed.
        memset(field, '#', sizeof field);
        EXPECT_EQ(c.result, aud_strlcpy(field, c.source, c.size)) << c.source;
        EXPECT_STREQ(c.stored, field) << c.source;
        EXPECT_EQ('#', field[c.size]) << "wrote past the size for " << c.source;
    }
}

TEST(BoundedCopy, SizeZeroWritesNothing)
{
    char field[4] = "zz";
    // Size 0 still reports strlen("abc") and leaves the field as it was.
    EXPECT_EQ(3u, aud_strlcpy(field, "abc", 0));
    EXPECT_STREQ("zz", field);
}

TEST(BoundedAppend, AppendsWithinSize)
{
    char field[8] = "ab";
    // 2 + 5 = 7 characters and the NUL fill all 8 bytes exactly.
    EXPECT_EQ(7u, aud_strlcat(field, "cdefg", sizeof field));
    EXPECT_STREQ("abcdefg", field);
    // The field is already full, so nothing is added, while the result 7 + 2 = 9 still shows what
    // would be needed.
    EXPECT_EQ(9u, aud_strlcat(field, "xy", sizeof field));
    EXPECT_STREQ("abcdefg", field);
}

TEST(BoundedAppend, UnterminatedDestinationAnswersSizeAndIsLeftAlone)
{
    char field[4] = {'a', 'b', 'c', 'd'};
    // There is no NUL in the 4 bytes, so the answer is the size and nothing is written.
    EXPECT_EQ(4u, aud_strlcat(field, "x", sizeof field));
    EXPECT_EQ(0, memcmp(field, "abcd", 4));
}

TEST(BoundedAppendMany, ReportsTheWholeLengthAndStaysTerminated)
{
    char field[8] = "ab";
    // The result 2 + 3 + 5 = 10 counts every string, while only 7 characters and the NUL fit.
    EXPECT_EQ(10u, aud_strlcat_many(field, sizeof field, "cde", "fghij", (const char *)nullptr));
    EXPECT_STREQ("abcdefg", field);

    // Size 0 with a null destination only adds up the lengths, 3 + 3.
    EXPECT_EQ(6u, aud_strlcat_many(nullptr, 0, "abc", "def", (const char *)nullptr));

    char full[3] = {'a', 'b', 'c'};
    // A destination without a NUL within size, and a null destination with a non-zero size, both
    // answer 0.
    EXPECT_EQ(0u, aud_strlcat_many(full, sizeof full, "x", (const char *)nullptr));
    EXPECT_EQ(0u, aud_strlcat_many(nullptr, 4, "x", (const char *)nullptr));
}

TEST(BoundedWide, CopyAndAppend)
{
    wchar_t field[5];
    // Size counts wide characters: 5 keeps four of them and the NUL, and the result is the full
    // length 6.
    EXPECT_EQ(6u, aud_wcslcpy(field, L"abcdef", 5));
    EXPECT_EQ(0, wcscmp(L"abcd", field));
    wchar_t other[6] = L"ab";
    EXPECT_EQ(5u, aud_wcslcat(other, L"cde", 6));
    EXPECT_EQ(0, wcscmp(L"abcde", other));
}

TEST(SnprintfAt, ChainsAndStopsWritingPastTheEnd)
{
    char text[8];
    int at = aud_snprintf_at(text, sizeof text, 0, "%s", "abc");
    EXPECT_EQ(3, at);
    // At position 3 five bytes remain, so of "12345" only "1234" and the NUL fit; the result 3 + 5
    // = 8 equals the size, which marks the cut.
    at = aud_snprintf_at(text, sizeof text, at, "%d", 12345);
    EXPECT_EQ(8, at);
    EXPECT_STREQ("abc1234", text);
    // At or past the end nothing is written but the length still adds up.
    EXPECT_EQ(10, aud_snprintf_at(text, sizeof text, at, "xy"));
    EXPECT_STREQ("abc1234", text);
    // A negative position passes straight through, so an earlier failure in a chain is still seen
    // after later calls.
    EXPECT_EQ(-3, aud_snprintf_at(text, sizeof text, -3, "xy"));
}

// ---------------------------------------------------------------------------
// Tokens, lines, prefixes
// ---------------------------------------------------------------------------

TEST(Tokens, SplitsOnWhiteSpace)
{
    char text[] = "  one\ttwo  three ";
    std::vector<std::string> tokens;
    char *rest = text;
    // rest moves past each token's NUL; the trailing space leaves only white space, which ends the
    // loop with null.
    while (char *token = text_next_token(rest, &rest)) {
        tokens.push_back(token);
    }
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), tokens);

    char blank[] = " \t\n";
    EXPECT_EQ(nullptr, text_next_token(blank, &rest));

    char last[] = "end";
    EXPECT_STREQ("end", text_next_token(last, &rest));
    // A token that ends at the end of the text leaves rest at its terminating NUL.
    EXPECT_EQ('\0', *rest);
}

TEST(Lines, EachLineEndKindIsConsumedWhole)
{
    struct Case {
        const char *text;
        const char *first;
        const char *next;
    };
    // Two like line ends are two lines: "\n\n" consumes only the first, so the next line starts
    // with "\n".
    const Case cases[] = {
        {"ab\r\ncd", "ab", "cd"},
        {"ab\n\rcd", "ab", "cd"},
        {"ab\ncd", "ab", "cd"},
        {"ab\rcd", "ab", "cd"},
        {"ab\n\ncd", "ab", "\ncd"},
    };
    for (const Case &c : cases) {
        // text_next_line writes a NUL into the text, so each case works on a writable copy;
        // c_str() then stops at that NUL.
        std::string storage = c.text;
        char *next = text_next_line(&storage[0]);
        ASSERT_NE(nullptr, next) << c.first;
        EXPECT_STREQ(c.first, storage.c_str());
        EXPECT_STREQ(c.next, next);
    }
    char no_end[] = "no end";
    // Without a CR or LF there is no next line, and null comes back.
    EXPECT_EQ(nullptr, text_next_line(no_end));
}

TEST(Spaces, SkipsAndTests)
{
    EXPECT_STREQ("x y", text_skip_space(" \t x y"));
    EXPECT_EQ('x', text_first_nonspace("  x"));
    EXPECT_EQ('\0', text_first_nonspace("  \n"));
    EXPECT_TRUE(text_is_blank(" \t"));
    EXPECT_TRUE(text_is_blank(""));
    EXPECT_FALSE(text_is_blank(" a"));
    EXPECT_STREQ(" y", text_skip_nonspace("xx y"));
    EXPECT_STREQ("", text_skip_nonspace("xx"));
}

TEST(Prefixes, LengthAndSkip)
{
    EXPECT_EQ(4u, text_prefix_length("conmon", "conm"));
    // Matching is case-sensitive unless the nocase variant is used.
    EXPECT_EQ(0u, text_prefix_length("conmon", "CONM"));
    EXPECT_EQ(4u, text_prefix_length_nocase("conmon", "CONM"));
    // A prefix longer than the text gives 0, and so does an empty prefix.
    EXPECT_EQ(0u, text_prefix_length("con", "conmon"));
    EXPECT_EQ(0u, text_prefix_length("abc", ""));
    EXPECT_STREQ("mon", text_skip_prefix("conmon", "con"));
    EXPECT_EQ(nullptr, text_skip_prefix("conmon", "mon"));
}

TEST(Predicates, SkipWhileAndTrimTrailing)
{
    // Any isdigit-style function serves as the predicate; only the leading run of digits is
    // skipped.
    EXPECT_STREQ("abc12", text_skip_while("123abc12", isdigit));
    char text[] = "value \t\n";
    // The three trailing white-space characters are cut, leaving "value" of length 5; an all-space
    // text trims to length 0.
    EXPECT_EQ(5u, text_trim_trailing(text, isspace));
    EXPECT_STREQ("value", text);
    char all[] = "   ";
    EXPECT_EQ(0u, text_trim_trailing(all, isspace));
    char mixed[] = "MiXeD 1";
    EXPECT_STREQ("mixed 1", text_to_lower(mixed));
}

TEST(FindInList, ExactThenUniquePrefix)
{
    // "q" is both an exact entry and the start of "query", so the list shows an exact match
    // winning over a prefix match.
    const char *const list[] = {"status", "stop", "start", "query", "q", nullptr};
    struct Case {
        const char *text;
        int index;
    };
    const Case cases[] = {
        {"st", -2},    // begins three entries
        {"sto", 1},    // begins only "stop"
        {"query", 3},  // exact
        {"q", 4},      // exact wins over the longer entry it begins
        {"x", -1},
        {"stops", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.index, text_find_in_list(c.text, list)) << c.text;
    }
    // Only the nocase variant matches "STOP" to "stop" at index 1.
    EXPECT_EQ(-1, text_find_in_list("STOP", list));
    EXPECT_EQ(1, text_find_in_list_nocase("STOP", list));
    const char *const empty[] = {nullptr};
    // A list holding only its terminator has no entries, so nothing is found.
    EXPECT_EQ(-1, text_find_in_list("a", empty));
}

TEST(UnescapedDot, SkipsEscapedDots)
{
    // The C literal is host\.name.local: its first dot is escaped, so the search returns the
    // second.
    EXPECT_STREQ(".local", text_find_unescaped_dot("host\\.name.local"));
    EXPECT_EQ(nullptr, text_find_unescaped_dot("host\\.name"));
    // An escaped backslash does not escape the dot after it.
    EXPECT_STREQ(".b", text_find_unescaped_dot("a\\\\.b"));
    // A trailing backslash has nothing to escape, and the text has no dot at all.
    EXPECT_EQ(nullptr, text_find_unescaped_dot("trailing\\"));

    char host[] = "amp-1.studio.local";
    // The cut puts a NUL at the first dot, leaving "amp-1" in host and returning the rest.
    EXPECT_STREQ("studio.local", text_cut_at_unescaped_dot(host));
    EXPECT_STREQ("amp-1", host);
    char plain[] = "amp";
    EXPECT_EQ(nullptr, text_cut_at_unescaped_dot(plain));
    EXPECT_STREQ("amp", plain);
}

TEST(CopyToken, QuotingEscapingAndEndModes)
{
    struct Case {
        const char *name;
        const char *text;
        unsigned int options;
        aud_error result;
        const char *token;
        size_t consumed;
    };
    // Turns on every quoting and escape rule; each case adds its own end mode and STRIP.
    const unsigned int all = TEXT_TOKEN_ESCAPE | TEXT_TOKEN_SINGLE_QUOTES | TEXT_TOKEN_DOUBLE_QUOTES;
    const Case cases[] = {
        {"whole text", "a b", 0, AUD_SUCCESS, "a b", 3},
        {"space ends", "ab cd", TEXT_TOKEN_END_SPACE, AUD_SUCCESS, "ab", 2},
        {"newline ends", "a b\nc", TEXT_TOKEN_END_NEWLINE, AUD_SUCCESS, "a b", 3},
        {"quoted space kept", "'a b' c", all | TEXT_TOKEN_END_SPACE, AUD_SUCCESS, "'a b'", 5},
        {"quotes stripped", "'a b' c", all | TEXT_TOKEN_END_SPACE | TEXT_TOKEN_STRIP, AUD_SUCCESS,
         "a b", 5},
        {"escaped space", "a\\ b c", all | TEXT_TOKEN_END_SPACE | TEXT_TOKEN_STRIP, AUD_SUCCESS,
         "a b", 4},
        {"double quotes", "\"x y\"z w", all | TEXT_TOKEN_END_SPACE | TEXT_TOKEN_STRIP, AUD_SUCCESS,
         "x yz", 6},
        {"quotes off", "'a b'", TEXT_TOKEN_END_SPACE, AUD_SUCCESS, "'a", 2},
        {"open quote", "'a b", all | TEXT_TOKEN_END_SPACE, AUD_ERR_INVALIDDATA, "'a b", 4},
        {"pending escape", "ab\\", all, AUD_ERR_INVALIDDATA, "ab\\", 3},
    };
    for (const Case &c : cases) {
        char buffer[32];
        // Fields preset to 99 show any field that text_copy_token leaves unset.
        text_token_result out = {99, 99};
        EXPECT_EQ(c.result, text_copy_token(buffer, c.text, sizeof buffer, c.options, &out)) << c.name;
        EXPECT_STREQ(c.token, buffer) << c.name;
        EXPECT_EQ(c.consumed, out.consumed) << c.name;
        EXPECT_EQ(strlen(c.token), out.length) << c.name;
    }
}

TEST(CopyToken, SmallBufferIsCutAndTerminated)
{
    char buffer[4];
    memset(buffer, '#', sizeof buffer);
    text_token_result out;
    // With 4 bytes only "abc" and the NUL fit, yet consumed still covers the whole token "abcdef",
    // 6 characters.
    EXPECT_EQ(AUD_ERR_TRUNCATED, text_copy_token(buffer, "abcdef gh", sizeof buffer, TEXT_TOKEN_END_SPACE, &out));
    EXPECT_STREQ("abc", buffer);
    EXPECT_EQ(6u, out.consumed);
}

// ---------------------------------------------------------------------------
// Hex
// ---------------------------------------------------------------------------

TEST(HexDigits, ValuesAndDigits)
{
    const char *digits = "0123456789abcdefABCDEF";
    // values[i] is the expected value of digits[i]; upper-case and lower-case letters give the
    // same 10 to 15.
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; digits[i]; i++) {
        EXPECT_EQ(values[i], hex_digit_value(digits[i])) << digits[i];
    }
    // Characters just outside each digit range ('/', ':', '@', '`', 'g', 'G'), NUL and a byte
    // above ASCII must all give -1.
    for (int c : {int('g'), int('G'), int(' '), int('/'), int(':'), int('@'), int('`'), 0, 0xB0}) {
        EXPECT_EQ(-1, hex_digit_value(c)) << c;
    }
    EXPECT_EQ('a', hex_digit(10));
    // Only the low four bits count: 0x3F gives 'f'.
    EXPECT_EQ('f', hex_digit(0x3F));
}

TEST(HexEncode, PlainAndGrouped)
{
    const uint8_t bytes[] = {0x00, 0xAB, 0x12, 0xFF, 0x7E};
    char text[32];
    EXPECT_EQ(5u, hex_encode(bytes, 5, text));
    EXPECT_STREQ("00ab12ff7e", text);
    // With a separator after every two bytes, 5 bytes make the groups 00ab, 12ff and 7e.
    hex_encode_grouped(bytes, 5, text, ", ", 2);
    EXPECT_STREQ("00ab, 12ff, 7e", text);
    hex_encode_grouped(bytes, 4, text, "-", 2);
    EXPECT_STREQ("00ab-12ff", text) << "no separator after the last byte";
    hex_encode_grouped_char(bytes, 3, text, ':', 1);
    EXPECT_STREQ("00:ab:12", text);
    // Count 0 still writes the NUL.
    hex_encode(bytes, 0, text);
    EXPECT_STREQ("", text);
}

// The decoders report the bytes that really came from the text, so a caller
// can tell a short text from a full one.
TEST(HexDecode, ReportsTheBytesDecoded)
{
    // decode points at one of three decoders of the same signature, so all of them share one
    // table.
    struct Case {
        const char *name;
        size_t (*decode)(const char *, uint8_t *, size_t);
        const char *text;
        size_t result;
        std::vector<uint8_t> bytes;
    };
    // Traces: "abc" decodes ab to 0xAB, the odd c fills 0xC0 and the rest is zeroed, yet only 1 is
    // reported; a stop at a non-hex character leaves the rest untouched (0xEE) rather than zeroed;
    // "011z" drops the half pair before z; loose "01:02-0" gives 01, 02 and a final 0 as a high
    // nibble.
    const Case cases[] = {
        {"odd digit fills a high nibble", hex_decode, "abc", 1, {0xAB, 0xC0, 0x00, 0x00}},
        {"short text zero-fills", hex_decode, "0102", 2, {0x01, 0x02, 0x00, 0x00}},
        {"empty text", hex_decode, "", 0, {0x00, 0x00, 0x00, 0x00}},
        {"full buffer", hex_decode, "0102030405", 4, {0x01, 0x02, 0x03, 0x04}},
        {"non-hex first", hex_decode, "xab", 0, {0xEE, 0xEE, 0xEE, 0xEE}},
        {"non-hex stops", hex_decode, "01z203", 1, {0x01, 0xEE, 0xEE, 0xEE}},
        {"half pair before non-hex", hex_decode, "011z", 1, {0x01, 0xEE, 0xEE, 0xEE}},
        {"spaces between digits", hex_decode_spaced, " 0 1\t02 ", 2, {0x01, 0x02, 0x00, 0x00}},
        {"spaced stops at non-hex", hex_decode_spaced, "01 :02", 1, {0x01, 0xEE, 0xEE, 0xEE}},
        {"loose skips anything", hex_decode_loose, "01:02-0", 2, {0x01, 0x02, 0x00, 0x00}},
        {"loose without digits", hex_decode_loose, "zz", 0, {0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        // 0xEE marks bytes a decoder never wrote, as opposed to bytes it zeroed.
        std::vector<uint8_t> buffer(4, 0xEE);
        EXPECT_EQ(c.result, c.decode(c.text, buffer.data(), buffer.size())) << c.name;
        EXPECT_EQ(c.bytes, buffer) << c.name;
    }
}

TEST(HexDecode, GroupedStopsAtTheFirstMismatch)
{
    uint8_t buffer[6] = {};
    // Digits are accepted in either case.
    EXPECT_EQ(6u, hex_decode_separated("00:1b:2C:33:44:55", buffer, 6, ":"));
    const uint8_t mac[] = {0x00, 0x1B, 0x2C, 0x33, 0x44, 0x55};
    EXPECT_EQ(0, memcmp(mac, buffer, 6));
    // A '-' where ':' is expected stops the decoding after two bytes.
    EXPECT_EQ(2u, hex_decode_separated("00:1b-2c", buffer, 6, ":"));
    EXPECT_EQ(4u, hex_decode_grouped("0011::2233", buffer, 4, "::", 2));
    // A separator is expected after each byte, but '1' follows the first, so only one byte is
    // decoded.
    EXPECT_EQ(1u, hex_decode_grouped("00112233", buffer, 4, ":", 1));
    // Without a separator, "001" holds one whole pair, and the lone final digit is not counted.
    EXPECT_EQ(1u, hex_decode_grouped("001", buffer, 4, nullptr, 0));
    EXPECT_EQ(0u, hex_decode_grouped("", buffer, 4, ":", 1));
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

TEST(ParseU32, RangeRules)
{
    struct Case {
        const char *text;
        int base;
        uint32_t maximum;
        uint32_t minimum;
        aud_error result;
        uint32_t value;
    };
    // "12abc" succeeds with 12: the text after the digits is not an error.
    const Case cases[] = {
        {"70000", 10, 65535, 0, AUD_ERR_RANGE, 70000},
        {"0", 10, 65535, 5, AUD_SUCCESS, 0},  // a zero read skips the range check
        {"4", 10, 65535, 5, AUD_ERR_RANGE, 4},
        {"65535", 10, 65535, 0, AUD_SUCCESS, 65535},
        {"0x1F", 0, 100, 0, AUD_SUCCESS, 31},
        {"ff", 16, 255, 0, AUD_SUCCESS, 255},
        {"4294967295", 10, UINT32_MAX, 0, AUD_SUCCESS, UINT32_MAX},
        {"4294967296", 10, UINT32_MAX, 0, AUD_ERR_RANGE, UINT32_MAX},  // overflow stores the limit
        // A 32-bit strtoul reads these as 4294967295 and 1.
        {"-1", 10, UINT32_MAX, 0, AUD_ERR_RANGE, UINT32_MAX},
        {" -4294967295", 10, UINT32_MAX, 0, AUD_ERR_RANGE, UINT32_MAX},
        {"-0", 10, UINT32_MAX, 0, AUD_SUCCESS, 0},
        {"99999999999999999999999", 10, UINT32_MAX, 0, AUD_ERR_RANGE, UINT32_MAX},
        {"12abc", 10, 100, 0, AUD_SUCCESS, 12},
    };
    for (const Case &c : cases) {
        // The 7 in value shows whether a failing parse still stores its value.
        uint32_t value = 7;
        EXPECT_EQ(c.result, text_parse_u32(c.text, &value, nullptr, c.base, c.maximum, c.minimum)) << c.text;
        EXPECT_EQ(c.value, value) << c.text;
    }
}

// A text without digits must not pass for a zero.
TEST(ParseNumbers, TextWithoutDigitsIsAnError)
{
    // Blank text, a sign on its own and a letter after a space all hold no digits.
    for (const char *text : {"", "   ", "abc", "-", "+", " x1"}) {
        uint32_t u32 = 7;
        uint16_t u16 = 7;
        int32_t i32 = 7;
        int16_t i16 = 7;
        char *end = nullptr;
        EXPECT_EQ(AUD_ERR_NODATA, text_parse_u32(text, &u32, &end, 10, 100, 0)) << '"' << text << '"';
        // When no digits were read, end is left at the start of the text.
        EXPECT_EQ(text, end) << '"' << text << '"';
        EXPECT_EQ(AUD_ERR_NODATA, text_parse_u16(text, &u16, nullptr, 10, 100, 0)) << '"' << text << '"';
        EXPECT_EQ(AUD_ERR_NODATA, text_parse_i32(text, &i32, nullptr, 10, 100, 0)) << '"' << text << '"';
        EXPECT_EQ(AUD_ERR_NODATA, text_parse_i16(text, &i16, nullptr, 10, 100, 0)) << '"' << text << '"';
    }
    uint32_t value = 0;
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, text_parse_u32(nullptr, &value, nullptr, 10, 1, 0));
}

TEST(ParseNumbers, EndPointsAfterTheDigits)
{
    // The leading space is skipped, and end points at the first character after "42".
    const char *text = " 42 rest";
    char *end = nullptr;
    uint32_t value = 0;
    EXPECT_EQ(AUD_SUCCESS, text_parse_u32(text, &value, &end, 10, 100, 0));
    EXPECT_EQ(42u, value);
    EXPECT_STREQ(" rest", end);
}

TEST(ParseNumbers, NarrowAndSignedVariants)
{
    uint16_t u16 = 0;
    EXPECT_EQ(AUD_ERR_RANGE, text_parse_u16("70000", &u16, nullptr, 10, 65535, 0));
    // The value stored on this range error is 70000 cut to 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ((uint16_t)70000, u16);
    EXPECT_EQ(AUD_SUCCESS, text_parse_u16("1000", &u16, nullptr, 10, 2000, 10));
    EXPECT_EQ(1000, u16);

    int32_t i32 = 0;
    // Signed ranges may be negative: -20 lies in [-30, 10] and -40 does not.
    EXPECT_EQ(AUD_SUCCESS, text_parse_i32("-20", &i32, nullptr, 10, 10, -30));
    EXPECT_EQ(-20, i32);
    EXPECT_EQ(AUD_ERR_RANGE, text_parse_i32("-40", &i32, nullptr, 10, 10, -30));
    EXPECT_EQ(AUD_ERR_RANGE, text_parse_i32("3000000000", &i32, nullptr, 10, INT32_MAX, INT32_MIN));
    EXPECT_EQ(INT32_MAX, i32) << "overflow stores the limit, not the low 32 bits";
    EXPECT_EQ(AUD_ERR_RANGE, text_parse_i32("-3000000000", &i32, nullptr, 10, INT32_MAX, INT32_MIN));
    EXPECT_EQ(INT32_MIN, i32);

    int16_t i16 = 0;
    // The range bounds themselves are accepted, so INT16_MIN parses.
    EXPECT_EQ(AUD_SUCCESS, text_parse_i16("-32768", &i16, nullptr, 10, INT16_MAX, INT16_MIN));
    EXPECT_EQ(INT16_MIN, i16);
    EXPECT_EQ(AUD_ERR_RANGE, text_parse_i16("40000", &i16, nullptr, 10, INT16_MAX, INT16_MIN));
}

// ---------------------------------------------------------------------------
// Text buffer
// ---------------------------------------------------------------------------

class TextBufferTest : public ::testing::Test {
protected:
    // Storage one byte larger than the buffer's capacity, so a write past the
    // capacity shows in the guard byte.
    void make(uint32_t capacity)
    {
        // Fills all 64 bytes, so storage_[capacity] stays '#' unless a routine writes past the
        // capacity.
        memset(storage_, '#', sizeof storage_);
        aud_text_buffer_init(&buffer_, storage_, capacity);
    }
    void expectGuard(uint32_t capacity) const { EXPECT_EQ('#', storage_[capacity]) << "wrote past the capacity"; }

    // 64 bytes leave a guard byte for any capacity up to 63.
    char storage_[64];
    aud_text_buffer buffer_;
};

TEST_F(TextBufferTest, LengthKeepsCountingPastTheCapacity)
{
    make(8);
    EXPECT_EQ(1, aud_text_buffer_append(&buffer_, "abcde"));
    // 5 + 5 = 10 goes past capacity 8: only "fg" is added before the NUL, the call answers 0, and
    // length records the full 10.
    EXPECT_EQ(0, aud_text_buffer_append(&buffer_, "fghij"));
    EXPECT_STREQ("abcdefg", storage_);
    EXPECT_EQ(10u, buffer_.length);
    // Once the text is cut, later appends only count: 10 + 3 = 13, with the stored text unchanged.
    EXPECT_EQ(0, aud_text_buffer_append(&buffer_, "xyz"));
    EXPECT_EQ(13u, buffer_.length);
    EXPECT_STREQ("abcdefg", storage_);
    expectGuard(8);
}

TEST_F(TextBufferTest, ExactFitStillNeedsRoomForTheNul)
{
    make(4);
    EXPECT_EQ(1, aud_text_buffer_append(&buffer_, "abc"));
    // Length 4 equals the capacity, so the NUL leaves no room for "d" and the append answers 0.
    EXPECT_EQ(0, aud_text_buffer_append(&buffer_, "d"));
    EXPECT_STREQ("abc", storage_);
    expectGuard(4);
}

TEST_F(TextBufferTest, AppendList)
{
    make(8);
    EXPECT_EQ(1, aud_text_buffer_append(&buffer_, "ab"));
    // 2 + 2 + 4 = 8 equals the capacity, so the list is cut to 7 characters and answers 0.
    EXPECT_EQ(0, aud_text_buffer_append_list(&buffer_, "cd", "efgh", (const char *)nullptr));
    EXPECT_STREQ("abcdefg", storage_);
    EXPECT_EQ(8u, buffer_.length);
    EXPECT_EQ(0, aud_text_buffer_append_list(&buffer_, "xy", "z", (const char *)nullptr));
    EXPECT_EQ(11u, buffer_.length);
    expectGuard(8);
}

TEST_F(TextBufferTest, Printf)
{
    make(10);
    EXPECT_EQ(1, aud_text_buffer_printf(&buffer_, "%s=%d", "rate", 48));
    // "rate=48" has 7 characters; ",depth" brings the needed length to 13, with only 9 characters
    // stored.
    EXPECT_EQ(0, aud_text_buffer_printf(&buffer_, ",%s", "depth"));
    EXPECT_STREQ("rate=48,d", storage_);
    EXPECT_EQ(13u, buffer_.length);
    EXPECT_EQ(0, aud_text_buffer_printf(&buffer_, "%d", 12345));
    EXPECT_EQ(18u, buffer_.length);
    expectGuard(10);
}

TEST_F(TextBufferTest, FailedPrintfChangesNothing)
{
    make(16);
    EXPECT_EQ(1, aud_text_buffer_append(&buffer_, "xy"));
    // A wide character the C locale cannot encode makes vsnprintf fail after
    // it has already written "ab".
    const wchar_t unencodable[] = {L'x', (wchar_t)0xE9, L'\0'};
    EXPECT_EQ(0, aud_text_buffer_printf(&buffer_, "ab%ls", unencodable));
    // Length 2 and the stored "xy" show that neither keeps the "ab" written before the failure.
    EXPECT_EQ(2u, buffer_.length);
    EXPECT_STREQ("xy", storage_);
    expectGuard(16);
}

TEST_F(TextBufferTest, PlainHexDumpCutsAtTheDigit)
{
    const uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
    // Digits are written one at a time, so capacity 6 keeps five digits and the NUL while length
    // counts all 8.
    make(6);
    EXPECT_EQ(0, aud_text_buffer_hex_dump(&buffer_, bytes, 4, nullptr));
    EXPECT_STREQ("deadb", storage_) << "the last odd place holds the next byte's high digit";
    EXPECT_EQ(8u, buffer_.length);
    expectGuard(6);

    make(16);
    EXPECT_EQ(1, aud_text_buffer_hex_dump(&buffer_, bytes, 4, nullptr));
    EXPECT_STREQ("deadbeef", storage_);
}

TEST_F(TextBufferTest, HexDumpLayouts)
{
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xAB};
    struct Case {
        const char *name;
        aud_hex_dump_options options;
        const char *text;
    };
    // For "lines and groups", 4 bytes per line in groups of 2 give "0x0102 0304", the line
    // separator, then "0x05ab". In the first case neither groups nor lines are set, so its
    // separators go unused. In the last, group_size 0 makes GROUP mode put "0x" at each line
    // start.
    const Case cases[] = {
        {"plain with one prefix", {AUD_HEX_DUMP_PREFIX_ONCE, 0, 0, " ", 0, "\n"}, "0x0102030405ab"},
        {"upper case", {AUD_HEX_DUMP_PREFIX_NONE, 1, 0, nullptr, 0, nullptr}, "0102030405AB"},
        {"groups of two", {AUD_HEX_DUMP_PREFIX_NONE, 0, 2, " ", 0, nullptr}, "0102 0304 05ab"},
        {"prefix per group", {AUD_HEX_DUMP_PREFIX_GROUP, 0, 1, ",", 0, nullptr},
         "0x01,0x02,0x03,0x04,0x05,0xab"},
        {"lines and groups", {AUD_HEX_DUMP_PREFIX_LINE, 0, 2, " ", 4, "\n"}, "0x0102 0304\n0x05ab"},
        {"prefix once over lines", {AUD_HEX_DUMP_PREFIX_ONCE, 0, 1, " ", 3, "|"}, "0x01 02 03|04 05 ab"},
        {"line without groups", {AUD_HEX_DUMP_PREFIX_GROUP, 0, 0, " ", 4, "/"}, "0x01020304/0x05ab"},
    };
    for (const Case &c : cases) {
        // Capacity 63 is the largest that still leaves the guard byte.
        make(63);
        EXPECT_EQ(1, aud_text_buffer_hex_dump(&buffer_, bytes, sizeof bytes, &c.options)) << c.name;
        EXPECT_STREQ(c.text, storage_) << c.name;
        EXPECT_EQ(strlen(c.text), buffer_.length) << c.name;
    }
}

TEST_F(TextBufferTest, CutHexDumpEndsAtTheLastByteOfTheStorage)
{
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04};
    const aud_hex_dump_options options = {AUD_HEX_DUMP_PREFIX_GROUP, 0, 1, ", ", 0, nullptr};
    make(10);
    EXPECT_EQ(0, aud_text_buffer_hex_dump(&buffer_, bytes, 4, &options));
    EXPECT_STREQ("0x01, 0x0", storage_);
    // The full dump has four "0x"-prefixed byte pairs and three ", " separators, 22 characters;
    // capacity 10 stores 9 of them.
    EXPECT_EQ(strlen("0x01, 0x02, 0x03, 0x04"), buffer_.length);
    expectGuard(10);
}

TEST_F(TextBufferTest, ZeroCapacityOnlyCounts)
{
    make(0);
    // Capacity 0 stores nothing, not even a NUL, so storage_[0] stays '#'; the length still adds
    // up to 3 + 2 + 2 = 7.
    EXPECT_EQ(0, aud_text_buffer_append(&buffer_, "abc"));
    EXPECT_EQ(0, aud_text_buffer_printf(&buffer_, "%d", 10));
    const uint8_t byte = 0x10;
    EXPECT_EQ(0, aud_text_buffer_hex_dump(&buffer_, &byte, 1, nullptr));
    EXPECT_EQ(7u, buffer_.length);
    expectGuard(0);
}

}  // namespace
