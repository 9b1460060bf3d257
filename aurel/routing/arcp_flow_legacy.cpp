// Older receive and transmit flow records, slot bitmaps and slot maps.

#include "arcp_flow_legacy.h"

#include <string.h>
#include <sys/socket.h>

#include "arcp_header.h"

namespace {

// Byte positions inside the legacy records. Both receive forms share the id, flags, format and
// address count, and both start their offset array at 18.
enum {
    // Both receive forms.
    k_rx_id = 0,
    k_rx_flags = 2,
    k_rx_format = 4,
    k_rx_address_count = 12,
    // Start of the 16-bit offset array. In the variable form it holds n address offsets, then s
    // bitmap offsets, then one trailing-block offset, so the record takes 18 + 2(n + s) + 2 = 2(n
    // + s + 10) bytes.
    k_rx_offsets = 18,
    // Fixed form.
    k_fx_transport_kind = 28,
    k_fx_transport = 30,
    k_fx_latency = 32,
    k_fx_slots = 36,
    // Link to the first slot map block, which arcp_slot_map_init hands to the writer.
    k_fx_slot_map = 38,
    // The state is a single byte. The status at 46 is a 16-bit mask with one bit per address,
    // where bit i marks address i as up.
    k_fx_state = 45,
    k_fx_status = 46,
    // Variable form.
    k_var_slots = 14,
    // Number of 16-bit words in each slot's channel bitmap in the variable form.
    k_var_words = 16,
    // Trailing block of the variable form.
    k_tr_state = 1,
    k_tr_status = 2,
    // Byte 4 of the trailing block holds its size value. A fresh block gets 8, and the reader
    // needs at least 8 before it trusts the transport fields.
    k_tr_size = 4,
    k_tr_latency = 8,
    k_tr_kind = 12,
    k_tr_transport = 14,
    k_tr_size_value = 8,
    // The trailing block is resolved needing only 12 bytes, so latency and transport are each
    // checked against the size actually resolved.
    k_tr_min_read = 12,
    // Slot map blocks.
    k_map_first = 0,
    k_map_count = 2,
    k_map_next = 4,
    // A slot map block is a 6-byte head (first channel, byte count, next link) followed by one
    // slot byte per channel.
    k_map_bytes = 6,
    // Older transmit record and its info block.
    k_tx_id = 0,
    k_tx_flags = 2,
    k_tx_format = 4,
    k_tx_addresses = 12,
    k_tx_slots = 14,
    // The transmit offset array holds n address offsets, then s raw slot values rather than
    // offsets, then the info block offset.
    k_tx_offsets = 16,
    k_info_first = 4,
    k_info_second = 6,
    k_info_value = 8,
    k_info_name = 10,
    k_info_latency = 12,
    k_info_kind = 16,
    // The info block's fields are read only when its size byte reaches the count that covers them.
    k_info_transport = 18,
    k_align2 = 1,
    k_align4 = 2,
    k_bits_per_word = 16,
};

// Each record is listed in the packet's item array by one 2-byte offset.
const uint16_t k_offset_item_size = 2;

uint32_t rx_variable_size(uint32_t addresses, uint32_t slots)
{
    return 2 * (addresses + slots + 10);
}

uint32_t tx_legacy_size(uint32_t addresses, uint32_t slots)
{
    return 2 * (addresses + slots) + k_arcp_txflow_legacy_head;
}

// Appends size zeroed bytes and lists them as the next offset item.
uint8_t *legacy_record_add(dgcp_packet *packet, uint32_t size)
{
    // The mark is taken before the item is added, so rewinding on a failed allocation removes the
    // partial allocation as well as the item.
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    uint8_t *item = (uint8_t *)dgcp_packet_next_array_item(packet, k_offset_item_size);
    if (!item)
        return NULL;
    uint8_t *record = NULL;
    uint16_t offset = dgcp_packet_alloc(packet, size, k_align2, (void **)&record);
    if (!offset) {
        dgcp_packet_drop_item(packet);
        dgcp_packet_rewind(packet, &mark);
        return NULL;
    }
    // Zeroing leaves every offset field at 0, read as "not set", until the caller fills it.
    memset(record, 0, size);
    dgcp_offset_store(item, offset);
    return record;
}

bool rx_is_fixed(const uint8_t *record)
{
    return (dgcp_be16_load(record + k_rx_flags) & ARCP_LEGACY_FLOW_FIXED) != 0;
}

uint32_t rx_record_size(const uint8_t *record)
{
    // The fixed form has one size whatever its counts. The variable size depends on the counts at
    // 12 and 14, so those bytes must already be known to lie in the packet.
    if (rx_is_fixed(record))
        return k_arcp_rxflow_fixed_size;
    return rx_variable_size(dgcp_be16_load(record + k_rx_address_count), dgcp_be16_load(record + k_var_slots));
}

void set_flow_address(dr_flow_address *entry, const dgcp_header *header, uint16_t offset_net, bool up)
{
    // The address is cleared before the read, so an unreadable or non-IPv4 address leaves an empty
    // entry whose status is still set.
    aud_sockaddr_clear(&entry->address);
    entry->status = up ? 1 : 0;
    arcp_sockaddr wire;
    if (arcp_sockaddr_read(header, offset_net, &wire) == AUD_SUCCESS && wire.family == k_arcp_sockaddr_family_ipv4)
        aud_sockaddr_set_inet_ptr(&entry->address, wire.address, arcp_sockaddr_get_port(&wire));
}

void read_transport(const dgcp_header *header, uint16_t kind, uint16_t offset_net, dr_transport *transport)
{
    memset(transport, 0, sizeof(*transport));
    // Any kind other than parameters is treated as plain transport with no further fields.
    if (kind != k_arcp_transport_params) {
        transport->kind = k_arcp_transport_plain;
        return;
    }
    arcp_transport_params params;
    if (!arcp_transport_params_read(header, offset_net, &params))
        return;  // kind 0: parameters that do not read
    transport->kind = k_dr_transport_rtp;
    transport->origin_address = params.origin_address;
    transport->origin_session_id = params.origin_session_id;
    transport->media_clock_offset = params.media_clock_offset;
}

uint16_t min16(uint32_t a, uint32_t b)
{
    // Used to clamp wire counts to a 16-bit capacity. The narrowing is exact whenever b fits 16
    // bits.
    return (uint16_t)(a < b ? a : b);
}

}  // namespace

aud_error arcp_slot_map_read(const dgcp_header *header, uint16_t offset_net, dr_rxflow *flow)
{
    // Blocks are appended after the one that links them, so a link must
    // move forward; the walk is bounded by the packet besides.
    uint32_t previous = 0;
    // Each block takes at least 6 bytes, so the packet length divided by 6 bounds how many links a
    // well-formed chain can have.
    unsigned int limit = dgcp_header_get_length(header) / k_map_bytes;
    for (unsigned int step = 0; offset_net && step < limit; step++) {
        uint16_t remaining = 0;
        const uint8_t *block = (const uint8_t *)dgcp_offset_resolve_sized(header, offset_net, 0, 0, k_align2,
                                                                           k_map_bytes, &remaining);
        uint32_t at = dgcp_offset_to_host(offset_net);
        // A link at or behind the previous block is refused, which also rules out cycles.
        if (!block || at <= previous)
            return AUD_ERR_INVALIDDATA;
        uint16_t first = dgcp_be16_load(block + k_map_first);
        uint16_t count = dgcp_be16_load(block + k_map_count);
        // A block with both first channel and count at 0 ends the chain successfully.
        if (first == 0 && count == 0)
            return AUD_SUCCESS;
        // Counts are even because the writer pads each run to an even length. The slot bytes must
        // also fit within what resolved after the 6-byte head.
        if ((count & 1) || (uint32_t)k_map_bytes + count > remaining)
            return AUD_ERR_INVALIDDATA;
        // A run that starts near the last channel number must not wrap
        // round to the first channels.
        for (uint32_t i = 0; i < count && (uint32_t)first + i <= UINT16_MAX; i++) {
            uint8_t slot = block[k_map_bytes + i];
            // Slot bytes are 1-based, and 0 means the channel is unassigned. For example, first 5
            // with bytes {2, 0} adds channel 5 to slots[1] and leaves channel 6 out. Slot numbers
            // beyond num_slots are skipped.
            if (slot && slot <= flow->num_slots && flow->slots)
                dr_channel_set_add(&flow->slots[slot - 1], (uint16_t)(first + i));
        }
        previous = at;
        offset_net = dgcp_offset_load(block + k_map_next);
    }
    // A nonzero link left after the step bound means the chain did not end inside the packet.
    return offset_net ? AUD_ERR_INVALIDDATA : AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Receive records being written

uint8_t *arcp_rxflow_fixed_add(dgcp_packet *packet, uint16_t flow_id, const aurel_audio_format *format,
                               uint16_t addresses, uint16_t slots)
{
    // The fixed record has a constant size, so its addresses and slot map are added later through
    // the packet's offsets. The flags written here are overwritten by arcp_rxflow_legacy_write.
    uint8_t *record = legacy_record_add(packet, k_arcp_rxflow_fixed_size);
    if (!record)
        return NULL;
    dgcp_be16_store(record + k_rx_id, flow_id);
    dgcp_be16_store(record + k_rx_flags, ARCP_LEGACY_FLOW_FIXED);
    arcp_audio_format_record_write(record + k_rx_format, format);
    dgcp_be16_store(record + k_rx_address_count, addresses);
    dgcp_be16_store(record + k_fx_slots, slots);
    return record;
}

uint8_t *arcp_rxflow_variable_add(dgcp_packet *packet, uint16_t flow_id, const aurel_audio_format *format,
                                  uint16_t addresses, uint16_t slots, uint16_t words)
{
    // The record size is checked against the default capacity before anything is appended.
    if (rx_variable_size(addresses, slots) > k_dgcp_packet_default_capacity)
        return NULL;
    // The mark precedes the record, so a failed bitmap allocation removes the record and its item
    // together.
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    uint8_t *record = legacy_record_add(packet, rx_variable_size(addresses, slots));
    if (!record)
        return NULL;
    dgcp_be16_store(record + k_rx_id, flow_id);
    arcp_audio_format_record_write(record + k_rx_format, format);
    dgcp_be16_store(record + k_rx_address_count, addresses);
    dgcp_be16_store(record + k_var_slots, slots);
    dgcp_be16_store(record + k_var_words, words);
    uint32_t bitmap_size = 2u * words;
    if (slots && words) {
        uint8_t *area = NULL;
        // All slot bitmaps share one contiguous area of words × 2 bytes per slot.
        uint16_t offset = dgcp_packet_alloc(packet, bitmap_size * slots, k_align2, (void **)&area);
        if (!offset) {
            dgcp_packet_drop_item(packet);
            dgcp_packet_rewind(packet, &mark);
            return NULL;
        }
        memset(area, 0, bitmap_size * slots);
        // The area's position is turned into a host number so that per-slot positions can be found
        // by addition. For example, 3 slots of 4 words sit at first, first + 8 and first + 16.
        uint16_t first = dgcp_offset_to_host(offset);
        for (uint16_t i = 0; i < slots; i++)
            dgcp_be16_store(record + k_rx_offsets + 2 * (addresses + i), (uint16_t)(first + i * bitmap_size));
    }
    return record;
}

aud_error arcp_rxflow_legacy_set_address(dgcp_packet *packet, uint8_t *record, uint16_t index,
                                         const arcp_sockaddr *address)
{
    if (!packet || !record || !address)
        return AUD_ERR_INVALIDPARAMETER;
    // The index must be below the record's own address count and, in the fixed form, below the
    // fixed address limit.
    uint16_t count = dgcp_be16_load(record + k_rx_address_count);
    if (index >= count || (rx_is_fixed(record) && index >= k_arcp_rxflow_fixed_addresses))
        return AUD_ERR_RANGE;
    arcp_sockaddr wire = *address;
    // A multicast address without a port gets the default multicast port. This is done on a copy,
    // so the caller's address is unchanged.
    if (arcp_sockaddr_is_multicast(&wire) && arcp_sockaddr_get_port(&wire) == 0)
        arcp_sockaddr_set_port(&wire, k_arcp_multicast_default_port);
    uint16_t offset = arcp_sockaddr_put(packet, &wire, k_align2);
    if (!offset)
        return AUD_ERR_NOMEMORY;
    // The address bytes are appended to the packet, and only their offset goes in the record.
    dgcp_offset_store(record + k_rx_offsets + 2 * index, offset);
    return AUD_SUCCESS;
}

aud_error arcp_rxflow_fixed_set_transport(dgcp_packet *packet, uint8_t *record, const arcp_transport_params *params)
{
    if (!packet || !record || !params)
        return AUD_ERR_INVALIDPARAMETER;
    // The kind is set to parameters even when no presence bit is set. In that case the transport
    // offset stays 0.
    dgcp_be16_store(record + k_fx_transport_kind, k_arcp_transport_params);
    if ((params->presence & ARCP_TRANSPORT_ALL) && !arcp_transport_params_write(packet, record + k_fx_transport, params))
        return AUD_ERR_NOMEMORY;
    return AUD_SUCCESS;
}

uint8_t *arcp_rxflow_variable_trailing(dgcp_packet *packet, uint8_t *record)
{
    if (!packet || !record || rx_is_fixed(record))
        return NULL;
    uint32_t n = dgcp_be16_load(record + k_rx_address_count), s = dgcp_be16_load(record + k_var_slots);
    // The trailing offset comes right after the n address offsets and the s bitmap offsets.
    uint8_t *field = record + k_rx_offsets + 2 * (n + s);
    // An empty field means the block is about to be created, and only a new block gets its size
    // value. An existing block is returned as it is.
    bool fresh = dgcp_offset_load(field) == 0;
    uint8_t *block = (uint8_t *)dgcp_packet_get_or_add_block(packet, k_arcp_rxflow_trailing_size, k_align4, field);
    if (block && fresh)
        block[k_tr_size] = k_tr_size_value;
    return block;
}

aud_error arcp_rxflow_variable_set_latency(dgcp_packet *packet, uint8_t *record, uint32_t latency_ns)
{
    // A NULL record, a fixed record, or a failure to add the block all come back as
    // AUD_ERR_NOMEMORY.
    uint8_t *block = arcp_rxflow_variable_trailing(packet, record);
    if (!block)
        return AUD_ERR_NOMEMORY;
    dgcp_be32_store(block + k_tr_latency, latency_ns);
    return AUD_SUCCESS;
}

uint8_t *arcp_rxflow_variable_bitmap(dgcp_packet *packet, uint8_t *record, uint16_t slot)
{
    if (!packet || !record || rx_is_fixed(record))
        return NULL;
    uint32_t n = dgcp_be16_load(record + k_rx_address_count), s = dgcp_be16_load(record + k_var_slots);
    uint32_t words = dgcp_be16_load(record + k_var_words);
    if (slot >= s)
        return NULL;
    uint32_t at = dgcp_be16_load(record + k_rx_offsets + 2 * (n + slot));
    // The bitmap must begin after the header and fit its words × 2 bytes within the packet's
    // current length.
    if (at < k_dgcp_header_size || at + 2 * words > dgcp_packet_get_length(packet))
        return NULL;
    return packet->bytes + at;
}

int arcp_bitmap16_test(const uint8_t *bitmap, uint16_t words, uint16_t channel)
{
    // Channels are 1-based. Channel c is bit (c − 1) % 16 of word (c − 1) / 16, counting from the
    // low bit. For example, channel 17 is bit 0 of word 1, and channel 0 or any channel past the
    // last word answers 0.
    if (!bitmap || channel == 0 || (uint32_t)(channel - 1) / k_bits_per_word >= words)
        return 0;
    uint16_t word = dgcp_be16_load(bitmap + 2 * ((channel - 1) / k_bits_per_word));
    return (word >> ((channel - 1) % k_bits_per_word)) & 1;
}

void arcp_bitmap16_set(uint8_t *bitmap, uint16_t words, uint16_t channel)
{
    // Uses the same mapping as arcp_bitmap16_test. Out-of-range channels are ignored rather than
    // reported.
    if (!bitmap || channel == 0 || (uint32_t)(channel - 1) / k_bits_per_word >= words)
        return;
    uint8_t *at = bitmap + 2 * ((channel - 1) / k_bits_per_word);
    dgcp_be16_store(at, (uint16_t)(dgcp_be16_load(at) | (1u << ((channel - 1) % k_bits_per_word))));
}

// ---------------------------------------------------------------------------
// Slot maps

void arcp_slot_map_init_at(arcp_slot_map_writer *writer, dgcp_packet *packet, uint8_t *link_field)
{
    // Starts with no open run, so the first arcp_slot_map_put always begins a new one.
    memset(writer, 0, sizeof(*writer));
    writer->packet = packet;
    // The link is the field that receives the next flushed block's offset. After each flush it
    // moves to that block's own next field, which chains the blocks.
    writer->link = link_field;
}

void arcp_slot_map_init(arcp_slot_map_writer *writer, dgcp_packet *packet, uint8_t *record)
{
    // For a fixed record the chain starts at the slot map field at 38. A NULL record leaves the
    // first block unlinked.
    arcp_slot_map_init_at(writer, packet, record ? record + k_fx_slot_map : NULL);
}

aud_error arcp_slot_map_flush(arcp_slot_map_writer *writer)
{
    if (!writer->open)
        return AUD_SUCCESS;
    // The run is padded to an even length, so a run using 5 bytes becomes a 6-byte count with a
    // zero pad byte. The reader refuses odd counts.
    uint32_t length = (writer->used + 1u) & ~1u;
    uint8_t *block = NULL;
    uint16_t offset = dgcp_packet_alloc(writer->packet, length + k_map_bytes, k_align2, (void **)&block);
    if (!offset)
        return AUD_ERR_NOMEMORY;
    // Zeroing leaves this block's next link at 0, so the chain ends here unless a later flush
    // stores a link.
    memset(block, 0, length + k_map_bytes);
    dgcp_be16_store(block + k_map_first, writer->start);
    dgcp_be16_store(block + k_map_count, (uint16_t)length);
    memcpy(block + k_map_bytes, writer->run, writer->used);
    // If the allocation fails, the writer keeps its open run and its link, so the caller may retry
    // the flush.
    if (writer->link)
        dgcp_offset_store(writer->link, offset);
    writer->link = block + k_map_next;
    writer->open = 0;
    writer->used = 0;
    return AUD_SUCCESS;
}

aud_error arcp_slot_map_put(arcp_slot_map_writer *writer, uint16_t channel, uint8_t slot)
{
    if (!writer || channel == 0)
        return AUD_ERR_INVALIDPARAMETER;
    if (writer->open) {
        // A channel at or below the open run's start cannot join it and is refused rather than
        // starting a new run.
        if (channel <= writer->start)
            return AUD_ERR_INVALIDPARAMETER;
        uint32_t d = (uint32_t)channel - writer->start;
        // A channel joins the open run when it fits the run buffer and is no more than max_gap
        // past the used bytes. For example, with start 10 and used 3, channel 12 sets run[2], and
        // used stays 3.
        if (d < k_arcp_slot_map_run_size && d <= (uint32_t)writer->used + k_arcp_slot_map_max_gap) {
            writer->run[d] = slot;
            if (d + 1 > writer->used)
                writer->used = (uint16_t)(d + 1);
            return AUD_SUCCESS;
        }
        // Any other channel flushes the current run and starts a new block with this channel.
        aud_error result = arcp_slot_map_flush(writer);
        if (result != AUD_SUCCESS)
            return result;
    }
    // Clearing the run leaves skipped channels inside it as slot 0, meaning unassigned.
    memset(writer->run, 0, sizeof(writer->run));
    writer->start = channel;
    writer->run[0] = slot;
    writer->used = 1;
    writer->open = 1;
    return AUD_SUCCESS;
}

namespace {

uint16_t legacy_address_count(const dr_rxflow *flow)
{
    uint16_t count = 0;
    // Only entries within both num_addresses and the array's capacity are examined.
    uint16_t entries = flow->num_addresses < flow->address_capacity ? flow->num_addresses : flow->address_capacity;
    for (uint16_t i = 0; flow->addresses && i < entries; i++) {
        const aud_sockaddr &address = flow->addresses[i].address;
        // The count runs up to the last IPv4 entry with a nonzero address or port, and empty
        // entries before it are kept. For example, [set, empty, set, empty] gives 3.
        if (address.addr.sa.sa_family == AF_INET && (address.addr.in.sin_addr.s_addr || address.addr.in.sin_port))
            count = (uint16_t)(i + 1);
    }
    return count;
}

arcp_transport_params legacy_rtp_params(const dr_rxflow *flow)
{
    arcp_transport_params params = {};
    // All three parameters are marked present, even when their values are 0.
    params.presence = ARCP_TRANSPORT_ORIGIN_ADDRESS | ARCP_TRANSPORT_SESSION_ID | ARCP_TRANSPORT_MEDIA_CLOCK;
    params.origin_address = flow->transport.origin_address;
    params.origin_session_id = flow->transport.origin_session_id;
    params.media_clock_offset = flow->transport.media_clock_offset;
    return params;
}

aud_error legacy_write_body(dgcp_packet *packet, uint8_t *record, const dr_rxflow *flow, int fixed, uint16_t channels,
                            uint16_t addresses, uint16_t slots)
{
    for (uint16_t i = 0; i < addresses; i++) {
        const aud_sockaddr &address = flow->addresses[i].address;
        arcp_sockaddr wire;
        arcp_sockaddr_init(&wire, k_arcp_sockaddr_family_ipv4);
        // A non-IPv4 entry is written as an all-zero IPv4 address so that positions in the array
        // are kept.
        if (address.addr.sa.sa_family == AF_INET) {
            // The socket address and port are already in network order, so they are copied byte
            // for byte into the wire form.
            memcpy(wire.address, &address.addr.in.sin_addr.s_addr, 4);
            memcpy(wire.port, &address.addr.in.sin_port, 2);
        }
        aud_error result = arcp_rxflow_legacy_set_address(packet, record, i, &wire);
        if (result != AUD_SUCCESS)
            return result;
    }
    bool rtp = flow->transport.kind == k_dr_transport_rtp;
    if (fixed) {
        // The fixed form keeps latency in the record itself, while the variable form keeps it in
        // the trailing block.
        dgcp_be32_store(record + k_fx_latency, flow->latency_ns);
        if (rtp) {
            arcp_transport_params params = legacy_rtp_params(flow);
            aud_error result = arcp_rxflow_fixed_set_transport(packet, record, &params);
            if (result != AUD_SUCCESS)
                return result;
        }
        arcp_slot_map_writer writer;
        arcp_slot_map_init(&writer, packet, record);
        // Channels are visited in increasing order, as arcp_slot_map_put requires. Each channel
        // goes to the lowest-numbered slot that contains it, and the slot number is written
        // 1-based.
        for (uint16_t channel = 1; channel <= channels; channel++) {
            for (uint16_t slot = 0; slot < slots; slot++) {
                if (dr_channel_set_contains(&flow->slots[slot], channel)) {
                    aud_error result = arcp_slot_map_put(&writer, channel, (uint8_t)(slot + 1));
                    if (result != AUD_SUCCESS)
                        return result;
                    break;
                }
            }
        }
        // The last open run is written only by this flush.
        return arcp_slot_map_flush(&writer);
    }
    // The trailing block is created before the bitmaps are filled and holds latency, transport
    // kind and parameters.
    uint8_t *trailing = arcp_rxflow_variable_trailing(packet, record);
    if (!trailing)
        return AUD_ERR_NOMEMORY;
    dgcp_be32_store(trailing + k_tr_latency, flow->latency_ns);
    if (rtp) {
        arcp_transport_params params = legacy_rtp_params(flow);
        dgcp_be16_store(trailing + k_tr_kind, k_arcp_transport_params);
        if (!arcp_transport_params_write(packet, trailing + k_tr_transport, &params))
            return AUD_ERR_NOMEMORY;
    }
    uint16_t words = dgcp_be16_load(record + k_var_words);
    for (uint16_t slot = 0; slot < slots; slot++) {
        uint8_t *bitmap = arcp_rxflow_variable_bitmap(packet, record, slot);
        // A slot whose bitmap does not resolve is skipped rather than failing the write.
        for (uint16_t channel = 1; bitmap && channel <= channels; channel++) {
            if (dr_channel_set_contains(&flow->slots[slot], channel))
                arcp_bitmap16_set(bitmap, words, channel);
        }
    }
    return AUD_SUCCESS;
}

}  // namespace

aud_error arcp_rxflow_legacy_write(dgcp_packet *packet, const dr_rxflow *flow, int fixed, uint16_t channels)
{
    if (!packet || !flow)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t addresses = legacy_address_count(flow);
    // A flow that lists addresses, none of them a usable IPv4 address, is refused rather than
    // written with none.
    if (flow->num_addresses && flow->addresses && addresses == 0)
        return AUD_ERR_INVALIDDATA;
    // Slots are clamped to the array's capacity, and a flow with no slot array writes 0.
    uint16_t slots = flow->slots ? (flow->num_slots < flow->slot_capacity ? flow->num_slots : flow->slot_capacity) : 0;
    aurel_audio_format format = flow->format.body.audio;
    // A set format is written as its sample rate with its default encoding.
    if (flow->format.is_set)
        format = aurel_audio_format{flow->format.body.audio_set.sample_rate,
                                    flow->format.body.audio_set.default_encoding};
    // The second flag is always encoded, as one bit when it is set and as a different bit when it
    // is clear.
    uint16_t flags = (uint16_t)(((flow->flags & DR_RXFLOW_FLAG0) ? ARCP_LEGACY_FLOW_BIT0 : 0)
                                | ((flow->flags & DR_RXFLOW_FLAG1) ? ARCP_LEGACY_FLOW_BIT1 : ARCP_LEGACY_FLOW_NOT_BIT1));
    // The mark is taken before the record, so a failure in the body removes the record, its item
    // and every block appended for it.
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    uint8_t *record;
    if (fixed) {
        record = arcp_rxflow_fixed_add(packet, flow->head.id, &format, addresses, slots);
        flags |= ARCP_LEGACY_FLOW_FIXED;
    } else {
        // Bitmap words round up. For example, 20 channels need 2 words and 16 channels need 1.
        uint16_t words = (uint16_t)((channels + k_bits_per_word - 1) / k_bits_per_word);
        record = arcp_rxflow_variable_add(packet, flow->head.id, &format, addresses, slots, words);
    }
    if (!record)
        return AUD_ERR_NOMEMORY;
    // This replaces the flags written when the record was added. The fixed form keeps its FIXED
    // bit through the OR above.
    dgcp_be16_store(record + k_rx_flags, flags);
    aud_error result = legacy_write_body(packet, record, flow, fixed, channels, addresses, slots);
    if (result != AUD_SUCCESS) {
        dgcp_packet_drop_item(packet);
        dgcp_packet_rewind(packet, &mark);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Receive records being read

const uint8_t *arcp_rxflow_legacy_get(const dgcp_header *header, unsigned int index)
{
    // Only the variable head is required to resolve first. The full size, worked out from the
    // counts inside the record, is then checked against the packet.
    const uint8_t *record = (const uint8_t *)dgcp_header_get_item_block(header, index, k_arcp_rxflow_variable_head);
    if (!record || !dgcp_header_contains(header, record, rx_record_size(record)))
        return NULL;
    return record;
}

int arcp_rxflow_legacy_check(const dgcp_header *header)
{
    // An empty item list passes. Any item that does not resolve with its whole size fails the
    // check.
    for (unsigned int i = 0; i < dgcp_header_get_item_count(header); i++) {
        if (!arcp_rxflow_legacy_get(header, i))
            return 0;
    }
    return 1;
}

aud_error arcp_rxflow_legacy_read(const dgcp_header *header, const uint8_t *record, dr_rxflow *flow)
{
    // The head is checked before rx_record_size reads the counts inside it.
    if (!record || !flow || !dgcp_header_contains(header, record, k_arcp_rxflow_variable_head)
        || !dgcp_header_contains(header, record, rx_record_size(record)))
        return AUD_ERR_INVALIDDATA;
    bool fixed = rx_is_fixed(record);
    // Older versions carry neither address status nor latency, state or transport, so those are
    // read only from this version on.
    bool extended = dgcp_header_get_version(header) >= k_arcp_version_caps_extended;
    uint16_t flags = dgcp_be16_load(record + k_rx_flags);
    flow->head.id = dgcp_be16_load(record + k_rx_id);
    // Only the two mapped bits are kept. The FIXED bit and the "clear" bit written for the second
    // flag are dropped.
    flow->flags = (uint16_t)(((flags & ARCP_LEGACY_FLOW_BIT0) ? DR_RXFLOW_FLAG0 : 0)
                             | ((flags & ARCP_LEGACY_FLOW_BIT1) ? DR_RXFLOW_FLAG1 : 0));
    flow->format.kind = AUREL_MEDIA_KIND_AUDIO;
    flow->format.is_set = 0;
    arcp_audio_format_record_read(record + k_rx_format, &flow->format.body.audio);

    uint32_t n = dgcp_be16_load(record + k_rx_address_count);
    uint32_t s = fixed ? dgcp_be16_load(record + k_fx_slots) : dgcp_be16_load(record + k_var_slots);
    // The fixed form is clamped to its address limit whatever count it declares.
    if (fixed && n > k_arcp_rxflow_fixed_addresses)
        n = k_arcp_rxflow_fixed_addresses;
    uint16_t status_bits = 0;
    const uint8_t *trailing = NULL;
    uint16_t trailing_size = 0;
    if (fixed) {
        status_bits = dgcp_be16_load(record + k_fx_status);
    } else {
        // The trailing offset follows the address and bitmap offsets, and it resolves needing 12
        // bytes. trailing_size reports what actually lies inside the packet.
        trailing = (const uint8_t *)dgcp_offset_resolve_sized(header, dgcp_offset_load(record + k_rx_offsets + 2 * (n + s)),
                                                              0, 0, 0, k_tr_min_read, &trailing_size);
        if (trailing && extended)
            status_bits = dgcp_be16_load(trailing + k_tr_status);
    }
    // Addresses beyond the caller's capacity are dropped without error.
    flow->num_addresses = min16(n, flow->address_capacity);
    for (uint16_t i = 0; flow->addresses && i < flow->num_addresses; i++)
        set_flow_address(&flow->addresses[i], header, dgcp_offset_load(record + k_rx_offsets + 2 * i),
                         extended && ((status_bits >> i) & 1));

    flow->num_slots = min16(s, flow->slot_capacity);
    // All slot sets up to capacity are cleared, not just num_slots, so no channel from an earlier
    // read remains.
    for (uint16_t i = 0; flow->slots && i < flow->slot_capacity; i++)
        dr_channel_set_clear(&flow->slots[i]);
    if (fixed) {
        aud_error result = arcp_slot_map_read(header, dgcp_offset_load(record + k_fx_slot_map), flow);
        if (result != AUD_SUCCESS)
            return result;
        if (extended) {
            // Latency, state and transport are read only on extended versions, and those fields
            // otherwise keep their earlier values.
            flow->latency_ns = dgcp_be32_load(record + k_fx_latency);
            flow->rx_state = record[k_fx_state];
            read_transport(header, dgcp_be16_load(record + k_fx_transport_kind),
                           dgcp_offset_load(record + k_fx_transport), &flow->transport);
        }
        return AUD_SUCCESS;
    }
    uint16_t words = dgcp_be16_load(record + k_var_words);
    for (uint16_t i = 0; i < flow->num_slots && flow->slots; i++) {
        uint16_t offset = dgcp_offset_load(record + k_rx_offsets + 2 * (n + i));
        // A slot without a bitmap offset, or a record with zero words, leaves that slot empty.
        if (!offset || !words)
            continue;
        // A bitmap is read only within its declared words, inside the packet.
        const uint8_t *bitmap = (const uint8_t *)dgcp_offset_resolve(header, offset, 0, 0, 2u * words);
        if (!bitmap)
            return AUD_ERR_INVALIDDATA;
        // Channels stop at the bitmap's last bit or at the slot set's capacity, whichever comes
        // first.
        for (uint32_t c = 1; c <= (uint32_t)words * k_bits_per_word && c <= flow->slots[i].capacity; c++) {
            if (arcp_bitmap16_test(bitmap, words, (uint16_t)c))
                dr_channel_set_add(&flow->slots[i], (uint16_t)c);
        }
    }
    if (trailing && extended) {
        flow->rx_state = trailing[k_tr_state];
        // Latency needs bytes 8..11 of the trailing block. Transport needs the block's size value
        // to be at least 8 and the whole trailing size to have resolved.
        if (trailing_size >= k_tr_latency + 4)
            flow->latency_ns = dgcp_be32_load(trailing + k_tr_latency);
        if (trailing[k_tr_size] >= k_tr_size_value && trailing_size >= k_arcp_rxflow_trailing_size)
            read_transport(header, dgcp_be16_load(trailing + k_tr_kind), dgcp_offset_load(trailing + k_tr_transport),
                           &flow->transport);
    }
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Older transmit records

uint8_t *arcp_txflow_legacy_add(dgcp_packet *packet, const dr_txflow_desc *desc)
{
    // Too many addresses, or slots without a slot array, produce NULL before anything is appended.
    if (!packet || !desc || desc->num_addresses > k_arcp_flow_max_addresses || (desc->num_slots && !desc->slots))
        return NULL;
    uint32_t n = desc->num_addresses, s = desc->num_slots;
    if (tx_legacy_size(n, s) > k_dgcp_packet_default_capacity)
        return NULL;
    // The mark precedes the record, so any later failure removes the record together with every
    // address, string and block appended after it.
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    uint8_t *record = legacy_record_add(packet, tx_legacy_size(n, s));
    if (!record)
        return NULL;
    dgcp_be16_store(record + k_tx_id, desc->id);
    dgcp_be16_store(record + k_tx_flags, (uint16_t)desc->flags);
    // A format that is missing or not audio leaves the format bytes zeroed.
    if (desc->format && desc->format->kind == AUREL_MEDIA_KIND_AUDIO) {
        aurel_audio_format audio = desc->format->body.audio;
        if (desc->format->is_set)
            audio = aurel_audio_format{desc->format->body.audio_set.sample_rate,
                                       desc->format->body.audio_set.default_encoding};
        arcp_audio_format_record_write(record + k_tx_format, &audio);
    }
    dgcp_be16_store(record + k_tx_addresses, (uint16_t)n);
    dgcp_be16_store(record + k_tx_slots, (uint16_t)s);
    bool ok = true;
    for (uint32_t i = 0; ok && i < n; i++) {
        // An address of family none leaves its offset 0.
        if (desc->addresses[i].family == k_arcp_sockaddr_family_none)
            continue;
        uint16_t offset = arcp_sockaddr_put(packet, &desc->addresses[i], k_align2);
        ok = offset != 0;
        // A failed put stores 0 and stops the loop. The record is then dropped below.
        dgcp_offset_store(record + k_tx_offsets + 2 * i, offset);
    }
    for (uint32_t i = 0; i < s; i++)
        dgcp_be16_store(record + k_tx_offsets + 2 * (n + i), desc->slots[i]);
    // The info block is added only when some info field is nonzero, so a bare record has a 0 info
    // offset.
    bool wants_info = desc->name || desc->first_string || desc->second_string || desc->latency_ns
        || desc->transport_kind;
    if (ok && wants_info) {
        uint8_t *field = record + k_tx_offsets + 2 * (n + s);
        uint8_t *info = (uint8_t *)dgcp_packet_get_or_add_block(packet, k_arcp_txflow_info_min_size, k_align4, field);
        ok = info != NULL;
        uint16_t first = 0, second = 0, name = 0;
        // Empty strings are not appended, and their offsets stay 0.
        if (ok && desc->first_string && desc->first_string[0])
            ok = (first = dgcp_packet_add_string(packet, desc->first_string)) != 0;
        if (ok && desc->second_string && desc->second_string[0])
            ok = (second = dgcp_packet_add_string(packet, desc->second_string)) != 0;
        if (ok && desc->name && desc->name[0])
            ok = (name = dgcp_packet_add_string(packet, desc->name)) != 0;
        if (ok) {
            dgcp_offset_store(info + k_info_first, first);
            dgcp_offset_store(info + k_info_second, second);
            dgcp_be16_store(info + k_info_value, desc->audio_value);
            dgcp_offset_store(info + k_info_name, name);
            dgcp_be32_store(info + k_info_latency, desc->latency_ns);
            // Any transport other than RTP is written as plain, and parameters are written only
            // when some presence bit is set.
            bool with_params = desc->transport_kind == k_dr_transport_rtp;
            dgcp_be16_store(info + k_info_kind,
                            with_params ? (uint16_t)k_arcp_transport_params : (uint16_t)k_arcp_transport_plain);
            if (with_params && (desc->transport.presence & ARCP_TRANSPORT_ALL))
                ok = arcp_transport_params_write(packet, info + k_info_transport, &desc->transport) != NULL;
        }
    }
    if (!ok) {
        dgcp_packet_drop_item(packet);
        dgcp_packet_rewind(packet, &mark);
        return NULL;
    }
    return record;
}

const uint8_t *arcp_txflow_legacy_get(const dgcp_header *header, unsigned int index)
{
    const uint8_t *record = (const uint8_t *)dgcp_header_get_item_block(header, index, k_arcp_txflow_legacy_head);
    if (!record)
        return NULL;
    // The full size depends on the counts inside the record, so the head must resolve before it is
    // computed.
    uint32_t size = tx_legacy_size(dgcp_be16_load(record + k_tx_addresses), dgcp_be16_load(record + k_tx_slots));
    return dgcp_header_contains(header, record, size) ? record : NULL;
}

aud_error arcp_txflow_legacy_read(const dgcp_header *header, const uint8_t *record, dr_txflow_desc *out,
                                  arcp_txflow_arrays *arrays)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    // out is cleared first, so any early return leaves the strings NULL and the counts 0.
    memset(out, 0, sizeof(*out));
    if (!record || !dgcp_header_contains(header, record, k_arcp_txflow_legacy_head))
        return AUD_ERR_INVALIDDATA;
    uint32_t n = dgcp_be16_load(record + k_tx_addresses), s = dgcp_be16_load(record + k_tx_slots);
    if (!dgcp_header_contains(header, record, tx_legacy_size(n, s)))
        return AUD_ERR_INVALIDDATA;
    out->id = dgcp_be16_load(record + k_tx_id);
    out->flags = dgcp_be16_load(record + k_tx_flags);
    out->kind = AUREL_MEDIA_KIND_AUDIO;
    // The counts are reported in full even when the caller's arrays are smaller. Only min(count,
    // capacity) entries are filled in.
    out->num_addresses = (uint16_t)n;
    out->num_slots = (uint16_t)s;
    if (arrays) {
        for (uint32_t i = 0; arrays->addresses && i < n && i < arrays->address_capacity; i++) {
            // An unreadable address becomes family none rather than failing the read.
            if (arcp_sockaddr_read(header, dgcp_offset_load(record + k_tx_offsets + 2 * i), &arrays->addresses[i])
                != AUD_SUCCESS)
                arcp_sockaddr_init(&arrays->addresses[i], k_arcp_sockaddr_family_none);
        }
        for (uint32_t i = 0; arrays->slots && i < s && i < arrays->slot_capacity; i++)
            arrays->slots[i] = dgcp_be16_load(record + k_tx_offsets + 2 * (n + i));
        out->addresses = arrays->addresses;
        out->slots = arrays->slots;
    }
    // The info block is read only on versions strictly above the extended one, and its absence is
    // not an error.
    if (dgcp_header_get_version(header) <= k_arcp_version_caps_extended)
        return AUD_SUCCESS;
    const uint8_t *info = dgcp_block_resolve(header, dgcp_offset_load(record + k_tx_offsets + 2 * (n + s)), 0, k_align2,
                                             k_arcp_txflow_info_min_size);
    if (!info)
        return AUD_SUCCESS;
    // The block's size byte says how many fields it carries. Each field is read only once that
    // size covers it, so a shorter block leaves the later fields 0 or NULL.
    uint8_t units = info[0];
    if (units >= 3)
        out->first_string = dgcp_offset_resolve_string(header, dgcp_offset_load(info + k_info_first), 0, 0, NULL);
    if (units >= 4)
        out->second_string = dgcp_offset_resolve_string(header, dgcp_offset_load(info + k_info_second), 0, 0, NULL);
    if (units >= 5)
        out->audio_value = dgcp_be16_load(info + k_info_value);
    if (units >= 6)
        out->name = dgcp_offset_resolve_string(header, dgcp_offset_load(info + k_info_name), 0, 0, NULL);
    // Latency is read only when the info block starts at a 4-byte boundary counted from the
    // header.
    if (units >= 8 && !((info - header->bytes) & 3))
        out->latency_ns = dgcp_be32_load(info + k_info_latency);
    if (units >= 9) {
        uint16_t kind = dgcp_be16_load(info + k_info_kind);
        // The parameters kind maps to RTP, and any other kind is passed on unchanged. Parameters
        // that do not read leave the transport zeroed while the kind stays RTP.
        out->transport_kind = kind == k_arcp_transport_params ? (uint16_t)k_dr_transport_rtp : kind;
        if (kind == k_arcp_transport_params && units >= 10
            && !arcp_transport_params_read(header, dgcp_offset_load(info + k_info_transport), &out->transport))
            memset(&out->transport, 0, sizeof(out->transport));
    }
    return AUD_SUCCESS;
}
