// Flows of the fake ARCP device's answers: transmit and receive flow
// queries in both protocols, transmit flow create and delete, receive flow
// configure and delete, and the receive flow records with their channel
// lists. A configured receive flow subscribes the channels it lists, as a
// device does.
#include "arcp_channel.h"
#include "arcp_flow_legacy.h"
#include "arcp_flow_records.h"
#include "arcp_header.h"
#include "arcp_rxflow_record.h"
#include "dr_channel_set.h"
#include "dr_rxflow.h"
#include "fake_arcp_answer_support.h"
#include "fake_arcp_answers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vexa::test::arcp_fake {

namespace {

// Interface count passed to dr_rxflow_new_standalone by toDrFlow; only addresses[0] is ever filled
// there.
constexpr uint16_t kInterfaces = 1;
// From this version older receive flow records take their fixed form.
constexpr uint16_t kVersionFixedRxFlows = 0x2800;
// Receive flow record blocks after the head: status and addresses.
constexpr uint32_t kRxStatusBlockSize = 16;
// Byte offsets inside the status block as writeRxRecord fills it: the receive state is one byte at
// 4, the transport a BE16 at 8, the slot count a BE16 at 12, and the slot map writer starts at 14.
constexpr uint32_t kRxStatusState = 4;
constexpr uint32_t kRxStatusTransport = 8;
constexpr uint32_t kRxStatusSlots = 12;
constexpr uint32_t kRxStatusSlotMap = 14;
// Address block layout as writeRxRecord fills it: address count byte at 2, status byte at 3, and
// the offset of the first address stored at 4.
constexpr uint32_t kAddressBlockSize = 8;
constexpr uint32_t kAddressCount = 2;
constexpr uint32_t kAddressStatus = 3;
constexpr uint32_t kAddressFirst = 4;
// 0x3241 body: first flow record at 12, first stand-alone slot table at 14.
constexpr uint32_t kConfigTableField = 14;
// Offset arrays of the older flow answers: BE16 offsets.
constexpr uint32_t kOffsetItemSize = 2;
// Field mask set on each flow built by toDrFlow, marking every field it fills as present.
constexpr uint32_t kFieldsOfAFlow = DR_RXFLOW_FIELD_NAME | DR_RXFLOW_FIELD_SAMPLE_RATE | DR_RXFLOW_FIELD_ENCODING |
                                    DR_RXFLOW_FIELD_LATENCY | DR_RXFLOW_FIELD_FIRST_STRING |
                                    DR_RXFLOW_FIELD_SLOT_COUNT | DR_RXFLOW_FIELD_ADDRESS_COUNT |
                                    DR_RXFLOW_FIELD_SLOTS | DR_RXFLOW_FIELD_ADDRESSES;

// Lets DrFlow release flows made by dr_rxflow_new_standalone on every return path, including the
// early returns after a failed read or write.
struct StandaloneDeleter {
    void operator()(dr_rxflow *flow) const { dr_rxflow_free_standalone(flow); }
};
using DrFlow = std::unique_ptr<dr_rxflow, StandaloneDeleter>;

// Turns a zero size into 1 so a stand-alone flow is never allocated with zero slots or channels; a
// flow with no slots still gets room for one.
uint16_t atLeastOne(size_t value)
{
    return static_cast<uint16_t>(value ? value : 1);
}

// The audio body is filled whatever kind says; every other field of the format stays zero.
aurel_media_format singleFormat(uint16_t kind, uint32_t sampleRate, uint16_t encoding)
{
    aurel_media_format format{};
    format.kind = kind;
    format.body.audio.sample_rate = sampleRate;
    format.body.audio.encoding = encoding;
    return format;
}

// The routing model's view of a flow, for the library's writers.
DrFlow toDrFlow(const ArcpRxFlow &source, uint16_t channels)
{
    // Slot capacity follows the flow's own slot count, not the kind's limit; a failed allocation
    // comes back as an empty DrFlow, which every caller checks.
    DrFlow flow(dr_rxflow_new_standalone(atLeastOne(source.slots.size()), kInterfaces, atLeastOne(channels)));
    if (!flow) {
        return flow;
    }
    // The flow number mirrors the id, as in describeTxFlow and writeRxRecord.
    flow->head.id = source.id;
    flow->head.kind = source.kind;
    flow->head.number = source.id;
    dr_rxflow_set_name(flow.get(), source.name.c_str());
    // At most one byte less than the buffer is copied, so a longer device name is cut short.
    std::strncpy(flow->first_string, source.device.c_str(), sizeof(flow->first_string) - 1);
    flow->field_mask = kFieldsOfAFlow;
    flow->latency_ns = source.latencyNs;
    flow->rx_state = source.receiveState;
    flow->format = singleFormat(source.kind, source.sampleRate, source.encoding);
    // Same transport kind value that describeTxFlow and the receive status block use.
    flow->transport.kind = 1;
    flow->num_slots = static_cast<uint16_t>(source.slots.size());
    // Slot s of the routing flow gets each channel listed in source.slots[s], so a channel listed
    // twice in one slot ends up once in the set.
    for (size_t s = 0; s < source.slots.size(); ++s) {
        for (uint16_t channel : source.slots[s]) {
            dr_channel_set_add(&flow->slots[s], channel);
        }
    }
    // A flow whose address and port are both zero gets no address; ArcpRxFlow keeps the address in
    // host order, hence htonl here and ntohl in fromDrFlow.
    if (source.address || source.port) {
        flow->num_addresses = 1;
        aud_sockaddr_set_inet(&flow->addresses[0].address, htonl(source.address), source.port);
        flow->addresses[0].status = 1;
    }
    return flow;
}

// Inverse of toDrFlow: a zero kind becomes audio, rate and encoding are read only from an audio
// format, and only the first address is taken, and only when it is IPv4.
ArcpRxFlow fromDrFlow(const dr_rxflow &flow)
{
    ArcpRxFlow out;
    out.id = flow.head.id;
    out.kind = static_cast<uint16_t>(flow.head.kind ? flow.head.kind : kArcpKindAudio);
    out.name = flow.name;
    out.device = flow.first_string;
    out.latencyNs = flow.latency_ns;
    out.receiveState = flow.rx_state;
    if (const aurel_audio_format *audio = aurel_media_format_get_audio(&flow.format)) {
        out.sampleRate = audio->sample_rate;
        out.encoding = audio->encoding;
    }
    for (uint16_t s = 0; s < flow.num_slots; ++s) {
        std::vector<uint16_t> members;
        // The walk ends at the first 0 dr_channel_set_nth returns, so a slot's members are
        // collected up to that point.
        for (uint16_t n = 0; uint16_t channel = dr_channel_set_nth(&flow.slots[s], n); ++n) {
            members.push_back(channel);
        }
        out.slots.push_back(members);
    }
    if (flow.num_addresses && flow.addresses[0].address.addr.sa.sa_family == AF_INET) {
        out.address = ntohl(flow.addresses[0].address.addr.in.sin_addr.s_addr);
        out.port = aud_sockaddr_get_port(&flow.addresses[0].address);
    }
    return out;
}

// Flows of the model by kind and id; positions in the flow vector.
template <typename Flow>
std::vector<uint16_t> flowsFrom(const std::vector<Flow> &flows, uint16_t kind, uint16_t first)
{
    // Positions rather than copies, so callers index the vector afterwards; kinds at or below
    // kTypedAllKinds match every kind, and flows with id 0 are skipped.
    std::vector<uint16_t> positions;
    for (size_t i = 0; i < flows.size(); ++i) {
        bool kindMatches = kind <= kTypedAllKinds || flows[i].kind == kind;
        if (flows[i].id && kindMatches && flows[i].id >= first) {
            positions.push_back(static_cast<uint16_t>(i));
        }
    }
    // Sorted by kind, then id, whatever the vector order; for example ids 5, 2 and 7 of one kind
    // with first 3 yield the positions of 5 and then 7.
    std::sort(positions.begin(), positions.end(), [&flows](uint16_t a, uint16_t b) {
        return flows[a].kind != flows[b].kind ? flows[a].kind < flows[b].kind : flows[a].id < flows[b].id;
    });
    return positions;
}

// The first range of a query: {first, ...} of flow ids, 1 when absent.
uint16_t firstFlowOf(const Request &request, bool typed, uint16_t &kind)
{
    // Only a typed query sets the kind; an untyped one, or a query whose first range cannot be
    // read, leaves it as all kinds.
    kind = kTypedAllKinds;
    if (typed) {
        arcp_typed_range range{};
        if (arcp_typed_query_get(request.header, 0, &range) != AUD_SUCCESS) {
            return 1;
        }
        kind = range.type;
        // A range whose first is 0 starts at its last value; when both are 0 the result is 0, and
        // flowsFrom then takes every flow with a non-zero id.
        return range.first ? range.first : range.last;
    }
    arcp_range range{};
    if (arcp_range_query_get(request.header, 0, &range) != AUD_SUCCESS) {
        return 1;
    }
    return range.first ? range.first : range.last;
}

template <typename Flow>
void eraseFlows(std::vector<Flow> &flows, uint16_t kind, const std::vector<uint16_t> &ids)
{
    // Removes every flow whose id is listed and whose kind matches, with all kinds matching at or
    // below kTypedAllKinds; repeated ids in the list do no harm.
    flows.erase(std::remove_if(flows.begin(), flows.end(),
                               [&](const Flow &flow) {
                                   bool kindMatches = kind <= kTypedAllKinds || flow.kind == kind;
                                   return kindMatches &&
                                          std::find(ids.begin(), ids.end(), flow.id) != ids.end();
                               }),
                flows.end());
}

// Flow ids named by a delete request, with the kind they are of (1: all).
bool deleteIds(const Request &request, bool typed, uint16_t limit, uint16_t &kind, std::vector<uint16_t> &ids)
{
    // Untyped requests go through rangeIds with the same limit; the kind stays all kinds there,
    // but deleteFlows limits untyped deletes to audio anyway.
    kind = kTypedAllKinds;
    if (!typed) {
        return rangeIds(request, limit, ids);
    }
    // A typed delete needs exactly the length check result of 1 and at least one range; otherwise
    // the request is rejected before anything is erased.
    if (arcp_typed_query_check_length(request.header) != 1 || arcp_typed_query_get_count(request.header) == 0) {
        return false;
    }
    arcp_typed_range range{};
    arcp_typed_query_get(request.header, 0, &range);
    // Only the first range's type becomes the kind for all ids collected.
    kind = range.type;
    // The two callbacks give every type the same limit and leave each id as it was read.
    return typedIds(
        request, limit, [limit](uint16_t) { return limit; }, [](uint16_t, uint16_t n) { return n; }, ids);
}

// ---------------------------------------------------------------------------
// Transmit flows

uint16_t freeTxFlowId(const ArcpDeviceModel &model, uint16_t kind)
{
    // Lowest id from 1 up to the kind's transmit flow limit that no flow of that kind uses; for
    // example, with limit 4 and ids 1, 2 and 4 taken it returns 3. It returns 0 when all are
    // taken, and txFlowFits then rejects the flow.
    for (uint16_t id = 1; id <= model.kindLimits(kind).txFlows; ++id) {
        bool used = std::any_of(model.txFlows.begin(), model.txFlows.end(),
                                [&](const ArcpTxFlow &flow) { return flow.kind == kind && flow.id == id; });
        if (!used) {
            return id;
        }
    }
    return 0;
}

// Everything a transmit flow record points to, kept alive while written.
struct TxFlowWire {
    // desc points to format and address below, and into the flow's name and slots, so the wire and
    // the ArcpTxFlow must both outlive the record write.
    dr_txflow_desc desc{};
    arcp_sockaddr address{};
    aurel_media_format format{};
};

// The address fields stay as the caller left them when address and port are both zero;
// answerTxFlows passes a fresh wire, so num_addresses is 0 there.
void describeTxFlow(const ArcpTxFlow &flow, TxFlowWire &wire)
{
    wire.format = singleFormat(flow.kind, flow.sampleRate, flow.encoding);
    wire.desc.id = flow.id;
    wire.desc.kind = flow.kind;
    wire.desc.number = flow.id;
    wire.desc.flags = flow.flags;
    wire.desc.name = flow.name.c_str();
    wire.desc.latency_ns = flow.latencyNs;
    wire.desc.num_slots = static_cast<uint16_t>(flow.slots.size());
    wire.desc.slots = flow.slots.data();
    wire.desc.transport_kind = 1;
    wire.desc.format = &wire.format;
    if (flow.address || flow.port) {
        arcp_sockaddr_set_ipv4(&wire.address, flow.address, flow.port);
        wire.desc.num_addresses = 1;
        wire.desc.addresses = &wire.address;
        wire.desc.interface_status = 1;
    }
}

uint16_t answerTxFlows(Answer &answer, bool typed)
{
    uint16_t kind;
    uint16_t first = firstFlowOf(answer.request, typed, kind);
    // The typed query filters by the requested kind; an untyped one keeps all kinds, since
    // firstFlowOf leaves kind at kTypedAllKinds.
    std::vector<uint16_t> positions = flowsFrom(answer.model.txFlows, kind, first);
    return answerPage(answer, positions, [typed](Answer &a, const std::vector<uint16_t> &page) {
        dgcp_packet &packet = a.packet;
        // Typed answers always start an offset list, even for an empty page; untyped answers start
        // the BE16 offset array only when the page has flows. Page sizes are cast to uint8_t.
        if (typed ? !dgcp_packet_init_offset_list(&packet, static_cast<uint8_t>(page.size()))
                  : (!page.empty() && !dgcp_packet_init_array(&packet, static_cast<uint8_t>(page.size()),
                                                              kOffsetItemSize))) {
            return false;
        }
        for (uint16_t position : page) {
            TxFlowWire wire;
            describeTxFlow(a.model.txFlows[position], wire);
            // The two protocols use different record writers with different success signals: a
            // status code for typed, a non-null record for the older one.
            bool written = typed ? arcp_txflow_record_write(&packet, &wire.desc) == AUD_SUCCESS
                                 : arcp_txflow_legacy_add(&packet, &wire.desc) != nullptr;
            if (!written) {
                return false;
            }
        }
        return true;
    });
}

uint16_t answerTxFlowsOld(Answer &answer)
{
    return answerTxFlows(answer, false);
}

uint16_t answerTxFlowsTyped(Answer &answer)
{
    return answerTxFlows(answer, true);
}

// A flow the device can carry: an id within the kind's flows, slots naming
// channels of the kind (0 for an empty slot) within the slot limit.
bool txFlowFits(const ArcpDeviceModel &model, const ArcpTxFlow &flow)
{
    // Transmit slots name channels of the flow's kind, with 0 meaning an empty slot; for example,
    // with 8 transmit channels the slots {1, 0, 8} fit and {9} does not. The id must lie within 1
    // to the kind's transmit flow limit.
    const ArcpKindLimits &limits = model.kindLimits(flow.kind);
    if (flow.id == 0 || flow.id > limits.txFlows || flow.slots.size() > limits.txFlowSlots) {
        return false;
    }
    uint16_t channels = model.txCount(flow.kind);
    return std::all_of(flow.slots.begin(), flow.slots.end(), [channels](uint16_t c) { return c <= channels; });
}

uint16_t storeTxFlow(Answer &answer, const dr_txflow_desc &desc, const std::vector<uint16_t> &slots,
                     const std::vector<arcp_sockaddr> &addresses)
{
    ArcpDeviceModel &model = answer.model;
    ArcpTxFlow flow;
    // Kinds outside audio to ancillary are stored as audio.
    flow.kind = desc.kind >= kArcpKindAudio && desc.kind <= kArcpKindAncillary ? desc.kind : kArcpKindAudio;
    // Id 0 asks for a free id; when none is left it stays 0 and txFlowFits rejects the flow.
    flow.id = desc.id ? desc.id : freeTxFlowId(model, flow.kind);
    flow.name = desc.name ? desc.name : "";
    flow.latencyNs = desc.latency_ns;
    flow.flags = desc.flags;
    // slots arrives sized to the maximum; desc.num_slots says how many the reader filled, and the
    // copy takes no more than that.
    flow.slots.assign(slots.begin(), slots.begin() + std::min<size_t>(slots.size(), desc.num_slots));
    if (const aurel_audio_format *audio = desc.format ? aurel_media_format_get_audio(desc.format) : nullptr) {
        flow.sampleRate = audio->sample_rate;
        flow.encoding = audio->encoding;
    }
    if (desc.num_addresses && !addresses.empty()) {
        flow.address = arcp_sockaddr_get_ipv4(&addresses[0]);
        flow.port = arcp_sockaddr_get_port(&addresses[0]);
    }
    // The check runs after the flow is assembled and before the model is touched, so a rejected
    // flow leaves the flows unchanged.
    if (!txFlowFits(model, flow)) {
        return kArcpStatusInvalidData;
    }
    // An existing flow of the same kind and id is dropped and the new one appended, so replaced
    // flows move to the end of txFlows; query order is unaffected because flowsFrom sorts.
    eraseFlows(model.txFlows, flow.kind, {flow.id});
    model.txFlows.push_back(flow);
    return kArcpStatusSuccess;
}

// 0x2601: one flow record; the answer lists the flow as the device keeps it.
uint16_t answerTxFlowCreateTyped(Answer &answer)
{
    // Only the first object of the request is read.
    const uint8_t *head = arcp_object_get(answer.request.header, 0);
    if (!head) {
        return kArcpStatusInvalidData;
    }
    // Buffers at the protocol maximum; arrays passes their sizes to the reader, and desc.format
    // must point at storage before the read so the format can be filled in.
    std::vector<uint16_t> slots(k_arcp_slot_list_max);
    std::vector<arcp_sockaddr> addresses(k_arcp_flow_max_addresses);
    arcp_txflow_arrays arrays{static_cast<uint16_t>(slots.size()), slots.data(),
                              static_cast<uint16_t>(addresses.size()), addresses.data()};
    dr_txflow_desc desc{};
    aurel_media_format format{};
    desc.format = &format;
    if (arcp_txflow_record_read(answer.request.header, head, &desc, &arrays) != AUD_SUCCESS) {
        return kArcpStatusInvalidData;
    }
    return storeTxFlow(answer, desc, slots, addresses);
}

// 0x2201: an older record; one with only its id deletes the flow.
uint16_t answerTxFlowCreateOld(Answer &answer)
{
    const uint8_t *record = arcp_txflow_legacy_get(answer.request.header, 0);
    if (!record) {
        return kArcpStatusInvalidData;
    }
    std::vector<uint16_t> slots(k_arcp_slot_list_max);
    std::vector<arcp_sockaddr> addresses(k_arcp_flow_max_addresses);
    arcp_txflow_arrays arrays{static_cast<uint16_t>(slots.size()), slots.data(),
                              static_cast<uint16_t>(addresses.size()), addresses.data()};
    dr_txflow_desc desc{};
    aurel_media_format format{};
    desc.format = &format;
    if (arcp_txflow_legacy_read(answer.request.header, record, &desc, &arrays) != AUD_SUCCESS) {
        return kArcpStatusInvalidData;
    }
    // A record with neither slots nor addresses deletes the audio flow of its id and succeeds even
    // when no such flow exists.
    if (desc.num_slots == 0 && desc.num_addresses == 0) {
        eraseFlows(answer.model.txFlows, kArcpKindAudio, {desc.id});
        return kArcpStatusSuccess;
    }
    // Older records carry no kind and are always stored as audio.
    desc.kind = kArcpKindAudio;
    return storeTxFlow(answer, desc, slots, addresses);
}

// Deletes the listed flows of one direction; ids are checked against the
// largest flow count of any kind.
template <typename Flow>
uint16_t deleteFlows(Answer &answer, bool typed, std::vector<Flow> &flows, uint16_t ArcpKindLimits::*count)
{
    // One limit for all kinds: the largest count of any kind; for example, audio 8 and video 2
    // give 8, even for a video delete.
    uint16_t kind;
    std::vector<uint16_t> ids;
    uint16_t limit = 0;
    for (const ArcpKindLimits &limits : answer.model.limits) {
        limit = std::max(limit, limits.*count);
    }
    if (!deleteIds(answer.request, typed, limit, kind, ids)) {
        return kArcpStatusInvalidData;
    }
    // Untyped deletes only ever remove audio flows.
    eraseFlows(flows, typed ? kind : kArcpKindAudio, ids);
    return kArcpStatusSuccess;
}

uint16_t deleteTxFlows(Answer &answer, bool typed)
{
    return deleteFlows(answer, typed, answer.model.txFlows, &ArcpKindLimits::txFlows);
}

uint16_t answerTxFlowDeleteOld(Answer &answer)
{
    return deleteTxFlows(answer, false);
}

uint16_t answerTxFlowDeleteTyped(Answer &answer)
{
    return deleteTxFlows(answer, true);
}

// ---------------------------------------------------------------------------
// Receive flows

uint16_t freeRxFlowId(const ArcpDeviceModel &model, uint16_t kind)
{
    // Same search as freeTxFlowId, against the receive flow limit and receive flows.
    for (uint16_t id = 1; id <= model.kindLimits(kind).rxFlows; ++id) {
        bool used = std::any_of(model.rxFlows.begin(), model.rxFlows.end(),
                                [&](const ArcpRxFlow &flow) { return flow.kind == kind && flow.id == id; });
        if (!used) {
            return id;
        }
    }
    return 0;
}

// Each receive channel once, in channel order, with the first slot that
// holds it (1-based).
std::vector<std::pair<uint16_t, uint8_t>> channelSlots(const ArcpRxFlow &flow)
{
    // Keeps each channel once with the first slot that holds it, then sorts by channel; for
    // example, slots {{3, 1}, {1, 2}} give (1, 1), (2, 2), (3, 1).
    std::vector<std::pair<uint16_t, uint8_t>> pairs;
    for (size_t s = 0; s < flow.slots.size(); ++s) {
        for (uint16_t channel : flow.slots[s]) {
            bool seen = std::any_of(pairs.begin(), pairs.end(), [channel](const auto &p) { return p.first == channel; });
            if (!seen) {
                pairs.push_back({channel, static_cast<uint8_t>(s + 1)});
            }
        }
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

bool writeRxRecord(Answer &answer, const ArcpRxFlow &flow)
{
    dgcp_packet &packet = answer.packet;
    arcp_record_desc desc{};
    desc.id = flow.id;
    desc.kind = flow.kind;
    desc.number = flow.id;
    desc.flags = flow.flags;
    desc.value = flow.latencyNs;
    desc.name = flow.name.c_str();
    // The head is written with two further blocks, the 16-byte status block and the 8-byte address
    // block, both aligned to 2; they come back as blocks[1] and blocks[2] after the head in
    // blocks[0].
    dgcp_block_desc_group further = {{{kRxStatusBlockSize, kAlign2, 0}, {kAddressBlockSize, kAlign2, 0}}, nullptr};
    void *blocks[k_dgcp_chain_max_blocks] = {};
    if (arcp_record_head_write(&packet, &desc, blocks, &further) != AUD_SUCCESS) {
        return false;
    }
    auto *head = static_cast<uint8_t *>(blocks[0]);
    auto *status = static_cast<uint8_t *>(blocks[1]);
    auto *addresses = static_cast<uint8_t *>(blocks[2]);
    // The receive state is stored in one byte, so only its low 8 bits survive.
    status[kRxStatusState] = flow.receiveState;
    dgcp_be16_store(status + kRxStatusTransport, 1);
    dgcp_be16_store(status + kRxStatusSlots, static_cast<uint16_t>(flow.slots.size()));
    aurel_media_format format = singleFormat(flow.kind, flow.sampleRate, flow.encoding);
    // The format is written into the head at kHeadFormat after the blocks exist, since its place
    // is only known once the head is written.
    if (arcp_format_put(&packet, &format, head + kHeadFormat) != AUD_SUCCESS) {
        return false;
    }
    arcp_slot_map_writer writer;
    arcp_slot_map_init_at(&writer, &packet, status + kRxStatusSlotMap);
    // The slot map writer starts inside the status block at offset 14, and channelSlots feeds it
    // each channel once in ascending order.
    for (const auto &pair : channelSlots(flow)) {
        if (arcp_slot_map_put(&writer, pair.first, pair.second) != AUD_SUCCESS) {
            return false;
        }
    }
    if (arcp_slot_map_flush(&writer) != AUD_SUCCESS) {
        return false;
    }
    if (flow.address || flow.port) {
        arcp_sockaddr address;
        arcp_sockaddr_set_ipv4(&address, flow.address, flow.port);
        // A zero offset means the address could not be placed, which fails the whole record.
        uint16_t offset = arcp_sockaddr_put(&packet, &address, kAlign2);
        if (!offset) {
            return false;
        }
        addresses[kAddressCount] = 1;
        addresses[kAddressStatus] = 1;
        dgcp_offset_store(addresses + kAddressFirst, offset);
    }
    return true;
}

uint16_t answerRxFlows(Answer &answer, bool typed)
{
    uint16_t kind;
    uint16_t first = firstFlowOf(answer.request, typed, kind);
    // Untyped queries only list audio flows; typed ones use the requested kind, or all kinds.
    std::vector<uint16_t> positions = flowsFrom(answer.model.rxFlows, typed ? kind : kArcpKindAudio, first);
    return answerPage(answer, positions, [typed](Answer &a, const std::vector<uint16_t> &page) {
        dgcp_packet &packet = a.packet;
        if (typed) {
            if (!dgcp_packet_init_offset_list(&packet, static_cast<uint8_t>(page.size()))) {
                return false;
            }
            for (uint16_t position : page) {
                if (!writeRxRecord(a, a.model.rxFlows[position])) {
                    return false;
                }
            }
            return true;
        }
        if (!page.empty() && !dgcp_packet_init_array(&packet, static_cast<uint8_t>(page.size()), kOffsetItemSize)) {
            return false;
        }
        uint16_t channels = static_cast<uint16_t>(a.model.rx.size());
        // Older answers go through the routing model's legacy writer; the model's version decides
        // whether the fixed record form is used, and the receive channel count sizes both the
        // stand-alone flow and the record.
        bool fixed = a.model.version >= kVersionFixedRxFlows;
        for (uint16_t position : page) {
            DrFlow flow = toDrFlow(a.model.rxFlows[position], channels);
            if (!flow || arcp_rxflow_legacy_write(&packet, flow.get(), fixed, channels) != AUD_SUCCESS) {
                return false;
            }
        }
        return true;
    });
}

uint16_t answerRxFlowsOld(Answer &answer)
{
    return answerRxFlows(answer, false);
}

uint16_t answerRxFlowsTyped(Answer &answer)
{
    return answerRxFlows(answer, true);
}

uint16_t deleteRxFlows(Answer &answer, bool typed)
{
    return deleteFlows(answer, typed, answer.model.rxFlows, &ArcpKindLimits::rxFlows);
}

uint16_t answerRxFlowDeleteOld(Answer &answer)
{
    return deleteRxFlows(answer, false);
}

uint16_t answerRxFlowDeleteTyped(Answer &answer)
{
    return deleteRxFlows(answer, true);
}

// A configured flow replaces the one of its id (a free id when it has none)
// and subscribes the channels it carries: names from the slot list when it
// has one, else the flow's own device with each channel's current name.
uint16_t storeRxFlow(ArcpDeviceModel &model, ArcpRxFlow flow, const arcp_slot_list *slots)
{
    if (flow.id == 0) {
        flow.id = freeRxFlowId(model, flow.kind);
    }
    const ArcpKindLimits &limits = model.kindLimits(flow.kind);
    if (flow.id == 0 || flow.id > limits.rxFlows || flow.slots.size() > limits.rxFlowSlots) {
        return kArcpStatusInvalidData;
    }
    for (const auto &slot : flow.slots) {
        for (uint16_t channel : slot) {
            // Receive slots must name real channels 1 to rx.size(), and unlike transmit slots 0 is
            // refused; the indexing rx[channel - 1] below relies on this.
            if (channel == 0 || channel > model.rx.size()) {
                return kArcpStatusInvalidData;
            }
        }
    }
    // Every entry is checked before any channel changes, so a bad entry leaves the model
    // untouched; only a given list sets subscription name, device and status.
    if (slots) {
        for (uint32_t i = 0; i < slots->count; ++i) {
            const arcp_slot_entry &entry = slots->entries[i];
            if (entry.channel == 0 || entry.channel > model.rx.size()) {
                return kArcpStatusInvalidData;
            }
        }
        for (uint32_t i = 0; i < slots->count; ++i) {
            const arcp_slot_entry &entry = slots->entries[i];
            ArcpRxChannel &channel = model.rx[entry.channel - 1];
            channel.subscribedChannel = entry.name;
            channel.subscribedDevice = flow.device;
            channel.subscriptionStatus = model.subscribeStatus;
            channel.flowId = flow.id;
        }
    }
    // Every channel in the flow's slots is marked with the flow id, with or without a list.
    for (const auto &slot : flow.slots) {
        for (uint16_t channel : slot) {
            model.rx[channel - 1].flowId = flow.id;
        }
    }
    // The flow is passed by value so it can be moved into the model after its old entry of the
    // same kind and id is erased.
    eraseFlows(model.rxFlows, flow.kind, {flow.id});
    model.rxFlows.push_back(std::move(flow));
    return kArcpStatusSuccess;
}

// 0x3201: an older record; one with only its id deletes the flow.
uint16_t answerRxFlowConfigureOld(Answer &answer)
{
    ArcpDeviceModel &model = answer.model;
    // The layout check comes first; the record pointer is tested only after the flow is allocated,
    // and DrFlow frees the flow on either failure.
    if (!arcp_rxflow_legacy_check(answer.request.header)) {
        return kArcpStatusInvalidData;
    }
    const uint8_t *record = arcp_rxflow_legacy_get(answer.request.header, 0);
    uint16_t channels = static_cast<uint16_t>(model.rx.size());
    // Capacity follows the audio receive slot limit and the fixed address count of older records,
    // not the request.
    DrFlow flow(dr_rxflow_new_standalone(atLeastOne(model.kindLimits(kArcpKindAudio).rxFlowSlots),
                                         k_arcp_rxflow_fixed_addresses, atLeastOne(channels)));
    if (!record || !flow) {
        return kArcpStatusInvalidData;
    }
    // The kind is set before the read since older records carry none.
    flow->head.kind = kArcpKindAudio;
    if (arcp_rxflow_legacy_read(answer.request.header, record, flow.get()) != AUD_SUCCESS) {
        return kArcpStatusInvalidData;
    }
    // Neither slots nor addresses: delete that audio flow and succeed, even if it does not exist.
    if (flow->num_slots == 0 && flow->num_addresses == 0) {
        eraseFlows(model.rxFlows, kArcpKindAudio, {flow->head.id});
        return kArcpStatusSuccess;
    }
    ArcpRxFlow changed = fromDrFlow(*flow);
    changed.kind = kArcpKindAudio;
    // No list is passed, so only the flow ids of the listed channels change, not their
    // subscriptions.
    return storeRxFlow(model, changed, nullptr);
}

// Flow records with their channel lists (0x3240 and the 0x3241 answer).
bool buildRxRecordsWithLists(Answer &answer, const std::vector<uint16_t> &positions)
{
    dgcp_packet &packet = answer.packet;
    // One string table is reset once and shared by all records of the packet.
    arcp_rxflow_config_body_init(&packet);
    arcp_string_table strings;
    arcp_string_table_reset(&strings, k_arcp_string_table_max);
    uint16_t channels = static_cast<uint16_t>(answer.model.rx.size());
    for (uint16_t position : positions) {
        const ArcpRxFlow &source = answer.model.rxFlows[position];
        std::vector<arcp_slot_entry> entries;
        for (size_t s = 0; s < source.slots.size(); ++s) {
            for (uint16_t channel : source.slots[s]) {
                // Unlike channelSlots, one entry is made per appearance of a channel, with its
                // 1-based slot, its channel's subscription status and subscribed name; rx[channel
                // - 1] relies on storeRxFlow having admitted only channels 1 to rx.size().
                arcp_slot_entry entry{};
                entry.channel = channel;
                entry.value = static_cast<uint16_t>(s + 1);
                entry.flags = answer.model.rx[channel - 1].subscriptionStatus;
                std::strncpy(entry.name, answer.model.rx[channel - 1].subscribedChannel.c_str(),
                             sizeof(entry.name) - 1);
                entries.push_back(entry);
            }
        }
        // Count and capacity are both the number of entries built.
        arcp_slot_list list{static_cast<uint32_t>(entries.size()), static_cast<uint32_t>(entries.size()), source.id,
                            entries.data()};
        DrFlow flow = toDrFlow(source, channels);
        if (!flow || arcp_rxflow_record_write(&packet, flow.get(), &list, nullptr, nullptr, &strings) != AUD_SUCCESS) {
            return false;
        }
    }
    return true;
}

uint16_t answerRxFlowRecords(Answer &answer)
{
    uint16_t kind;
    uint16_t first = firstFlowOf(answer.request, false, kind);
    // The channel lists use an untyped range and list only audio flows; buildRxRecordsWithLists
    // serves as answerPage's builder here and is called directly by answerRxFlowConfigure.
    return answerPage(answer, flowsFrom(answer.model.rxFlows, kArcpKindAudio, first), buildRxRecordsWithLists);
}

// 0x3241: 44-byte records with their slot tables, or a stand-alone slot
// table for a flow the device has.
uint16_t answerRxFlowConfigure(Answer &answer)
{
    const Request &request = answer.request;
    // All changes go to a copy; any failure below returns before the copy is committed, so the
    // model stays as it was.
    ArcpDeviceModel changed = answer.model;
    const uint8_t *records[k_arcp_slot_list_max];
    unsigned int count = arcp_rxflow_record_collect(request.header, records, k_arcp_slot_list_max);
    // One entry buffer at the maximum serves every record's list and the stand-alone table in
    // turn.
    std::vector<arcp_slot_entry> entries(k_arcp_slot_list_max);
    uint16_t channels = static_cast<uint16_t>(changed.rx.size());
    std::vector<uint16_t> touched;
    for (unsigned int i = 0; i < count; ++i) {
        // Each record gets a new flow sized to the audio receive slot limit and the maximum
        // address count.
        DrFlow flow(dr_rxflow_new_standalone(atLeastOne(changed.kindLimits(kArcpKindAudio).rxFlowSlots),
                                             k_arcp_flow_max_addresses, atLeastOne(channels)));
        arcp_slot_list list{0, static_cast<uint32_t>(entries.size()), 0, entries.data()};
        if (!flow) {
            return kArcpStatusInvalidData;
        }
        flow->head.kind = kArcpKindAudio;
        if (arcp_rxflow_record_read(request.header, records[i], flow.get(), k_arcp_flow_max_addresses, &list) !=
            AUD_SUCCESS) {
            return kArcpStatusInvalidData;
        }
        ArcpRxFlow configured = fromDrFlow(*flow);
        configured.kind = kArcpKindAudio;
        // Template flows name their slots per channel: each listed channel
        // gets the slot its entry gives, or the next one.
        if (configured.slots.empty() && list.count) {
            for (uint32_t e = 0; e < list.count; ++e) {
                // An entry with value 0 takes the slot after the last one; for example, values 2,
                // 0, 0 for channels 5, 6, 7 give slots {}, {5}, {6}, {7}.
                size_t slot = entries[e].value ? entries[e].value : configured.slots.size() + 1;
                if (configured.slots.size() < slot) {
                    configured.slots.resize(slot);
                }
                configured.slots[slot - 1].push_back(entries[e].channel);
            }
        }
        uint16_t status = storeRxFlow(changed, configured, &list);
        if (status != kArcpStatusSuccess) {
            return status;
        }
        // storeRxFlow appends the stored flow last, so back() holds its id, including one it
        // picked.
        touched.push_back(changed.rxFlows.back().id);
    }
    // The offset needs bytes 14 and 15, so the request must be longer than 15 bytes; a zero offset
    // means there is no stand-alone table.
    uint16_t tableOffset = request.length > kConfigTableField + 1 ? dgcp_offset_load(request.bytes + kConfigTableField)
                                                                 : 0;
    if (tableOffset) {
        arcp_slot_list list{0, static_cast<uint32_t>(entries.size()), 0, entries.data()};
        if (arcp_slot_table_read(request.header, tableOffset, &list) != AUD_SUCCESS) {
            return kArcpStatusInvalidData;
        }
        // The stand-alone table must name an audio flow already in the working copy, including one
        // configured by a record above.
        auto it = std::find_if(changed.rxFlows.begin(), changed.rxFlows.end(),
                               [&](const ArcpRxFlow &f) { return f.kind == kArcpKindAudio && f.id == list.flow_id; });
        if (it == changed.rxFlows.end()) {
            return kArcpStatusInvalidData;
        }
        ArcpRxFlow flow = *it;
        // Storing the flow again with the table's list refreshes the subscriptions of the listed
        // channels.
        uint16_t status = storeRxFlow(changed, flow, &list);
        if (status != kArcpStatusSuccess) {
            return status;
        }
        touched.push_back(flow.id);
    }
    // A request with neither records nor a stand-alone table changes nothing and is refused.
    if (touched.empty()) {
        return kArcpStatusInvalidData;
    }
    answer.model = std::move(changed);
    // The answer lists the touched audio flows in model order; a flow touched twice is listed
    // once.
    std::vector<uint16_t> positions;
    for (size_t i = 0; i < answer.model.rxFlows.size(); ++i) {
        const ArcpRxFlow &flow = answer.model.rxFlows[i];
        if (flow.kind == kArcpKindAudio && std::find(touched.begin(), touched.end(), flow.id) != touched.end()) {
            positions.push_back(static_cast<uint16_t>(i));
        }
    }
    answer.start();
    // The model stays changed even when the answer does not fit and kArcpStatusMsgSize is
    // returned.
    return buildRxRecordsWithLists(answer, positions) ? kArcpStatusSuccess : kArcpStatusMsgSize;
}

} // namespace

// Each operation has an older and a typed opcode, mapped to answer functions that share one helper
// and differ in the typed flag, except the receive configure and channel list routes.
const Route kFlowRoutes[] = {
    {ARCP_OP_TXFLOWS, answerTxFlowsOld},
    {ARCP_OP_TXFLOWS_TYPED, answerTxFlowsTyped},
    {ARCP_OP_TXFLOW_CREATE, answerTxFlowCreateOld},
    {ARCP_OP_TXFLOW_CREATE_TYPED, answerTxFlowCreateTyped},
    {ARCP_OP_TXFLOW_DELETE, answerTxFlowDeleteOld},
    {ARCP_OP_TXFLOW_DELETE_TYPED, answerTxFlowDeleteTyped},
    {ARCP_OP_RXFLOWS, answerRxFlowsOld},
    {ARCP_OP_RXFLOWS_TYPED, answerRxFlowsTyped},
    {ARCP_OP_RXFLOW_CONFIGURE, answerRxFlowConfigureOld},
    {ARCP_OP_RXFLOW_CONFIGURE_RECORD, answerRxFlowConfigure},
    {ARCP_OP_RXFLOW_CHANNEL_LISTS, answerRxFlowRecords},
    {ARCP_OP_RXFLOW_DELETE, answerRxFlowDeleteOld},
    {ARCP_OP_RXFLOW_DELETE_TYPED, answerRxFlowDeleteTyped},
};
// The count follows the array, so adding a route needs no other change.
const size_t kFlowRouteCount = sizeof(kFlowRoutes) / sizeof(kFlowRoutes[0]);

} // namespace vexa::test::arcp_fake
