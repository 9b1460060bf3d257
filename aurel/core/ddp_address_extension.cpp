// DDP address extensions: the destination and source IPv4 address and
// port or component id a packet carries to and from the proxy.

#include "ddp_internal.h"

#include <string.h>

// Address extensions

aud_error ddp_ext_add_address(uint8_t *header, int selector, uint32_t address, uint16_t id)
{
    // The selector picks the extension type (0x40 destination, 0x41 source). Any other selector is
    // rejected before anything is written to the header.
    uint8_t type;
    if (selector == DDP_ADDRESS_DESTINATION)
        type = k_ddp_ext_type_destination;
    else if (selector == DDP_ADDRESS_SOURCE)
        type = k_ddp_ext_type_source;
    else
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t *ext = NULL;
    // ddp_ext_add reserves the 8-byte extension in the header's extension block, within the bound
    // set by the header length field. On failure nothing is written and its error is passed back.
    aud_error result = ddp_ext_add(header, type, k_ddp_address_ext_size, &ext);
    if (result == AUD_SUCCESS) {
        ddp_write_be32(ext + k_ext_address, address);
        ddp_write_be16(ext + k_ext_address_id, id);
    }
    return result;
}

aud_error ddp_packet_add_addresses(ddp_packet *packet, uint32_t destination_address, uint16_t destination_id,
                                   uint32_t source_address, uint16_t source_id)
{
    if (!ddp_packet_is_ready(packet))
        return AUD_ERR_INVALIDPARAMETER;
    // The destination is added before the source. If the source add then fails, the destination
    // extension already written stays in the block.
    aud_error result = ddp_ext_add_address(packet->buffer, DDP_ADDRESS_DESTINATION, destination_address,
                                           destination_id);
    if (result != AUD_SUCCESS)
        return result;
    return ddp_ext_add_address(packet->buffer, DDP_ADDRESS_SOURCE, source_address, source_id);
}

aud_error ddp_packet_add_reply_addresses(ddp_packet *packet, const ddp_address_extensions *received)
{
    if (!ddp_packet_is_ready(packet) || !received)
        return AUD_ERR_INVALIDPARAMETER;
    uint32_t destination_address = 0;
    uint16_t destination_id = 0;
    uint32_t source_address = 0;
    uint16_t source_id = 0;
    if (received->source_ext)
        ddp_ext_get_address(received->source_ext, &destination_address, &destination_id);
    if (received->destination_ext)
        ddp_ext_get_address(received->destination_ext, &source_address, &source_id);
    return ddp_packet_add_addresses(packet, destination_address, destination_id, source_address, source_id);
}

aud_error ddp_find_address_extensions(const ddp_reader *reader, ddp_address_extensions *out)
{
    if (!reader || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // Zeroing the whole record keeps the kind, addresses and ids at 0 for callers that only find
    // the extensions. It also keeps both pointers NULL when an extension is absent.
    memset(out, 0, sizeof(*out));
    ddp_ext_iter iter;
    aud_error result = ddp_ext_first(reader, &iter);
    while (result == AUD_SUCCESS) {
        // Only the first extension of each type is kept, so later duplicates are ignored.
        if (iter.type == k_ddp_ext_type_destination && !out->destination_ext)
            out->destination_ext = iter.ext;
        else if (iter.type == k_ddp_ext_type_source && !out->source_ext)
            out->source_ext = iter.ext;
        result = ddp_ext_next(reader, &iter);
    }
    // AUD_ERR_NOTFOUND from the iterator marks the end of the extensions and counts as success.
    // Any other error from a malformed block is returned.
    return result == AUD_ERR_NOTFOUND ? AUD_SUCCESS : result;
}

aud_error ddp_read_address_extensions(const ddp_reader *reader, ddp_address_extensions *out)
{
    aud_error result = ddp_find_address_extensions(reader, out);
    if (result != AUD_SUCCESS)
        return result;
    // The kind is set before the destination check, so a record returned with AUD_ERR_NOTFOUND
    // still carries the packet kind. The destination is required and the source is optional.
    out->kind = ddp_reader_get_kind(reader);
    if (!out->destination_ext)
        return AUD_ERR_NOTFOUND;
    result = ddp_ext_get_address(out->destination_ext, &out->destination_address, &out->destination_id);
    if (result != AUD_SUCCESS)
        return result;
    if (out->source_ext) {
        result = ddp_ext_get_address(out->source_ext, &out->source_address, &out->source_id);
        if (result != AUD_SUCCESS)
            return result;
    }
    return AUD_SUCCESS;
}

aud_error ddp_ext_check_address(const uint8_t *ext)
{
    if (!ext)
        return AUD_ERR_INVALIDPARAMETER;
    // ext[1] is the type and ext[0] the size, with its low two bits ignored. The size must cover
    // the 8 bytes of address and id: a size byte of 0x0B gives 8 and passes, while 0x07 gives 4
    // and fails.
    if ((ext[1] != k_ddp_ext_type_destination && ext[1] != k_ddp_ext_type_source) ||
        (size_t)(ext[0] & ~3u) < k_ddp_address_ext_size)
        return AUD_ERR_INVALIDDATA;
    return AUD_SUCCESS;
}

aud_error ddp_ext_get_address(const uint8_t *ext, uint32_t *out_address, uint16_t *out_id)
{
    aud_error result = ddp_ext_check_address(ext);
    if (result != AUD_SUCCESS)
        return result;
    if (out_address)
        *out_address = ddp_read_be32(ext + k_ext_address);
    if (out_id)
        *out_id = ddp_read_be16(ext + k_ext_address_id);
    return AUD_SUCCESS;
}

namespace {

// Gives NULL for an unknown selector, an absent extension or one that fails the address check.
// Callers map NULL to AUD_ERR_NOTFOUND.
uint8_t *writable_address_ext(ddp_address_extensions *record, int selector)
{
    const uint8_t *ext = NULL;
    if (selector == DDP_ADDRESS_DESTINATION)
        ext = record->destination_ext;
    else if (selector == DDP_ADDRESS_SOURCE)
        ext = record->source_ext;
    if (!ext || ddp_ext_check_address(ext) != AUD_SUCCESS)
        return NULL;
    // The record was read from the caller's own packet buffer.
    return const_cast<uint8_t *>(ext);
}

}  // namespace

aud_error ddp_address_extensions_set_source_id(ddp_address_extensions *record, uint16_t id)
{
    if (!record)
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t *ext = writable_address_ext(record, DDP_ADDRESS_SOURCE);
    if (!ext)
        return AUD_ERR_NOTFOUND;
    // The source id is written only when the field holds 0. A nonzero id already in the packet is
    // kept, the record is left unchanged, and AUD_SUCCESS is still returned.
    if (ddp_read_be16(ext + k_ext_address_id) == 0) {
        ddp_write_be16(ext + k_ext_address_id, id);
        record->source_id = id;
    }
    return AUD_SUCCESS;
}

namespace {

// Writes the address and/or the port or id (those given) into the selected
// extension and the record.
aud_error set_address_fields(ddp_address_extensions *record, int selector, const uint32_t *address,
                             const uint16_t *port)
{
    // The selector is checked here so that a bad selector gives AUD_ERR_INVALIDPARAMETER rather
    // than the AUD_ERR_NOTFOUND that writable_address_ext's NULL would produce.
    if (!record || (selector != DDP_ADDRESS_DESTINATION && selector != DDP_ADDRESS_SOURCE))
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t *ext = writable_address_ext(record, selector);
    if (!ext)
        return AUD_ERR_NOTFOUND;
    bool destination = selector == DDP_ADDRESS_DESTINATION;
    // The packet bytes and the record field are written together, so they stay in step. A NULL
    // pointer leaves that field unchanged in both.
    if (address) {
        ddp_write_be32(ext + k_ext_address, *address);
        (destination ? record->destination_address : record->source_address) = *address;
    }
    if (port) {
        ddp_write_be16(ext + k_ext_address_id, *port);
        (destination ? record->destination_id : record->source_id) = *port;
    }
    return AUD_SUCCESS;
}

}  // namespace

aud_error ddp_address_extensions_set_address_and_port(ddp_address_extensions *record, int selector, uint32_t address,
                                                      uint16_t port)
{
    // Pointers to its own parameters mark both fields as given. The two single-field setters below
    // pass NULL for the field they leave alone.
    return set_address_fields(record, selector, &address, &port);
}

aud_error ddp_address_extensions_set_address(ddp_address_extensions *record, int selector, uint32_t address)
{
    return set_address_fields(record, selector, &address, NULL);
}

aud_error ddp_address_extensions_set_port(ddp_address_extensions *record, int selector, uint16_t port)
{
    return set_address_fields(record, selector, NULL, &port);
}
