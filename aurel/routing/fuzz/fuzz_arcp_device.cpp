// Fuzzes the ARCP header and device-level readers: range queries, property
// lists, capabilities with their kind blocks, names, flow statistics and the
// soft limit body.

#include "arcp_device.h"
#include "arcp_header.h"
#include "fuzz_routing_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzPacket packet(data, size);
    if (!packet.ok)
        return 0;
    const dgcp_header *header = packet.header();
    // The status is converted and the result dropped, so the mapping sees every status value an
    // input can carry.
    arcp_status_to_result(dgcp_header_get_status(header));
    // Neither length check gates the queries below, which run whatever the checks return.
    arcp_range_query_check_length(header);
    arcp_typed_query_check_length(header);
    for (unsigned int i = 0; i < 256; i++) {
        arcp_range range;
        arcp_typed_range typed;
        bool more = arcp_range_query_get(header, i, &range) == AUD_SUCCESS;
        // The typed query sits on the left of ||, so it runs at every index even when the range
        // query has already succeeded; the walk ends only when both fail.
        more = (arcp_typed_query_get(header, i, &typed) == AUD_SUCCESS) || more;
        if (!more)
            break;
    }
    for (unsigned int i = 0; i < 256; i++) {
        // Property items are taken as raw items of k_arcp_property_item_size until the header has
        // none left at index i.
        const uint8_t *item = (const uint8_t *)dgcp_header_get_item(header, i, k_arcp_property_item_size);
        if (!item)
            break;
        uint32_t value = 0;
        arcp_property_get_heap_value(header, item, &value);
        touch_string(arcp_property_get_heap_string(header, item));
    }
    // Four bytes of the found property are read so that a match past the input is flagged.
    touch(arcp_property_find(header, 0x8021), 4);
    // Every capability field index is passed, from 0 up to ARCP_CAPS_FIELD_COUNT - 1.
    for (unsigned int field = 0; field < ARCP_CAPS_FIELD_COUNT; field++)
        arcp_capabilities_get(header, (arcp_capability_field)field);
    arcp_kind_block kind;
    const uint8_t *block = arcp_capabilities_get_kind_block(header);
    // Each step moves forward inside the packet; the bound is a second guard.
    for (int guard = 0; block && guard < 64; guard++)
        block = arcp_capabilities_read_kind_block(header, block, &kind);
    for (uint32_t kind = AUREL_MEDIA_KIND_AUDIO; kind <= AUREL_MEDIA_KIND_ANCILLARY; kind++) {
        dr_model_limits limits;
        arcp_capabilities_get_limits(header, kind, &limits);
    }
    arcp_names names;
    // The names are read only on success, since the struct is otherwise left uninitialized here.
    if (arcp_names_read(header, &names) == AUD_SUCCESS) {
        touch_string(names.name);
        touch_string(names.default_name);
        touch_string(names.advertised_name);
    }
    arcp_flow_stats stats;
    if (arcp_flow_stats_read(header, &stats) == AUD_SUCCESS) {
        // Both bounds come from what the reader stored in stats, so the getter is called for every
        // flow and interface pair it reported.
        for (unsigned int f = 0; f < stats.flows; f++)
            for (unsigned int i = 0; i < stats.interfaces; i++)
                arcp_flow_stats_get(&stats, f, i);
    }
    arcp_softlimit limit;
    // The soft limit result is not checked; only the reading itself is exercised.
    arcp_softlimit_body_read(header, &limit);
    return 0;
}
