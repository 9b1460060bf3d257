/*
 * Holds the helpers that the fake ARCP device's answer handlers share. Answer::start resets the
 * response to a bare header. rangeIds, typedIds and the item readers turn a request body into
 * channel ids or item pointers after checking that what they name lies in the packet. answerPage
 * fits as many ids as the page size and the packet allow. The put helpers write formats, level
 * blocks and string offsets into the packet being built. Each build starts from start(), so a
 * half-built body from a failed try never survives.
 */
#include "fake_arcp_answer_support.h"

#include "arcp_header.h"
#include "fake_arcp_answers.h"

#include <cstring>

namespace vexa::test::arcp_fake {

void Answer::start()
{
    packet.capacity = 0;
    dgcp_header *header = dgcp_packet_header(&packet);
    dgcp_header_init_response(header, request.header);
    // The device speaks its own version, whatever the request's.
    dgcp_be16_store(header->bytes, model.version);
    // The length covers the header only, so the body starts empty.
    dgcp_packet_set_length(&packet, k_dgcp_header_size);
}

std::string currentName(const std::string &name, const std::string &defaultName)
{
    // An empty name means the default name; e.g. name "" with default "Input 3" gives "Input 3".
    return name.empty() ? defaultName : name;
}

// ---------------------------------------------------------------------------
// Reading requests

bool rangeIds(const Request &request, uint16_t count, std::vector<uint16_t> &ids)
{
    // The body must reach the list items and form a whole range list before any range is read.
    if (request.length < k_dgcp_list_items_offset || arcp_range_query_check_length(request.header) != 1) {
        return false;
    }
    unsigned int ranges = arcp_range_query_get_count(request.header);
    for (unsigned int i = 0; i < ranges; ++i) {
        arcp_range range;
        if (arcp_range_query_get(request.header, i, &range) != AUD_SUCCESS) {
            return false;
        }
        // An open range past the last id names nothing; that is an empty
        // answer, not a fault.
        if (range.first > count && range.last == 0) {
            continue;
        }
        // Any other range that the clamp cannot fit into 1..count fails the whole query, even
        // after earlier ranges added ids.
        if (!arcp_range_clamp(&range.first, &range.last, count)) {
            return false;
        }
        // The counter is 32-bit, so a range ending at 65535 cannot wrap and loop forever.
        for (uint32_t id = range.first; id <= range.last; ++id) {
            ids.push_back(static_cast<uint16_t>(id));
        }
    }
    return true;
}

// kindCount gives how many channels a kind has, and idOf maps (kind, number within the kind) to
// the device-wide id.
bool typedIds(const Request &request, uint16_t count, const std::function<uint16_t(uint16_t)> &kindCount,
              const std::function<uint16_t(uint16_t, uint16_t)> &idOf, std::vector<uint16_t> &ids)
{
    if (arcp_typed_query_check_length(request.header) != 1) {
        return false;
    }
    unsigned int ranges = arcp_typed_query_get_count(request.header);
    for (unsigned int i = 0; i < ranges; ++i) {
        arcp_typed_range range;
        if (arcp_typed_query_get(request.header, i, &range) != AUD_SUCCESS) {
            return false;
        }
        // Types 0 and 1 both mean device-wide ids, bounded by count; any other type is a media
        // kind, bounded by that kind's own count.
        bool allKinds = range.type <= kTypedAllKinds;
        uint16_t limit = allKinds ? count : kindCount(range.type);
        if (range.first > limit && range.last == 0) {
            continue;
        }
        uint16_t first = range.first, last = range.last;
        if (!arcp_range_clamp(&first, &last, limit)) {
            return false;
        }
        // A 32-bit counter again, for the same reason as in rangeIds.
        for (uint32_t n = first; n <= last; ++n) {
            ids.push_back(allKinds ? static_cast<uint16_t>(n) : idOf(range.type, static_cast<uint16_t>(n)));
        }
    }
    return true;
}

const char *requestString(const Request &request, const uint8_t *field, uint32_t lower)
{
    // lower passes straight through; namedItemSize passes the end of the items, and the handlers
    // pass 0.
    return dgcp_offset_resolve_string(request.header, dgcp_offset_load(field), lower, 0, nullptr);
}

uint32_t namedItemSize(const Request &request, const uint32_t *candidates, size_t count, unsigned int nameFields)
{
    // The list header is read without a length check, so callers must first make sure the request
    // reaches the list items, as answerSubscribe does.
    const uint8_t *bytes = request.bytes;
    uint32_t capacity = bytes[k_dgcp_list_capacity_offset];
    uint32_t items = bytes[k_dgcp_list_count_offset];
    // Capacity is raised to the count so that the items actually present always lie before end.
    if (capacity < items) {
        capacity = items;
    }
    for (size_t c = 0; c < count; ++c) {
        uint32_t size = candidates[c];
        // Example: capacity 2 with candidates 20 then 6. Size 20 needs the packet to reach the
        // items offset plus 40 bytes. If the packet is shorter, or any name fails to resolve to a
        // string behind that point, size 6 is tried; 0 means none fitted.
        uint32_t end = k_dgcp_list_items_offset + capacity * size;
        if (end > request.length) {
            continue;
        }
        bool fits = true;
        for (uint32_t i = 0; fits && i < items; ++i) {
            const uint8_t *item = bytes + k_dgcp_list_items_offset + i * size;
            for (unsigned int f = 1; fits && f <= nameFields; ++f) {
                // Field f lies at byte 2f of the item (the id is at byte 0), and an offset of 0
                // counts as a valid absent name.
                fits = dgcp_offset_load(item + 2 * f) == 0 || requestString(request, item + 2 * f, end) != nullptr;
            }
        }
        if (fits) {
            return size;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Paging

uint16_t answerPage(Answer &answer, const std::vector<uint16_t> &ids,
                    const std::function<bool(Answer &, const std::vector<uint16_t> &)> &build)
{
    size_t n = ids.size();
    // A page size of 0 means no page limit.
    if (answer.model.pageSize && n > answer.model.pageSize) {
        n = answer.model.pageSize;
    }
    // The prefix shrinks one id at a time until build fits; e.g. 10 ids with page size 4 tries 4,
    // then 3 and so on, and any fit returns More because ids remain.
    for (; n > 0; --n) {
        answer.start();
        std::vector<uint16_t> page(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
        if (build(answer, page)) {
            return n < ids.size() ? kArcpStatusMore : kArcpStatusSuccess;
        }
    }
    // This point is reached when no non-empty prefix fitted or ids is empty; an empty id list
    // still gets an empty body built, answered as success.
    answer.start();
    if (ids.empty() && build(answer, ids)) {
        return kArcpStatusSuccess;
    }
    // If even a single id does not fit, the answer is a bare header with the message-size status.
    answer.start();
    return kArcpStatusMsgSize;
}

aurel_media_format channelFormat(uint16_t kind, uint32_t sampleRate, uint16_t encoding)
{
    // Audio gets a rate and encoding set with the one given encoding, video a fixed encoding, and
    // any other kind only its kind.
    aurel_media_format format{};
    format.kind = kind;
    if (kind == kArcpKindAudio) {
        format.is_set = 1;
        format.body.audio_set.sample_rate = sampleRate;
        aurel_formats_add_encoding(&format.body.audio_set, encoding);
    } else if (kind == kArcpKindVideo) {
        format.body.video.encoding = kJpeg2000;
    }
    return format;
}

bool putLevelBlock(dgcp_packet &packet, uint8_t *field, int16_t level)
{
    // The block is found or added through the offset in field; null means the packet is full. The
    // cast keeps the bits of a negative level.
    auto *block = static_cast<uint8_t *>(dgcp_packet_get_or_add_block(&packet, kLevelBlockSize, kAlign2, field));
    if (!block) {
        return false;
    }
    dgcp_be16_store(block + kLevelBlockValue, static_cast<uint16_t>(level));
    return true;
}

bool putString(dgcp_packet &packet, uint8_t *field, const std::string &text)
{
    // An empty string writes offset 0 instead of adding a string, and offset 0 from the add means
    // the packet had no room.
    if (text.empty()) {
        dgcp_offset_store(field, 0);
        return true;
    }
    uint16_t offset = dgcp_packet_add_string(&packet, text.c_str());
    dgcp_offset_store(field, offset);
    return offset != 0;
}


bool reservedItems(const Request &request, uint32_t itemSize, std::vector<const uint8_t *> &items)
{
    if (request.length < k_dgcp_list_items_offset) {
        return false;
    }
    // The count is one byte, so at most 255 items of the fixed size are checked against the packet
    // length.
    uint32_t count = request.bytes[k_dgcp_list_count_offset];
    if (k_dgcp_list_items_offset + count * itemSize > request.length) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        items.push_back(request.bytes + k_dgcp_list_items_offset + i * itemSize);
    }
    return true;
}

bool sizedItems(const Request &request, uint32_t minimum, std::vector<const uint8_t *> &items)
{
    if (request.length < kSizedItemsOffset) {
        return false;
    }
    // The request gives its own item size, which may exceed minimum; e.g. size 8 with count 3
    // needs a length of at least 20 + 24 = 44.
    uint32_t size = request.bytes[kSizedItemSizeOffset];
    uint32_t capacity = request.bytes[kSizedCapacityOffset];
    uint32_t count = request.bytes[kSizedCountOffset];
    // Counts from the wire: every item they name must lie in the packet.
    if (size < minimum || count > capacity || kSizedItemsOffset + count * size > request.length) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        items.push_back(request.bytes + kSizedItemsOffset + i * size);
    }
    return true;
}

bool channelNameValid(const char *name)
{
    // A null name is refused before the name check runs.
    return name && arcp_name_is_valid(name);
}

} // namespace vexa::test::arcp_fake
