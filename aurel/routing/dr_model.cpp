// Routing model: pools, tables, build, limits and commit, lookups and
// model comparison.

#include "dr_model.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dr_rxflow.h"

namespace {

// A finalised table without records points here, so that a finalised table
// is told from one that is not by its array alone.
void *k_dr_empty_records[1] = {NULL};

// Record sizes must be a multiple of this many bytes (see dr_model_table_add_kind).
const uint32_t k_dr_record_size_multiple = 4;

// Picks one table of a side through dr_model_table_of. The order here is only naming; build and
// commit walk the tables in their own order.
enum dr_table_index { k_dr_txchannels, k_dr_txflows, k_dr_txlabels, k_dr_rxchannels, k_dr_rxflows };

// Valid kinds form the range from k_dr_kind_first for k_dr_kind_count values; dr_kind_index turns
// one into an index of the per-kind arrays.
bool dr_kind_valid(uint32_t kind)
{
    return kind >= k_dr_kind_first && kind < k_dr_kind_first + k_dr_kind_count;
}

// No check of its own: every caller validates the kind first, or takes it from a record or a
// validated loop.
unsigned int dr_kind_index(uint32_t kind)
{
    return kind - k_dr_kind_first;
}

uint16_t dr_max16(uint16_t a, uint16_t b)
{
    return a > b ? a : b;
}

// Totals: interfaces, slots per transmit flow and the reserved count are
// maxima; every other count (slots per receive flow too) is a sum.
void dr_limits_accumulate(dr_model_limits *total, const dr_model_limits *kind)
{
    total->interfaces = dr_max16(total->interfaces, kind->interfaces);
    total->tx_slots = dr_max16(total->tx_slots, kind->tx_slots);
    total->reserved = dr_max16(total->reserved, kind->reserved);
    // The sums are cut to 16 bits, so totals above 65535 wrap.
    total->tx_channels = (uint16_t)(total->tx_channels + kind->tx_channels);
    total->tx_labels = (uint16_t)(total->tx_labels + kind->tx_labels);
    total->tx_flows = (uint16_t)(total->tx_flows + kind->tx_flows);
    total->rx_slots = (uint16_t)(total->rx_slots + kind->rx_slots);
    total->rx_channels = (uint16_t)(total->rx_channels + kind->rx_channels);
    total->rx_flows = (uint16_t)(total->rx_flows + kind->rx_flows);
}

// All nine fields are compared, so any difference at all makes dr_model_update_limits store the
// limits again.
bool dr_limits_equal(const dr_model_limits *a, const dr_model_limits *b)
{
    return a->interfaces == b->interfaces && a->tx_channels == b->tx_channels && a->tx_labels == b->tx_labels
        && a->tx_flows == b->tx_flows && a->tx_slots == b->tx_slots && a->reserved == b->reserved
        && a->rx_slots == b->rx_slots && a->rx_channels == b->rx_channels && a->rx_flows == b->rx_flows;
}

// ---------------------------------------------------------------------------
// Pools

aud_error dr_pool_new(dr_pool *pool, uint32_t count, uint32_t size)
{
    // Count and size are recorded even for an empty pool. Its memory stays NULL, so dr_pool_take
    // answers NULL for it and the flows get no entries.
    pool->count = count;
    pool->size = size;
    pool->used = 0;
    if (count == 0 || size == 0)
        return AUD_SUCCESS;
    pool->memory = (uint8_t *)calloc(count, size);
    pool->items = (void **)calloc(count, sizeof(void *));
    // On failure whichever allocation succeeded stays in the pool; dr_pool_free, reached through
    // dr_model_free, releases it.
    if (!pool->memory || !pool->items)
        return AUD_ERR_NOMEMORY;
    // items[i] points at the i-th entry, so the run handed out by dr_pool_take is contiguous in
    // memory.
    for (uint32_t i = 0; i < count; i++)
        pool->items[i] = pool->memory + (size_t)i * size;
    return AUD_SUCCESS;
}

// The next n consecutive entries, NULL for none.
void *dr_pool_take(dr_pool *pool, uint32_t n)
{
    // Runs are handed out in order and never given back. Example: count 6, used 4: taking 2
    // returns items[4] and used becomes 6; a further take of 1 answers NULL.
    if (n == 0 || !pool->memory || pool->used + n > pool->count)
        return NULL;
    void *first = pool->items[pool->used];
    pool->used += n;
    return first;
}

void dr_pool_free(dr_pool *pool)
{
    free(pool->memory);
    free(pool->items);
    // Zeroing afterwards means a second call only frees NULL.
    memset(pool, 0, sizeof(*pool));
}

// ---------------------------------------------------------------------------
// Tables

aud_error dr_model_table_add_kind(dr_model_table *table, uint32_t kind, uint16_t count, uint16_t spare,
                                  uint32_t record_size)
{
    // Kinds can be added only before the table is finalised, and a kind that already has records
    // is refused.
    if (table->all)
        return AUD_ERR_INVALIDSTATE;
    dr_model_kind_table *kt = &table->kinds[dr_kind_index(kind)];
    if (kt->records)
        return AUD_ERR_INVALIDSTATE;
    // A count of 0 adds nothing, not even the spare, so a kind without receive flows has no spare
    // flow to decode into.
    if (count == 0)
        return AUD_SUCCESS;
    // Records follow each other at record-size steps: the size must keep
    // every record's fields aligned on both 32- and 64-bit controllers.
    if (record_size == 0 || record_size % k_dr_record_size_multiple || record_size % table->record_align)
        return AUD_ERR_INVALIDPARAMETER;
    // The spares follow the counted records in the same block and continue their numbering: count
    // 3 and spare 1 give numbers 1 to 4, and the spare is number 4.
    uint32_t n = (uint32_t)count + spare;
    kt->memory = (uint8_t *)calloc(n, record_size);
    kt->records = (void **)calloc(n, sizeof(void *));
    if (!kt->memory || !kt->records) {
        free(kt->memory);
        free(kt->records);
        kt->memory = NULL;
        kt->records = NULL;
        return AUD_ERR_NOMEMORY;
    }
    kt->count = count;
    kt->spare = spare;
    kt->record_size = record_size;
    for (uint32_t i = 0; i < n; i++) {
        dr_model_record *record = (dr_model_record *)(kt->memory + (size_t)i * record_size);
        record->kind = kind;
        record->number = (uint16_t)(i + 1);
        kt->records[i] = record;
    }
    // total sizes the all array, which holds no spares; the spares are tracked apart.
    table->total = (uint16_t)(table->total + count);
    table->spare = (uint16_t)(table->spare + spare);
    return AUD_SUCCESS;
}

aud_error dr_model_table_finalise(dr_model_table *table)
{
    if (table->all)
        return AUD_ERR_INVALIDSTATE;
    // A table with no records points at the shared sentinel, so it still reads as finalised.
    // Otherwise the array of total pointers is left zeroed for dr_model_table_rebuild to fill.
    if (table->total == 0) {
        table->all = k_dr_empty_records;
        return AUD_SUCCESS;
    }
    table->all = (void **)calloc(table->total, sizeof(void *));
    if (!table->all)
        return AUD_ERR_NOMEMORY;
    return AUD_SUCCESS;
}

// Only the kind's active count changes and the table is marked changed; ids and the all array keep
// their old order until dr_model_table_rebuild runs.
aud_error dr_model_table_set_active(dr_model_table *table, uint32_t kind, uint16_t count)
{
    dr_model_kind_table *kt = &table->kinds[dr_kind_index(kind)];
    if (count > kt->count)
        return AUD_ERR_INVALIDDATA;
    kt->active = count;
    table->changed = 1;
    return AUD_SUCCESS;
}

// Active records come first, kind by kind, with ids 1 onwards; the inactive ones follow with id 0.
// Example: kind 1 with 3 records, 2 active, and kind 2 with 2 records, 1 active, give all = k1#1
// (id 1), k1#2 (id 2), k2#1 (id 3), k1#3, k2#2, and active 3. active_list points at the kind's
// first active slot, or NULL when none is.
void dr_model_table_rebuild(dr_model_table *table)
{
    if (!table->all || table->all == k_dr_empty_records) {
        table->active = 0;
        table->changed = 0;
        return;
    }
    uint16_t position = 0;
    for (dr_model_kind_table &kt : table->kinds) {
        kt.active_list = NULL;
        for (uint16_t i = 0; i < kt.active; i++) {
            dr_model_record *record = (dr_model_record *)kt.records[i];
            record->id = (uint16_t)(position + 1);
            if (i == 0)
                kt.active_list = &table->all[position];
            table->all[position++] = record;
        }
    }
    table->active = position;
    for (dr_model_kind_table &kt : table->kinds) {
        for (uint16_t i = kt.active; i < kt.count; i++) {
            dr_model_record *record = (dr_model_record *)kt.records[i];
            record->id = 0;
            table->all[position++] = record;
        }
    }
    table->changed = 0;
}

void dr_model_table_free(dr_model_table *table)
{
    for (dr_model_kind_table &kt : table->kinds) {
        free(kt.memory);
        free(kt.records);
    }
    // The sentinel is shared, so it must not be freed.
    if (table->all != k_dr_empty_records)
        free(table->all);
    memset(table, 0, sizeof(*table));
}

// Every record of a table, spares included.
template <typename Fn>
void dr_model_table_each(dr_model_table *table, Fn fn)
{
    // Spares are included, so owner fields and formats are set on the spare receive flow as well.
    for (dr_model_kind_table &kt : table->kinds) {
        for (uint32_t i = 0; i < (uint32_t)kt.count + kt.spare; i++)
            fn(kt.records[i], i);
    }
}

// Only active positions are reachable; the inactive tail of all is not.
void *dr_model_table_at(const dr_model_table *table, unsigned int position)
{
    if (!table->all || position >= table->active)
        return NULL;
    return table->all[position];
}

// Ids start at 1, so id n is position n - 1 and id 0 names no record.
void *dr_model_table_by_id(const dr_model_table *table, uint16_t id)
{
    if (id == 0)
        return NULL;
    return dr_model_table_at(table, id - 1u);
}

// For kind all, the number is a table-wide id. Otherwise it is the kind's own number, 1 up to its
// active count, looked up in the kind's records, which do not depend on rebuild order.
void *dr_model_table_by_kind(const dr_model_table *table, uint32_t kind, uint16_t number)
{
    if (kind == k_dr_kind_all)
        return dr_model_table_by_id(table, number);
    if (!dr_kind_valid(kind))
        return NULL;
    const dr_model_kind_table &kt = table->kinds[dr_kind_index(kind)];
    if (number == 0 || number > kt.active || !kt.records)
        return NULL;
    return kt.records[number - 1];
}

// The all-zero limits answered for a missing model or an unknown kind.
const dr_model_limits k_dr_no_limits = {0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

void dr_model_sizes_init(dr_model_sizes *sizes)
{
    // The sizes of this build's structures. A caller may pass larger ones, and
    // dr_model_sizes_valid refuses smaller ones.
    sizes->txchannel = sizeof(dr_txchannel);
    sizes->txlabel = sizeof(dr_txlabel);
    sizes->txflow_slot = sizeof(dr_txchannel *);
    sizes->txflow_address = sizeof(dr_flow_address);
    sizes->txflow = sizeof(dr_txflow);
    sizes->rxchannel_interface = sizeof(uint8_t);
    sizes->rxchannel = sizeof(dr_rxchannel);
    sizes->rxflow_slot_set = sizeof(dr_channel_set);
    sizes->rxflow_address = sizeof(dr_flow_address);
    sizes->rxflow = sizeof(dr_rxflow);
    sizes->txside = sizeof(dr_model_txside);
    sizes->rxside = sizeof(dr_model_rxside);
    sizes->model = sizeof(dr_model);
    sizes->display_group = sizeof(dr_display_group);
}

namespace {

// A non-zero size below the model's own record; the transmit address and
// per-interface entries have no minimum.
bool dr_model_sizes_valid(const dr_model_sizes *sizes)
{
    // A zero size passes this check. dr_model_new still allocates at least the real structures,
    // but a zero record size makes dr_model_table_add_kind fail for any kind that has records.
    dr_model_sizes minimum;
    dr_model_sizes_init(&minimum);
    const uint32_t pairs[][2] = {
        {sizes->txchannel, minimum.txchannel},       {sizes->txlabel, minimum.txlabel},
        {sizes->txflow_slot, minimum.txflow_slot},   {sizes->txflow, minimum.txflow},
        {sizes->rxchannel, minimum.rxchannel},       {sizes->rxflow_slot_set, minimum.rxflow_slot_set},
        {sizes->rxflow_address, minimum.rxflow_address}, {sizes->rxflow, minimum.rxflow},
        {sizes->txside, minimum.txside},             {sizes->rxside, minimum.rxside},
        {sizes->model, minimum.model},               {sizes->display_group, minimum.display_group},
    };
    for (const auto &pair : pairs) {
        if (pair[0] != 0 && pair[0] < pair[1])
            return false;
    }
    return true;
}

// A zero or smaller size still gets the real structure, so fields of this build are always in
// range.
size_t dr_at_least(uint32_t size, size_t minimum)
{
    return size > minimum ? size : minimum;
}

dr_model_table *dr_model_table_of(dr_model *model, dr_table_index index)
{
    switch (index) {
    case k_dr_txchannels:
        return &model->txside->channels;
    case k_dr_txflows:
        return &model->txside->flows;
    case k_dr_txlabels:
        return &model->txside->labels;
    case k_dr_rxchannels:
        return &model->rxside->channels;
    case k_dr_rxflows:
        return &model->rxside->flows;
    }
    // Reached only for a value outside the enum.
    return NULL;
}

}  // namespace

// *out is cleared first so every failure leaves NULL there. The model, side and record sizes are
// kept; the alignment of each table's record type feeds the size check in dr_model_table_add_kind.
aud_error dr_model_new(const dr_model_sizes *sizes, dr_model **out)
{
    if (!sizes || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = NULL;
    if (!dr_model_sizes_valid(sizes))
        return AUD_ERR_INVALIDDATA;
    dr_model *model = (dr_model *)calloc(1, dr_at_least(sizes->model, sizeof(dr_model)));
    if (!model)
        return AUD_ERR_NOMEMORY;
    model->sizes = *sizes;
    model->txside = (dr_model_txside *)calloc(1, dr_at_least(sizes->txside, sizeof(dr_model_txside)));
    model->rxside = (dr_model_rxside *)calloc(1, dr_at_least(sizes->rxside, sizeof(dr_model_rxside)));
    // dr_model_free copes with either side still NULL.
    if (!model->txside || !model->rxside) {
        dr_model_free(model);
        return AUD_ERR_NOMEMORY;
    }
    model->txside->model = model;
    model->rxside->model = model;
    model->txside->channels.record_align = alignof(dr_txchannel);
    model->txside->flows.record_align = alignof(dr_txflow);
    model->txside->labels.record_align = alignof(dr_txlabel);
    model->rxside->channels.record_align = alignof(dr_rxchannel);
    model->rxside->flows.record_align = alignof(dr_rxflow);
    *out = model;
    return AUD_SUCCESS;
}

// Allowed only before the model is built. A failing step leaves earlier tables holding the kind's
// records, and the limits are not recorded then.
aud_error dr_model_set_kind_limits(dr_model *model, uint32_t kind, const dr_model_limits *limits)
{
    if (!model || !limits || !dr_kind_valid(kind))
        return AUD_ERR_INVALIDPARAMETER;
    if (model->built)
        return AUD_ERR_INVALIDSTATE;
    const dr_model_sizes &s = model->sizes;
    struct {
        dr_table_index table;
        uint16_t count;
        uint16_t spare;
        uint32_t size;
    } const steps[] = {
        {k_dr_txchannels, limits->tx_channels, 0, s.txchannel},
        {k_dr_txflows, limits->tx_flows, 0, s.txflow},
        {k_dr_txlabels, limits->tx_labels, 0, s.txlabel},
        {k_dr_rxchannels, limits->rx_channels, 0, s.rxchannel},
        // Each kind keeps one spare receive flow to decode templates into.
        {k_dr_rxflows, limits->rx_flows, 1, s.rxflow},
    };
    for (const auto &step : steps) {
        aud_error result =
            dr_model_table_add_kind(dr_model_table_of(model, step.table), kind, step.count, step.spare, step.size);
        if (result != AUD_SUCCESS)
            return result;
    }
    // max_limits bounds later updates; dr_model_update_limits treats a kind whose maximum has no
    // interfaces as unsupported.
    model->max_limits[dr_kind_index(kind)] = *limits;
    dr_limits_accumulate(&model->max_totals, limits);
    return AUD_SUCCESS;
}

void dr_model_set_num_display_groups(dr_model *model, uint16_t count)
{
    if (model)
        model->num_display_groups = count;
}

// The steps run in order and are done once. A failure part way returns with the model unbuilt and
// holding what was allocated so far, which dr_model_free releases.
aud_error dr_model_build(dr_model *model)
{
    if (!model)
        return AUD_ERR_INVALIDPARAMETER;
    if (model->built)
        return AUD_ERR_INVALIDSTATE;
    dr_model_txside *tx = model->txside;
    dr_model_rxside *rx = model->rxside;

    // 1. Pool sizes over the kinds; "+ 1" is each kind's spare receive flow.
    uint32_t rx_addresses = 0, rx_slot_sets = 0, slot_bytes = 0, rx_interfaces = 0, tx_addresses = 0,
             tx_slots = 0;
    for (const dr_model_limits &l : model->max_limits) {
        // One bit per receive channel, rounded up to whole bytes: 12 channels make 2 bytes per
        // slot set.
        uint32_t set_bytes = ((uint32_t)l.rx_channels + 7) / 8;
        // Example: 2 interfaces and 3 receive flows give 2 * 4 = 8 addresses, the spare flow
        // included.
        rx_addresses += (uint32_t)l.interfaces * (l.rx_flows + 1u);
        rx_slot_sets += (uint32_t)l.rx_slots * (l.rx_flows + 1u);
        // Example: 12 receive channels, 4 slots and 3 flows give 2 * 4 * 4 = 32 bytes of slot
        // bits.
        slot_bytes += set_bytes * l.rx_slots * (l.rx_flows + 1u);
        rx_interfaces += (uint32_t)l.interfaces * l.rx_channels;
        tx_addresses += (uint32_t)l.interfaces * l.tx_flows;
        tx_slots += (uint32_t)l.tx_flows * l.tx_slots;
    }

    // 2. The pools. Their entries are reached as arrays of their own type,
    // so they keep that type's size.
    aud_error result = AUD_SUCCESS;
    // The pools stop at the first failure. An empty pool succeeds without memory, and its flows
    // get NULL arrays.
    if ((result = dr_pool_new(&rx->addresses, rx_addresses, sizeof(dr_flow_address))) != AUD_SUCCESS
        || (result = dr_pool_new(&rx->slot_sets, rx_slot_sets, sizeof(dr_channel_set))) != AUD_SUCCESS
        || (result = dr_pool_new(&rx->interfaces, rx_interfaces, sizeof(uint8_t))) != AUD_SUCCESS
        || (result = dr_pool_new(&tx->addresses, tx_addresses, sizeof(dr_flow_address))) != AUD_SUCCESS
        || (result = dr_pool_new(&tx->slot_entries, tx_slots, sizeof(dr_txchannel *))) != AUD_SUCCESS)
        return result;
    if (slot_bytes) {
        rx->slot_bytes = (uint8_t *)calloc(slot_bytes, 1);
        if (!rx->slot_bytes)
            return AUD_ERR_NOMEMORY;
    }

    // 3. Hand the pools out, kind by kind.
    uint32_t bytes_used = 0;
    for (unsigned int k = 0; k < k_dr_kind_count; k++) {
        const dr_model_limits &l = model->max_limits[k];
        uint16_t set_bytes = (uint16_t)((l.rx_channels + 7u) / 8);
        dr_model_kind_table &rxflows = rx->flows.kinds[k];
        // The spare flow is included. The takes run in the same order as the sums above, so each
        // pool is used exactly to its count. A flow whose take failed gets capacity 0.
        for (uint32_t i = 0; i < (uint32_t)rxflows.count + rxflows.spare; i++) {
            dr_rxflow *flow = (dr_rxflow *)rxflows.records[i];
            flow->addresses = (dr_flow_address *)dr_pool_take(&rx->addresses, l.interfaces);
            flow->address_capacity = flow->addresses ? l.interfaces : 0;
            flow->slots = (dr_channel_set *)dr_pool_take(&rx->slot_sets, l.rx_slots);
            flow->slot_capacity = flow->slots ? l.rx_slots : 0;
            for (uint16_t s = 0; flow->slots && s < l.rx_slots; s++) {
                // Each slot set gets its own run of the shared bytes; with no receive channels,
                // sets get NULL storage of 0 bytes. bytes_used runs on across kinds.
                dr_channel_set_init(&flow->slots[s], set_bytes ? rx->slot_bytes + bytes_used : NULL, set_bytes);
                bytes_used += set_bytes;
            }
        }
        dr_model_kind_table &rxchannels = rx->channels.kinds[k];
        for (uint32_t i = 0; i < rxchannels.count; i++)
            ((dr_rxchannel *)rxchannels.records[i])->interfaces =
                (uint8_t *)dr_pool_take(&rx->interfaces, l.interfaces);
        dr_model_kind_table &txflows = tx->flows.kinds[k];
        for (uint32_t i = 0; i < txflows.count; i++) {
            dr_txflow *flow = (dr_txflow *)txflows.records[i];
            flow->addresses = (dr_flow_address *)dr_pool_take(&tx->addresses, l.interfaces);
            flow->slots = (dr_txchannel **)dr_pool_take(&tx->slot_entries, l.tx_slots);
        }
    }

    // 4. Finalise the tables and mirror their arrays in the sides.
    const dr_table_index order[] = {k_dr_rxflows, k_dr_rxchannels, k_dr_txflows, k_dr_txchannels, k_dr_txlabels};
    // All five tables are finalised here, after every kind has been added.
    for (dr_table_index index : order) {
        if ((result = dr_model_table_finalise(dr_model_table_of(model, index))) != AUD_SUCCESS)
            return result;
    }
    // The mirrors copy the array pointers. Nothing finalises these tables again, so the arrays do
    // not move afterwards.
    rx->rxflows = rx->flows.all;
    rx->rxchannels = rx->channels.all;
    tx->txflows = tx->flows.all;
    tx->txchannels = tx->channels.all;
    tx->txlabels = tx->labels.all;

    // 5. Owners and media kinds.
    dr_model_table_each(&tx->channels, [tx](void *r, uint32_t) {
        dr_txchannel *channel = (dr_txchannel *)r;
        channel->side = tx;
        channel->format.kind = channel->head.kind;
        // Only audio channels start with a set format; other kinds start unset until a format is
        // given.
        channel->format.is_set = channel->head.kind == AUREL_MEDIA_KIND_AUDIO;
        channel->signal_level = k_dr_no_signal_level;
    });
    dr_model_table_each(&tx->labels, [tx](void *r, uint32_t) { ((dr_txlabel *)r)->side = tx; });
    dr_model_table_each(&tx->flows, [tx](void *r, uint32_t) {
        dr_txflow *flow = (dr_txflow *)r;
        flow->side = tx;
        flow->format.kind = flow->head.kind;
    });
    dr_model_table_each(&rx->channels, [rx](void *r, uint32_t) {
        dr_rxchannel *channel = (dr_rxchannel *)r;
        channel->side = rx;
        channel->format.kind = channel->head.kind;
        channel->format.is_set = channel->head.kind == AUREL_MEDIA_KIND_AUDIO;
        channel->signal_level = k_dr_no_signal_level;
    });
    dr_model_table_each(&rx->flows, [rx](void *r, uint32_t) {
        dr_rxflow *flow = (dr_rxflow *)r;
        flow->side = rx;
        flow->format.kind = flow->head.kind;
    });

    // 6. Display groups.
    if (model->num_display_groups) {
        if (model->display_groups)
            return AUD_ERR_ALREADY;
        model->display_groups = (dr_display_group *)calloc(model->num_display_groups, sizeof(dr_display_group));
        if (!model->display_groups)
            return AUD_ERR_NOMEMORY;
    }
    model->built = 1;
    // changed makes the first commit rebuild the tables. current_limits are still zero then, so
    // every table stays empty until dr_model_update_limits raises them.
    model->changed = 1;
    return AUD_SUCCESS;
}

aud_error dr_model_update_limits(dr_model *model, uint32_t kind, const dr_model_limits *limits)
{
    if (!model || !limits || !dr_kind_valid(kind))
        return AUD_ERR_INVALIDPARAMETER;
    unsigned int k = dr_kind_index(kind);
    const dr_model_limits &max = model->max_limits[k];
    // A kind whose maximum has no interfaces was never given limits, or has none to use.
    if (max.interfaces == 0)
        return AUD_ERR_NOTSUPPORTED;
    const uint16_t checks[][2] = {
        {limits->interfaces, max.interfaces}, {limits->tx_channels, max.tx_channels},
        {limits->tx_flows, max.tx_flows},     {limits->tx_labels, max.tx_labels},
        {limits->tx_slots, max.tx_slots},     {limits->reserved, max.reserved},
        {limits->rx_flows, max.rx_flows},     {limits->rx_channels, max.rx_channels},
        {limits->rx_slots, max.rx_slots},
    };
    // Each current limit may reach its maximum but not exceed it; any excess refuses the whole
    // update before anything is stored.
    for (const auto &check : checks) {
        if (check[0] > check[1])
            return AUD_ERR_INVALIDDATA;
    }
    // Identical limits are a no-op and leave changed as it was.
    if (dr_limits_equal(limits, &model->current_limits[k]))
        return AUD_SUCCESS;
    model->current_limits[k] = *limits;
    model->changed = 1;
    const struct {
        dr_table_index table;
        uint16_t count;
    } actives[] = {
        {k_dr_rxflows, limits->rx_flows},     {k_dr_rxchannels, limits->rx_channels},
        {k_dr_txflows, limits->tx_flows},     {k_dr_txchannels, limits->tx_channels},
        {k_dr_txlabels, limits->tx_labels},
    };
    for (const auto &active : actives) {
        aud_error result = dr_model_table_set_active(dr_model_table_of(model, active.table), kind, active.count);
        if (result != AUD_SUCCESS)
            return result;
    }
    return AUD_SUCCESS;
}

// Nothing happens unless something changed. The totals are recomputed only from kinds that have
// interfaces. Each table is rebuilt, so ids are renumbered: an id taken before a commit may name
// another record after it.
aud_error dr_model_commit(dr_model *model)
{
    if (!model)
        return AUD_ERR_INVALIDPARAMETER;
    if (!model->changed)
        return AUD_SUCCESS;
    model->current_totals = k_dr_no_limits;
    for (const dr_model_limits &l : model->current_limits) {
        if (l.interfaces)
            dr_limits_accumulate(&model->current_totals, &l);
    }
    const dr_table_index order[] = {k_dr_rxflows, k_dr_rxchannels, k_dr_txflows, k_dr_txchannels, k_dr_txlabels};
    for (dr_table_index index : order)
        dr_model_table_rebuild(dr_model_table_of(model, index));
    model->changed = 0;
    return AUD_SUCCESS;
}

// An audio-only model in one call; on any failure the partial model is freed and *out is NULL.
aud_error dr_model_create(const dr_model_limits *audio, const dr_model_sizes *sizes, dr_model **out)
{
    if (!audio || !out)
        return AUD_ERR_INVALIDPARAMETER;
    dr_model *model = NULL;
    aud_error result = dr_model_new(sizes, &model);
    if (result == AUD_SUCCESS)
        result = dr_model_set_kind_limits(model, AUREL_MEDIA_KIND_AUDIO, audio);
    if (result == AUD_SUCCESS)
        result = dr_model_build(model);
    if (result != AUD_SUCCESS) {
        dr_model_free(model);
        model = NULL;
    }
    *out = model;
    return result;
}

// Limits that fail the checks are not committed; equal limits commit nothing new.
aud_error dr_model_update(dr_model *model, const dr_model_limits *audio)
{
    aud_error result = dr_model_update_limits(model, AUREL_MEDIA_KIND_AUDIO, audio);
    if (result != AUD_SUCCESS)
        return result;
    return dr_model_commit(model);
}

void dr_model_free(dr_model *model)
{
    if (!model)
        return;
    // Tables hold the records; pools hold the per-flow arrays the records point into. Both go
    // before their side.
    if (model->txside) {
        dr_model_table_free(&model->txside->channels);
        dr_model_table_free(&model->txside->flows);
        dr_model_table_free(&model->txside->labels);
        dr_pool_free(&model->txside->slot_entries);
        dr_pool_free(&model->txside->addresses);
        free(model->txside);
    }
    if (model->rxside) {
        dr_model_table_free(&model->rxside->channels);
        dr_model_table_free(&model->rxside->flows);
        dr_pool_free(&model->rxside->interfaces);
        dr_pool_free(&model->rxside->slot_sets);
        dr_pool_free(&model->rxside->addresses);
        free(model->rxside->slot_bytes);
        free(model->rxside);
    }
    free(model->display_groups);
    free(model);
}

// ---------------------------------------------------------------------------
// Counts and lookups

const dr_model_limits *dr_model_get_current_limits(const dr_model *model, uint32_t kind)
{
    if (!model)
        return &k_dr_no_limits;
    // Kind all answers the totals: maxima for interfaces, transmit slots and reserved, sums for
    // the rest.
    if (kind == k_dr_kind_all)
        return &model->current_totals;
    if (!dr_kind_valid(kind))
        return &k_dr_no_limits;
    return &model->current_limits[dr_kind_index(kind)];
}

uint16_t dr_model_get_num_txchannels(const dr_model *model, uint32_t kind)
{
    return dr_model_get_current_limits(model, kind)->tx_channels;
}

uint16_t dr_model_get_num_rxchannels(const dr_model *model, uint32_t kind)
{
    return dr_model_get_current_limits(model, kind)->rx_channels;
}

uint16_t dr_model_get_num_txlabels(const dr_model *model, uint32_t kind)
{
    return dr_model_get_current_limits(model, kind)->tx_labels;
}

uint16_t dr_model_get_num_txflows(const dr_model *model, uint32_t kind)
{
    return dr_model_get_current_limits(model, kind)->tx_flows;
}

uint16_t dr_model_get_num_rxflows(const dr_model *model, uint32_t kind)
{
    return dr_model_get_current_limits(model, kind)->rx_flows;
}

uint16_t dr_model_get_txflow_slots(const dr_model *model, uint32_t kind)
{
    return dr_model_get_current_limits(model, kind)->tx_slots;
}

uint16_t dr_model_get_rxflow_slots(const dr_model *model, uint32_t kind)
{
    return dr_model_get_current_limits(model, kind)->rx_slots;
}

uint16_t dr_model_get_interfaces(const dr_model *model, uint32_t kind)
{
    return dr_model_get_current_limits(model, kind)->interfaces;
}

uint16_t dr_model_table_get_active(const dr_model_table *table)
{
    return table ? table->active : 0;
}

const dr_model_kind_table *dr_model_table_get_kind(const dr_model_table *table, uint32_t kind)
{
    if (!table || !dr_kind_valid(kind))
        return NULL;
    const dr_model_kind_table *kt = &table->kinds[dr_kind_index(kind)];
    // A kind that never got records reads as NULL rather than as an empty kind table.
    return kt->records ? kt : NULL;
}

dr_txchannel *dr_model_txchannel_at(const dr_model *model, unsigned int position)
{
    // The sides are used without a check; the model must come from dr_model_new. Positions count
    // only active records.
    return model ? (dr_txchannel *)dr_model_table_at(&model->txside->channels, position) : NULL;
}

dr_txchannel *dr_model_txchannel_by_id(const dr_model *model, uint16_t id)
{
    return model ? (dr_txchannel *)dr_model_table_by_id(&model->txside->channels, id) : NULL;
}

dr_txchannel *dr_model_txchannel_by_kind(const dr_model *model, uint32_t kind, uint16_t number)
{
    return model ? (dr_txchannel *)dr_model_table_by_kind(&model->txside->channels, kind, number) : NULL;
}

dr_rxchannel *dr_model_rxchannel_at(const dr_model *model, unsigned int position)
{
    return model ? (dr_rxchannel *)dr_model_table_at(&model->rxside->channels, position) : NULL;
}

dr_rxchannel *dr_model_rxchannel_by_id(const dr_model *model, uint16_t id)
{
    return model ? (dr_rxchannel *)dr_model_table_by_id(&model->rxside->channels, id) : NULL;
}

dr_rxchannel *dr_model_rxchannel_by_kind(const dr_model *model, uint32_t kind, uint16_t number)
{
    return model ? (dr_rxchannel *)dr_model_table_by_kind(&model->rxside->channels, kind, number) : NULL;
}

dr_txflow *dr_model_txflow_at(const dr_model *model, unsigned int position)
{
    return model ? (dr_txflow *)dr_model_table_at(&model->txside->flows, position) : NULL;
}

dr_txflow *dr_model_txflow_by_id(const dr_model *model, uint16_t id)
{
    return model ? (dr_txflow *)dr_model_table_by_id(&model->txside->flows, id) : NULL;
}

dr_txflow *dr_model_txflow_by_kind(const dr_model *model, uint32_t kind, uint16_t number)
{
    return model ? (dr_txflow *)dr_model_table_by_kind(&model->txside->flows, kind, number) : NULL;
}

dr_rxflow *dr_model_rxflow_at(const dr_model *model, unsigned int position)
{
    return model ? (dr_rxflow *)dr_model_table_at(&model->rxside->flows, position) : NULL;
}

dr_rxflow *dr_model_rxflow_by_id(const dr_model *model, uint16_t id)
{
    return model ? (dr_rxflow *)dr_model_table_by_id(&model->rxside->flows, id) : NULL;
}

dr_rxflow *dr_model_rxflow_by_kind(const dr_model *model, uint32_t kind, uint16_t number)
{
    return model ? (dr_rxflow *)dr_model_table_by_kind(&model->rxside->flows, kind, number) : NULL;
}

dr_txlabel *dr_model_txlabel_at(const dr_model *model, unsigned int position)
{
    return model ? (dr_txlabel *)dr_model_table_at(&model->txside->labels, position) : NULL;
}

dr_txlabel *dr_model_txlabel_by_id(const dr_model *model, uint16_t id)
{
    return model ? (dr_txlabel *)dr_model_table_by_id(&model->txside->labels, id) : NULL;
}

dr_display_group *dr_model_display_group_at(const dr_model *model, unsigned int position)
{
    // Display groups are indexed directly; they have no active count.
    if (!model || !model->display_groups || position >= model->num_display_groups)
        return NULL;
    return &model->display_groups[position];
}

// The spare is the record right after the kind's counted flows. Its number is reset to 0 so it is
// never taken for a numbered flow. Its slot capacity is capped by the current and maximum slot
// limits, whichever is lower.
dr_rxflow *dr_model_get_spare_rxflow(dr_model_rxside *side, uint32_t kind)
{
    if (!side || !dr_kind_valid(kind))
        return NULL;
    dr_model_kind_table &kt = side->flows.kinds[dr_kind_index(kind)];
    if (!kt.records || kt.spare == 0)
        return NULL;
    dr_rxflow *spare = (dr_rxflow *)kt.records[kt.count];
    spare->head.number = 0;
    uint16_t slots = side->model->current_limits[dr_kind_index(kind)].rx_slots;
    uint16_t most = side->model->max_limits[dr_kind_index(kind)].rx_slots;
    spare->slot_capacity = slots < most ? slots : most;
    return spare;
}

// ---------------------------------------------------------------------------
// Record fields

const char *dr_model_record_name(const char *name, const char *default_name)
{
    if (name && name[0])
        return name;
    if (default_name && default_name[0])
        return default_name;
    return NULL;
}

const char *dr_rxchannel_get_name(const dr_rxchannel *channel)
{
    return channel ? dr_model_record_name(channel->name, channel->default_name) : NULL;
}

const char *dr_txflow_record_name(const dr_txflow *flow)
{
    return flow ? dr_model_record_name(flow->name, flow->default_name) : NULL;
}

const char *dr_rxflow_record_name(const dr_rxflow *flow)
{
    return flow ? dr_model_record_name(flow->name, flow->default_name) : NULL;
}

namespace {

aud_error dr_set_format(aurel_media_format *field, uint32_t kind, const aurel_media_format *format)
{
    if (!format)
        return AUD_ERR_INVALIDPARAMETER;
    // A record's kind is fixed when the model is built.
    if (format->kind != kind)
        return AUD_ERR_INVALIDPARAMETER;
    *field = *format;
    return AUD_SUCCESS;
}

}  // namespace

aud_error dr_txchannel_set_format(dr_txchannel *channel, const aurel_media_format *format)
{
    return channel ? dr_set_format(&channel->format, channel->head.kind, format) : AUD_ERR_INVALIDPARAMETER;
}

aud_error dr_rxchannel_set_format(dr_rxchannel *channel, const aurel_media_format *format)
{
    return channel ? dr_set_format(&channel->format, channel->head.kind, format) : AUD_ERR_INVALIDPARAMETER;
}

void dr_txflow_set_transport(dr_txflow *flow, const dr_transport *transport)
{
    // A NULL flow or transport is ignored without any report.
    if (flow && transport)
        flow->transport = *transport;
}

void dr_rxflow_set_transport(dr_rxflow *flow, const dr_transport *transport)
{
    if (flow && transport)
        flow->transport = *transport;
}

uint16_t dr_model_count_txflows_with_slots(const dr_model *model)
{
    uint16_t count = 0;
    // Only active flows count; positions run up to the table's active count.
    for (unsigned int i = 0; model && i < model->txside->flows.active; i++) {
        if (dr_model_txflow_at(model, i)->num_slots)
            count++;
    }
    return count;
}

uint16_t dr_model_count_labels_with_channel(const dr_model *model)
{
    uint16_t count = 0;
    for (unsigned int i = 0; model && i < model->txside->labels.active; i++) {
        if (dr_model_txlabel_at(model, i)->channel)
            count++;
    }
    return count;
}

// Counts entries whose status is 1. Only the first 32 get a bit in the mask. Example: statuses 1,
// 0, 1 give 2 and mask 5; an entry at index 40 is counted but has no bit.
uint16_t dr_flow_addresses_up(const dr_flow_address *addresses, uint16_t count, uint32_t *mask)
{
    uint16_t up = 0;
    uint32_t bits = 0;
    for (uint16_t i = 0; addresses && i < count; i++) {
        if (addresses[i].status == 1) {
            up++;
            if (i < 32)
                bits |= 1u << i;
        }
    }
    if (mask)
        *mask = bits;
    return up;
}

// ---------------------------------------------------------------------------
// Check and equality

int dr_model_check(const dr_model *model)
{
    // Gives 1 when each active transmit record sits at the position its id implies, one configured
    // size apart in a single block from the first. Receive tables are not checked.
    if (!model)
        return 0;
    if (!dr_model_sizes_valid(&model->sizes))
        return AUD_ERR_INVALIDDATA;
    const struct {
        const dr_model_table *table;
        uint32_t size;
    } tables[] = {
        {&model->txside->channels, model->sizes.txchannel},
        {&model->txside->labels, model->sizes.txlabel},
        {&model->txside->flows, model->sizes.txflow},
    };
    for (const auto &t : tables) {
        for (uint16_t i = 0; i < t.table->active; i++) {
            const uint8_t *first = (const uint8_t *)t.table->all[0];
            const dr_model_record *record = (const dr_model_record *)t.table->all[i];
            if ((const uint8_t *)record != first + (size_t)i * t.size || record->id != i + 1)
                return 0;
        }
    }
    return 1;
}

namespace {

// The length and the whole address storage must match, so bytes after the used part count too.
bool dr_addresses_equal(const dr_flow_address *a, const dr_flow_address *b, uint16_t count)
{
    for (uint16_t i = 0; i < count; i++) {
        if (a[i].address.len != b[i].address.len
            || memcmp(&a[i].address.addr, &b[i].address.addr, sizeof(a[i].address.addr)) != 0)
            return false;
    }
    return true;
}

// Channels are compared by id, so two models match when their slots name the same positions even
// though the pointers differ.
uint16_t dr_channel_id(const dr_txchannel *channel)
{
    return channel ? channel->head.id : 0;
}

// Active counts must match first. Label names compare without case, flow names exactly. A flow's
// value counts only for audio flows, and its slots compare by channel id.
bool dr_txsides_equal(const dr_model *a, const dr_model *b)
{
    const dr_model_txside *x = a->txside, *y = b->txside;
    if (x->channels.active != y->channels.active || x->labels.active != y->labels.active
        || x->flows.active != y->flows.active)
        return false;
    for (unsigned int i = 0; i < x->channels.active; i++) {
        if (dr_model_txchannel_at(a, i)->flags != dr_model_txchannel_at(b, i)->flags)
            return false;
    }
    for (unsigned int i = 0; i < x->labels.active; i++) {
        const dr_txlabel *p = dr_model_txlabel_at(a, i), *q = dr_model_txlabel_at(b, i);
        if (strcasecmp(p->name, q->name) != 0 || dr_channel_id(p->channel) != dr_channel_id(q->channel))
            return false;
    }
    for (unsigned int i = 0; i < x->flows.active; i++) {
        const dr_txflow *p = dr_model_txflow_at(a, i), *q = dr_model_txflow_at(b, i);
        if (p->flags != q->flags || p->reserved_b != q->reserved_b || strcmp(p->name, q->name) != 0
            || strcmp(p->default_name, q->default_name) != 0 || !aurel_media_formats_equal(&p->format, &q->format)
            || (p->head.kind == AUREL_MEDIA_KIND_AUDIO && p->value != q->value)
            || strcmp(p->first_string, q->first_string) != 0 || strcmp(p->second_string, q->second_string) != 0
            || p->num_slots != q->num_slots || p->num_addresses != q->num_addresses)
            return false;
        for (uint16_t s = 0; s < p->num_slots; s++) {
            if (dr_channel_id(p->slots[s]) != dr_channel_id(q->slots[s]))
                return false;
        }
        // A flow that counts addresses but lacks the array on either side is unequal rather than
        // read through NULL.
        if (p->num_addresses && (!p->addresses || !q->addresses))
            return false;
        if (p->num_addresses && !dr_addresses_equal(p->addresses, q->addresses, p->num_addresses))
            return false;
    }
    return true;
}

bool dr_rxsides_equal(const dr_model *a, const dr_model *b)
{
    const dr_model_rxside *x = a->rxside, *y = b->rxside;
    if (x->channels.active != y->channels.active || x->flows.active != y->flows.active)
        return false;
    for (unsigned int i = 0; i < x->channels.active; i++) {
        const dr_rxchannel *p = dr_model_rxchannel_at(a, i), *q = dr_model_rxchannel_at(b, i);
        if (p->flags != q->flags || strcmp(p->name, q->name) != 0 || strcmp(p->default_name, q->default_name) != 0
            || p->value != q->value)
            return false;
    }
    // Receive flows are compared by dr_rxflow_equals.
    for (unsigned int i = 0; i < x->flows.active; i++) {
        if (!dr_rxflow_equals(dr_model_rxflow_at(a, i), dr_model_rxflow_at(b, i)))
            return false;
    }
    return true;
}

}  // namespace

int dr_model_equals(const dr_model *a, const dr_model *b)
{
    // Two NULL models are equal; one NULL is not. Names compare exactly before the sides are
    // walked.
    if (!a || !b)
        return a == b;
    return strcmp(a->name, b->name) == 0 && dr_txsides_equal(a, b) && dr_rxsides_equal(a, b);
}
