// Lumivane vendor bodies: builders against golden bytes, version-gated
// reads, the heap, and readers kept inside the received length.

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conmon_lumivane.h"
#include "conmon_test_bytes.h"

using conmon_test::Bytes;

namespace {

// Exercises the Lumivane body helpers: builders are compared byte for byte with big-endian layouts
// built by Bytes, readers are run on bodies whose leading version word is rewritten in place, and
// a body cursor is driven through allocation, strings and records. Every reader takes the received
// length. Many cases trim that length, or forge a count or size byte, to show the reader stops at
// it. Bodies are built in Body, a zeroed buffer of the maximum body size, so bytes no builder
// writes read as zero.
struct Body {
    uint8_t bytes[CONMON_LUMIVANE_MAX_BODY_SIZE];
    // Zeroing gives every body a known start, so any byte a builder skips still matches the zeros
    // in the golden layouts.
    Body() { memset(bytes, 0, sizeof(bytes)); }
    // Copies the first n bytes so they compare directly with the vector from Bytes().get(); n has
    // to stay within the buffer.
    std::vector<uint8_t> first(size_t n) const { return std::vector<uint8_t>(bytes, bytes + n); }
};

TEST(ConmonLumivaneBuild, GoldenBytes)
{
    Body b;
    // The golden bytes show init writing 3 and 1 as given, then 8 and 16, which match the length
    // of one record (two 32-bit words) and the offset where record 0 lands.
    conmon_lumivane_gpio_control_init(b.bytes, 1000000, 0x0003, 1);
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_gpio_control_set_record(b.bytes, 0, 0xF0, 0x30));
    // 24 is the 16-byte head plus the one 8-byte record.
    EXPECT_EQ(24u, conmon_lumivane_gpio_control_get_size(b.bytes, 24));
    EXPECT_EQ(Bytes().be16(0x0731).be16(0x0140).be32(1000000).be16(3).be16(1).be16(8).be16(16).be32(0xF0).be32(0x30).get(),
              b.first(24));

    Body c;
    conmon_lumivane_interface_config_init(c.bytes, 0);
    // Addresses go in through htonl and come out as the big-endian words 0xC0A80102 and
    // 0xFFFFFF00.
    conmon_lumivane_interface_config_set_static(c.bytes, 1, htonl(0xC0A80102), htonl(0xFFFFFF00), 0, 0);
    // 44 is the 16-byte head plus one 28-byte record; the head carries 28 and 16, as the GPIO head
    // carries its record length and offset.
    EXPECT_EQ(44u, conmon_lumivane_interface_config_get_size(c.bytes, 44));
    EXPECT_EQ(Bytes().be16(0x0731).be16(0x0013).be32(0).u8(1).u8(28).u8(0x0F).u8(16).zeros(4)
                  .be16(1).be16(2).be32(0xC0A80102).be32(0xFFFFFF00).zeros(8).be16(2).zeros(6).get(),
              c.first(44));
    // Switching record 0 to dynamic keeps flag_mask at 2 but clears flag_values and the address,
    // as the reads below confirm.
    conmon_lumivane_interface_config_set_dynamic(c.bytes, 0);
    conmon_lumivane_interface_config_record record;
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_interface_config_get_record(c.bytes, 44, 0, &record));
    EXPECT_EQ(0, record.flag_values);
    EXPECT_EQ(2, record.flag_mask);
    EXPECT_EQ(0u, record.address);

    Body m;
    conmon_lumivane_msg90_init(m.bytes, 1000000);
    conmon_lumivane_msg15_set_value(m.bytes, 1);
    // Twelve bytes: the eight-byte head with 0x0090 after the version, then two 16-bit words of 1.
    EXPECT_EQ(Bytes().be16(0x0731).be16(0x0090).be32(1000000).be16(1).be16(1).get(), m.first(12));
    uint16_t value = 0;
    EXPECT_EQ(AUD_SUCCESS, conmon_lumivane_msg90_get_value(m.bytes, 12, &value));
    EXPECT_EQ(1, value);
    // A fresh init leaves no value in the body, so the read reports AUD_ERR_NODATA instead of a
    // number.
    conmon_lumivane_msg90_init(m.bytes, 0);
    EXPECT_EQ(AUD_ERR_NODATA, conmon_lumivane_msg90_get_value(m.bytes, 12, &value));
    // The NULL output check takes precedence over the no-data result of the call above.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_lumivane_msg90_get_value(m.bytes, 12, NULL));
}

TEST(ConmonLumivaneBuild, InterfaceStatusFromNetworks)
{
    conmon_networks networks;
    memset(&networks, 0, sizeof(networks));
    Body b;
    size_t size = 0;
    // With no networks the body is only its 20-byte head: count 0, then 24 (the extension size
    // read back below) and 20 (where records start).
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_interface_status_init(b.bytes, 0, &networks, &size));
    EXPECT_EQ(20u, size);
    EXPECT_EQ(Bytes().be16(0x0731).be16(0x0011).be32(0).be16(0).be16(0).be16(24).be16(20).zeros(4).get(), b.first(20));

    networks.count = 2;
    // Only network 1 is filled; network 0 stays all zero but still takes a record.
    networks.networks[1].link_up = 1;
    networks.networks[1].link_speed = 100;
    networks.networks[1].address = htonl(0x0A000002);
    networks.networks[1].gateway = htonl(0x0A0000FE);
    networks.networks[1].dns_server = htonl(0x0A000035);
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_interface_status_init(b.bytes, 0, &networks, &size));
    // Each network adds 52 bytes, 28 for its record and 24 for its extension, since extensions
    // start at 76 = 20 + 2 × 28.
    EXPECT_EQ(20u + 2 * 52u, size);
    EXPECT_EQ(2, conmon_lumivane_interface_status_get_count(b.bytes, size));
    conmon_lumivane_interface_record r;
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_interface_status_get_record(b.bytes, size, 1, &r));
    // The link_up field comes back as the LINK_UP bit in flags.
    EXPECT_EQ(CONMON_LUMIVANE_INTERFACE_LINK_UP, r.flags);
    EXPECT_EQ(100u, r.link_speed);
    // Addresses keep network byte order on both sides, hence htonl in the expectations.
    EXPECT_EQ(htonl(0x0A000035), r.dns_server);
    EXPECT_EQ(htonl(0x0A0000FE), r.gateway);
    EXPECT_EQ(24, conmon_lumivane_interface_status_get_extension_size(b.bytes, size));
    EXPECT_EQ(76, conmon_lumivane_interface_status_get_extension_offset(b.bytes, size));
    conmon_lumivane_interface_extension ext;
    EXPECT_EQ(AUD_SUCCESS, conmon_lumivane_interface_status_get_extension(b.bytes, size, 1, &ext));
    // Extension 2 would span 76 + 2 × 24 = 124 to 148, past the 124 bytes built, so it is
    // truncated.
    EXPECT_EQ(AUD_ERR_TRUNCATED, conmon_lumivane_interface_status_get_extension(b.bytes, size, 2, &ext));
}

TEST(ConmonLumivaneRead, VersionGatedFields)
{
    Body b;
    conmon_lumivane_msgc0_init(b.bytes, 0);
    conmon_lumivane_version v = {1, 2, 300};
    uint32_t value = 77;
    conmon_lumivane_msgc0_set_version(b.bytes, 0, &v, &value);
    conmon_lumivane_msgc0_set_first_name(b.bytes, "first");
    // The 200-character name is cut to 127 characters, leaving room for a terminator in its field.
    conmon_lumivane_msgc0_set_second_name(b.bytes, std::string(200, 's').c_str());
    conmon_lumivane_msgc0_set_short_name(b.bytes, "short");
    conmon_lumivane_msgc0_set_extra_value(b.bytes, 5);
    const size_t n = CONMON_LUMIVANE_MSGC0_SIZE;
    EXPECT_STREQ("first", conmon_lumivane_msgc0_get_first_name(b.bytes, n));
    EXPECT_EQ(std::string(127, 's'), conmon_lumivane_msgc0_get_second_name(b.bytes, n));
    EXPECT_STREQ("short", conmon_lumivane_msgc0_get_short_name(b.bytes, n));
    conmon_lumivane_version out;
    uint32_t out_value;
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_msgc0_get_version(b.bytes, n, 0, &out, &out_value));
    EXPECT_EQ(300, out.build);
    EXPECT_EQ(77u, out_value);

    // Version 0x0700: no texts, no version values.
    b.bytes[0] = 0x07;
    b.bytes[1] = 0x00;
    EXPECT_EQ(nullptr, conmon_lumivane_msgc0_get_first_name(b.bytes, n));
    EXPECT_EQ(nullptr, conmon_lumivane_msgc0_get_second_name(b.bytes, n));
    // At 0x0700 the version triple is still read, but the value stored with it reads as 0, while
    // the extra value below still reads 5.
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_msgc0_get_version(b.bytes, n, 0, &out, &out_value));
    EXPECT_EQ(0u, out_value);
    EXPECT_EQ(1, out.major);
    EXPECT_EQ(5u, conmon_lumivane_msgc0_get_extra_value(b.bytes, n));

    Body vb;
    conmon_lumivane_versions_init(vb.bytes, 0);
    // The two fields are stored once; each row then only rewrites the version word and reads
    // again.
    conmon_lumivane_versions_set_field(vb.bytes, CONMON_LUMIVANE_VERSIONS_VALUE52, 9);
    conmon_lumivane_versions_set_field(vb.bytes, CONMON_LUMIVANE_VERSIONS_CAPABILITIES, 0x10);
    const struct {
        uint16_t version;
        conmon_lumivane_versions_field field;
        uint32_t expected;
    } rows[] = {
        {0x0731, CONMON_LUMIVANE_VERSIONS_VALUE52, 9},
        {0x0706, CONMON_LUMIVANE_VERSIONS_VALUE52, 1},
        {0x0200, CONMON_LUMIVANE_VERSIONS_CAPABILITIES, 0x10},
        {0x01FF, CONMON_LUMIVANE_VERSIONS_CAPABILITIES, 0},
    };
    // An absent field reads as its own default rather than as zero: VALUE52 is 9 at 0x0731 but 1
    // at 0x0706, and capabilities are 0x10 at 0x0200 but 0 at 0x01FF.
    for (const auto &row : rows) {
        vb.bytes[0] = (uint8_t)(row.version >> 8);
        vb.bytes[1] = (uint8_t)row.version;
        // 212 is the received length for every row, so only the version decides.
        EXPECT_EQ(row.expected, conmon_lumivane_versions_get_field(vb.bytes, 212, row.field)) << row.version;
    }
    // A body cut before the field reads the field as absent.
    vb.bytes[0] = 0x07;
    vb.bytes[1] = 0x31;
    // Forty bytes give the same default 1 that version 0x0706 gives.
    EXPECT_EQ(1u, conmon_lumivane_versions_get_field(vb.bytes, 40, CONMON_LUMIVANE_VERSIONS_VALUE52));
}

TEST(ConmonLumivaneRead, EffectiveCapabilitiesOfOlderModels)
{
    const struct {
        const uint8_t *model;
        uint16_t version;
        uint32_t expected;
    } rows[] = {
        {CONMON_LUMIVANE_MODEL_ID_CAP6, 0x0604, 0x80001}, {CONMON_LUMIVANE_MODEL_ID_CAP6, 0x0603, 1},
        {CONMON_LUMIVANE_MODEL_ID_ZORURURE, 0x0609, 0x80001}, {CONMON_LUMIVANE_MODEL_ID_ZORURURE, 0x0608, 1},
        {CONMON_LUMIVANE_MODEL_ID_DLM, 0x0706, 0x80001},  {CONMON_LUMIVANE_MODEL_ID_DLM, 0x0707, 1},
    };
    // The rows pin each boundary from both sides: the stored capabilities 1 gain the bit 0x80000
    // for CAP6 at 0x0604 but not 0x0603, for ZORURURE at 0x0609 but not 0x0608, and for DLM at
    // 0x0706 but not 0x0707.
    for (const auto &row : rows) {
        Body b;
        conmon_lumivane_versions_init(b.bytes, 0);
        conmon_lumivane_versions_set_model_id(b.bytes, row.model);
        conmon_lumivane_versions_set_field(b.bytes, CONMON_LUMIVANE_VERSIONS_CAPABILITIES, 1);
        // The version is written last, after the model and the field are stored, so each row reads
        // the same stored 1 under its own version.
        b.bytes[0] = (uint8_t)(row.version >> 8);
        b.bytes[1] = (uint8_t)row.version;
        EXPECT_EQ(row.expected, conmon_lumivane_versions_get_effective_capabilities(b.bytes, 212)) << row.version;
    }
}

TEST(ConmonLumivaneHeap, AllocResolveAndRecords)
{
    Body b;
    conmon_lumivane_body_cursor cursor = {0, 0};
    conmon_lumivane_body_cursor_init(&cursor, 9);
    // Later allocations run into this 1448-byte bound.
    EXPECT_EQ(1448u, cursor.capacity);
    uint16_t offset = 0;
    uint8_t *p = NULL;
    // The four bytes land at 12, a multiple of 4 past the 9 given to init, and the position moves
    // to 16.
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_body_alloc(b.bytes, &cursor, 3, 4, &offset, &p));
    EXPECT_EQ(12, offset);
    EXPECT_EQ(16u, cursor.position);
    // A zero-length request succeeds with offset 0, the same offset that resolves to
    // AUD_ERR_NOTFOUND below.
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_body_alloc(b.bytes, &cursor, 3, 0, &offset, &p));
    EXPECT_EQ(0, offset);
    // 1448 more bytes cannot fit once the position is past 0, so the cursor refuses with
    // AUD_ERR_NOMEMORY.
    EXPECT_EQ(AUD_ERR_NOMEMORY, conmon_lumivane_body_alloc(b.bytes, &cursor, 0, 1448, &offset, &p));
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_body_add_string(b.bytes, &cursor, "text", &offset));
    const char *s = NULL;
    EXPECT_EQ(AUD_SUCCESS, conmon_lumivane_body_resolve_string(b.bytes, cursor.position, offset, &s));
    EXPECT_STREQ("text", s);
    // One byte short of the position cuts off the string's terminator; the call fails and also
    // resets s to nullptr.
    EXPECT_EQ(AUD_ERR_TRUNCATED, conmon_lumivane_body_resolve_string(b.bytes, cursor.position - 1, offset, &s));
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(AUD_ERR_NOTFOUND, conmon_lumivane_body_resolve_string(b.bytes, cursor.position, 0, &s));
    const uint8_t *q = NULL;
    // Offset 13 with 4 bytes lies well inside 100 bytes, so the refusal comes from the alignment
    // argument 3.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, conmon_lumivane_body_resolve_offset(b.bytes, 100, 13, 4, 3, &q));
    // 98 + 4 = 102 passes the 100 received bytes, so even with alignment 0 the read is truncated.
    EXPECT_EQ(AUD_ERR_TRUNCATED, conmon_lumivane_body_resolve_offset(b.bytes, 100, 98, 4, 0, &q));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_lumivane_body_resolve_offset(b.bytes, 100, 12, 4, 3, NULL));

    Body v;
    conmon_lumivane_versions_init(v.bytes, 0);
    conmon_lumivane_body_cursor vc = {0, 0};
    conmon_lumivane_body_cursor_init(&vc, 0);
    uint8_t record[CONMON_LUMIVANE_VERSIONS_RECORD_SIZE];
    memset(record, 0xAB, sizeof(record));
    // Two records go in back to back from a cursor started at 0.
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_versions_add_record(v.bytes, &vc, record));
    record[0] = 0xCD;
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_versions_add_record(v.bytes, &vc, record));
    const uint8_t *got = NULL;
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_versions_get_record(v.bytes, vc.position, 1, &got));
    EXPECT_EQ(0xCD, got[0]);
    // Only two records were added, so index 2 is out of range.
    EXPECT_EQ(AUD_ERR_RANGE, conmon_lumivane_versions_get_record(v.bytes, vc.position, 2, &got));
    // Cutting one byte off the length leaves record 1 incomplete.
    EXPECT_EQ(AUD_ERR_TRUNCATED, conmon_lumivane_versions_get_record(v.bytes, vc.position - 1, 1, &got));
    // Lowering the low version byte to 0x30 makes the record reader refuse the body with
    // AUD_ERR_VERSION.
    v.bytes[1] = 0x30;
    EXPECT_EQ(AUD_ERR_VERSION, conmon_lumivane_versions_get_record(v.bytes, vc.position, 0, &got));
    // Fill until the cursor refuses; the next add must fail the same way, and the position must
    // not pass 1448.
    while (conmon_lumivane_versions_add_record(v.bytes, &vc, record) == AUD_SUCCESS) {
    }
    EXPECT_EQ(AUD_ERR_TRUNCATED, conmon_lumivane_versions_add_record(v.bytes, &vc, record));
    EXPECT_LE(vc.position, 1448u);
}

// Records announced by a body must never be read past what arrived.
TEST(ConmonLumivaneRead, RecordsStayInsideTheBody)
{
    Body g;
    conmon_lumivane_gpio_status_init(g.bytes, 0, 1, 200);  // claims 200 records
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_gpio_status_set_record(g.bytes, 0, 1, 2, 3, 4, 5));
    // 36 bytes arrived: the 16-byte head and one record of five 32-bit values.
    size_t received = 16 + 20;
    uint32_t t = 0, im = 0, iv = 0, om = 0, ov = 0;
    EXPECT_EQ(AUD_SUCCESS, conmon_lumivane_gpio_status_get_record(g.bytes, received, 0, &t, &im, &iv, &om, &ov));
    EXPECT_EQ(5u, ov);
    // Record 1 would need bytes 36 to 56, so it is truncated even though 200 records are claimed.
    EXPECT_EQ(AUD_ERR_TRUNCATED, conmon_lumivane_gpio_status_get_record(g.bytes, received, 1, &t, &im, &iv, &om, &ov));
    EXPECT_EQ(AUD_ERR_TRUNCATED, conmon_lumivane_gpio_status_get_record(g.bytes, received, 199, &t, &im, &iv, &om, &ov));
    // A forged record size below the layout is refused.
    g.bytes[13] = 4;
    EXPECT_EQ(AUD_ERR_TRUNCATED, conmon_lumivane_gpio_status_get_record(g.bytes, received, 0, &t, &im, &iv, &om, &ov));
    // Both setters refuse indexes past what the body buffer can hold with AUD_ERR_RANGE instead of
    // writing.
    EXPECT_EQ(AUD_ERR_RANGE, conmon_lumivane_gpio_status_set_record(g.bytes, 72, 0, 0, 0, 0, 0));
    EXPECT_EQ(AUD_ERR_RANGE, conmon_lumivane_gpio_control_set_record(g.bytes, 179, 0, 0));

    // An interface status announcing more records than arrived.
    Body s;
    conmon_networks networks;
    memset(&networks, 0, sizeof(networks));
    networks.count = 1;
    size_t size = 0;
    conmon_lumivane_interface_status_init(s.bytes, 0, &networks, &size);
    // Byte 9 is the low byte of the record count, raised from 1 to 50 while the body stays 72
    // bytes long.
    s.bytes[9] = 50;
    conmon_lumivane_interface_record r;
    // Record 2 would start at 20 + 2 × 28 = 76, past the 72 bytes built.
    EXPECT_EQ(AUD_ERR_TRUNCATED, conmon_lumivane_interface_status_get_record(s.bytes, size, 2, &r));
    // With 50 records announced, the extensions would begin at 20 + 50 × 28 = 1420, far past the
    // body, so no extension size is reported.
    EXPECT_EQ(0, conmon_lumivane_interface_status_get_extension_size(s.bytes, size));

    // msg14: record and value bounds.
    std::vector<uint8_t> m14 = Bytes().be16(0x0731).be16(0x0014).be32(0).be16(3).be16(24).be16(140).be16(2)
                                   .be32(0).be16(2).be16(0).be16(7).be16(0).text("name", 128).be32(11).be32(22).get();
    ASSERT_EQ(164u, m14.size());
    EXPECT_EQ(2, conmon_lumivane_msg14_get_mode(m14.data(), m14.size()));
    uint16_t id = 0;
    // One extra byte leaves room for a terminator after a name that fills the field.
    char name[CONMON_LUMIVANE_MSG14_NAME_SIZE + 1];
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_msg14_get_record(m14.data(), m14.size(), 0, &id, name));
    EXPECT_EQ(7, id);
    EXPECT_STREQ("name", name);
    uint32_t value = 0;
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_msg14_get_record_value(m14.data(), m14.size(), 0, 1, &value));
    EXPECT_EQ(22u, value);
    // Each record holds two values, so index 2 is out of range.
    EXPECT_EQ(AUD_ERR_RANGE, conmon_lumivane_msg14_get_record_value(m14.data(), m14.size(), 0, 2, &value));
    // Record 1 would start at 164, where the body ends, so it is truncated.
    EXPECT_EQ(AUD_ERR_TRUNCATED, conmon_lumivane_msg14_get_record(m14.data(), m14.size(), 1, &id, name));

    // Fields past a short body read as 0, and short heads as no type.
    EXPECT_EQ(0, conmon_lumivane_get_message_type(m14.data(), 3));
    EXPECT_EQ(0u, conmon_lumivane_msg78_get_second(m14.data(), 15));
    // Interface configuration whose string runs off the body has no size.
    Body c;
    conmon_lumivane_interface_config_init(c.bytes, 0);
    conmon_lumivane_interface_config_set_dynamic(c.bytes, 0);
    // Bytes 40 and 41 get the big-endian offset 44, pointing just past the 44-byte record area at
    // ten 'z' bytes with no terminator.
    c.bytes[16 + 24] = 0;
    c.bytes[16 + 25] = 44;
    memset(c.bytes + 44, 'z', 10);
    // Within 54 bytes the string never ends, so the size is 0.
    EXPECT_EQ(0u, conmon_lumivane_interface_config_get_size(c.bytes, 54));
    c.bytes[54] = 0;
    // With a terminator at 54, the body ends just after it, at 55.
    EXPECT_EQ(55u, conmon_lumivane_interface_config_get_size(c.bytes, 55));
    // A text field that fills its 128 bytes without a NUL is not a text.
    Body text;
    conmon_lumivane_msgc0_init(text.bytes, 0);
    // The first name field is the 128 bytes from 52; filling all of them leaves no terminator.
    memset(text.bytes + 52, 'q', 128);
    EXPECT_EQ(nullptr, conmon_lumivane_msgc0_get_first_name(text.bytes, CONMON_LUMIVANE_MSGC0_SIZE));
    // With only 100 bytes received, the second name is absent as well.
    EXPECT_EQ(nullptr, conmon_lumivane_msgc0_get_second_name(text.bytes, 100));
}

TEST(ConmonLumivaneRead, Msge1Flags)
{
    Body b;
    conmon_lumivane_msge1_init(b.bytes, 0);
    float f = 0;
    uint32_t v = 0;
    // A fresh body has neither float set, so reading the first is refused.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_lumivane_msge1_get_first(b.bytes, 28, &f));
    conmon_lumivane_msge1_set_second(b.bytes, 1.5f);
    conmon_lumivane_msge1_set_value(b.bytes, 42);
    // Setting the second float and the value leaves the first still unset.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_lumivane_msge1_get_first(b.bytes, 28, &f));
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_msge1_get_second(b.bytes, 28, &f));
    EXPECT_EQ(1.5f, f);
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_msge1_get_value(b.bytes, 28, &v));
    EXPECT_EQ(42u, v);
    // 1.5f is 0x3FC00000 in IEEE 754, so the second float starts at byte 16.
    EXPECT_EQ(0x3F, b.bytes[16]);  // 1.5f, big-endian
    // A 27-byte body cuts the value, and that too is refused as an invalid parameter, not as
    // truncation.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_lumivane_msge1_get_value(b.bytes, 27, &v));
}

} // namespace

namespace {

TEST(ConmonLumivaneRead, RecordListLayout)
{
    // Version 0x0724: both late fields present; two 6-byte records at 24.
    std::vector<uint8_t> body = Bytes().be16(0x0724).be16(0x00F0).be32(0).be16(1).be16(9).be16(2).be16(6).be16(24)
                                    .be16(1).be16(3).zeros(2).raw("abcdefghijkl", 12).get();
    // 36 bytes: the eight-byte head, seven 16-bit words and two zero bytes up to 23, then 12
    // record bytes from 24.
    ASSERT_EQ(36u, body.size());
    EXPECT_EQ(1, conmon_lumivane_record_list_get_flag(body.data(), body.size()));
    EXPECT_EQ(9, conmon_lumivane_record_list_get_value(body.data(), body.size()));
    EXPECT_EQ(1, conmon_lumivane_record_list_get_second_flag(body.data(), body.size()));
    EXPECT_EQ(1, conmon_lumivane_record_list_get_option(body.data(), body.size()));
    const uint8_t *record = nullptr;
    uint16_t size = 0;
    // Two 6-byte records start at 24, so record 1 is the bytes from 30, beginning with 'g'.
    ASSERT_EQ(AUD_SUCCESS, conmon_lumivane_record_list_get_record(body.data(), body.size(), 1, &record, &size));
    EXPECT_EQ('g', record[0]);
    EXPECT_EQ(6, size);
    EXPECT_EQ(AUD_ERR_RANGE, conmon_lumivane_record_list_get_record(body.data(), body.size(), 2, &record, &size));
    // At 35 bytes, record 1 is one byte short of its end at 36.
    EXPECT_EQ(AUD_ERR_TRUNCATED, conmon_lumivane_record_list_get_record(body.data(), body.size() - 1, 1, &record, &size));
    // Version 0x0721 has neither late field.
    body[1] = 0x21;
    EXPECT_EQ(0, conmon_lumivane_record_list_get_second_flag(body.data(), body.size()));
    EXPECT_EQ(0, conmon_lumivane_record_list_get_option(body.data(), body.size()));
}

} // namespace
