// DNS message writer, name compression and name utilities.

#include "dns_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns every byte the writer appended after the fixed header, up to the current position, so a
// writer that has added nothing gives an empty vector.
Bytes payload(const dns_writer &w)
{
    return Bytes(w.buffer + DNS_HEADER_SIZE, w.buffer + w.position);
}

// Reads a big-endian 16-bit section count from the header; section n sits at bytes 4+2n and 5+2n,
// so section 0 (questions) is bytes 4–5 and section 1 (answers) is bytes 6–7.
uint16_t count_of(const dns_writer &w, int section)
{
    return (uint16_t)(w.buffer[4 + 2 * section] << 8 | w.buffer[5 + 2 * section]);
}

// Wire labels built from plain texts, kept alive for the pointers.
struct Labels {
    // Owns each label as a length byte followed by its text, e.g. "local" becomes
    // {5,'l','o','c','a','l'}; an empty text gives the single byte 0.
    std::vector<Bytes> storage;
    // Points into storage, so a Labels object must outlive every call that uses data().
    std::vector<const uint8_t *> ptrs;
    explicit Labels(std::initializer_list<const char *> texts)
    {
        for (const char *t : texts) {
            Bytes b;
            b.push_back((uint8_t)strlen(t));
            b.insert(b.end(), t, t + strlen(t));
            storage.push_back(b);
        }
        // Pointers are gathered in a second pass, only after storage holds every label.
        for (auto &b : storage) {
            ptrs.push_back(b.data());
        }
    }
    // Returns the array of label pointers that the writer's name functions take, with size() as
    // its count.
    const uint8_t *const *data() const { return ptrs.data(); }
    size_t size() const { return ptrs.size(); }
};

// Each test gets a 512-byte buffer that SetUp initializes and asserts on, so tests start at
// position 12 in the question section.
class DnsWriterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, dns_writer_init(&w, buf, sizeof(buf))); }
    uint8_t buf[512];
    dns_writer w;
};

// A null buffer and a zero size are refused. A good init zeroes the whole buffer (the 0xAA fill is
// gone), places the position just past the 12-byte header, sets class 1 and section 0, and leaves
// no dictionary.
TEST(DnsWriterInit, RefusesNullBufferAndZeroSize)
{
    dns_writer w;
    uint8_t b[16];
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dns_writer_init(&w, nullptr, 16));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dns_writer_init(&w, b, 0));
    memset(b, 0xAA, sizeof(b));
    EXPECT_EQ(0, dns_writer_init(&w, b, sizeof(b)));
    EXPECT_EQ(12u, w.position);
    EXPECT_EQ(1, w.dns_class);
    EXPECT_EQ(0u, w.section);
    EXPECT_EQ(nullptr, w.dict);
    EXPECT_EQ(Bytes(16, 0), Bytes(b, b + 16));
}

// A buffer smaller than the header: finishing a record must not write the
// header's count or an rdata length beyond it.
TEST(DnsWriterInit, BufferSmallerThanTheHeaderIsNeverWritten)
{
    // Six bytes is less than the 12-byte header, yet init still succeeds.
    std::unique_ptr<uint8_t[]> small(new uint8_t[6]);
    dns_writer w;
    ASSERT_EQ(0, dns_writer_init(&w, small.get(), 6));
    w.section = DNS_SECTION_ADDITIONAL;
    // The mark claims the rdata length ends at the header size, which is past this 6-byte buffer.
    // Ending the record must return 0 and leave the count untouched, and put_u16 finds no room at
    // position 12.
    dns_writer_mark mark = {0, DNS_HEADER_SIZE, 0};
    EXPECT_EQ(0u, dns_writer_end_record(&w, &mark));
    EXPECT_EQ(0u, dns_writer_put_u16(&w, 1));
    EXPECT_EQ(Bytes(6, 0), Bytes(small.get(), small.get() + 6));
}

TEST_F(DnsWriterTest, PtrQueryForConmonServiceType)
{
    const char *texts[] = {"_netaudio-cmc._udp.local"};
    EXPECT_EQ(30u, dns_writer_add_question_labels(&w, DNS_TYPE_PTR, texts, 1));
    // The three labels of lengths 13, 4 and 5 take 14+5+6 bytes, the root adds 1 and type 12 (PTR)
    // with class 1 adds 4, giving 30 bytes. The position is therefore 12+30=42, and the question
    // count becomes 1.
    Bytes expected = {13, '_', 'n', 'e', 't', 'a', 'u', 'd', 'i', 'o', '-', 'c', 'm', 'c',
                      4,  '_', 'u', 'd', 'p', 5,   'l', 'o', 'c', 'a', 'l', 0,   0,   12, 0, 1};
    EXPECT_EQ(expected, payload(w));
    EXPECT_EQ(1, count_of(w, 0));
    EXPECT_EQ(42u, w.position);
    EXPECT_EQ(30u, dns_writer_get_payload_length(&w));
}

TEST_F(DnsWriterTest, QuestionFromSeveralTextsAndVarargs)
{
    // Separate label texts passed as varargs and ended by nullptr must give the same bytes as one
    // dotted text.
    EXPECT_EQ(dns_writer_add_question(&w, DNS_TYPE_PTR, "_netaudio-arc", "_udp", "local", nullptr), 30u);
    const char *texts[] = {"_netaudio-arc._udp.local"};
    uint8_t other[512];
    dns_writer w2;
    dns_writer_init(&w2, other, sizeof(other));
    dns_writer_add_question_labels(&w2, DNS_TYPE_PTR, texts, 1);
    EXPECT_EQ(payload(w2), payload(w));
}

struct LabelCase {
    const char *name;
    const char *text;
    Bytes expected;  // payload, empty when the question must be refused
};

TEST_F(DnsWriterTest, EscapedLabelTable)
{
    const LabelCase cases[] = {
        {"escaped dot stays in label", "a\\.b.c", {3, 'a', '.', 'b', 1, 'c', 0, 0, 1, 0, 1}},
        {"escaped backslash", "a\\\\b", {3, 'a', '\\', 'b', 0, 0, 1, 0, 1}},
        {"decimal escape", "x\\065", {2, 'x', 'A', 0, 0, 1, 0, 1}},
        {"trailing dot is the root", "a.", {1, 'a', 0, 0, 1, 0, 1}},
        {"decimal above 255", "x\\256", {}},
        {"unknown escape", "x\\q", {}},
        {"dangling escape", "x\\", {}},
        {"empty inner label", "a..b", {}},
        {"label of 64 bytes", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", {}},
        {"empty name", "", {}},
        {"name starting with a dot", ".a", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The writer is reinitialized on the fixture buffer for each case, so a refused question
        // must leave an empty payload and a question count of 0.
        dns_writer_init(&w, buf, sizeof(buf));
        const char *texts[] = {c.text};
        // For "a\\.b.c" the escaped dot stays inside a 3-byte label, so the payload is 4 bytes for
        // "a.b", 2 for "c", 1 for the root and 4 for type and class, 11 bytes in all.
        size_t n = dns_writer_add_question_labels(&w, DNS_TYPE_A, texts, 1);
        EXPECT_EQ(c.expected.size(), n);
        EXPECT_EQ(c.expected, payload(w));
        EXPECT_EQ(c.expected.empty() ? 0 : 1, count_of(w, 0));
    }
}

TEST_F(DnsWriterTest, Label63BytesIsAccepted)
{
    std::string label(63, 'z');
    const char *texts[] = {label.c_str()};
    // A 63-byte label is the longest accepted: 1 length byte + 63 + 1 root + 4 for type and class
    // gives 69. The 64-byte label in the table is refused.
    EXPECT_EQ(1u + 63 + 1 + 4, dns_writer_add_question_labels(&w, DNS_TYPE_A, texts, 1));
}

TEST(DnsWriterRoom, FullBufferWritesNothingAndKeepsPosition)
{
    // Only 20 bytes remain after the header, so the 30-byte question cannot fit.
    uint8_t b[12 + 20];
    dns_writer w;
    dns_writer_init(&w, b, sizeof(b));
    const char *texts[] = {"_netaudio-cmc._udp.local"};
    EXPECT_EQ(0u, dns_writer_add_question_labels(&w, DNS_TYPE_PTR, texts, 1));
    // A refused question writes nothing, so the position stays 12 and the count byte b[5] stays 0.
    EXPECT_EQ(12u, w.position);
    EXPECT_EQ(0, b[5]);
    const uint8_t bytes[21] = {0};
    // put_bytes writes all or nothing: 21 bytes are refused, 20 fill the buffer exactly, and then
    // put_u16 has no room left.
    EXPECT_EQ(0u, dns_writer_put_bytes(&w, bytes, 21));
    EXPECT_EQ(20u, dns_writer_put_bytes(&w, bytes, 20));
    EXPECT_EQ(0u, dns_writer_put_u16(&w, 1));
}

TEST_F(DnsWriterTest, QuestionOnlyInQuestionSection)
{
    // Questions are accepted only while the writer is in the question section.
    w.section = DNS_SECTION_ANSWER;
    const char *texts[] = {"a"};
    EXPECT_EQ(0u, dns_writer_add_question_labels(&w, DNS_TYPE_A, texts, 1));
}

TEST_F(DnsWriterTest, CompressionPointsSecondNameAtSharedSuffix)
{
    mdns_dict dict;
    // The dictionary is attached to the writer, which lets names written later compress against
    // names already written.
    mdns_dict_init(&w, &dict);
    Labels x{"x", "example", "local"};
    Labels y{"y", "example", "local"};
    // x.example.local is written in full: 2+8+6 label bytes plus the root make 17. The count of 4
    // is one more than the three labels stored, which matches the other dictionary tests.
    EXPECT_EQ(17u, mdns_writer_put_name(&w, x.data(), x.size()));
    EXPECT_EQ(4u, dict.count);
    // Only the new label "y" is written (2 bytes), followed by a 2-byte pointer. 0xC0 in the high
    // byte marks the pointer, and the low byte holds the offset.
    EXPECT_EQ(4u, mdns_writer_put_name(&w, y.data(), y.size()));
    // "example" was written at offset 12 + 2.
    Bytes expected_tail = {1, 'y', 0xC0, 14};
    Bytes p = payload(w);
    EXPECT_EQ(expected_tail, Bytes(p.end() - 4, p.end()));
    // The same name again is a single pointer to its first label.
    EXPECT_EQ(2u, mdns_writer_put_name(&w, x.data(), x.size()));
    EXPECT_EQ(0xC0, w.buffer[w.position - 2]);
    EXPECT_EQ(12, w.buffer[w.position - 1]);
}

TEST_F(DnsWriterTest, CompressionComparesLabelsWithoutCaseAndDropsRoot)
{
    mdns_dict dict;
    mdns_dict_init(&w, &dict);
    // The trailing empty text becomes a root label, which is not stored. "local" then matches
    // "LOCAL" without regard to case and compresses to a single pointer.
    Labels a{"host", "LOCAL", ""};
    Labels b{"local"};
    mdns_writer_put_name(&w, a.data(), a.size());
    EXPECT_EQ(2u, mdns_writer_put_name(&w, b.data(), b.size()));
}

TEST_F(DnsWriterTest, DictionaryOverflowFailsAndRollsBack)
{
    mdns_dict dict;
    mdns_dict_init(&w, &dict);
    uint8_t big[4096];
    // The writer moves to a 4096-byte buffer, so the dictionary is initialized again against it.
    dns_writer_init(&w, big, sizeof(big));
    mdns_dict_init(&w, &dict);
    // 127 distinct single-label names fill the dictionary.
    std::vector<Bytes> names;
    for (int i = 0; i < 127; i++) {
        // Each name is one two-letter label built from i: i=27 gives "bb", and i=126 gives "ew".
        // This keeps all 127 names distinct.
        names.push_back(Bytes{2, (uint8_t)('a' + i / 26), (uint8_t)('a' + i % 26)});
    }
    for (auto &n : names) {
        const uint8_t *l[] = {n.data()};
        ASSERT_NE(0u, mdns_writer_put_name(&w, l, 1));
    }
    // With 128 entries the dictionary is full. A name that needs a new entry then fails with 0 and
    // must leave the position unchanged.
    EXPECT_EQ(128u, dict.count);
    uint32_t pos = w.position;
    Bytes extra{2, 'z', 'z'};
    const uint8_t *l[] = {extra.data()};
    EXPECT_EQ(0u, mdns_writer_put_name(&w, l, 1));
    EXPECT_EQ(pos, w.position);
    // A known name still compresses.
    const uint8_t *known[] = {names[5].data()};
    // A name already in the dictionary needs no new entry, so it is still written as a 2-byte
    // pointer.
    EXPECT_EQ(2u, mdns_writer_put_name(&w, known, 1));
}

TEST_F(DnsWriterTest, RollbackRepairsDictionaryLinks)
{
    mdns_dict dict;
    mdns_dict_init(&w, &dict);
    Labels first{"a", "local"};
    mdns_writer_put_name(&w, first.data(), first.size());
    // The mark records the position and the dictionary count (3) taken after "a.local". Its
    // rdata-length field is 0 because no record has been begun.
    dns_writer_mark mark = {w.position, 0, dict.count};
    Labels second{"b", "local"};
    mdns_writer_put_name(&w, second.data(), second.size());
    dns_writer_rollback(&w, &mark);
    EXPECT_EQ(mark.start, w.position);
    EXPECT_EQ(3u, dict.count);
    // The entry of "local" must not keep a child that was dropped.
    EXPECT_LT(dict.entries[1].first_child, 3);
    Labels third{"c", "local"};
    // "c" is written as a 2-byte label followed by a 2-byte pointer to "local". find_suffix then
    // reports both labels matched at node 3, the index freed by the rollback.
    EXPECT_EQ(4u, mdns_writer_put_name(&w, third.data(), third.size()));
    size_t matched = 0;
    Labels again{"c", "local"};
    uint8_t node = mdns_dict_find_suffix(&dict, again.data(), again.size(), &matched);
    EXPECT_EQ(2u, matched);
    EXPECT_EQ(3, node);
}

TEST_F(DnsWriterTest, RecordsWithCacheFlushAndRdataLength)
{
    mdns_dict dict;
    mdns_dict_init(&w, &dict);
    w.section = DNS_SECTION_ANSWER;
    // In this mode the cache-flush bit is set in the class only for some record types. Here SRV
    // gets it and PTR does not.
    w.cache_flush_mode = MDNS_CACHE_FLUSH_TXT_SRV;
    Labels owner{"dev", "_netaudio-arc", "_udp", "local"};
    Labels target{"dev", "local"};

    dns_writer_mark mark;
    // begin_answer writes the owner name, type, class, TTL and a 2-byte rdata-length placeholder.
    // The class high byte therefore sits 8 bytes before the position: 2 class, 4 TTL and 2 length
    // bytes.
    size_t head = mdns_writer_begin_answer(&w, &mark, owner.data(), owner.size(), DNS_TYPE_SRV, 120);
    ASSERT_NE(0u, head);
    EXPECT_EQ(0x80, w.buffer[w.position - 8]);  // class high byte has the cache-flush bit
    // SRV rdata is 6 bytes of priority, weight and port, plus the target. The target is "dev"
    // under "local", which is not yet in the dictionary, so it takes a 4-byte label and a 2-byte
    // pointer, 12 bytes in all.
    ASSERT_EQ(6u + 6u, mdns_writer_put_srv(&w, &mark, target.data(), target.size(), 0, 0, 4440));
    // end_record writes the rdata length of 12 big-endian just before rdata_length_end, raises the
    // answer count and returns the whole record length. The port's high byte lies 4 bytes into the
    // rdata, after priority and weight.
    size_t length = dns_writer_end_record(&w, &mark);
    EXPECT_EQ(head + 12, length);
    EXPECT_EQ(1, count_of(w, DNS_SECTION_ANSWER));
    EXPECT_EQ(0, w.buffer[mark.rdata_length_end - 2]);
    EXPECT_EQ(12, w.buffer[mark.rdata_length_end - 1]);
    EXPECT_EQ(4440 >> 8, w.buffer[mark.rdata_length_end + 4]);

    // A PTR record has no cache-flush bit in mode 1.
    Labels type{"_netaudio-arc", "_udp", "local"};
    size_t ptr_head = mdns_writer_begin_answer(&w, &mark, type.data(), type.size(), DNS_TYPE_PTR, 4500);
    // The owner compresses to a 2-byte pointer. Adding type, class, TTL and rdata length makes 12.
    EXPECT_EQ(2u + 10u, ptr_head);  // pointer + type, class, ttl, rdlength
    EXPECT_EQ(0x00, w.buffer[w.position - 8]);
    // The PTR target is the whole SRV owner name written earlier, so it becomes one 2-byte pointer
    // and the rdata length is 2.
    EXPECT_EQ(2u, mdns_writer_put_ptr(&w, &mark, owner.data(), owner.size()));
    dns_writer_end_record(&w, &mark);
    EXPECT_EQ(2, count_of(w, DNS_SECTION_ANSWER));
    EXPECT_EQ(2, w.buffer[mark.rdata_length_end - 1]);
}

TEST_F(DnsWriterTest, RecordCallsRespectSection)
{
    Labels n{"a"};
    dns_writer_mark mark;
    // In the question section, add_record and begin_answer are refused while add_question
    // succeeds: "a" takes 2 bytes, the root 1 and type with class 4, giving 7.
    EXPECT_EQ(0u, mdns_writer_add_record(&w, n.data(), n.size(), DNS_TYPE_A, 1, 4, "\x01\x02\x03\x04"));
    EXPECT_EQ(0u, mdns_writer_begin_answer(&w, &mark, n.data(), n.size(), DNS_TYPE_A, 1));
    EXPECT_EQ(7u, mdns_writer_add_question(&w, n.data(), n.size(), DNS_TYPE_A));
    // No begun record: SRV and PTR rdata are refused.
    mark = {w.position, 0, 0};
    w.section = DNS_SECTION_ANSWER;
    EXPECT_EQ(0u, mdns_writer_put_ptr(&w, &mark, n.data(), n.size()));
    w.cache_flush_mode = MDNS_CACHE_FLUSH_ALWAYS;
    // No dictionary is attached here, so the name is written in full: 3 bytes, plus 10 for the
    // fixed fields and 4 for the rdata. The class high byte lies 12 bytes back (4 rdata, 2 length,
    // 4 TTL, 2 class) and holds the cache-flush bit in this mode.
    EXPECT_EQ(3u + 10u + 4u, mdns_writer_add_record(&w, n.data(), n.size(), DNS_TYPE_A, 1, 4, "\x01\x02\x03\x04"));
    EXPECT_EQ(0x80, w.buffer[w.position - 12]);
}

TEST(DnsNameFromWire, Table)
{
    struct Case {
        const char *name;
        Bytes wire;
        size_t size;
        int result;
        const char *text;
    } cases[] = {
        {"two labels", {1, 'a', 2, 'b', 'c', 0}, 32, 5, "a.bc."},
        {"root only", {0}, 4, 0, ""},
        {"compression pointer", {1, 'a', 0xC0, 12}, 32, DNS_NAME_ERR_POINTER, nullptr},
        {"label runs past input", {3, 'a', 'b'}, 32, DNS_NAME_ERR_FORMAT, nullptr},
        {"no root byte", {1, 'a'}, 32, DNS_NAME_ERR_FORMAT, nullptr},
        {"buffer too small", {1, 'a', 2, 'b', 'c', 0}, 5, DNS_NAME_ERR_TOO_LONG, nullptr},
        {"buffer just fits", {1, 'a', 2, 'b', 'c', 0}, 6, 5, "a.bc."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char out[64];
        // The result is the text length without the terminator, and the text ends with a dot.
        // "a.bc." needs 6 bytes with its NUL, so a size of 5 fails and 6 just fits. The root alone
        // yields "" and 0, and pointers are refused.
        EXPECT_EQ(c.result, dns_name_from_wire(c.wire.data(), c.wire.size(), out, c.size));
        if (c.text) {
            EXPECT_STREQ(c.text, out);
        }
    }
    // Error codes map to fixed strings, and any unknown code gets a generic text.
    EXPECT_STREQ("name contains pointer", dns_name_error_string(-3));
    EXPECT_STREQ("unknown error code", dns_name_error_string(7));
}

TEST(DnsNameToWire, AppendsAndKeepsNameEnded)
{
    uint8_t wire[16] = {0};
    // The return value leaves out the root byte: "a.bc" occupies 6 bytes and returns 5.
    EXPECT_EQ(5, dns_name_to_wire(wire, sizeof(wire), "a.bc"));
    EXPECT_EQ(Bytes({1, 'a', 2, 'b', 'c', 0}), Bytes(wire, wire + 6));
    // The name is appended before the existing root. The escaped dot stays in the 3-byte label
    // "x.y", making 10 bytes and a return of 9.
    EXPECT_EQ(9, dns_name_to_wire(wire, sizeof(wire), "x\\.y"));
    EXPECT_EQ(Bytes({1, 'a', 2, 'b', 'c', 3, 'x', '.', 'y', 0}), Bytes(wire, wire + 10));
    // No room for the next label: the name stays as it was.
    EXPECT_EQ(DNS_NAME_ERR_TOO_LONG, dns_name_to_wire(wire, sizeof(wire), "abcdef"));
    EXPECT_EQ(0, wire[9]);
    EXPECT_EQ(DNS_NAME_ERR_INVALID, dns_name_to_wire(wire, sizeof(wire), "q\\"));
    EXPECT_EQ(0, wire[9]);
    EXPECT_EQ(DNS_NAME_ERR_INVALID, dns_name_to_wire(wire, sizeof(wire), nullptr));
    uint8_t big[128] = {0};
    EXPECT_EQ(DNS_NAME_ERR_INVALID, dns_name_to_wire(big, sizeof(big), std::string(64, 'a').c_str()));
    uint8_t broken[4] = {9, 'a', 'b', 'c'};
    // The existing length byte 9 runs past the 4-byte buffer, so the old name is rejected as
    // malformed.
    EXPECT_EQ(DNS_NAME_ERR_FORMAT, dns_name_to_wire(broken, sizeof(broken), "a"));
}

TEST(DnsNameCompare, Table)
{
    struct Case {
        const char *a;
        const char *b;
        int result;
    } cases[] = {
        {"local", "local", 2},   {"Local", "local", 1},     {"a.b", "a.c", 0},
        {"a.b", "a.b.c", 0},     {"a\\.b", "a.b", 0},       {"a\\065", "aA", 2},
        {"local.", "local", 2},  {"x.LOCAL", "X.local", 1}, {nullptr, "a", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + c.b);
        EXPECT_EQ(c.result, dns_name_compare(c.a, c.b));
    }
}

TEST(DnsNameIsSubdomain, Table)
{
    struct Case {
        const char *name;
        const char *domain;
        int result;
    } cases[] = {
        {"dev.local", "local", 1},  {"dev.LOCAL.", "local", 1}, {"devlocal", "local", 0},
        {"local", "local", 1},      {"a.b.c", "b.c", 1},        {"a.b.c", "x.b.c", 0},
        {"", "local", 1},           {".x", "local", 1},         {"dev.local", "", 1},
        {"..", "local", -2},        {"dev..", "local", -2},     {"a\\.local", "local", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + c.domain);
        EXPECT_EQ(c.result, dns_name_is_subdomain(c.name, c.domain));
    }
    EXPECT_EQ(1, dns_name_is_local("dev.local."));
    EXPECT_EQ(0, dns_name_is_local("dev.example.com"));
    EXPECT_EQ(0, dns_name_is_local("dev.."));
}

TEST(DnsNameReverse, Ipv4)
{
    const uint8_t address[4] = {192, 168, 1, 10};
    char buffer[DNS_REVERSE_NAME_SIZE];
    // The prefix length picks the leading octets, rounded up to whole octets: 24 and 17 both keep
    // three. -1 keeps the full address, and 33 is refused.
    EXPECT_STREQ("10.1.168.192.in-addr.arpa", dns_name_reverse_ipv4(address, 32, buffer));
    EXPECT_STREQ("1.168.192.in-addr.arpa", dns_name_reverse_ipv4(address, 24, buffer));
    EXPECT_STREQ("1.168.192.in-addr.arpa", dns_name_reverse_ipv4(address, 17, buffer));
    EXPECT_STREQ("10.1.168.192.in-addr.arpa", dns_name_reverse_ipv4(address, -1, buffer));
    EXPECT_EQ(nullptr, dns_name_reverse_ipv4(address, 33, buffer));
    // With AF_INET6 and these arguments, dns_name_reverse_address returns null.
    EXPECT_EQ(nullptr, dns_name_reverse_address(AF_INET6, address, 32, buffer));
    EXPECT_NE(nullptr, dns_name_reverse_address(AF_INET, address, 32, buffer));
}

TEST(DnsNameText, DotsAndLabelLength)
{
    // Escaped dots are not counted, so "a\\.b.c.d" has 2. The label length counts the escape
    // characters, so "a\\.b" is 4 characters. A dangling backslash gives 0.
    EXPECT_EQ(2u, dns_name_count_dots("a\\.b.c.d"));
    EXPECT_EQ(4u, dns_name_label_length("a\\.b.c"));
    EXPECT_EQ(0u, dns_name_label_length("abc\\"));
    EXPECT_EQ(3u, dns_name_label_length("abc"));
}

TEST(DnsLabels, Comparisons)
{
    const uint8_t a[] = {3, 'A', 'b', 'C'};
    const uint8_t b[] = {3, 'a', 'B', 'c'};
    const uint8_t c[] = {2, 'a', 'b'};
    // Label comparison ignores case but needs equal lengths. common_suffix counts trailing labels
    // shared without regard to case, here "example" and "local", giving 2.
    EXPECT_TRUE(dns_label_equal(a, b));
    EXPECT_FALSE(dns_label_equal(a, c));
    EXPECT_TRUE(dns_label_equal_text(a, "abc"));
    EXPECT_FALSE(dns_label_equal_text(a, "ab"));
    const uint8_t n1[] = {1, 'x', 5, 'L', 'o', 'c', 'a', 'l', 0};
    const uint8_t n2[] = {1, 'X', 5, 'l', 'o', 'c', 'a', 'l', 0};
    const uint8_t n3[] = {1, 'X', 0};
    EXPECT_TRUE(dns_wire_name_equal(n1, n2));
    EXPECT_FALSE(dns_wire_name_equal(n1, n3));
    Labels x{"a", "example", "local"};
    Labels y{"b", "EXAMPLE", "local"};
    EXPECT_EQ(2u, dns_label_common_suffix(x.data(), x.size(), y.data(), y.size()));
}

TEST(DnsLabels, FromText)
{
    uint8_t label[DNS_LABEL_SIZE];
    const char *rest = nullptr;
    // A leading dot is skipped, and rest is left at the dot that follows the label. Two leading
    // dots are invalid.
    EXPECT_EQ(0, dns_label_from_text(".abc.def", &rest, label, sizeof(label)));
    EXPECT_EQ(Bytes({3, 'a', 'b', 'c'}), Bytes(label, label + 4));
    EXPECT_STREQ(".def", rest);
    EXPECT_EQ(AUD_ERR_INVALIDDATA, dns_label_from_text("..x", &rest, label, sizeof(label)));
    uint8_t small[4];
    // Output that is too small truncates: 3 characters fit in 4 bytes, and a 70-character label is
    // cut to 63.
    EXPECT_EQ(AUD_ERR_TRUNCATED, dns_label_from_text("abcdef", &rest, small, sizeof(small)));
    EXPECT_EQ(Bytes({3, 'a', 'b', 'c'}), Bytes(small, small + 4));
    std::string long_label(70, 'q');
    EXPECT_EQ(AUD_ERR_TRUNCATED, dns_label_from_text(long_label.c_str(), &rest, label, sizeof(label)));
    EXPECT_EQ(63, label[0]);
}

TEST(DnsLabels, WireNameFromTextAndBack)
{
    uint8_t wire[DNS_WIRE_NAME_MAX];
    size_t length = 0;
    dns_label_vector v;
    // The escaped dot keeps "dev.1" as one 5-byte label, giving 4 labels. The length of 33
    // includes the root.
    ASSERT_EQ(0, dns_wire_name_from_text("dev\\.1._netaudio-arc._udp.local.", wire, sizeof(wire), &length, &v));
    EXPECT_EQ(4u, v.count);
    EXPECT_EQ(1u + 5 + 1 + 13 + 1 + 4 + 1 + 5 + 1, length);
    // The text comparison ignores case but needs the escape. Without it, "dev.1" would be two
    // labels.
    EXPECT_TRUE(dns_label_vector_equal_text(&v, "DEV\\.1._netaudio-arc._udp.local"));
    EXPECT_FALSE(dns_label_vector_equal_text(&v, "dev.1._netaudio-arc._udp.local"));
    char text[64];
    // to_text returns the size needed including the NUL, 32, and writes the dot unescaped. Like
    // snprintf, it cuts the text to fit the buffer and still returns 32, even for a null buffer.
    EXPECT_EQ(32u, dns_label_vector_to_text(&v, text, sizeof(text)));
    EXPECT_STREQ("dev.1._netaudio-arc._udp.local.", text);
    char small[8];
    EXPECT_EQ(32u, dns_label_vector_to_text(&v, small, sizeof(small)));
    EXPECT_STREQ("dev.1._", small);
    EXPECT_EQ(32u, dns_label_vector_to_text(&v, nullptr, 0));
    EXPECT_EQ(length, dns_wire_name_length(wire));

    dns_label_vector back;
    ASSERT_EQ(0, dns_label_vector_from_wire(&back, wire, length));
    EXPECT_TRUE(dns_label_vector_equal(&v, &back));
    // One byte short, the input loses its root, so the wire is rejected.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, dns_label_vector_from_wire(&back, wire, length - 1));

    uint8_t tiny[8];
    // "abc.def" needs 9 bytes, which does not fit in 8.
    EXPECT_EQ(AUD_ERR_TRUNCATED, dns_wire_name_from_text("abc.def", tiny, sizeof(tiny), &length, nullptr));
}

TEST(DnsLabels, VectorLimits)
{
    dns_label_vector v;
    v.count = 0;
    const uint8_t ok[] = {1, 'a'};
    const uint8_t bad[] = {64};
    // A length byte of 64 is rejected before the vector fills. Once DNS_LABEL_VECTOR_MAX labels
    // are held, further pushes report truncation.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, dns_label_vector_push(&v, bad));
    for (int i = 0; i < DNS_LABEL_VECTOR_MAX; i++) {
        ASSERT_EQ(0, dns_label_vector_push(&v, ok));
    }
    EXPECT_EQ(AUD_ERR_TRUNCATED, dns_label_vector_push(&v, ok));

    Bytes many;
    for (int i = 0; i < 41; i++) {
        many.push_back(1);
        many.push_back('a');
    }
    many.push_back(0);
    // 41 labels exceed the vector's capacity.
    EXPECT_EQ(AUD_ERR_TRUNCATED, dns_label_vector_from_wire(&v, many.data(), many.size()));

    uint8_t label[DNS_LABEL_SIZE];
    std::string bytes(70, 'b');
    // 70 bytes are truncated to a 63-byte label with an error, while 5 bytes fit exactly.
    EXPECT_EQ(AUD_ERR_TRUNCATED, dns_label_from_bytes(bytes.data(), bytes.size(), label));
    EXPECT_EQ(63, label[0]);
    EXPECT_EQ(0, dns_label_from_bytes(bytes.data(), 5, label));
    EXPECT_EQ(5, label[0]);
}

TEST(DnsTxtDump, PrintsStringsAndOverrun)
{
    const uint8_t rdata[] = {4, 'a', '=', 'b', 'c', 0};
    // Standard output (fd 1) is captured, so the dump's printed lines can be compared.
    vexa::test::CaptureFd out(1);
    dns_txt_dump(rdata, sizeof(rdata));
    const uint8_t overrun[] = {2, 'x', 'y', 9, 'z'};
    dns_txt_dump(overrun, sizeof(overrun));
    // Each string prints its offset, its length and its quoted text. A zero-length string prints
    // no text, and a length past the rdata prints the bytes that remain, marked *insufficient
    // data*.
    EXPECT_EQ("  0:   4: 'a=bc'\n  5:  0:\n  0:   2: 'xy'\n  3:   9: 'z' *insufficient data*\n", out.text());
}

}  // namespace
