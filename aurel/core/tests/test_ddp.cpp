// DDP packet core: golden bytes of the writers, extension handling, and
// readers refusing malformed packets without reading past them.

#include "ddp.h"

#include "aud_env.h"
#include "aud_log.h"
#include "ddp_ddm_messages.h"
#include "ddp_domain_messages.h"
#include "ddp_lookup_messages.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies only the bytes the writer counts in packet.length. Tests therefore compare what was
// written, never the unused capacity after it.
Bytes packet_bytes(const ddp_packet &packet)
{
    return Bytes(packet.buffer, packet.buffer + packet.length);
}

// Copies bytes into a heap block of exactly their size so that AddressSanitizer
// catches any read past the end.
struct ExactBuffer {
    // An empty input still gets a one-byte block so that data is never null, but size stays 0.
    // Readers given this buffer therefore see no bytes at all.
    explicit ExactBuffer(const Bytes &bytes) : data(new uint8_t[bytes.empty() ? 1 : bytes.size()]), size(bytes.size())
    {
        // The copy is skipped for empty input because data() of an empty vector may be null.
        if (!bytes.empty())
            memcpy(data, bytes.data(), bytes.size());
    }
    // The object owns data and frees it here. Copying is deleted below so that two objects never
    // delete the same block.
    ~ExactBuffer() { delete[] data; }
    ExactBuffer(const ExactBuffer &) = delete;
    ExactBuffer &operator=(const ExactBuffer &) = delete;
    // Owned heap block holding exactly size bytes, or one unused byte when size is 0.
    uint8_t *data;
    // The number of bytes copied in, which is what tests pass to the readers as the packet length.
    size_t size;
};

// ---------------------------------------------------------------------------
// Packet writer

TEST(DdpPacket, InitWritesTheEightByteHeader)
{
    // Sixty-four bytes of room; only the first eight are written by a plain init.
    uint8_t buffer[64];
    ddp_packet packet;
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, buffer, sizeof(buffer)));
    // Bytes 0-1 hold the header length big-endian (8 here), and byte 6 holds the kind, which is 0
    // after a plain init.
    EXPECT_EQ((Bytes{0x00, 0x08, 0x00, 0x01, 0x10, 0x00, 0x00, 0x00}), packet_bytes(packet));

    // The same buffer is initialised again. The request and response variants differ from plain
    // init only in the kind written at byte 6.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_request(&packet, buffer, sizeof(buffer)));
    EXPECT_EQ(DDP_PACKET_KIND_REQUEST, buffer[6]);
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_response(&packet, buffer, sizeof(buffer)));
    EXPECT_EQ(DDP_PACKET_KIND_RESPONSE, buffer[6]);
}

// Null packet, null buffer and zero capacity are refused as parameters. A capacity of 7 passes
// those checks but cannot hold the 8-byte header, so it fails for space instead.
TEST(DdpPacket, InitRefusesBadArguments)
{
    uint8_t buffer[64];
    ddp_packet packet;
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_init(NULL, buffer, sizeof(buffer)));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_init(&packet, NULL, sizeof(buffer)));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_init(&packet, buffer, 0));
    EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_init(&packet, buffer, 7));
}

// init_ext reserves an extension block after the fixed header. The header length becomes 8 + 16 =
// 24, byte 7 records that the block starts at offset 8, and the block is zeroed.
TEST(DdpPacket, ExtensionBlockSizesTheHeader)
{
    uint8_t buffer[64];
    // Filling with 0xEE first makes the zero checks below prove that init_ext cleared the block
    // itself.
    memset(buffer, 0xEE, sizeof(buffer));
    ddp_packet packet;
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_ext(&packet, buffer, sizeof(buffer), 16));
    EXPECT_EQ(24, packet.length);
    EXPECT_EQ(24, ddp_read_be16(buffer));
    EXPECT_EQ(8, buffer[7]);
    for (int i = 8; i < 24; i++)
        EXPECT_EQ(0, buffer[i]) << i;

    // A block size of 6 is refused as a parameter. A size of 60 fails for space, because 8 + 60 =
    // 68 exceeds the 64-byte buffer.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_init_ext(&packet, buffer, sizeof(buffer), 6));
    EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_init_ext(&packet, buffer, sizeof(buffer), 60));
    // A request of 2 is refused as a parameter, while 8 succeeds. The resulting length of 32 is 8
    // for the header, 8 requested and 16 for the two 8-byte address extensions, as the reply test
    // below also shows.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_init_with_addresses(&packet, buffer, sizeof(buffer), 2));
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_with_addresses(&packet, buffer, sizeof(buffer), 8));
    EXPECT_EQ(32, packet.length);
}

// An unset kind matches any kind. Setting the kind already held succeeds again, setting a
// different one fails and leaves it unchanged, and the proxy flag sets the top bit of byte 6 (2 |
// 0x80 = 0x82).
TEST(DdpPacket, KindIsSetOnceAndMatched)
{
    uint8_t buffer[32];
    ddp_packet packet;
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, buffer, sizeof(buffer)));
    EXPECT_TRUE(ddp_packet_kind_matches(&packet, DDP_PACKET_KIND_RESPONSE));
    EXPECT_TRUE(ddp_packet_set_kind(&packet, DDP_PACKET_KIND_REQUEST));
    EXPECT_TRUE(ddp_packet_set_kind(&packet, DDP_PACKET_KIND_REQUEST));
    EXPECT_FALSE(ddp_packet_set_kind(&packet, DDP_PACKET_KIND_RESPONSE));
    EXPECT_FALSE(ddp_packet_kind_matches(&packet, DDP_PACKET_KIND_RESPONSE));
    EXPECT_EQ(DDP_PACKET_KIND_REQUEST, ddp_packet_get_kind(&packet));
    ddp_packet_set_proxy_flag(&packet);
    EXPECT_EQ(0x82, buffer[6]);
}

// Allocations are rounded up to a multiple of 4. Asking for 5 takes 8 bytes, moving the length
// from 8 to 16.
TEST(DdpPacket, AllocRoundsUpAndStopsAtCapacity)
{
    uint8_t buffer[20];
    // The 0xEE fill lets the checks on bytes 13 and 15 show that the padding is zeroed by alloc,
    // not left over.
    memset(buffer, 0xEE, sizeof(buffer));
    ddp_packet packet;
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, buffer, sizeof(buffer)));
    uint8_t *block = ddp_packet_alloc(&packet, 5);
    ASSERT_EQ(buffer + 8, block);
    EXPECT_EQ(16, packet.length);
    // The padding after the five requested bytes is cleared.
    EXPECT_EQ(0, buffer[13]);
    EXPECT_EQ(0, buffer[15]);
    // A second 5-byte request would need 8 more bytes (16 + 8 = 24 > 20), so it returns null
    // without moving the length.
    EXPECT_EQ(nullptr, ddp_packet_alloc(&packet, 5));
    EXPECT_EQ(16, packet.length);
    // Four bytes fit exactly (16 + 4 = 20). After that, appending even one byte fails for space.
    EXPECT_NE(nullptr, ddp_packet_alloc(&packet, 4));
    EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_append(&packet, "x", 1));
}

// ---------------------------------------------------------------------------
// Extensions

TEST(DdpExtensions, RoutingExtensionLayouts)
{
    uint8_t buffer[128];
    ddp_packet packet;
    // A 64-byte block is enough for all five extensions below, which total 4 + 4 + 12 + 8 + 8 = 36
    // bytes.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_ext(&packet, buffer, sizeof(buffer), 64));
    const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Each add writes at the first free slot after the previous one. Byte 0 of an extension is its
    // size, and byte 1 puts the direction in the high nibble and the address type in the low
    // nibble: 0x22 is RETURN_FROM with ID, and 0x34 is RETURNED_VIA with NAME.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_ext_add_null(&packet, DDP_ROUTING_DIRECTION_TO));
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_ext_add_index(&packet, DDP_ROUTING_DIRECTION_FROM, 0x1234));
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_ext_add_id(&packet, DDP_ROUTING_DIRECTION_RETURN_FROM, 0xBEEF, id));
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_ext_add_name(&packet, DDP_ROUTING_DIRECTION_RETURNED_VIA, "abc"));
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_ext_add_ddp_addr(&packet, DDP_ROUTING_DIRECTION_TO, 0x010203040506ULL));
    // The NAME extension needs 2 header bytes + "abc" + NUL = 6, rounded up to 8. The ID extension
    // is 2 header bytes + 2 value bytes + 8 id bytes = 12.
    Bytes expected = {
        4, 0x00, 0, 0,                                        // NULL TO
        4, 0x11, 0x12, 0x34,                                  // INDEX FROM
        12, 0x22, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8,         // ID RETURN_FROM
        8, 0x34, 'a', 'b', 'c', 0, 0, 0,                      // NAME of three characters takes 8
        8, 0x07, 1, 2, 3, 4, 5, 6,                            // DDP_ADDR, most significant first
    };
    EXPECT_EQ(expected, Bytes(buffer + 8, buffer + 8 + expected.size()));

    // The getters take a pointer to an extension's size byte. The offsets 4, 8, 20 and 28 are the
    // running sums of the sizes 4, 4, 12 and 8.
    const uint8_t *exts = buffer + 8;
    uint16_t index = 0;
    EXPECT_EQ(AUD_SUCCESS, ddp_ext_get_index(exts + 4, &index));
    EXPECT_EQ(0x1234, index);
    ddp_ext_id decoded_id;
    EXPECT_EQ(AUD_SUCCESS, ddp_ext_get_id(exts + 8, &decoded_id));
    EXPECT_EQ(0xBEEF, decoded_id.value);
    EXPECT_EQ(0, memcmp(id, decoded_id.id, 8));
    const char *name = NULL;
    EXPECT_EQ(AUD_SUCCESS, ddp_ext_get_name(exts + 20, &name));
    EXPECT_STREQ("abc", name);
    uint64_t value = 0;
    EXPECT_EQ(AUD_SUCCESS, ddp_ext_get_ddp_addr(exts + 28, &value));
    EXPECT_EQ(0x010203040506ULL, value);

    // Getters refuse the wrong address type and validate with a NULL out.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_ext_get_index(exts + 8, NULL));
    // With a NULL out pointer the getter only checks the extension. A null extension pointer is a
    // parameter error, which is distinct from a wrong type, reported as INVALIDDATA.
    EXPECT_EQ(AUD_SUCCESS, ddp_ext_get_index(exts + 4, NULL));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_ext_get_index(NULL, &index));
}

TEST(DdpExtensions, GettersRefuseShortOrForeignExtensions)
{
    // Each case is one extension that the chosen getter must refuse. The ExactBuffer holds only
    // the listed bytes, so any read past them leaves the allocation.
    struct Case {
        const char *what;
        Bytes ext;
        // Selects which getter the switch calls for this case.
        int getter;  // 0 index, 1 id, 2 name, 3 ddp addr
    } cases[] = {
        {"address extension is not routing", {8, 0x40, 0, 0, 0, 0, 0, 0}, 0},
        {"ID of 8 bytes", {8, 0x02, 0, 0, 0, 0, 0, 0}, 1},
        {"DDP_ADDR of 4 bytes", {4, 0x07, 0, 0}, 3},
        {"NAME of 2 bytes", {2, 0x04, 'a', 0}, 2},
        {"NAME without its NUL", {4, 0x04, 'a', 'b'}, 2},
    };
    // Every case must yield INVALIDDATA. In these cases the size byte is too small for the address
    // type (an ID needs 12 and a DDP_ADDR needs 8), the type is not a routing extension, or a NAME
    // has no room for, or lacks, its NUL.
    for (const Case &c : cases) {
        ExactBuffer ext(c.ext);
        aud_error result;
        switch (c.getter) {
        case 0:
            result = ddp_ext_get_index(ext.data, NULL);
            break;
        case 1:
            result = ddp_ext_get_id(ext.data, NULL);
            break;
        // The name getter is given a real out pointer, unlike the others, which are called with
        // NULL.
        case 2: {
            const char *name = NULL;
            result = ddp_ext_get_name(ext.data, &name);
            break;
        }
        default:
            result = ddp_ext_get_ddp_addr(ext.data, NULL);
            break;
        }
        EXPECT_EQ(AUD_ERR_INVALIDDATA, result) << c.what;
    }
}

// With an 8-byte block, one index extension leaves 4 bytes, too few for an 8-byte DDP_ADDR. A
// second index then fills the block exactly, so even a 4-byte null extension no longer fits.
TEST(DdpExtensions, AddStopsAtTheBlockEnd)
{
    uint8_t buffer[64];
    ddp_packet packet;
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_ext(&packet, buffer, sizeof(buffer), 8));
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_ext_add_index(&packet, DDP_ROUTING_DIRECTION_TO, 1));
    EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_ext_add_ddp_addr(&packet, DDP_ROUTING_DIRECTION_TO, 1));
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_ext_add_index(&packet, DDP_ROUTING_DIRECTION_FROM, 2));
    EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_ext_add_null(&packet, DDP_ROUTING_DIRECTION_TO));

    // A packet without a block takes no extension.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, buffer, sizeof(buffer)));
    // Plain init makes a packet with no block, which is refused as data. A null packet is refused
    // as a parameter.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_packet_ext_add_null(&packet, DDP_ROUTING_DIRECTION_TO));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_ext_add_null(NULL, DDP_ROUTING_DIRECTION_TO));

    // A name whose extension the size byte cannot describe is refused.
    uint8_t big[400];
    // A 300-byte block lies well beyond the 255-byte limit, so the failures below come from that
    // limit, not from the block size.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_ext(&packet, big, sizeof(big), 300));
    std::string long_name(250, 'n');
    // 250 characters + NUL + 2 header bytes = 253, rounded up to 256. That does not fit in the one
    // size byte, so the name is a parameter error.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_ext_add_name(&packet, DDP_ROUTING_DIRECTION_TO, long_name.c_str()));
    // Only the first 255 header bytes are addressable by extension offsets.
    std::string past_limit(242, 'n');
    // 242 + 1 + 2 = 245, rounded up to 248. Starting at offset 8 it would end at 256, past 255, so
    // this fails for space.
    EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_ext_add_name(&packet, DDP_ROUTING_DIRECTION_TO, past_limit.c_str()));
    std::string fitting(241, 'n');
    // 241 + 1 + 2 = 244 bytes, ending at 8 + 244 = 252. That fits, and the size byte records 244.
    EXPECT_EQ(AUD_SUCCESS, ddp_packet_ext_add_name(&packet, DDP_ROUTING_DIRECTION_TO, fitting.c_str()));
    EXPECT_EQ(244, big[8]);
}

TEST(DdpExtensions, AddRefusesASlotWithoutUsableSize)
{
    // A used slot whose size byte is below 4 would keep the walk in place.
    uint8_t buffer[32];
    ddp_packet packet;
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_ext(&packet, buffer, sizeof(buffer), 16));
    // Size 2 with a nonzero type byte marks this slot as used, yet its size is too small to step
    // over.
    buffer[8] = 2;
    buffer[9] = 0x01;
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_packet_ext_add_null(&packet, DDP_ROUTING_DIRECTION_TO));
}

// A 16-byte block holds the TO and FROM DDP_ADDR extensions of 8 bytes each.
TEST(DdpExtensions, RoutesAndReturnRoute)
{
    uint8_t buffer[64];
    ddp_packet packet;
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_ext(&packet, buffer, sizeof(buffer), 16));
    // The two 8-bit widths place each value 32 bits up in the 48-bit address. TO becomes
    // 0x0A0B00000102 and FROM becomes 0x0C0D00000102, both sharing the base 0x102.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_add_ddp_addr_route(&packet, 0x00000102, 0x0000, 8, 8, 0x0A0B, 0x0C0D));
    // base 0x000000000102 | value << 32
    EXPECT_EQ((Bytes{8, 0x07, 0x0A, 0x0B, 0, 0, 1, 2, 8, 0x17, 0x0C, 0x0D, 0, 0, 1, 2}),
              Bytes(buffer + 8, buffer + 24));

    // Widths beyond the 48-bit address would shift by a negative amount.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_add_ddp_addr_route(&packet, 0, 0, 40, 9, 1, 2));

    // Re-initialising with a new 8-byte block drops the earlier routes. The index route writes a
    // TO of 5 and a FROM of 6.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_ext(&packet, buffer, sizeof(buffer), 8));
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_add_index_route(&packet, 5, 6));
    // The call returns TO for the extension it rewrote. Byte 9 then changes from 0x01 (TO, index)
    // to 0x21 (RETURN_FROM, index).
    EXPECT_EQ(DDP_ROUTING_DIRECTION_TO, ddp_ext_make_return_route(&packet));
    EXPECT_EQ(0x21, buffer[9]);
    // Now the first extension is no TO extension any more.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_ext_make_return_route(&packet));
    // A packet without a block has nothing to turn around, so it is refused as data.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, buffer, sizeof(buffer)));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_ext_make_return_route(&packet));

    // Clearing keeps the size byte and the direction nibble, but zeroes the address type and all
    // value bytes: 0x17 becomes 0x10.
    uint8_t ext[8] = {8, 0x17, 1, 2, 3, 4, 5, 6};
    ddp_ext_clear(ext);
    EXPECT_EQ((Bytes{8, 0x10, 0, 0, 0, 0, 0, 0}), Bytes(ext, ext + 8));
}

// Builds a request packet to component 7 from component 33 with two
// routing extensions and the given messages appended by the caller.
struct AddressedPacket {
    // The packet points into this member buffer, so the object is built and used in place.
    uint8_t buffer[256];
    ddp_packet packet;
    // gtest ASSERT macros cannot be used in a constructor, so EXPECT reports any failure. The
    // result is routes TO 1 and FROM 2 at offsets 8 and 12, then address extensions at 16 and 24.
    AddressedPacket()
    {
        EXPECT_EQ(AUD_SUCCESS, ddp_packet_init_with_addresses(&packet, buffer, sizeof(buffer), 8));
        EXPECT_EQ(AUD_SUCCESS, ddp_packet_add_index_route(&packet, 1, 2));
        EXPECT_EQ(AUD_SUCCESS, ddp_packet_add_addresses(&packet, 0x0A000001, 7, 0, 33));
        ddp_packet_set_kind(&packet, DDP_PACKET_KIND_REQUEST);
    }
};

// The walk calls first and then next until they report NOTFOUND. It yields the two routing
// extensions and then the two address extensions, in the order they were written.
TEST(DdpExtensions, WalkSummaryAndAddresses)
{
    AddressedPacket p;
    ddp_reader reader;
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_init_from_packet(&reader, &p.packet));

    ddp_ext_iter iter;
    std::vector<uint8_t> types;
    aud_error result = ddp_ext_first(&reader, &iter);
    while (result == AUD_SUCCESS) {
        types.push_back(iter.type);
        result = ddp_ext_next(&reader, &iter);
    }
    EXPECT_EQ(AUD_ERR_NOTFOUND, result);
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x11, 0x40, 0x41}), types);

    ddp_route_summary summary;
    ASSERT_EQ(AUD_SUCCESS, ddp_routing_summary(&reader, &summary));
    // The summary points at the TO extension and at the last FROM one, which begins at byte 12.
    // Only the 0x01 and 0x11 extensions count as routing, while all four count as extensions.
    EXPECT_EQ(p.buffer + 8, summary.to);
    EXPECT_EQ(DDP_ADDRESS_TYPE_INDEX, summary.to_address_type);
    EXPECT_EQ(p.buffer + 12, summary.last_from);
    EXPECT_EQ(1, summary.num_from);
    EXPECT_EQ(2, summary.num_routing);
    EXPECT_EQ(4, summary.num_extensions);

    ddp_address_extensions addresses;
    // The 0x40 extension provides the destination (0x0A000001, id 7) and the 0x41 extension the
    // source (0, id 33). The kind is read from the header.
    ASSERT_EQ(AUD_SUCCESS, ddp_read_address_extensions(&reader, &addresses));
    EXPECT_EQ(0x0A000001u, addresses.destination_address);
    EXPECT_EQ(7, addresses.destination_id);
    EXPECT_EQ(0u, addresses.source_address);
    EXPECT_EQ(33, addresses.source_id);
    EXPECT_EQ(DDP_PACKET_KIND_REQUEST, addresses.kind);

    // A reply swaps the two.
    uint8_t reply_buffer[64];
    // Header length 0x18 = 24 and kind 3 (response). The 0x40 extension now carries the original
    // source (0, 33), and 0x41 carries the original destination (0x0A000001, 7).
    ddp_packet reply;
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_response_to(&reply, reply_buffer, sizeof(reply_buffer), 0, &addresses));
    EXPECT_EQ((Bytes{0, 0x18, 0, 1, 0x10, 0, 3, 8, 8, 0x40, 0, 0, 0, 0, 0, 33, 8, 0x41, 10, 0, 0, 1, 0, 7}),
              packet_bytes(reply));

    // The source id setter writes only over an unset id.
    ASSERT_EQ(AUD_SUCCESS, ddp_address_extensions_set_source_id(&addresses, 40));
    EXPECT_EQ(33, addresses.source_id);
    // The setters write into the packet itself. A fresh read through the same reader sees
    // 0xC0A80001 and 99.
    ASSERT_EQ(AUD_SUCCESS, ddp_address_extensions_set_address_and_port(&addresses, DDP_ADDRESS_DESTINATION,
                                                                       0xC0A80001, 99));
    ddp_address_extensions again;
    ASSERT_EQ(AUD_SUCCESS, ddp_read_address_extensions(&reader, &again));
    EXPECT_EQ(0xC0A80001u, again.destination_address);
    EXPECT_EQ(99, again.destination_id);
    // The single setters change only their own field of the selected side.
    ASSERT_EQ(AUD_SUCCESS, ddp_address_extensions_set_port(&addresses, DDP_ADDRESS_SOURCE, 1234));
    ASSERT_EQ(AUD_SUCCESS, ddp_address_extensions_set_address(&addresses, DDP_ADDRESS_SOURCE, 0x0A000002));
    EXPECT_EQ(1234, addresses.source_id);
    EXPECT_EQ(0x0A000002u, addresses.source_address);
    ASSERT_EQ(AUD_SUCCESS, ddp_read_address_extensions(&reader, &again));
    EXPECT_EQ(0x0A000002u, again.source_address);
    EXPECT_EQ(1234, again.source_id);
    EXPECT_EQ(0xC0A80001u, again.destination_address);
    EXPECT_EQ(99, again.destination_id);
    // Side 2 is neither source nor destination, so it is a parameter error.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_address_extensions_set_port(&addresses, 2, 1));
    // A zeroed struct has no extension to write into, which gives NOTFOUND.
    ddp_address_extensions none = {};
    EXPECT_EQ(AUD_ERR_NOTFOUND, ddp_address_extensions_set_address(&none, DDP_ADDRESS_SOURCE, 1));
    // Side 2 is refused the same way by the raw extension writer.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_ext_add_address(p.buffer, 2, 0, 0));
}

TEST(DdpExtensions, TextDump)
{
    AddressedPacket p;
    ddp_reader reader;
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_init_from_packet(&reader, &p.packet));
    // The callback names index 1 as "one"; other indexes get NULL and are printed without a name.
    char text[512];
    ASSERT_EQ(AUD_SUCCESS, ddp_exts_to_text(&reader, text, sizeof(text),
                                            [](uint16_t index) -> const char * { return index == 1 ? "one" : NULL; }));
    // Each extension prints a header line, a decoded line and a hex line. Address extensions have
    // an empty decoded line.
    std::string s(text);
    EXPECT_NE(std::string::npos, s.find("exttype 0x01 (4 bytes):\n routing TO 1 Index 1 (one)\n\t0x 04 01 00 01 "));
    EXPECT_NE(std::string::npos, s.find(" routing FROM 1 Index 2\n"));
    EXPECT_NE(std::string::npos, s.find("exttype 0x40 (8 bytes):\n\n\t0x 08 40 0a 00 00 01 00 07 "));
    // The text ends with the summary "t=4 r=2", which is 7 characters: four extensions, two of
    // them routing.
    EXPECT_EQ(s.size() - 7, s.rfind("t=4 r=2"));

    char small[16];
    // When the text does not fit, the call reports TRUNCATED. It still fills all 15 usable bytes
    // and ends them with NUL.
    EXPECT_EQ(AUD_ERR_TRUNCATED, ddp_exts_to_text(&reader, small, sizeof(small), NULL));
    EXPECT_EQ(15u, strlen(small));

    uint8_t plain[16];
    ddp_packet packet;
    // A packet without an extension block prints only the zero summary.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, plain, sizeof(plain)));
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_init_from_packet(&reader, &packet));
    ASSERT_EQ(AUD_SUCCESS, ddp_exts_to_text(&reader, text, sizeof(text), NULL));
    EXPECT_STREQ("t=0 r=0", text);

    const uint8_t unknown[4] = {4, 0x03, 0, 0};
    // A single extension can be printed from its raw bytes. Address type 3 has no decoder and is
    // shown as "Unknown".
    ASSERT_EQ(AUD_SUCCESS, ddp_ext_to_text(unknown, text, sizeof(text), NULL));
    EXPECT_STREQ("exttype 0x03 (4 bytes):\n routing TO 3 Unknown\n\t0x 04 03 00 00 ", text);
}

// The log callback below is a lambda that captures nothing, so it hands its text to the test
// through this global.
std::string g_logged;

TEST(DdpExtensions, DumpGoesThroughTheEnvironmentLog)
{
    aud_env *env = NULL;
    ASSERT_EQ(AUD_SUCCESS, aud_env_new(&env, NULL, NULL));
    // The callback keeps only the most recent message text, copied with its explicit length.
    aud_log_set_callback(env->log, [](aud_log *, const char *, unsigned int, const char *text, size_t length) {
        g_logged.assign(text, length);
    });
    // The callback sink is enabled at debug level, so the debug dump below reaches g_logged.
    aud_log_set_level(env->log, AUD_LOG_SINK_CALLBACK, AUD_LOG_DEBUG);
    AddressedPacket p;
    ddp_reader reader;
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_init_from_packet(&reader, &p.packet));
    // Cleared after setup so that the checks see only the dump's own output.
    g_logged.clear();
    EXPECT_EQ(AUD_SUCCESS, ddp_exts_log(env, AUD_LOG_DEBUG, &reader, NULL));
    // The logged text starts with the function name and then the first extension header. The find
    // returning 0 proves the prefix is at the very start.
    EXPECT_EQ(0u, g_logged.find("ddp_exts_log: exttype 0x01 (4 bytes):"));
    EXPECT_NE(std::string::npos, g_logged.find("t=4 r=2"));
    // Without an environment there is no log to write to, so the call is refused.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_exts_log(NULL, AUD_LOG_DEBUG, &reader, NULL));
    aud_env_release(env);
}

// Received extension blocks that must end the walk or be refused.
TEST(DdpExtensions, MalformedBlocksAreNotWalkedPast)
{
    // Each packet is held in an exact-size heap block. The walk, the address read and the summary
    // must all stop inside it.
    struct Case {
        const char *what;
        Bytes packet;
        aud_error first;
    } cases[] = {
        {"no block", {0, 8, 0, 1, 0x10, 0, 0, 0}, AUD_ERR_NOTFOUND},
        {"size byte 0", {0, 12, 0, 1, 0x10, 0, 0, 8, 0, 0x40, 0, 0}, AUD_ERR_NOTFOUND},
        {"size byte 3 has no usable size", {0, 12, 0, 1, 0x10, 0, 0, 8, 3, 0x40, 0, 0}, AUD_ERR_NOTFOUND},
        {"extension runs past the header", {0, 12, 0, 1, 0x10, 0, 0, 8, 8, 0x40, 0, 0, 0, 0, 0, 0}, AUD_ERR_INVALIDDATA},
        {"block offset inside the fixed header", {0, 12, 0, 1, 0x10, 0, 0, 4, 4, 0, 0, 0}, AUD_ERR_INVALIDDATA},
        {"block offset past the header", {0, 12, 0, 1, 0x10, 0, 0, 200, 4, 0, 0, 0}, AUD_ERR_NOTFOUND},
    };
    // Cases 1-3 end the walk with NOTFOUND. A size byte of 8 at offset 8 would end at 16, past the
    // 12-byte header, and an offset of 4 points inside the fixed header; both are refused as data.
    // An offset of 200 lies beyond the header and finds nothing.
    for (const Case &c : cases) {
        ExactBuffer bytes(c.packet);
        ddp_reader reader;
        ASSERT_EQ(AUD_SUCCESS, ddp_reader_init(&reader, bytes.data, bytes.size)) << c.what;
        ddp_ext_iter iter;
        EXPECT_EQ(c.first, ddp_ext_first(&reader, &iter)) << c.what;
        ddp_address_extensions addresses;
        // None of these blocks holds a usable address extension, so the address read must fail.
        aud_error read = ddp_read_address_extensions(&reader, &addresses);
        EXPECT_NE(AUD_SUCCESS, read) << c.what;
        ddp_route_summary summary;
        // The summary's result is not checked. It runs only so that a read past the buffer would
        // show up under AddressSanitizer.
        ddp_routing_summary(&reader, &summary);
    }

    // An address extension shorter than 8 bytes is not decoded.
    Bytes short_address = {0, 12, 0, 1, 0x10, 0, 2, 8, 4, 0x40, 0, 0};
    // A size byte of 4 is below the 8 bytes an address extension needs.
    ExactBuffer bytes(short_address);
    ddp_reader reader;
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_init(&reader, bytes.data, bytes.size));
    ddp_address_extensions addresses;
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_read_address_extensions(&reader, &addresses));
}

TEST(DdpExtensions, CopyExtensions)
{
    uint8_t a[64], b[64];
    ddp_packet source, destination;
    // The source block of 8 bytes is filled completely by the two index routes (4 + 4).
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_ext(&source, a, sizeof(a), 8));
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_add_index_route(&source, 3, 4));
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_ext(&destination, b, sizeof(b), 4));
    // A 4-byte destination block cannot take 8 bytes of extensions, which gives RANGE.
    EXPECT_EQ(AUD_ERR_RANGE, ddp_packet_copy_extensions(&destination, &source));
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init_ext(&destination, b, sizeof(b), 12));
    // A 12-byte block receives the 8 copied bytes, and its last 4 bytes stay zero.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_copy_extensions(&destination, &source));
    EXPECT_EQ(0, memcmp(a + 8, b + 8, 8));
    EXPECT_EQ(0, b[16]);
    // Clearing zeroes the extensions, including the first size byte.
    ddp_packet_clear_extensions(&destination);
    EXPECT_EQ(0, b[8]);
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&source, a, sizeof(a)));
    // A source without a block is refused as a parameter, not as data.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_copy_extensions(&destination, &source));
}

// ---------------------------------------------------------------------------
// Message writer

TEST(DdpMessageWriter, RequestWithPayloadAndHeap)
{
    // A 128-byte buffer leaves room for the 24-byte message after the 8-byte header.
    uint8_t buffer[128];
    ddp_packet packet;
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, buffer, sizeof(buffer)));
    ddp_message_writer writer;
    // The message at offset 8 has an 8-byte header, a 4-byte sub-header holding request id 0x0102
    // and a zero word, and a 4-byte payload reserved for two heap offsets.
    ASSERT_EQ(AUD_SUCCESS,
              ddp_message_init_request_with_payload(&packet, &writer, k_ddm_opcode_device_lookup, 0x0102, 4));
    // "hey" plus NUL takes 4 heap bytes at message offset 16. The offset is written into the first
    // payload word.
    ASSERT_NE(nullptr, ddp_message_heap_add_string(&writer, writer.payload, "hey"));
    // Two bytes are padded to 4 at message offset 20. Their offset goes into the second payload
    // word, and the message grows to 24.
    ASSERT_NE(nullptr, ddp_message_heap_add_bytes(&writer, writer.payload + 2, 2, "\xAA\xBB"));
    EXPECT_EQ((Bytes{0, 8, 0, 1, 0x10, 0, 2, 0,                 // header, kind request
                     0, 24, 0x20, 0x09, 0, 4, 0, 4,             // length 24, opcode, sub 4, payload 4
                     0x01, 0x02, 0, 0,                          // request id, 0
                     0, 16, 0, 20,                              // heap offsets
                     'h', 'e', 'y', 0, 0xAA, 0xBB, 0, 0}),
              packet_bytes(packet));

    // Absent items store offset 0.
    uint8_t offset[2] = {0xFF, 0xFF};
    // A NULL string and a zero-size allocation both store offset 0 and return null, even though
    // the offset held 0xFFFF before.
    EXPECT_EQ(nullptr, ddp_message_heap_add_string(&writer, offset, NULL));
    EXPECT_EQ(0, ddp_read_be16(offset));
    offset[0] = 0xFF;
    EXPECT_EQ(nullptr, ddp_message_heap_alloc(&writer, offset, 0));
    EXPECT_EQ(0, ddp_read_be16(offset));
    // The payload comes once, before the heap.
    EXPECT_EQ(AUD_ERR_INVALIDSTATE, ddp_message_alloc_payload(&writer, 4));
}

// Each message writer also sets the packet kind. A request after a response conflicts and must
// leave every byte unchanged.
TEST(DdpMessageWriter, KindConflictWritesNothing)
{
    uint8_t buffer[64];
    ddp_packet packet;
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, buffer, sizeof(buffer)));
    ddp_message_writer writer;
    // With no payload, a response message is 12 bytes: an 8-byte header plus a 4-byte sub-header.
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_response(&packet, &writer, k_aurel_domain_opcode_policy_register, 5));
    Bytes before = packet_bytes(packet);
    EXPECT_EQ(AUD_ERR_INVALIDDATA,
              ddp_message_init_request(&packet, &writer, k_aurel_domain_opcode_policy_register, 6));
    EXPECT_EQ(before, packet_bytes(packet));
    // A second response is accepted, giving 8 + 12 + 12 = 32 bytes.
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_response(&packet, &writer, k_aurel_domain_opcode_policy_deregister, 6));
    EXPECT_EQ(32, packet.length);

    // A payload that does not fit leaves the packet as it was.
    before = packet_bytes(packet);
    // A 64-byte payload cannot fit in the 32 bytes left, so nothing is written.
    EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_message_init_response_with_payload(&packet, &writer, 1, 1, 0, 64));
    EXPECT_EQ(before, packet_bytes(packet));
    // A null packet is refused before anything is written.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_message_init(NULL, &writer, 1, 4));
}

TEST(DdpMessageWriter, SubheaderForms)
{
    uint8_t buffer[128];
    ddp_packet packet;
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, buffer, sizeof(buffer)));
    ddp_message_writer writer;
    // Response with payload 0: the sub-header holds request id 9 and status 11.
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_response_with_payload(&packet, &writer, k_ddm_opcode_arcp_relay, 9, 11, 0));
    // The id form writes one 16-bit id into the top half of a 4-byte sub-header, giving 0x0A 0x0B
    // 0 0.
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_id_with_payload(&packet, &writer, 0x10, 0x0A0B, 0));
    // Two 32-bit ids make an 8-byte sub-header, and the 4-byte payload is zeroed. The message is 8
    // + 8 + 4 = 20 bytes.
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_ids_with_payload(&packet, &writer, 0x11, 0x01020304, 0x05060708, 4));
    const uint8_t raw[8] = {9, 9, 9, 9, 8, 8, 8, 8};
    // The raw form copies the 8 given bytes into the sub-header exactly as they are.
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_raw_subheader(&packet, &writer, 0x12, raw, 0));
    EXPECT_EQ((Bytes{0, 12, 0x20, 0x04, 0, 4, 0, 0, 0, 9, 0, 11,
                     0, 12, 0, 0x10, 0, 4, 0, 0, 0x0A, 0x0B, 0, 0,
                     0, 20, 0, 0x11, 0, 8, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0,
                     0, 16, 0, 0x12, 0, 8, 0, 0, 9, 9, 9, 9, 8, 8, 8, 8}),
              Bytes(buffer + 8, buffer + packet.length));
    // Only the first call named a kind. The later forms leave the response kind in place.
    EXPECT_EQ(DDP_PACKET_KIND_RESPONSE, ddp_packet_get_kind(&packet));
}

TEST(DdpMessageWriter, OffsetArraysAndArrays)
{
    uint8_t buffer[128];
    ddp_packet packet;
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, buffer, sizeof(buffer)));
    ddp_message_writer writer;
    // The message is 4 bytes of sub-header with no payload yet; the payload is added by the next
    // call.
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init(&packet, &writer, k_ddm_opcode_conmon_batch, 4));
    // The payload holds the array's offset (16). The array itself takes 8 bytes: two 16-bit words,
    // both 2 at the end, followed by the block offsets.
    uint8_t *array = ddp_message_add_offset_array_payload(&writer, 2);
    ASSERT_NE(nullptr, array);
    // Blocks are placed at message offsets 24 (4 bytes) and 28 (2 bytes rounded up to 4). A third
    // add finds both slots used and returns null.
    ASSERT_NE(nullptr, ddp_message_offset_array_add(&writer, array, 4));
    ASSERT_NE(nullptr, ddp_message_offset_array_add(&writer, array, 2));
    EXPECT_EQ(nullptr, ddp_message_offset_array_add(&writer, array, 4));
    // message: header 8, sub 4, payload 4 (offset 16), array at 16 (8 bytes),
    // blocks at 24 and 28.
    EXPECT_EQ((Bytes{0, 16, 0, 0, 0, 2, 0, 2, 0, 24, 0, 28}), Bytes(buffer + 20, buffer + 32));
    // The message ends at offset 28 + 4 = 32.
    EXPECT_EQ(32, ddp_message_writer_length(&writer));
    // Each pop removes one entry. Once both are gone, a further pop finds nothing.
    EXPECT_EQ(AUD_SUCCESS, ddp_message_offset_array_pop(array));
    EXPECT_EQ(AUD_SUCCESS, ddp_message_offset_array_pop(array));
    EXPECT_EQ(AUD_ERR_NOTFOUND, ddp_message_offset_array_pop(array));
    // An absent offset array of 0 entries returns null.
    EXPECT_EQ(nullptr, ddp_message_heap_add_offset_array(&writer, NULL, 0));

    ddp_heap_array view;
    // A count of 0 is refused as a parameter. Three 2-byte elements need 6 bytes, rounded up to 8
    // at offset 32, which brings the message to 40.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_message_heap_add_array(&writer, &view, 0, 2));
    ASSERT_EQ(AUD_SUCCESS, ddp_message_heap_add_array(&writer, &view, 3, 2));
    EXPECT_EQ(32, view.offset);
    EXPECT_EQ(8, view.reserved_size);
    EXPECT_EQ(40, ddp_message_writer_length(&writer));
}

TEST(DdpMessageWriter, OnlyTheLastMessageGrows)
{
    uint8_t buffer[128];
    ddp_packet packet;
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_init(&packet, buffer, sizeof(buffer)));
    ddp_message_writer first, second;
    // A second message is written right after the first, so the first can no longer grow.
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&packet, &first, 1, 1));
    ASSERT_EQ(AUD_SUCCESS, ddp_message_init_request(&packet, &second, 2, 2));
    uint8_t offset[2];
    // Heap and payload allocations on the first writer fail, while the second, last writer still
    // grows.
    EXPECT_EQ(nullptr, ddp_message_heap_alloc(&first, offset, 4));
    EXPECT_EQ(AUD_ERR_INVALIDSTATE, ddp_message_alloc_payload(&first, 4));
    EXPECT_NE(nullptr, ddp_message_heap_alloc(&second, offset, 4));
}

// ---------------------------------------------------------------------------
// Reader

Bytes two_message_packet()
{
    // EXPECT is used here because gtest's ASSERT needs a function returning void.
    uint8_t buffer[256];
    ddp_packet packet;
    // Zero extra bytes leaves exactly the two 8-byte address extensions, so the header is 24 bytes
    // long.
    EXPECT_EQ(AUD_SUCCESS, ddp_packet_init_with_addresses(&packet, buffer, sizeof(buffer), 0));
    // Destination 0xFFFFFFFF with id 0, and source 0 with id 33.
    EXPECT_EQ(AUD_SUCCESS, ddp_packet_add_addresses(&packet, 0xFFFFFFFF, 0, 0, 33));
    ddp_message_writer writer;
    // The first message is 8 + 4 + 8 payload + 8 heap = 28 bytes. "name" plus NUL takes 5 bytes,
    // rounded up to 8.
    EXPECT_EQ(AUD_SUCCESS, ddp_message_init_request_with_payload(&packet, &writer, k_ddm_opcode_device_lookup, 77, 8));
    EXPECT_NE(nullptr, ddp_message_heap_add_string(&writer, writer.payload, "name"));
    // The second message is 8 + 4 + 4 = 16 bytes, so the packet totals 24 + 28 + 16 = 68.
    EXPECT_EQ(AUD_SUCCESS,
              ddp_message_init_request_with_payload(&packet, &writer, k_ddm_opcode_device_lookup_cancel, 78, 4));
    return packet_bytes(packet);
}

TEST(DdpReader, WalksMessagesOfAWrittenPacket)
{
    Bytes bytes = two_message_packet();
    ExactBuffer exact(bytes);
    ddp_reader reader;
    ddp_message message;
    // Opening the first message sets up the reader and fills the message view in one call.
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_open_first_message(&reader, exact.data, exact.size, &message));
    EXPECT_EQ(k_ddm_opcode_device_lookup, message.opcode);
    EXPECT_EQ(77, ddp_message_get_request_id(&message));
    EXPECT_EQ(0, ddp_message_get_status(&message));
    EXPECT_EQ(8, message.payload_length);
    EXPECT_EQ(8, message.heap_length);
    EXPECT_EQ(DDP_PACKET_KIND_REQUEST, ddp_message_get_kind(&message));
    // The first payload word is a heap offset relative to the message, which leads to "name".
    EXPECT_STREQ("name", ddp_message_heap_get_string(&message, ddp_read_be16(message.payload)));

    uint16_t next = 0;
    // The next offset is found from the current message's offset and length. It returns NOTFOUND
    // after the last message.
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_next_message_offset(&reader, &next, message.offset));
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_open_message(&reader, &message, next));
    EXPECT_EQ(k_ddm_opcode_device_lookup_cancel, message.opcode);
    EXPECT_EQ(AUD_ERR_NOTFOUND, ddp_reader_next_message_offset(&reader, &next, message.offset));

    ddp_message again;
    // A pointer to the message bytes gives the same view as opening by offset. A pointer outside
    // the packet is refused.
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_open_message_at(&reader, &again, message.message));
    EXPECT_EQ(message.offset, again.offset);
    uint8_t elsewhere[4];
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_reader_open_message_at(&reader, &again, elsewhere));

    uint16_t word[2];
    // Two 16-bit words are read from a byte offset. At offset 0, word[1] is 1 (bytes 2-3).
    EXPECT_EQ(AUD_SUCCESS, ddp_reader_read_word(&reader, 0, word));
    EXPECT_EQ(1, word[1]);
    // Offset 2 is refused as a parameter. An offset at the packet end is refused as data, while
    // the last four bytes can still be read.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_reader_read_word(&reader, 2, word));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_reader_read_word(&reader, exact.size, word));
    EXPECT_EQ(AUD_SUCCESS, ddp_reader_read_word(&reader, exact.size - 4, word));
}

TEST(DdpReader, HeaderChecks)
{
    struct Case {
        const char *what;
        Bytes packet;
        aud_error init;
        aud_error first;  // of ddp_reader_next_message_offset from 0
    } cases[] = {
        {"header only", {0, 8, 0, 1, 0x10, 0, 0, 0}, AUD_SUCCESS, AUD_ERR_NOTFOUND},
        {"version 2", {0, 8, 0, 2, 0x10, 0, 0, 0, 0, 8, 0, 1, 0, 0, 0, 0}, AUD_SUCCESS, AUD_ERR_INVALIDDATA},
        {"header length below 8", {0, 4, 0, 1, 0x10, 0, 0, 0}, AUD_ERR_INVALIDDATA, AUD_SUCCESS},
        {"header length past the packet", {0, 40, 0, 1, 0x10, 0, 0, 8, 0, 0, 0, 0}, AUD_ERR_INVALIDDATA,
         AUD_SUCCESS},
        {"shorter than a header", {0, 8, 0, 1}, AUD_ERR_INVALIDDATA, AUD_SUCCESS},
    };
    // Init checks only the header length against 8 and against the packet size. The version
    // mismatch shows up only when messages are walked.
    for (const Case &c : cases) {
        ExactBuffer bytes(c.packet);
        ddp_reader reader;
        ASSERT_EQ(c.init, ddp_reader_init(&reader, bytes.data, bytes.size)) << c.what;
        if (c.init != AUD_SUCCESS)
            continue;
        uint16_t offset = 0;
        EXPECT_EQ(c.first, ddp_reader_next_message_offset(&reader, &offset, 0)) << c.what;
    }
    ddp_reader reader;
    uint8_t byte = 0;
    // A zero size and a null buffer are both refused as parameters.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_reader_init(&reader, &byte, 0));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_reader_init(&reader, NULL, 8));
    // A ddp_packet filled by hand rather than by an init call is refused as not initialised.
    ddp_packet packet = {&byte, 1, 0};
    EXPECT_EQ(AUD_ERR_NOTINITIALISED, ddp_reader_init_from_packet(&reader, &packet));
}

// Message headers that must be refused.
TEST(DdpReader, MalformedMessagesAreRefused)
{
    // Each message is appended after an 8-byte request header and opened at offset 8. The
    // ExactBuffer catches any read past it.
    struct Case {
        const char *what;
        Bytes message;
    } cases[] = {
        {"length not a multiple of 4", {0, 10, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"length past the packet", {0, 16, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"length below 8", {0, 4, 0, 1, 0, 0, 0, 0}},
        {"sub-header and payload past the length", {0, 12, 0, 1, 0, 4, 0, 4, 0, 0, 0, 0}},
        {"payload length of 6", {0, 20, 0, 1, 0, 4, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"sub-header length of 2", {0, 12, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0}},
        {"truncated header", {0, 8, 0, 1}},
    };
    // The cases include: 8 + 4 + 4 = 16 exceeds the stated length of 12; a payload of 6 is not a
    // multiple of 4; and a sub-header of 2 is refused.
    for (const Case &c : cases) {
        Bytes packet = {0, 8, 0, 1, 0x10, 0, 2, 0};
        packet.insert(packet.end(), c.message.begin(), c.message.end());
        ExactBuffer bytes(packet);
        ddp_reader reader;
        ASSERT_EQ(AUD_SUCCESS, ddp_reader_init(&reader, bytes.data, bytes.size)) << c.what;
        ddp_message message;
        EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_reader_open_message(&reader, &message, 8)) << c.what;
    }

    // The unaligned opcode may carry a payload of 6.
    Bytes packet = {0, 8, 0, 1, 0x10, 0, 2, 0, 0, 20, 0x80, 0x05, 0, 4, 0, 6,
                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The same payload of 6 under opcode 0x8005 is accepted.
    ExactBuffer bytes(packet);
    ddp_reader reader;
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_init(&reader, bytes.data, bytes.size));
    ddp_message message;
    EXPECT_EQ(AUD_SUCCESS, ddp_reader_open_message(&reader, &message, 8));
    // Offset 6 is refused as a parameter, while offset 28, the packet end, is refused as data.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_reader_open_message(&reader, &message, 6));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_reader_open_message(&reader, &message, 28));
}

TEST(DdpReader, MessageWithZeroLengthEndsTheWalk)
{
    // Without the check a zero message length would repeat this offset forever.
    Bytes packet = {0, 8, 0, 1, 0x10, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    // The zero length at bytes 8-9 is found before any step is taken.
    ExactBuffer bytes(packet);
    ddp_reader reader;
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_init(&reader, bytes.data, bytes.size));
    uint16_t next = 0;
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_reader_next_message_offset(&reader, &next, 8));
}

TEST(DdpReader, HeapLookupsStayInsideTheMessage)
{
    // message of 24: header 8, sub 4, payload 4, heap 8 ("abc\0", "defg")
    Bytes packet = {0, 8, 0, 1, 0x10, 0, 2, 0, 0, 24, 0, 1, 0, 4, 0, 4, 0, 1, 0, 0,
                    0, 16, 0, 20, 'a', 'b', 'c', 0, 'd', 'e', 'f', 'g'};
    // The message sits at packet offset 8 and is 24 bytes long. Heap offsets are relative to it.
    ExactBuffer bytes(packet);
    ddp_reader reader;
    ddp_message message;
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_open_first_message(&reader, bytes.data, bytes.size, &message));
    struct Case {
        const char *what;
        uint16_t offset;
        size_t size;
        bool found;
    } cases[] = {
        {"absent", 0, 1, false},
        {"into the sub-header", 8, 4, false},
        {"into the header", 2, 1, false},
        {"the payload start", 12, 4, true},
        {"the heap", 16, 8, true},
        {"runs past the message", 20, 8, false},
        {"starts past the message", 24, 1, false},
    };
    // Lookups are accepted from payload offset 12 up to the message end at 24. A lookup at 20 + 8
    // = 28 runs past that end.
    for (const Case &c : cases)
        EXPECT_EQ(c.found, ddp_message_heap_get(&message, c.offset, c.size) != NULL) << c.what;
    // At offset 16, "abc" ends with its NUL inside the message.
    EXPECT_STREQ("abc", ddp_message_heap_get_string(&message, 16));
    // "defg" has no NUL before the end of the message.
    EXPECT_EQ(nullptr, ddp_message_heap_get_string(&message, 20));

    ddp_array_view view;
    // Four 2-byte elements at offset 16 fill exactly up to 24. Element 3 lies at 16 + 3 * 2 = 22,
    // that is byte 8 + 22 of the packet.
    EXPECT_EQ(AUD_SUCCESS, ddp_message_array_view(&message, &view, 16, 4, 2));
    EXPECT_EQ(bytes.data + 8 + 16 + 6, ddp_message_array_get(&view, 3));
    // Index 4 is beyond the count, so the lookup returns null.
    EXPECT_EQ(nullptr, ddp_message_array_get(&view, 4));
    // Five elements would need 10 bytes, ending at 26 past the message, which is a data error.
    // Offset 18 and a count of 0 are parameter errors.
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_message_array_view(&message, &view, 16, 5, 2));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_message_array_view(&message, &view, 18, 1, 2));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_message_array_view(&message, &view, 16, 0, 2));

    // The body at payload offset 12 is packet byte 8 + 12 = 20, while offset 13 returns null.
    EXPECT_EQ(nullptr, ddp_message_body(&message, 13));
    EXPECT_EQ(bytes.data + 20, ddp_message_body(&message, 12));
}

TEST(DdpReader, SubheaderWordsNeedTheSubheader)
{
    // The message is 8 bytes long with a sub-header length of 0.
    Bytes packet = {0, 8, 0, 1, 0x10, 0, 3, 0, 0, 8, 0, 1, 0, 0, 0, 0};
    ExactBuffer bytes(packet);
    ddp_reader reader;
    ddp_message message;
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_open_first_message(&reader, bytes.data, bytes.size, &message));
    // With no sub-header, request id and status read as 0 rather than from the bytes that follow.
    EXPECT_EQ(0, ddp_message_get_request_id(&message));
    EXPECT_EQ(0, ddp_message_get_status(&message));
}

// ---------------------------------------------------------------------------
// Whole-packet operations

TEST(DdpPacket, RespondToAll)
{
    // The input is the 68-byte two-message request built above.
    Bytes bytes = two_message_packet();
    ExactBuffer exact(bytes);
    ddp_reader reader;
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_init(&reader, exact.data, exact.size));
    uint8_t buffer[128];
    ddp_packet packet;
    // Status 5 goes into each answer. The header reuses 24 bytes with the address extensions
    // swapped, and each message becomes a 12-byte response carrying its request id (77, 78) and
    // the status, for 48 bytes in all.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_respond_to_all(&packet, buffer, sizeof(buffer), &reader, 5));
    EXPECT_EQ((Bytes{0, 24, 0, 1, 0x10, 0, 3, 8,
                     8, 0x40, 0, 0, 0, 0, 0, 33, 8, 0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0,
                     0, 12, 0x20, 0x09, 0, 4, 0, 0, 0, 77, 0, 5,
                     0, 12, 0x20, 0x0A, 0, 4, 0, 0, 0, 78, 0, 5}),
              packet_bytes(packet));
    // Room for the first answer only; then a malformed second message.
    EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_respond_to_all(&packet, buffer, 40, &reader, 5));
    // With 40 bytes, the header and the first answer fit (24 + 12 = 36), but the second does not,
    // which gives NOMEMORY.
    Bytes broken = bytes;
    // Index 68 - 16 + 1 = 53 is the low length byte of the second message, at offset 52.
    broken[bytes.size() - 16 + 1] = 0xF0;  // second message length far past the packet
    ExactBuffer broken_exact(broken);
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_init(&reader, broken_exact.data, broken_exact.size));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_packet_respond_to_all(&packet, buffer, sizeof(buffer), &reader, 5));
}

TEST(DdpPacket, CopyWithExtensionSpace)
{
    Bytes bytes = two_message_packet();
    ExactBuffer exact(bytes);
    ddp_reader reader;
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_init(&reader, exact.data, exact.size));
    uint8_t buffer[256];
    ddp_packet packet;
    // Zero extra extension space is refused as a parameter.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, ddp_packet_copy_with_ext_space(&reader, &packet, buffer, sizeof(buffer), 0));
    // The header grows from 24 to 32 and the kind byte is kept. The 16 extension bytes are copied
    // unchanged, and the messages move 8 bytes later.
    ASSERT_EQ(AUD_SUCCESS, ddp_packet_copy_with_ext_space(&reader, &packet, buffer, sizeof(buffer), 8));
    ASSERT_EQ(bytes.size() + 8, packet.length);
    EXPECT_EQ(32, ddp_read_be16(buffer));
    EXPECT_EQ(bytes[6], buffer[6]);
    EXPECT_EQ(0, memcmp(bytes.data() + 8, buffer + 8, 16));
    EXPECT_EQ(0, memcmp(bytes.data() + 24, buffer + 32, bytes.size() - 24));
    // 68 + 8 = 76 bytes are needed, more than the 40 given.
    EXPECT_EQ(AUD_ERR_NOMEMORY, ddp_packet_copy_with_ext_space(&reader, &packet, buffer, 40, 8));

    Bytes other = bytes;
    // A nonzero byte 5 makes the copy report NOTSUPPORTED.
    other[5] = 1;
    ExactBuffer other_exact(other);
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_init(&reader, other_exact.data, other_exact.size));
    EXPECT_EQ(AUD_ERR_NOTSUPPORTED, ddp_packet_copy_with_ext_space(&reader, &packet, buffer, sizeof(buffer), 8));

    Bytes broken = bytes;
    // Byte 25 is the low length byte of the first message, which starts at 24.
    broken[25] = 0xF0;  // first message length far past the packet
    ExactBuffer broken_exact(broken);
    ASSERT_EQ(AUD_SUCCESS, ddp_reader_init(&reader, broken_exact.data, broken_exact.size));
    EXPECT_EQ(AUD_ERR_INVALIDDATA, ddp_packet_copy_with_ext_space(&reader, &packet, buffer, sizeof(buffer), 8));
}

TEST(DdpNames, Tables)
{
    // Status names run up to 8, and 9 prints as "?". Kind 1 has no name, while 0, 2 and 3 do.
    EXPECT_STREQ("NO_ERROR", ddp_status_to_string(0));
    EXPECT_STREQ("ERROR_NOT_READY", ddp_status_to_string(8));
    EXPECT_STREQ("?", ddp_status_to_string(9));
    EXPECT_STREQ("None", ddp_packet_kind_to_string(0));
    EXPECT_STREQ("Request", ddp_packet_kind_to_string(2));
    EXPECT_STREQ("Response", ddp_packet_kind_to_string(3));
    EXPECT_STREQ("?", ddp_packet_kind_to_string(1));
    // Direction 3 and address types 3 and 7 show that unknown address types print "Unknown" rather
    // than "?".
    EXPECT_STREQ("RETURNED_VIA", ddp_routing_direction_to_string(3));
    EXPECT_STREQ("Unknown", ddp_address_type_to_string(3));
    EXPECT_STREQ("DDP_ADDR", ddp_address_type_to_string(7));
    // Rates not in the accepted sets are rejected: 48000 as a bit rate and 4800 as a baud rate.
    EXPECT_TRUE(ddp_bit_rate_is_valid(46875));
    EXPECT_TRUE(ddp_bit_rate_is_valid(30000000));
    EXPECT_FALSE(ddp_bit_rate_is_valid(48000));
    EXPECT_TRUE(ddp_baud_rate_is_valid(115200));
    EXPECT_FALSE(ddp_baud_rate_is_valid(4800));
}

}  // namespace
