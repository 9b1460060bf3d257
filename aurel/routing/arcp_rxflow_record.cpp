// 44-byte receive flow records and slot tables.

#include "arcp_rxflow_record.h"

#include <string.h>
#include <sys/socket.h>

#include "arcp_header.h"
#include "arcp_sockaddr.h"
#include "aud_text.h"
#include "dr_rxflow.h"

namespace {

// Offsets named k_body_ count from the start of the packet, k_rec_ from the start of a record,
// k_table_ from a slot table head, and k_entry_ from a slot entry. k_align2 and k_align4 are the
// alignment arguments passed to the packet allocator. Only the low two bits of a flow's flags
// (k_flow_flag_bits) are written to the wire.
enum {
    k_body_marker = 8,
    k_body_first_record = 12,
    k_body_first_table = 14,
    k_rec_flow_id = 2,
    k_rec_link = 4,
    k_rec_table = 6,
    k_rec_flags = 8,
    k_rec_mask = 12,
    k_rec_name = 16,
    k_rec_second = 18,
    k_rec_first = 20,
    k_rec_slots = 22,
    k_rec_format = 24,
    k_rec_latency = 32,
    k_rec_value_a = 36,
    k_rec_value_b = 38,
    k_rec_state = 41,
    k_rec_addresses = 42,
    k_address_entry_size = 4,
    k_address_table_head = 2,
    k_table_flow_id = 0,
    k_table_link = 2,
    k_table_count = 4,
    k_entry_channel = 0,
    k_entry_flags = 3,
    k_entry_value = 4,
    k_entry_name = 6,
    k_flow_flag_bits = 0x3,
    k_align2 = 1,
    k_align4 = 2,
};

// Stores text through the string table and writes the returned offset into the two-byte field. On
// failure the field is left unchanged, and the caller must rewind the packet to drop whatever was
// already added.
bool arcp_put_string(dgcp_packet *packet, arcp_string_table *strings, const char *text, uint8_t *field)
{
    uint16_t offset = 0;
    if (!arcp_string_table_put(packet, strings, text, &offset))
        return false;
    dgcp_offset_store(field, offset);
    return true;
}

const char *arcp_flow_name(const dr_rxflow *flow)
{
    // A flow without a name is written as an empty string, so every record still gets a resolvable
    // name offset.
    const char *name = dr_rxflow_record_name(flow);
    return name ? name : "";
}

// A wire name copied into a field of size bytes; one that would not fit
// with its NUL reads as empty rather than cut.
void arcp_copy_wire_name(char *field, size_t size, const char *text)
{
    // The field is cleared first so that a NULL or over-long text leaves it empty. For example,
    // with size 32 a 32-character text gives strnlen 32, which is not below 32, so nothing is
    // copied.
    field[0] = 0;
    if (text && strnlen(text, size) < size)
        aud_strlcpy(field, text, size);
}

}  // namespace

uint16_t arcp_rxflow_config_body_init(dgcp_packet *packet)
{
    // Returns 0 when the body length cannot be set. Otherwise it returns the packet's new total
    // length.
    if (!dgcp_packet_set_body_length(packet, k_arcp_rxflow_body_size))
        return 0;
    // Zeroing the body sets both list heads (first record at byte 12, first table at byte 14) to
    // 0, which means empty lists.
    memset(packet->bytes + k_dgcp_header_size, 0, k_arcp_rxflow_body_size);
    packet->bytes[k_dgcp_header_size] = k_body_marker;
    return dgcp_packet_get_length(packet);
}

uint8_t *arcp_slot_table_write(dgcp_packet *packet, uint8_t *record, const arcp_slot_list *slots,
                               arcp_string_table *strings)
{
    // Rejects more than k_arcp_slot_list_max entries, or a non-zero count with no entry array. An
    // empty list is allowed and writes a head-only table.
    if (!packet || !slots || slots->count > k_arcp_slot_list_max || (slots->count && !slots->entries))
        return NULL;
    // The mark is taken before the table is allocated. A failing name then rewinds both the table
    // and any names already added.
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    // One 8-byte head plus one 8-byte entry per slot. For example, 3 entries take 8 * 4 = 32
    // bytes.
    uint32_t size = k_arcp_slot_entry_size * (slots->count + 1);
    uint8_t *table = NULL;
    uint16_t offset = dgcp_packet_alloc(packet, size, k_align2, (void **)&table);
    if (!offset)
        return NULL;
    memset(table, 0, size);
    dgcp_be16_store(table + k_table_flow_id, slots->flow_id);
    dgcp_be16_store(table + k_table_count, (uint16_t)slots->count);
    for (uint32_t i = 0; i < slots->count; i++) {
        uint8_t *entry = table + k_arcp_slot_entry_size * (i + 1);
        const arcp_slot_entry &e = slots->entries[i];
        dgcp_be16_store(entry + k_entry_channel, e.channel);
        entry[k_entry_flags] = e.flags;
        dgcp_be16_store(entry + k_entry_value, e.value);
        if (!arcp_put_string(packet, strings, e.name, entry + k_entry_name)) {
            dgcp_packet_rewind(packet, &mark);
            return NULL;
        }
    }
    // A table tied to a record is reached through the record's table field, and its own link stays
    // 0. A stand-alone table is pushed onto the front of the body's list: the old head offset is
    // copied into the table's link, then the head is pointed at the new table.
    if (record) {
        dgcp_offset_store(record + k_rec_table, offset);
    } else {
        uint8_t *first = packet->bytes + k_body_first_table;
        memcpy(table + k_table_link, first, 2);
        dgcp_offset_store(first, offset);
    }
    return table;
}

aud_error arcp_rxflow_record_write(dgcp_packet *packet, const dr_rxflow *flow, const arcp_slot_list *slots,
                                   uint8_t **record_out, uint8_t **table_out, arcp_string_table *strings)
{
    // The outputs are cleared first, so a caller sees NULL after any failure.
    if (record_out)
        *record_out = NULL;
    if (table_out)
        *table_out = NULL;
    if (!packet || !flow)
        return AUD_ERR_INVALIDPARAMETER;
    // Every allocation below (record, names, address table, socket addresses, slot table) falls
    // after this mark. One rewind therefore undoes a partial record.
    dgcp_mark mark = dgcp_packet_get_mark(packet);
    uint8_t first_record[2];
    // The current head is saved before the record is allocated and becomes the new record's link.
    // The body head itself is only changed at the end, after everything has succeeded.
    memcpy(first_record, packet->bytes + k_body_first_record, 2);
    uint8_t *record = NULL;
    uint16_t offset = dgcp_packet_alloc(packet, k_arcp_rxflow_record_size, k_align4, (void **)&record);
    bool ok = offset != 0;
    if (ok) {
        memset(record, 0, k_arcp_rxflow_record_size);
        // Readers accept a linked record only if this size byte is 44.
        record[0] = k_arcp_rxflow_record_size;
        dgcp_be16_store(record + k_rec_flow_id, flow->head.id);
        memcpy(record + k_rec_link, first_record, 2);
        dgcp_be32_store(record + k_rec_flags, flow->flags & k_flow_flag_bits);
        dgcp_be32_store(record + k_rec_mask, flow->field_mask);
        dgcp_be16_store(record + k_rec_slots, flow->num_slots);
        // The plain audio fields are used by default. An audio format marked as a set contributes
        // its sample rate and default encoding instead.
        aurel_audio_format audio = {flow->format.body.audio.sample_rate, flow->format.body.audio.encoding};
        if (flow->format.kind == AUREL_MEDIA_KIND_AUDIO && flow->format.is_set)
            audio = aurel_audio_format{flow->format.body.audio_set.sample_rate,
                                       flow->format.body.audio_set.default_encoding};
        arcp_audio_format_record_write(record + k_rec_format, &audio);
        dgcp_be32_store(record + k_rec_latency, flow->latency_ns);
        dgcp_be16_store(record + k_rec_value_a, flow->value_a);
        dgcp_be16_store(record + k_rec_value_b, flow->value_b);
        record[k_rec_state] = flow->rx_state;
        // Short-circuit evaluation stops at the first name that does not fit, and ok then triggers
        // the rewind below.
        ok = arcp_put_string(packet, strings, arcp_flow_name(flow), record + k_rec_name)
            && arcp_put_string(packet, strings, flow->second_string, record + k_rec_second)
            && arcp_put_string(packet, strings, flow->first_string, record + k_rec_first);
    }
    // The address count is clamped to the flow's capacity, so the address array is never read past
    // its end.
    uint16_t addresses = flow->num_addresses < flow->address_capacity ? flow->num_addresses : flow->address_capacity;
    if (ok && addresses && flow->addresses) {
        uint8_t *table = NULL;
        uint32_t size = k_address_table_head + k_address_entry_size * (uint32_t)addresses;
        uint16_t table_offset = dgcp_packet_alloc(packet, size, k_align2, (void **)&table);
        ok = table_offset != 0;
        if (ok) {
            memset(table, 0, size);
            // Byte 0 of the address table stays 0, and byte 1 holds the count, which is at most
            // 255 here by truncation.
            table[1] = (uint8_t)addresses;
            dgcp_offset_store(record + k_rec_addresses, table_offset);
            for (uint16_t i = 0; ok && i < addresses; i++) {
                uint8_t *entry = table + k_address_table_head + k_address_entry_size * i;
                entry[0] = flow->addresses[i].status;
                const aud_sockaddr &address = flow->addresses[i].address;
                if (address.addr.sa.sa_family != AF_INET || !address.addr.in.sin_addr.s_addr)
                    continue;
                arcp_sockaddr wire;
                arcp_sockaddr_init(&wire, k_arcp_sockaddr_family_ipv4);
                memcpy(wire.address, &address.addr.in.sin_addr.s_addr, 4);
                memcpy(wire.port, &address.addr.in.sin_port, 2);
                // A zero offset means the record did not fit. ok becomes false, which ends the
                // loop and leads to the rewind.
                uint16_t at = arcp_sockaddr_put(packet, &wire, k_align4);
                ok = at != 0;
                dgcp_offset_store(entry + 2, at);
            }
        }
    }
    uint8_t *table = NULL;
    // The slot table is written with this record, so it links from the record's table field rather
    // than from the body list.
    if (ok && slots)
        ok = (table = arcp_slot_table_write(packet, record, slots, strings)) != NULL;
    if (!ok) {
        // Any failure, including a full string table, is reported as AUD_ERR_NOMEMORY, with the
        // packet rewound to how it was on entry.
        dgcp_packet_rewind(packet, &mark);
        return AUD_ERR_NOMEMORY;
    }
    // The new record becomes the list head only now, so a failed write never leaves the body
    // pointing at a rewound record.
    dgcp_offset_store(packet->bytes + k_body_first_record, offset);
    if (record_out)
        *record_out = record;
    if (table_out)
        *table_out = table;
    return AUD_SUCCESS;
}

const uint8_t *arcp_rxflow_record_first(const dgcp_header *header, const uint8_t *record)
{
    const uint8_t *field;
    // Following a record's link first requires the whole 44-byte record to lie in the header.
    // Starting from the body requires the 8-byte body to be present.
    if (record) {
        if (!dgcp_header_contains(header, record, k_arcp_rxflow_record_size))
            return NULL;
        field = record + k_rec_link;
    } else {
        if (dgcp_header_get_length(header) < k_dgcp_header_size + k_arcp_rxflow_body_size)
            return NULL;
        field = (const uint8_t *)header + k_body_first_record;
    }
    // The link must resolve to a 2-byte-aligned span of 44 bytes. A zero or out-of-range offset
    // returns NULL and ends any walk.
    const uint8_t *next = (const uint8_t *)dgcp_offset_resolve(header, dgcp_offset_load(field), 0, k_align2,
                                                               k_arcp_rxflow_record_size);
    if (!next || next[0] != k_arcp_rxflow_record_size)
        return NULL;
    return next;
}

unsigned int arcp_rxflow_record_collect(const dgcp_header *header, const uint8_t **records, unsigned int max)
{
    // A packet holds at most length / 44 records: a longer walk has looped.
    unsigned int limit = dgcp_header_get_length(header) / k_arcp_rxflow_record_size;
    // For example, a 400-byte packet gives a limit of 9 records.
    unsigned int count = 0;
    for (const uint8_t *record = arcp_rxflow_record_first(header, NULL); record && count < max && count < limit;
         record = arcp_rxflow_record_first(header, record)) {
        // Each new record is checked against all those already collected. The walk returns at the
        // first repeat rather than storing it, which costs quadratic time in the number of
        // records.
        for (unsigned int i = 0; i < count; i++) {
            if (records[i] == record)
                return count;
        }
        records[count++] = record;
    }
    return count;
}

aud_error arcp_slot_table_read(const dgcp_header *header, uint16_t offset_net, arcp_slot_list *slots)
{
    // The list is reset first, so any error return leaves an empty list.
    slots->count = 0;
    slots->flow_id = 0;
    uint16_t remaining = 0;
    const uint8_t *table = (const uint8_t *)dgcp_offset_resolve_sized(header, offset_net, 0, 0, k_align2,
                                                                       k_arcp_slot_entry_size, &remaining);
    if (!table)
        return AUD_ERR_INVALIDDATA;
    // The bound check is done in 32 bits. For example, a count of 5 needs 8 * 6 = 48 bytes of
    // remaining space, and even the largest 16-bit count cannot overflow.
    uint32_t count = dgcp_be16_load(table + k_table_count);
    // Every entry the count names must lie in the packet.
    if (k_arcp_slot_entry_size * (count + 1) > remaining)
        return AUD_ERR_INVALIDDATA;
    slots->flow_id = dgcp_be16_load(table + k_table_flow_id);
    // Entries beyond the caller's capacity are skipped. They are still covered by the bound check
    // above.
    uint32_t kept = count < slots->capacity ? count : slots->capacity;
    for (uint32_t i = 0; slots->entries && i < kept; i++) {
        const uint8_t *entry = table + k_arcp_slot_entry_size * (i + 1);
        arcp_slot_entry &e = slots->entries[i];
        e.channel = dgcp_be16_load(entry + k_entry_channel);
        e.flags = entry[k_entry_flags];
        e.value = dgcp_be16_load(entry + k_entry_value);
        // A name offset that does not resolve gives NULL, which arcp_copy_wire_name turns into an
        // empty name.
        const char *name = dgcp_offset_resolve_string(header, dgcp_offset_load(entry + k_entry_name), 0, 0, NULL);
        // A name longer than 32 characters decodes as empty.
        arcp_copy_wire_name(e.name, sizeof(e.name), name);
    }
    // With no entry array, the count reads as 0 even though flow_id has been filled.
    slots->count = slots->entries ? kept : 0;
    return AUD_SUCCESS;
}

aud_error arcp_rxflow_record_read(const dgcp_header *header, const uint8_t *record, dr_rxflow *flow,
                                  uint16_t address_capacity, arcp_slot_list *slots)
{
    if (!record || !flow || !dgcp_header_contains(header, record, k_arcp_rxflow_record_size))
        return AUD_ERR_INVALIDDATA;
    flow->head.id = dgcp_be16_load(record + k_rec_flow_id);
    // Only the low 16 bits of the 32-bit flag word are kept.
    flow->flags = (uint16_t)dgcp_be32_load(record + k_rec_flags);
    flow->field_mask = dgcp_be32_load(record + k_rec_mask);
    // The name is decoded into a local buffer, then handed to dr_rxflow_set_name, rather than
    // copied straight into the flow.
    char name[k_dr_name_size];
    arcp_copy_wire_name(name, sizeof(name), dgcp_offset_resolve_string(header, dgcp_offset_load(record + k_rec_name), 0, 0, NULL));
    dr_rxflow_set_name(flow, name);
    arcp_copy_wire_name(flow->second_string, sizeof(flow->second_string),
                        dgcp_offset_resolve_string(header, dgcp_offset_load(record + k_rec_second), 0, 0, NULL));
    arcp_copy_wire_name(flow->first_string, sizeof(flow->first_string),
                        dgcp_offset_resolve_string(header, dgcp_offset_load(record + k_rec_first), 0, 0, NULL));
    uint16_t slot_count = dgcp_be16_load(record + k_rec_slots);
    // The slot count is clamped to the flow's slot capacity.
    flow->num_slots = slot_count < flow->slot_capacity ? slot_count : flow->slot_capacity;
    // The format always reads back as a plain audio format that is not a set. The writer flattens
    // a set to its sample rate and default encoding.
    flow->format.kind = AUREL_MEDIA_KIND_AUDIO;
    flow->format.is_set = 0;
    arcp_audio_format_record_read(record + k_rec_format, &flow->format.body.audio);
    flow->latency_ns = dgcp_be32_load(record + k_rec_latency);
    flow->value_a = dgcp_be16_load(record + k_rec_value_a);
    flow->value_b = dgcp_be16_load(record + k_rec_value_b);
    flow->rx_state = record[k_rec_state];

    // A record whose address offset does not resolve reads as having no addresses.
    flow->num_addresses = 0;
    uint16_t remaining = 0;
    const uint8_t *table = (const uint8_t *)dgcp_offset_resolve_sized(
        header, dgcp_offset_load(record + k_rec_addresses), 0, 0, 0, k_address_table_head, &remaining);
    if (table) {
        uint32_t count = table[1];
        // Counts only the entries that lie within the resolved span. For example, 14 remaining
        // bytes hold (14 - 2) / 4 = 3 entries.
        uint32_t fit = (remaining - k_address_table_head) / k_address_entry_size;
        // The final count is the smallest of the stored count, the entries that fit, the
        // address_capacity argument, and the flow's own capacity.
        uint32_t room = address_capacity < flow->address_capacity ? address_capacity : flow->address_capacity;
        if (count > fit)
            count = fit;
        if (count > room)
            count = room;
        flow->num_addresses = (uint16_t)count;
        for (uint32_t i = 0; flow->addresses && i < count; i++) {
            const uint8_t *entry = table + k_address_table_head + k_address_entry_size * i;
            dr_flow_address &address = flow->addresses[i];
            // Each entry is cleared first. An entry whose socket address is missing, malformed or
            // not IPv4 keeps its status byte with an empty address.
            aud_sockaddr_clear(&address.address);
            address.status = entry[0];
            arcp_sockaddr wire;
            if (arcp_sockaddr_read(header, dgcp_offset_load(entry + 2), &wire) == AUD_SUCCESS
                && wire.family == k_arcp_sockaddr_family_ipv4)
                aud_sockaddr_set_inet_ptr(&address.address, wire.address, arcp_sockaddr_get_port(&wire));
        }
    }
    if (!slots)
        return AUD_SUCCESS;
    uint16_t table_net = dgcp_offset_load(record + k_rec_table);
    if (!table_net) {
        // A flow that feeds no channel carries no table.
        slots->count = 0;
        // The flow id is taken from the record, so the empty list still names its flow.
        slots->flow_id = flow->head.id;
        return AUD_SUCCESS;
    }
    return arcp_slot_table_read(header, table_net, slots);
}

uint16_t arcp_slot_table_get(const dgcp_header *header, uint16_t previous_net)
{
    const uint8_t *field;
    // previous_net is a table offset as stored. The link is read from that table, which must
    // resolve to at least 8 bytes, 2-byte aligned.
    if (previous_net) {
        field = (const uint8_t *)dgcp_offset_resolve(header, previous_net, 0, k_align2, k_arcp_slot_entry_size);
        if (!field)
            return 0;
        field += k_table_link;
    } else {
        if (dgcp_header_get_length(header) < k_dgcp_header_size + k_arcp_rxflow_body_size)
            return 0;
        field = (const uint8_t *)header + k_body_first_table;
    }
    uint16_t next = dgcp_offset_load(field);
    // The returned offset is still in stored order, so it can be passed back as previous_net or to
    // arcp_slot_table_read.
    if (!next || !dgcp_offset_resolve(header, next, 0, k_align2, k_arcp_slot_entry_size))
        return 0;
    return next;
}
