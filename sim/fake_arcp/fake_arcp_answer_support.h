// What the fake ARCP device's answer files share: the request being
// answered, the answer under construction, reading of the request bodies
// (range queries, typed queries, name items, sized arrays) and the paging of
// long lists. Only the answer files include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "aurel_formats.h"
#include "dgcp_packet.h"
#include "fake_arcp_model.h"

namespace vexa::test::arcp_fake {

constexpr unsigned int kAlign2 = 1;  // shift
constexpr unsigned int kAlign4 = 2;  // shift
// Record flag: a reference level block (or level) is given.
constexpr uint32_t kFlagHasLevel = 0x100;
// Reference level block {size, rest, BE16 level}.
constexpr uint32_t kLevelBlockSize = 4;
constexpr uint32_t kLevelBlockValue = 2;
// Record head fields the answers fill after arcp_record_head_write.
constexpr uint32_t kHeadFormat = 22;
// Typed queries over every kind name device-wide ids.
constexpr uint16_t kTypedAllKinds = 1;
constexpr uint16_t kJpeg2000 = 129;
// Sized array: byte 16 item size, byte 18 capacity, byte 19 count, items
// from byte 20.
constexpr uint32_t kSizedItemSizeOffset = 16;
constexpr uint32_t kSizedCapacityOffset = 18;
constexpr uint32_t kSizedCountOffset = 19;
constexpr uint32_t kSizedItemsOffset = 20;

struct Request {
    const dgcp_header *header;
    const uint8_t *bytes;
    uint16_t length;
};

// One answer under construction.
struct Answer {
    ArcpDeviceModel &model;
    const Request &request;
    dgcp_packet packet{};

    // Resets the packet to the bare response header.
    void start();
};

using Handler = uint16_t (*)(Answer &);

struct Route {
    uint16_t opcode;
    Handler handler;
};

// The routes of each answer file.
extern const Route kDeviceRoutes[];
extern const size_t kDeviceRouteCount;
extern const Route kTxRoutes[];
extern const size_t kTxRouteCount;
extern const Route kFlowRoutes[];
extern const size_t kFlowRouteCount;
extern const Route kPropertyRoutes[];
extern const size_t kPropertyRouteCount;

std::string currentName(const std::string &name, const std::string &defaultName);

// Ids named by an old-layout range query, in order, limited to 1..count.
// False when the body is not a whole range list or a range names no id.
bool rangeIds(const Request &request, uint16_t count, std::vector<uint16_t> &ids);

// Ids named by a typed range query: type 0 or 1 ranges are device-wide
// ids, a media kind's ranges are numbers within that kind.
bool typedIds(const Request &request, uint16_t count, const std::function<uint16_t(uint16_t)> &kindCount,
              const std::function<uint16_t(uint16_t, uint16_t)> &idOf, std::vector<uint16_t> &ids);

// A string at an offset of the request, or nullptr (offset 0 or a string
// that does not end inside the packet).
const char *requestString(const Request &request, const uint8_t *field, uint32_t lower);

// Request items of a reserved array whose item size the request does not
// state: the first candidate size whose items lie in the packet and whose
// name offsets (the BE16 fields 1..nameFields) all point to strings behind
// the items.
uint32_t namedItemSize(const Request &request, const uint32_t *candidates, size_t count, unsigned int nameFields);

// Items of a reserved array of a known item size; false when they do not
// lie in the packet.
bool reservedItems(const Request &request, uint32_t itemSize, std::vector<const uint8_t *> &items);
// Items of a sized array whose item size is at least minimum.
bool sizedItems(const Request &request, uint32_t minimum, std::vector<const uint8_t *> &items);

// Answers the longest prefix of ids that fits the page size and the packet:
// build(answer, first n ids) fills the body and answers false when the
// packet is full. 0x8112 when ids remain.
uint16_t answerPage(Answer &answer, const std::vector<uint16_t> &ids,
                    const std::function<bool(Answer &, const std::vector<uint16_t> &)> &build);

aurel_media_format channelFormat(uint16_t kind, uint32_t sampleRate, uint16_t encoding);
bool putLevelBlock(dgcp_packet &packet, uint8_t *field, int16_t level);
// Stores the offset of a non-empty string (0 for an empty one).
bool putString(dgcp_packet &packet, uint8_t *field, const std::string &text);
// A name the device takes for a channel or label: 1 to 32 characters
// without "@", "." or "=".
bool channelNameValid(const char *name);

} // namespace vexa::test::arcp_fake
