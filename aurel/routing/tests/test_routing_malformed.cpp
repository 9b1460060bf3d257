// Malformed packets against every resolver and reader of the routing
// codecs: datagrams shorter than their header or than their stated length,
// offsets and counts that point outside the packet or into its header, and
// offsets that point back at themselves. Each packet sits in an allocation
// of exactly its size, so a read past it fails under AddressSanitizer; each
// reader must refuse it with its own error and return.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arcp_channel.h"
#include "arcp_device.h"
#include "arcp_flow_legacy.h"
#include "arcp_flow_records.h"
#include "arcp_rxflow_record.h"
#include "dr_rxflow.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The header plus this body gives the 64-byte packets that every case builds.
const size_t k_body_size = 54;  // packets of 64 bytes

// The header, then a body whose every BE16 word holds word.
Bytes packet_of_words(uint16_t opcode, uint16_t word)
{
    Bytes bytes(k_dgcp_header_size + k_body_size, 0);
    dgcp_be16_store(&bytes[0], k_arcp_version_curr);
    // The stated length equals the whole vector, so dgcp_header_check_length accepts each packet
    // and only the body is malformed.
    dgcp_be16_store(&bytes[2], (uint16_t)bytes.size());
    dgcp_be16_store(&bytes[4], 1);
    dgcp_be16_store(&bytes[6], opcode);
    dgcp_be16_store(&bytes[8], 1);
    // Every word of the body gets the same value. Whatever field a reader takes as an offset or a
    // count therefore holds the case's word, and a count byte of 0xFFFF reads as 255.
    for (size_t at = k_dgcp_header_size; at < bytes.size(); at += 2)
        dgcp_be16_store(&bytes[at], word);
    return bytes;
}

// Holds a packet copied into a heap block of exactly its size. A vector could have spare capacity
// past the last byte, which would hide an overread from AddressSanitizer.
struct Exact {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;

    explicit Exact(const Bytes &source) : bytes(new uint8_t[source.size()]), size(source.size())
    {
        memcpy(bytes.get(), source.data(), size);
    }

    const dgcp_header *header() const
    {
        return (const dgcp_header *)bytes.get();
    }
};

// The values are single bits, so a Reader's refuses mask can combine cases. k_all_cases is all
// three together.
enum MalformedCase {
    k_offsets_past_the_end = 1,   // every offset 0xFFFF, every count 255
    k_offsets_into_header = 2,    // every offset 4
    k_offsets_to_themselves = 4,  // every offset 12, the first body word
    k_all_cases = 7,
};

struct Reader {
    const char *name;
    uint16_t opcode;
    unsigned int refuses;  // the cases it must refuse
    // Runs the reader on the packet and returns true only if it answered with the refusal expected
    // of it.
    std::function<bool(const dgcp_header *)> refused;
};

// Builds a standalone audio receive flow for readers that fill one, runs the read, frees the flow
// on every path, and counts any answer other than AUD_SUCCESS as a refusal.
bool flow_refused(const std::function<aud_error(dr_rxflow *)> &read)
{
    dr_rxflow *flow = dr_rxflow_new_standalone(4, 2, 64);
    flow->head.kind = AUREL_MEDIA_KIND_AUDIO;
    bool refused = read(flow) != AUD_SUCCESS;
    dr_rxflow_free_standalone(flow);
    return refused;
}

// Built once on first use. Each entry pairs a reader with the opcode its packet header carries and
// the cases it must refuse. Readers whose mask leaves out k_offsets_to_themselves still run on
// that packet, but their answer is not checked.
const std::vector<Reader> &readers()
{
    static const std::vector<Reader> list = {
        {"names", ARCP_OP_NAMES_EXTENDED, k_all_cases,
         [](const dgcp_header *h) {
             arcp_names names;
             return arcp_names_read(h, &names) == AUD_ERR_INVALIDDATA;
         }},
        {"flow_stats", ARCP_OP_RXFLOW_LATE_PACKETS, k_all_cases,
         [](const dgcp_header *h) {
             arcp_flow_stats stats;
             return arcp_flow_stats_read(h, &stats) == AUD_ERR_INVALIDDATA;
         }},
        {"kind_blocks", ARCP_OP_CAPABILITIES, k_all_cases,
         [](const dgcp_header *h) { return arcp_capabilities_get_kind_block(h) == nullptr; }},
        {"offset_list_records", ARCP_OP_TXCHANNELS_TYPED, k_all_cases,
         [](const dgcp_header *h) { return arcp_object_get(h, 0) == nullptr; }},
        {"label_response", ARCP_OP_TXLABELS, k_all_cases,
         [](const dgcp_header *h) { return !arcp_label_response_check(h); }},
        {"txchannel_format", ARCP_OP_TXCHANNELS, k_all_cases,
         [](const dgcp_header *h) {
             const uint8_t *item = arcp_txchannel_item_get(h, 0);
             aurel_formats set;
             // A packet whose item 0 cannot be found at all also counts as refused, before the
             // format reader is reached.
             return !item || arcp_txchannel_item_get_format(h, item, &set) == AUD_ERR_INVALIDDATA;
         }},
        {"txchannel_name", ARCP_OP_TXCHANNELS, k_all_cases,
         [](const dgcp_header *h) {
             const uint8_t *item = arcp_txchannel_item_get(h, 0);
             return !item || arcp_txchannel_item_get_name(h, item) == nullptr;
         }},
        {"label_name", ARCP_OP_TXLABELS, k_all_cases,
         [](const dgcp_header *h) {
             const uint8_t *item = arcp_label_item_get(h, 0);
             return !item || arcp_label_item_get_name(h, item) == nullptr;
         }},
        {"property_heap_value", ARCP_OP_PROPERTIES, k_all_cases,
         [](const dgcp_header *h) {
             const uint8_t *item = (const uint8_t *)dgcp_header_get_item(h, 0, k_arcp_property_item_size);
             uint32_t value;
             return !item || arcp_property_get_heap_value(h, item, &value) == AUD_ERR_INVALIDDATA;
         }},
        {"video_format", ARCP_OP_TXCHANNELS_TYPED, k_all_cases,
         [](const dgcp_header *h) {
             aurel_video_format video;
             // The offset given to the reader is loaded from the first body word, so it is the
             // case's word.
             return arcp_video_format_read(h, dgcp_offset_load(h->bytes + 12), &video) == AUD_ERR_INVALIDDATA;
         }},
        {"ancillary_format", ARCP_OP_TXCHANNELS_TYPED, k_offsets_past_the_end | k_offsets_into_header,
         [](const dgcp_header *h) {
             aurel_ancillary_format format;
             // This reader reports a refusal as AUD_ERR_NOTFOUND rather than AUD_ERR_INVALIDDATA.
             return arcp_ancillary_format_read(h, dgcp_offset_load(h->bytes + 12), &format) == AUD_ERR_NOTFOUND;
         }},
        {"sockaddr", ARCP_OP_TXFLOWS_TYPED, k_all_cases,
         [](const dgcp_header *h) {
             arcp_sockaddr address;
             return arcp_sockaddr_read(h, dgcp_offset_load(h->bytes + 12), &address) == AUD_ERR_INVALIDDATA;
         }},
        {"transport_params", ARCP_OP_RXFLOWS_TYPED, k_offsets_past_the_end | k_offsets_into_header,
         [](const dgcp_header *h) {
             arcp_transport_params params;
             return !arcp_transport_params_read(h, dgcp_offset_load(h->bytes + 12), &params);
         }},
        {"softlimit", ARCP_OP_SOFTLIMIT, k_offsets_past_the_end | k_offsets_into_header,
         [](const dgcp_header *h) {
             arcp_softlimit limit;
             return arcp_softlimit_body_read(h, &limit) == AUD_ERR_INVALIDDATA;
         }},
        {"rxflow_record_list", ARCP_OP_RXFLOW_CONFIGURE_RECORD, k_all_cases,
         [](const dgcp_header *h) {
             const uint8_t *records[8];
             // Collecting no records from the packet counts as the refusal. The array gives room
             // for up to 8.
             return arcp_rxflow_record_collect(h, records, 8) == 0;
         }},
        {"slot_table", ARCP_OP_RXFLOW_CONFIGURE_RECORD, k_all_cases,
         [](const dgcp_header *h) {
             arcp_slot_entry entries[4];
             arcp_slot_list slots = {0, 4, 0, entries};
             // The slot list is backed by the four-entry array. Its offset comes from the word at
             // byte 14, the one after the offset the other readers use.
             return arcp_slot_table_read(h, dgcp_offset_load(h->bytes + 14), &slots) == AUD_ERR_INVALIDDATA;
         }},
        {"older_rxflow_list", ARCP_OP_RXFLOWS, k_all_cases,
         [](const dgcp_header *h) { return !arcp_rxflow_legacy_check(h) && !arcp_rxflow_legacy_get(h, 0); }},
        {"older_rxflow_read", ARCP_OP_RXFLOWS, k_all_cases,
         [](const dgcp_header *h) {
             return flow_refused([h](dr_rxflow *flow) {
                 return arcp_rxflow_legacy_read(h, h->bytes + 12, flow);
             });
         }},
        {"older_txflow", ARCP_OP_TXFLOWS, k_all_cases,
         [](const dgcp_header *h) { return arcp_txflow_legacy_get(h, 0) == nullptr; }},
        {"txflow_chain", ARCP_OP_TXFLOWS_TYPED, k_offsets_past_the_end | k_offsets_into_header,
         [](const dgcp_header *h) {
             dr_txflow_desc desc;
             // A head that cannot be resolved from the first body offset is a refusal by itself,
             // before the record reader runs.
             const uint8_t *head = dgcp_block_resolve(h, dgcp_offset_load(h->bytes + 12), 0, 1, 0);
             return !head || arcp_txflow_record_read(h, head, &desc, nullptr) != AUD_SUCCESS;
         }},
    };
    return list;
}

struct CaseRow {
    const char *name;
    MalformedCase which;
    uint16_t word;
};

class Malformed : public ::testing::TestWithParam<CaseRow> {};

TEST_P(Malformed, EveryReaderRefuses)
{
    const CaseRow &row = GetParam();
    for (const Reader &reader : readers()) {
        // Each reader gets a fresh exact-size packet carrying its own opcode, so nothing one
        // reader leaves behind reaches the next.
        Exact packet(packet_of_words(reader.opcode, row.word));
        // The header must pass its length check. Otherwise the test would only exercise the header
        // check and not the reader's own bounds checks.
        ASSERT_EQ(dgcp_header_check_length(packet.header(), packet.size), packet.size);
        bool refused = reader.refused(packet.header());
        // Readers outside the case's mask have already run by this point, so AddressSanitizer
        // still catches any overread; only their answer is not required.
        if (reader.refuses & row.which) {
            EXPECT_TRUE(refused) << reader.name;
        }
    }
}

// One test per case. The name generator turns each row's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Cases, Malformed,
                         ::testing::Values(CaseRow{"offsets_past_the_end", k_offsets_past_the_end, 0xFFFF},
                                           CaseRow{"offsets_into_the_header", k_offsets_into_header, 0x0004},
                                           CaseRow{"offsets_to_themselves", k_offsets_to_themselves, 0x000C}),
                         [](const ::testing::TestParamInfo<CaseRow> &info) { return std::string(info.param.name); });

TEST(MalformedHeader, ShortAndOverstatedDatagramsAreRefusedFirst)
{
    Bytes whole = packet_of_words(ARCP_OP_CAPABILITIES, 0);
    struct {
        const char *name;
        size_t received;
        uint16_t stated;
    } cases[] = {
        {"shorter_than_a_header", 6, 64},
        {"stated_beyond_the_datagram", 40, 64},
        {"stated_below_the_header", 64, 4},
    };
    for (const auto &c : cases) {
        // Takes the first c.received bytes of a valid 64-byte packet.
        Bytes bytes(whole.begin(), whole.begin() + (long)c.received);
        // The stated length sits at bytes 2 and 3. The guard keeps the store inside shorter
        // datagrams, though all three cases here are long enough.
        if (bytes.size() >= 4)
            dgcp_be16_store(&bytes[2], c.stated);
        Exact packet(bytes);
        // Each must be refused with 0: 6 bytes cannot hold a header, 64 stated exceeds the 40
        // received, and 4 stated is below the header's own size.
        EXPECT_EQ(dgcp_header_check_length(packet.header(), packet.size), 0) << c.name;
    }
}

}  // namespace
