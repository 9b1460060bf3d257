// Record heads, transmit and receive flow block chains, transport
// parameters and the format writer.

#include "arcp_flow_records.h"

#include <string.h>

#include "aud_text.h"
#include "dr_rxflow.h"

#include "arcp_channel.h"
#include "arcp_flow_legacy.h"
#include "arcp_header.h"

namespace {

// Byte offsets, block sizes and alignment arguments for the blocks in this file; each group
// indexes its own block, so equal values in different groups do not collide. k_align2 and k_align4
// are the alignment arguments passed to the dgcp allocation and resolve calls.
enum {
    // Record head fields.
    k_head_id = 2,
    k_head_second_id = 4,
    k_head_kind = 6,
    k_head_number = 8,
    k_head_flags = 12,
    k_head_name = 20,
    // Offset of the record's format block; arcp_record_head_write leaves it alone and
    // arcp_txflow_record_write fills it through arcp_format_put once the head exists.
    k_head_format = 22,
    k_head_value = 24,
    k_head_attr_first = 28,
    k_head_default_name = 30,
    k_head_attr_second = 32,
    k_head_attr_flag = 34,
    k_head_attr_byte = 35,
    // The last head field, two bytes at 36, so it ends at 38 inside the 40-byte head.
    k_head_value36 = 36,
    // Transmit flow names block.
    k_names_first = 4,
    // The reader tests the raw unit count in byte 0 (at least 3, 4 and 5) before reading these
    // fields, not arcp_block_has.
    k_names_second = 6,
    k_names_transport_kind = 8,
    // A 2-byte offset to a transport parameter block; written only when the transport kind at 8
    // says parameters.
    k_names_transport = 10,
    // Address block.
    k_address_count = 2,
    // Bit i of this byte is the interface status of address i, as the receive decoder reads it.
    k_address_status = 3,
    // Two 2-byte offsets from 4 fill the 8-byte address block exactly, which is why a flow carries
    // at most 2 addresses.
    k_address_first = 4,
    // Slot list.
    k_slots_count = 2,
    k_slots_first = 4,
    // A written slot list is 2*n + 6 bytes for n slots and 8 bytes when empty; for 3 slots that is
    // 12 bytes.
    k_slot_list_head = 6,
    k_slot_list_empty_size = 8,
    // Audio and video blocks.
    k_audio_value = 2,
    // The video block carries k_arcp_flow_video_tag as BE16 at 2, which is how the reader finds
    // it, and its BE32 value at 4.
    k_video_value = 4,
    // Transport parameter block.
    k_transport_presence = 2,
    k_transport_address = 4,
    k_transport_session = 8,
    k_transport_value = 16,
    k_transport_clock = 24,
    // The short block ends after the 8-byte session id (8 + 8 = 16). The long block also reaches
    // the value at 16 and the 4-byte clock at 24 (24 + 4 = 28).
    k_transport_short_size = 16,
    k_transport_long_size = 28,
    // Audio format block as the writer lays it out.
    k_format_block_fixed = 14,
    // Audio set block: BE32 sample rate at 0, slot count byte at 4, written count byte at 5, BE16
    // encodings from 6, then an 8-byte tail (marker, 0, default encoding, depth, depth mask), so 6
    // + 8 = 14 bytes plus 2 per encoding.
    k_format_slots = 4,
    k_format_count = 5,
    k_format_encodings = 6,
    k_format_marker = 4,
    k_align2 = 1,
    k_align4 = 2,
};

uint32_t arcp_block_size(const uint8_t *block)
{
    // A NULL block has size 0, so arcp_block_has is false for it and callers can pass optional
    // blocks unchecked.
    return block ? (uint32_t)block[0] * k_dgcp_block_unit : 0;
}

// A field of width bytes at offset inside the block.
bool arcp_block_has(const uint8_t *block, uint32_t offset, uint32_t width)
{
    // Offsets and widths are small constants, so the sum cannot wrap; a field is readable only if
    // it ends at or before the block's declared end.
    return block && offset + width <= arcp_block_size(block);
}

const char *arcp_string_at(const dgcp_header *header, const uint8_t *field)
{
    // Loads the 2-byte offset stored in the field and resolves it against the header as a string;
    // the reader functions keep the returned pointer into the packet.
    return dgcp_offset_resolve_string(header, dgcp_offset_load(field), 0, 0, NULL);
}

}  // namespace

// ---------------------------------------------------------------------------
// Transport parameters

uint8_t *arcp_transport_params_write(dgcp_packet *packet, uint8_t *offset_field, const arcp_transport_params *params)
{
    // Without a packet or field nothing is written, not even a zero offset.
    if (!packet || !offset_field)
        return NULL;
    // With no parameters the field is zeroed, so the record points at no block and the reader
    // reports none.
    if (!params || !(params->presence & ARCP_TRANSPORT_ALL)) {
        dgcp_offset_store(offset_field, 0);
        return NULL;
    }
    // Value or media clock need the 28-byte layout; presence 0x3 gives 16 bytes, while 0x8 alone
    // gives 28.
    uint32_t size = (params->presence & (ARCP_TRANSPORT_VALUE | ARCP_TRANSPORT_MEDIA_CLOCK))
        ? (uint32_t)k_transport_long_size
        : (uint32_t)k_transport_short_size;
    uint8_t *block = (uint8_t *)dgcp_packet_get_or_add_block(packet, size, k_align4, offset_field);
    if (!block)
        return NULL;
    // Only the four defined bits go on the wire; higher bits in params->presence are dropped.
    uint16_t presence = (uint16_t)(params->presence & ARCP_TRANSPORT_ALL);
    dgcp_be16_store(block + k_transport_presence, presence);
    // The address is copied as raw bytes rather than through a BE store, so it goes out in the
    // byte order it is held in.
    if (presence & ARCP_TRANSPORT_ORIGIN_ADDRESS)
        memcpy(block + k_transport_address, &params->origin_address, sizeof(params->origin_address));
    if (presence & ARCP_TRANSPORT_SESSION_ID)
        dgcp_be64_store(block + k_transport_session, params->origin_session_id);
    if (presence & ARCP_TRANSPORT_VALUE)
        dgcp_be64_store(block + k_transport_value, params->value);
    if (presence & ARCP_TRANSPORT_MEDIA_CLOCK)
        dgcp_be32_store(block + k_transport_clock, params->media_clock_offset);
    return block;
}

int arcp_transport_params_read(const dgcp_header *header, uint16_t offset_net, arcp_transport_params *out)
{
    // An offset of 0 means no block, reported as 0 just like a block that does not resolve.
    if (!header || !offset_net)
        return 0;
    uint16_t remaining = 0;
    const uint8_t *block =
        (const uint8_t *)dgcp_offset_resolve_sized(header, offset_net, 0, 0, k_align4, 4, &remaining);
    if (!block)
        return 0;
    // A NULL out turns the call into a check that the block resolves.
    if (!out)
        return 1;
    memset(out, 0, sizeof(*out));
    // A presence bit naming a field beyond the block (or the packet) is
    // ignored: the reader never looks past the block.
    uint32_t size = arcp_block_size(block);
    // The block's claimed size is capped by the bytes the resolve left in the packet. With a
    // 28-byte block but 20 bytes remaining, the session id (8 + 8 = 16) is kept, while the value
    // (16 + 8) and the clock (24 + 4) are dropped.
    if (size > remaining)
        size = remaining;
    uint16_t presence = dgcp_be16_load(block + k_transport_presence);
    // Each field is copied, and its bit set in out->presence, only when both its bit is set and
    // its bytes lie inside the capped size.
    if ((presence & ARCP_TRANSPORT_ORIGIN_ADDRESS) && k_transport_address + 4u <= size) {
        memcpy(&out->origin_address, block + k_transport_address, 4);
        out->presence |= ARCP_TRANSPORT_ORIGIN_ADDRESS;
    }
    if ((presence & ARCP_TRANSPORT_SESSION_ID) && k_transport_session + 8u <= size) {
        out->origin_session_id = dgcp_be64_load(block + k_transport_session);
        out->presence |= ARCP_TRANSPORT_SESSION_ID;
    }
    if ((presence & ARCP_TRANSPORT_VALUE) && k_transport_value + 8u <= size) {
        out->value = dgcp_be64_load(block + k_transport_value);
        out->presence |= ARCP_TRANSPORT_VALUE;
    }
    if ((presence & ARCP_TRANSPORT_MEDIA_CLOCK) && k_transport_clock + 4u <= size) {
        out->media_clock_offset = dgcp_be32_load(block + k_transport_clock);
        out->presence |= ARCP_TRANSPORT_MEDIA_CLOCK;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Formats

namespace {

aud_error arcp_audio_set_put(dgcp_packet *packet, const aurel_formats *set, uint8_t *offset_field)
{
    // The encoding count is capped at AUREL_FORMATS_MAX_ENCODINGS, and pcm_depth adds one PCM24
    // entry ahead of the list. Three encodings with a depth give n = 4 and a block of 14 + 8 = 22
    // bytes.
    uint32_t listed = set->num_encodings > AUREL_FORMATS_MAX_ENCODINGS ? AUREL_FORMATS_MAX_ENCODINGS
                                                                       : set->num_encodings;
    uint32_t n = listed + (set->pcm_depth ? 1 : 0);
    uint8_t *block = NULL;
    uint16_t offset = dgcp_packet_alloc(packet, k_format_block_fixed + 2 * n, k_align4, (void **)&block);
    // dgcp_packet_alloc signals failure with offset 0; the offset field is then left untouched.
    if (!offset)
        return AUD_ERR_NOMEMORY;
    // Zeroed so the bytes not written below, such as the depth and mask when pcm_depth is 0, read
    // as 0.
    memset(block, 0, k_format_block_fixed + 2 * n);
    dgcp_be32_store(block, set->sample_rate);
    block[k_format_slots] = (uint8_t)n;
    uint32_t written = 0;
    if (set->pcm_depth)
        dgcp_be16_store(block + k_format_encodings + 2 * written++, AUREL_ENCODING_PCM24);
    for (uint32_t i = 0; i < listed; i++)
        dgcp_be16_store(block + k_format_encodings + 2 * written++, set->encodings[i]);
    block[k_format_count] = (uint8_t)written;
    // The tail starts right after the n encoding slots.
    uint8_t *tail = block + k_format_encodings + 2 * n;
    tail[0] = k_format_marker;
    tail[1] = 0;
    dgcp_be16_store(tail + 2, set->default_encoding);
    if (set->pcm_depth) {
        dgcp_be16_store(tail + 4, set->pcm_depth);
        dgcp_be16_store(tail + 6, set->pcm_depth_mask);
    }
    // The offset is stored only after the whole block is written.
    dgcp_offset_store(offset_field, offset);
    return AUD_SUCCESS;
}

}  // namespace

aud_error arcp_format_put(dgcp_packet *packet, const aurel_media_format *format, uint8_t *offset_field)
{
    // A NULL format writes nothing, leaves the field as it was and succeeds.
    if (!format)
        return AUD_SUCCESS;
    switch (format->kind) {
    case AUREL_MEDIA_KIND_AUDIO: {
        // A set goes out as the audio set block; a single audio format as the fixed-size record
        // written by arcp_audio_format_record_write.
        if (format->is_set)
            return arcp_audio_set_put(packet, &format->body.audio_set, offset_field);
        uint8_t *record = NULL;
        uint16_t offset = dgcp_packet_alloc(packet, k_arcp_audio_format_record_size, k_align4, (void **)&record);
        if (!offset)
            return AUD_ERR_NOMEMORY;
        arcp_audio_format_record_write(record, &format->body.audio);
        dgcp_offset_store(offset_field, offset);
        return AUD_SUCCESS;
    }
    case AUREL_MEDIA_KIND_VIDEO: {
        // arcp_video_format_add returns the block's offset, 0 on failure; the ancillary writer
        // below stores the offset field itself.
        uint16_t offset = arcp_video_format_add(packet, &format->body.video, NULL);
        if (!offset)
            return AUD_ERR_NOMEMORY;
        dgcp_offset_store(offset_field, offset);
        return AUD_SUCCESS;
    }
    case AUREL_MEDIA_KIND_ANCILLARY:
        return arcp_ancillary_format_add(packet, &format->body.ancillary, offset_field) ? AUD_SUCCESS
                                                                                         : AUD_ERR_NOMEMORY;
    default:
        // Unknown kinds return the same AUD_ERR_NOMEMORY as a full packet.
        return AUD_ERR_NOMEMORY;
    }
}

// ---------------------------------------------------------------------------
// Record heads

aud_error arcp_record_head_write(dgcp_packet *packet, const arcp_record_desc *desc, void **blocks,
                                 const dgcp_block_desc_group *further)
{
    if (!packet || !desc)
        return AUD_ERR_INVALIDPARAMETER;
    // The mark is taken before the offset slot is added, so rewinding to it removes the slot too.
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    uint8_t *slot = dgcp_packet_add_offset_slot(packet);
    if (!slot)
        return AUD_ERR_NOMEMORY;
    // The head is a 40-byte block; a zero descriptor ends this group and the caller's further
    // group is chained after it. Blocks come back in made in chain order, head first.
    dgcp_block_desc_group head = {{{k_arcp_record_head_size, k_align2, 0}, {0, 0, 0}}, further};
    void *made[k_dgcp_chain_max_blocks] = {};
    uint16_t offset = 0;
    aud_error result = dgcp_packet_add_block_chain(packet, &head, made, &offset);
    if (result != AUD_SUCCESS) {
        // The chain failed, so the offset slot taken above is released.
        dgcp_packet_rewind_offset_list(packet, &mark);
        return result;
    }
    // The format field at 22 is not set here; callers fill it once the head exists.
    uint8_t *h = (uint8_t *)made[0];
    dgcp_be16_store(h + k_head_id, desc->id);
    dgcp_be16_store(h + k_head_second_id, desc->second_id);
    dgcp_be16_store(h + k_head_kind, desc->kind);
    dgcp_be16_store(h + k_head_number, desc->number);
    dgcp_be32_store(h + k_head_flags, desc->flags);
    dgcp_be32_store(h + k_head_value, desc->value);
    dgcp_be16_store(h + k_head_attr_first, desc->attr_first);
    dgcp_be16_store(h + k_head_attr_second, desc->attr_second);
    h[k_head_attr_flag] = desc->attr_flag;
    h[k_head_attr_byte] = desc->attr_byte;
    dgcp_be16_store(h + k_head_value36, desc->value36);
    uint16_t name = dgcp_packet_add_nonempty_string(packet, desc->name);
    uint16_t default_name = dgcp_packet_add_nonempty_string(packet, desc->default_name);
    // A 0 offset is expected for a NULL or empty string. Only a non-empty string that got no
    // offset counts as a full packet, and the whole record is rewound.
    if ((desc->name && desc->name[0] && !name) || (desc->default_name && desc->default_name[0] && !default_name)) {
        dgcp_packet_rewind_offset_list(packet, &mark);
        return AUD_ERR_NOMEMORY;
    }
    dgcp_offset_store(h + k_head_name, name);
    dgcp_offset_store(h + k_head_default_name, default_name);
    // The offset slot points at the head only after every head field is written.
    dgcp_offset_store(slot, offset);
    if (blocks)
        memcpy(blocks, made, sizeof(made));
    return AUD_SUCCESS;
}

aud_error arcp_record_head_read(const dgcp_header *header, const uint8_t *head, arcp_record_desc *out)
{
    // out is cleared first, so fields a short head does not reach read as 0 or NULL, even on
    // error.
    memset(out, 0, sizeof(*out));
    // The whole block must lie inside the header and reach at least the number field (8 + 2 = 10
    // bytes); every later field is read only when the block covers it.
    if (!head || !dgcp_header_contains(header, head, arcp_block_size(head)) || !arcp_block_has(head, k_head_number, 2))
        return AUD_ERR_INVALIDDATA;
    out->id = dgcp_be16_load(head + k_head_id);
    out->second_id = dgcp_be16_load(head + k_head_second_id);
    out->kind = dgcp_be16_load(head + k_head_kind);
    out->number = dgcp_be16_load(head + k_head_number);
    if (arcp_block_has(head, k_head_flags, 4))
        out->flags = dgcp_be32_load(head + k_head_flags);
    if (arcp_block_has(head, k_head_name, 2))
        out->name = arcp_string_at(header, head + k_head_name);
    if (arcp_block_has(head, k_head_value, 4))
        out->value = dgcp_be32_load(head + k_head_value);
    if (arcp_block_has(head, k_head_attr_first, 2))
        out->attr_first = dgcp_be16_load(head + k_head_attr_first);
    if (arcp_block_has(head, k_head_default_name, 2))
        out->default_name = arcp_string_at(header, head + k_head_default_name);
    if (arcp_block_has(head, k_head_attr_second, 2))
        out->attr_second = dgcp_be16_load(head + k_head_attr_second);
    if (arcp_block_has(head, k_head_attr_flag, 2)) {
        // Only a byte of exactly 1 reads as a set flag; a byte of 2 reads as 0.
        out->attr_flag = head[k_head_attr_flag] == 1;
        out->attr_byte = head[k_head_attr_byte];
    }
    if (arcp_block_has(head, k_head_value36, 2))
        out->value36 = dgcp_be16_load(head + k_head_value36);
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Transmit flows

aud_error arcp_txflow_record_write(dgcp_packet *packet, const dr_txflow_desc *desc)
{
    if (!packet || !desc)
        return AUD_ERR_INVALIDPARAMETER;
    // The address block has room for two offsets only.
    if (desc->num_addresses > k_arcp_flow_max_addresses)
        return AUD_ERR_INVALIDPARAMETER;
    if (desc->num_slots && !desc->slots)
        return AUD_ERR_INVALIDPARAMETER;
    // num_slots is 16-bit, so 2*n + 6 cannot overflow 32 bits; 5 slots need 16 bytes, and no slots
    // still take an 8-byte list.
    uint32_t slot_list = desc->num_slots ? 2u * desc->num_slots + k_slot_list_head : (uint32_t)k_slot_list_empty_size;
    if (slot_list > k_dgcp_block_max_size)
        return AUD_ERR_INVALIDPARAMETER;
    dgcp_block_desc tail = {0, 0, 0};
    // Audio always gets an audio tail block. Video gets its tagged block only when video_value is
    // non-zero; otherwise the tail descriptor stays all zero and blocks[4] may be NULL.
    if (desc->kind == AUREL_MEDIA_KIND_AUDIO)
        tail = dgcp_block_desc{k_arcp_flow_audio_block_size, k_align2, 0};
    else if (desc->kind == AUREL_MEDIA_KIND_VIDEO && desc->video_value)
        tail = dgcp_block_desc{k_arcp_flow_video_block_size, k_align4, k_arcp_flow_video_tag};
    // The chain order (names, addresses, slot list, tail) is what puts these blocks at blocks[1]
    // to blocks[4] below, and what the reader expects.
    dgcp_block_desc_group further = {{{k_arcp_txflow_names_block_size, k_align2, 0},
                                      {k_arcp_flow_address_block_size, k_align2, 0},
                                      {slot_list, k_align2, 0},
                                      tail},
                                     NULL};
    arcp_record_desc head = {};
    head.id = desc->id;
    head.second_id = desc->second_id;
    head.kind = desc->kind;
    head.number = desc->number;
    head.flags = desc->flags;
    head.value = desc->latency_ns;
    head.name = desc->name;
    // attr_bytes is split high byte to flag, low byte to byte; 0x0105 writes flag 1 and byte 5.
    head.attr_flag = (uint8_t)(desc->attr_bytes >> 8);
    head.attr_byte = (uint8_t)desc->attr_bytes;
    // This mark is taken before the head is written, so a later failure rewinds the head, its
    // slot, the format, the addresses and the strings together.
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    void *blocks[k_dgcp_chain_max_blocks] = {};
    aud_error result = arcp_record_head_write(packet, &head, blocks, &further);
    if (result != AUD_SUCCESS)
        return result;
    uint8_t *h = (uint8_t *)blocks[0];
    uint8_t *names = (uint8_t *)blocks[1];
    uint8_t *addresses = (uint8_t *)blocks[2];
    uint8_t *slots = (uint8_t *)blocks[3];
    uint8_t *extra = (uint8_t *)blocks[4];
    // ok carries the first failure; the steps that add to the packet are skipped once it is false.
    bool ok = arcp_format_put(packet, desc->format, h + k_head_format) == AUD_SUCCESS;
    // The count byte keeps every address, including those of family none that get no offset.
    addresses[k_address_count] = (uint8_t)desc->num_addresses;
    addresses[k_address_status] = desc->interface_status;
    // Addresses of family none are skipped, so their offset field keeps whatever the allocation
    // left there.
    for (uint16_t i = 0; ok && i < desc->num_addresses; i++) {
        if (desc->addresses[i].family == k_arcp_sockaddr_family_none)
            continue;
        uint16_t offset = arcp_sockaddr_put(packet, &desc->addresses[i], k_align2);
        ok = offset != 0;
        dgcp_offset_store(addresses + k_address_first + 2 * i, offset);
    }
    // Slots go into the block already allocated and add nothing to the packet, so they are written
    // even after a failure.
    dgcp_be16_store(slots + k_slots_count, desc->num_slots);
    for (uint16_t i = 0; i < desc->num_slots; i++)
        dgcp_be16_store(slots + k_slots_first + 2 * i, desc->slots[i]);
    uint16_t first = 0, second = 0;
    if (ok && desc->first_string && desc->first_string[0])
        ok = (first = dgcp_packet_add_string(packet, desc->first_string)) != 0;
    if (ok && desc->second_string && desc->second_string[0])
        ok = (second = dgcp_packet_add_string(packet, desc->second_string)) != 0;
    dgcp_offset_store(names + k_names_first, first);
    dgcp_offset_store(names + k_names_second, second);
    if (ok && desc->kind == AUREL_MEDIA_KIND_AUDIO) {
        dgcp_be16_store(extra + k_audio_value, desc->audio_value);
        // The model's RTP kind becomes the wire's parameter kind 3; every other model kind is
        // written as plain (1).
        bool with_params = desc->transport_kind == k_dr_transport_rtp;
        dgcp_be16_store(names + k_names_transport_kind,
                        with_params ? (uint16_t)k_arcp_transport_params : (uint16_t)k_arcp_transport_plain);
        if (with_params && (desc->transport.presence & ARCP_TRANSPORT_ALL))
            ok = arcp_transport_params_write(packet, names + k_names_transport, &desc->transport) != NULL;
    } else if (ok && extra && desc->kind == AUREL_MEDIA_KIND_VIDEO) {
        dgcp_be32_store(extra + k_video_value, desc->video_value);
    }
    // Any failure after the head was written undoes the whole record.
    if (!ok) {
        dgcp_packet_rewind_offset_list(packet, &mark);
        return AUD_ERR_NOMEMORY;
    }
    return AUD_SUCCESS;
}

aud_error arcp_txflow_blocks_read(const dgcp_header *header, const uint8_t *head, arcp_txflow_blocks *out)
{
    if (!header || !head || !out)
        return AUD_ERR_INVALIDPARAMETER;
    memset(out, 0, sizeof(*out));
    const uint8_t *blocks[k_arcp_txflow_max_blocks];
    unsigned int count = dgcp_block_chain_collect(header, head, blocks, k_arcp_txflow_max_blocks);
    // At least the head must be present and reach the kind field at 6.
    if (count < 1 || !arcp_block_has(head, k_head_kind, 2))
        return AUD_ERR_INVALIDDATA;
    out->head = blocks[0];
    // Blocks are mapped by position in the same order the writer chains them; a shorter chain
    // leaves the later pointers NULL.
    out->names = count > 1 ? blocks[1] : NULL;
    out->addresses = count > 2 ? blocks[2] : NULL;
    out->slots = count > 3 ? blocks[3] : NULL;
    if (dgcp_be16_load(head + k_head_kind) == AUREL_MEDIA_KIND_AUDIO && count > 4)
        out->audio = blocks[4];
    // The video block is found by its tag anywhere after the head. The last tagged block wins, and
    // one not 4-byte aligned from the packet start sets video to NULL, even over an earlier
    // aligned match.
    for (unsigned int i = 1; i < count; i++) {
        if (arcp_block_has(blocks[i], 2, 2) && dgcp_be16_load(blocks[i] + 2) == k_arcp_flow_video_tag)
            out->video = ((blocks[i] - header->bytes) & 3) ? NULL : blocks[i];
    }
    return AUD_SUCCESS;
}

aud_error arcp_txflow_record_read(const dgcp_header *header, const uint8_t *head, dr_txflow_desc *out,
                                  arcp_txflow_arrays *arrays)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    // out is cleared first, so a failed read leaves no stale pointers or counts.
    memset(out, 0, sizeof(*out));
    arcp_txflow_blocks blocks;
    aud_error result = arcp_txflow_blocks_read(header, head, &blocks);
    if (result != AUD_SUCCESS)
        return result;
    arcp_record_desc desc;
    if ((result = arcp_record_head_read(header, head, &desc)) != AUD_SUCCESS)
        return result;
    out->id = desc.id;
    out->second_id = desc.second_id;
    out->kind = desc.kind;
    out->number = desc.number;
    out->flags = desc.flags;
    out->name = desc.name;
    out->latency_ns = desc.value;
    // Rebuilt from the raw bytes, not from desc.attr_flag, which only tells whether the byte
    // equals 1, so the full high byte comes back.
    if (arcp_block_has(head, k_head_attr_flag, 2))
        out->attr_bytes = (uint16_t)((head[k_head_attr_flag] << 8) | head[k_head_attr_byte]);

    const uint8_t *slots = blocks.slots;
    if (arcp_block_has(slots, k_slots_count, 2)) {
        uint32_t count = dgcp_be16_load(slots + k_slots_count);
        // The count comes from the wire: only slots inside the block count.
        uint32_t fit = (arcp_block_size(slots) - k_slots_first) / 2;
        if (count > fit)
            count = fit;
        // num_slots is the count the block holds, even when arrays is absent or smaller; entries
        // are copied only up to slot_capacity.
        out->num_slots = (uint16_t)count;
        for (uint32_t i = 0; arrays && arrays->slots && i < count && i < arrays->slot_capacity; i++)
            arrays->slots[i] = dgcp_be16_load(slots + k_slots_first + 2 * i);
    }
    const uint8_t *addresses = blocks.addresses;
    // Requires both offsets, 4 + 4 = 8 bytes.
    if (arcp_block_has(addresses, k_address_first, 4)) {
        uint8_t count = addresses[k_address_count];
        if (count > k_arcp_flow_max_addresses)
            count = k_arcp_flow_max_addresses;
        out->num_addresses = count;
        out->interface_status = addresses[k_address_status];
        for (uint8_t i = 0; arrays && arrays->addresses && i < count && i < arrays->address_capacity; i++) {
            // An address that does not read is set to family none, so every entry filled within
            // capacity is defined.
            if (arcp_sockaddr_read(header, dgcp_offset_load(addresses + k_address_first + 2 * i),
                                   &arrays->addresses[i])
                != AUD_SUCCESS)
                arcp_sockaddr_init(&arrays->addresses[i], k_arcp_sockaddr_family_none);
        }
        // out->addresses and out->slots point into the caller's arrays and live only as long as
        // those do.
        if (arrays)
            out->addresses = arrays->addresses;
    }
    if (arrays)
        out->slots = arrays->slots;
    const uint8_t *names = blocks.names;
    // names[0] is the block's unit count; each threshold is the smallest that covers the field
    // read.
    if (names && names[0] >= 3)
        out->first_string = arcp_string_at(header, names + k_names_first);
    if (names && names[0] >= 4)
        out->second_string = arcp_string_at(header, names + k_names_second);
    if (names && names[0] >= 5) {
        uint16_t kind = dgcp_be16_load(names + k_names_transport_kind);
        out->transport_kind = kind;
        // Kinds other than the parameter kind are stored as read from the wire.
        if (kind == k_arcp_transport_params) {
            uint16_t offset = arcp_block_has(names, k_names_transport, 2) ? dgcp_offset_load(names + k_names_transport)
                                                                          : 0;
            // With or without readable parameters the model holds RTP.
            out->transport_kind = k_dr_transport_rtp;
            // A zero offset or a block that does not resolve gives all-zero parameters, while
            // transport_kind stays RTP.
            if (!arcp_transport_params_read(header, offset, &out->transport))
                memset(&out->transport, 0, sizeof(out->transport));
        }
    }
    // The audio and video values are read only when their blocks exist and reach the field.
    if (arcp_block_has(blocks.audio, k_audio_value, 2))
        out->audio_value = dgcp_be16_load(blocks.audio + k_audio_value);
    if (arcp_block_has(blocks.video, k_video_value, 4))
        out->video_value = dgcp_be32_load(blocks.video + k_video_value);
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Receive flows

aud_error arcp_rxflow_blocks_read(const dgcp_header *header, const uint8_t *head, arcp_rxflow_blocks *out)
{
    if (!header || !head || !out)
        return AUD_ERR_INVALIDPARAMETER;
    memset(out, 0, sizeof(*out));
    // Only the head, status and address blocks are collected; any further blocks in the chain are
    // ignored.
    const uint8_t *blocks[3];
    unsigned int count = dgcp_block_chain_collect(header, head, blocks, 3);
    if (count < 1 || !arcp_block_has(head, k_head_kind, 2))
        return AUD_ERR_INVALIDDATA;
    out->kind = dgcp_be16_load(head + k_head_kind);
    out->head = blocks[0];
    out->status = count > 1 ? blocks[1] : NULL;
    out->addresses = count > 2 ? blocks[2] : NULL;
    return AUD_SUCCESS;
}

aud_error arcp_rxflow_blocks_decode(const dgcp_header *header, const arcp_rxflow_blocks *blocks, dr_rxflow *flow)
{
    if (!header || !blocks || !blocks->head || !flow)
        return AUD_ERR_INVALIDPARAMETER;
    // A flow of kind 0 accepts a record of any kind; otherwise the kinds must match.
    if (flow->head.kind && flow->head.kind != blocks->kind)
        return AUD_ERR_INVALIDPARAMETER;
    arcp_record_desc desc;
    aud_error result = arcp_record_head_read(header, blocks->head, &desc);
    if (result != AUD_SUCCESS)
        return result;
    flow->head.id = desc.id;
    // Only the two wire flag bits map to model flags; head flags 0x202 set both, and all other
    // bits are dropped.
    flow->flags = (uint16_t)(((desc.flags & ARCP_FLOW_FLAG_BIT0) ? DR_RXFLOW_FLAG0 : 0)
                             | ((desc.flags & ARCP_FLOW_FLAG_BIT1) ? DR_RXFLOW_FLAG1 : 0));
    flow->field_mask = (desc.flags & ARCP_FLOW_FLAG_NO_FIELDS)
        ? 0u
        : (uint32_t)(DR_RXFLOW_FIELD_SLOT_COUNT | DR_RXFLOW_FIELD_ADDRESS_COUNT | DR_RXFLOW_FIELD_SLOTS
                     | DR_RXFLOW_FIELD_ADDRESSES);
    // A name too long for its field reads as empty rather than cut.
    const char *name = desc.name && strnlen(desc.name, k_dr_name_size) < k_dr_name_size ? desc.name : "";
    aud_strlcpy(flow->name, name, k_dr_name_size);
    flow->latency_ns = desc.value;
    flow->attr_flag = desc.attr_flag;
    uint16_t format_offset =
        arcp_block_has(blocks->head, k_head_format, 2) ? dgcp_offset_load(blocks->head + k_head_format) : 0;
    // The format is reset before decoding, so a failed read leaves the record's kind with a zeroed
    // body.
    flow->format.kind = blocks->kind;
    flow->format.is_set = 0;
    memset(&flow->format.body, 0, sizeof(flow->format.body));
    if (blocks->kind == AUREL_MEDIA_KIND_AUDIO) {
        // A single audio format is resolved as the fixed-size record; if it does not resolve, the
        // body stays zeroed.
        const uint8_t *record = (const uint8_t *)dgcp_offset_resolve(header, format_offset, 0, k_align4,
                                                                     k_arcp_audio_format_record_size);
        if (record)
            arcp_audio_format_record_read(record, &flow->format.body.audio);
    } else if (format_offset) {
        aurel_media_format format;
        // Other kinds decode into a temporary that is copied over only on success, so a partial
        // read never reaches the flow.
        if (arcp_media_format_read(header, format_offset, 0, blocks->kind, &format) == AUD_SUCCESS)
            flow->format = format;
    }

    const uint8_t *status = blocks->status;
    // Transport and every slot up to capacity are cleared first, so a missing or short status
    // block leaves them empty.
    memset(&flow->transport, 0, sizeof(flow->transport));
    flow->num_slots = 0;
    for (uint16_t i = 0; flow->slots && i < flow->slot_capacity; i++)
        dr_channel_set_clear(&flow->slots[i]);
    if (arcp_block_has(status, k_arcp_rxflow_status_state, 1))
        flow->rx_state = status[k_arcp_rxflow_status_state];
    // Transport is read only for audio and only when the status block is at least 6 units long.
    // Any kind other than parameters is set to plain.
    if (blocks->kind == AUREL_MEDIA_KIND_AUDIO && status && status[0] >= k_arcp_rxflow_status_transport_units) {
        uint16_t kind = dgcp_be16_load(status + k_arcp_rxflow_status_kind);
        if (kind == k_arcp_transport_params) {
            arcp_transport_params params;
            // If the parameters do not read, transport.kind stays 0 from the clear above; the
            // parameter value field is not carried into the flow.
            if (arcp_transport_params_read(header, dgcp_offset_load(status + k_arcp_rxflow_status_transport), &params)) {
                flow->transport.kind = k_dr_transport_rtp;
                flow->transport.origin_address = params.origin_address;
                flow->transport.origin_session_id = params.origin_session_id;
                flow->transport.media_clock_offset = params.media_clock_offset;
            }
        } else {
            flow->transport.kind = k_arcp_transport_plain;
        }
    }
    if (arcp_block_has(status, k_arcp_rxflow_status_slot_map, 2)) {
        uint16_t slots = dgcp_be16_load(status + k_arcp_rxflow_status_slots);
        flow->num_slots = slots < flow->slot_capacity ? slots : flow->slot_capacity;
        // An error here returns before the address block is read, so num_addresses and the
        // addresses keep their earlier values.
        result = arcp_slot_map_read(header, dgcp_offset_load(status + k_arcp_rxflow_status_slot_map), flow);
        if (result != AUD_SUCCESS)
            return result;
    }

    const uint8_t *addresses = blocks->addresses;
    flow->num_addresses = 0;
    if (arcp_block_has(addresses, k_address_first, 4)) {
        uint16_t count = addresses[k_address_count];
        // Room is the smaller of the flow's capacity and the 2 addresses the block can hold.
        uint16_t room = flow->address_capacity < k_arcp_flow_max_addresses ? flow->address_capacity
                                                                           : (uint16_t)k_arcp_flow_max_addresses;
        flow->num_addresses = count < room ? count : room;
        // Bit i gives the status of address i; bits 0x2 give address 0 status 0 and address 1
        // status 1.
        uint8_t bits = addresses[k_address_status];
        // Each entry is cleared first, and only IPv4 addresses are filled, so other families stay
        // cleared. num_addresses is set even when flow->addresses is NULL.
        for (uint16_t i = 0; flow->addresses && i < flow->num_addresses; i++) {
            dr_flow_address &entry = flow->addresses[i];
            aud_sockaddr_clear(&entry.address);
            entry.status = (bits >> i) & 1;
            arcp_sockaddr wire;
            if (arcp_sockaddr_read(header, dgcp_offset_load(addresses + k_address_first + 2 * i), &wire) == AUD_SUCCESS
                && wire.family == k_arcp_sockaddr_family_ipv4)
                aud_sockaddr_set_inet_ptr(&entry.address, wire.address, arcp_sockaddr_get_port(&wire));
        }
    }
    return AUD_SUCCESS;
}
