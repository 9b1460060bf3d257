/*
 * Keeps a JSON tree under a byte budget fixed at construction. Each member or array element costs
 * a 16-byte slot and each distinct stored text its length plus one; a request past the capacity
 * fails and marks the document overflowed. Parsing feeds nlohmann's SAX events into the tree
 * through JsonDocumentSax, which can keep only the parts that a second document names as a filter,
 * and stops past ten levels of nesting. JsonValue holds a document pointer and a path of steps and
 * resolves it on every access; writes make missing parts through JsonValueAccess. Output goes
 * through its own writer for strings, numbers and raw text.
 */
#include "json_document.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>

namespace vexa::telemetry {

namespace {

using Json = nlohmann::ordered_json;

// Memory a member or an element takes on the controller (its slot).
const std::size_t k_json_slot_size = 16;
// Containers nested deeper than this make parse() fail with TooDeep.
const int k_json_nesting_limit = 10;
// Raw JSON text is kept as a binary value with this subtype, which only this
// module writes and which serialize() writes out verbatim.
const std::uint8_t k_json_raw_subtype = 0x52;

bool json_is_raw(const Json &node)
{
    // Only a binary with this exact subtype is raw text; any other binary value is written out as
    // null.
    return node.is_binary() && node.get_binary().has_subtype() && node.get_binary().subtype() == k_json_raw_subtype;
}

std::string json_raw_text(const Json &node)
{
    const auto &bytes = node.get_binary();
    return std::string(bytes.begin(), bytes.end());
}

// Length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
std::size_t json_utf8_length(const std::string &text, std::size_t i)
{
    // The caller keeps i below text.size(); the later length check covers only the bytes after the
    // lead byte.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80)
        return 1;
    std::size_t length = 0;
    // Bounds for the second byte: any continuation byte, unless the lead byte narrows them below.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only encode overlong two-byte forms, and F5 and above lie past U+10FFFF.
    // Those leads, and stray continuation bytes, fall to the final else and return 0.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0; // no overlong forms
        if (c == 0xED)
            high = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        if (c == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed, for example a lone E2 as the
    // last byte.
    if (i + length > text.size())
        return 0;
    // Example: E0 80 80 fails here, because E0 needs its second byte in A0 to BF.
    const unsigned char second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high)
        return 0;
    // Bytes after the second only need the 10xxxxxx form.
    for (std::size_t k = 2; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

void json_write_escaped_byte(unsigned char c, std::string &out)
{
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
    out += escaped;
}

void json_write_string(const std::string &text, std::string &out)
{
    out += '"';
    // i advances inside the loop: by one for a single byte, or by the sequence length for
    // well-formed UTF-8.
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Other controls below 0x20 have no short escape. DEL (0x7F) is below 0x80 and goes
            // out unchanged.
            if (c < 0x20) {
                json_write_escaped_byte(c, out);
            } else if (c >= 0x80) {
                // UTF-8 goes out as it is. A byte that is not part of
                // well-formed UTF-8 (a name typed in another encoding) is
                // written as the character of its value, so that the text
                // stays readable JSON for every reader, this one included.
                const std::size_t length = json_utf8_length(text, i);
                if (length == 0) {
                    json_write_escaped_byte(c, out);
                } else {
                    out.append(text, i, length);
                    i += length;
                    continue;
                }
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

// Numbers as the controller's JSON writer prints them, which the cloud and
// the stored files have always seen: a whole value without a fraction
// ("30", not "30.0"), and null for values JSON cannot carry.
void json_write_float(double value, std::string &out)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    constexpr double k_largest_exact_whole = 9007199254740992.0; // 2^53
    // Example: 30.0 prints "30" and -0.0 prints "0". 2.5, or 1e20 (which is past 2^53), falls
    // through to nlohmann's own formatting. Below 2^53 the cast to long long is exact.
    if (value == std::trunc(value) && std::fabs(value) < k_largest_exact_whole) {
        out += std::to_string(static_cast<long long>(value));
        return;
    }
    out += Json(value).dump();
}

void json_write(const Json &node, std::string &out)
{
    switch (node.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        out += "null";
        break;
    case Json::value_t::boolean:
        out += node.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        out += node.dump();
        break;
    case Json::value_t::number_float:
        json_write_float(node.get<double>(), out);
        break;
    case Json::value_t::string:
        json_write_string(node.get_ref<const std::string &>(), out);
        break;
    case Json::value_t::binary:
        // Raw text is appended unchecked, so the output is valid JSON only if the text stored
        // through JsonRaw was.
        if (json_is_raw(node))
            out += json_raw_text(node);
        else
            out += "null";
        break;
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        // ordered_json keeps members in insertion order, so objects come out in the order they
        // were parsed or set.
        for (const auto &member : node.items()) {
            if (!first)
                out += ',';
            first = false;
            json_write_string(member.key(), out);
            out += ':';
            json_write(member.value(), out);
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto &element : node) {
            if (!first)
                out += ',';
            first = false;
            json_write(element, out);
        }
        out += ']';
        break;
    }
    }
}

// What a filter says about one value: keep it whole, keep the parts that a
// nested filter names, or skip it.
enum class FilterVerdict { KeepAll, Nested, Skip };

// A null pointer means no filter. true keeps, false skips, and an object or array descends; any
// other filter value, a JSON null among them, skips.
FilterVerdict json_filter_verdict(const Json *filter)
{
    if (!filter)
        return FilterVerdict::KeepAll;
    if (filter->is_boolean())
        return filter->get<bool>() ? FilterVerdict::KeepAll : FilterVerdict::Skip;
    if (filter->is_object() || filter->is_array())
        return FilterVerdict::Nested;
    return FilterVerdict::Skip;
}

// The filter that applies to member `key` of an object filtered by `filter`;
// null means keep all, a pointer to `k_skip` means skip.
const Json k_json_skip = false;

// k_json_skip is one shared false value, so a pointer to it can be returned without allocating.
// Example: with filter {"id":true,"*":{"v":true}}, member "id" is kept whole and every other
// member takes the nested {"v":true}. A filter that is not an object skips every member.
const Json *json_member_filter(const Json *filter, const std::string &key)
{
    if (!filter)
        return nullptr;
    if (!filter->is_object())
        return &k_json_skip;
    auto it = filter->find(key);
    if (it != filter->end())
        return &*it;
    it = filter->find("*");
    if (it != filter->end())
        return &*it;
    return &k_json_skip;
}

// The first element of an array filter applies to every element; [] or a non-array filter skips
// them all.
const Json *json_element_filter(const Json *filter)
{
    if (!filter)
        return nullptr;
    if (!filter->is_array() || filter->empty())
        return &k_json_skip;
    return &(*filter)[0];
}

// The node at the end of the path, or null when the path does not exist.
template <typename Path> const Json *json_find(const Json &root, const Path &path)
{
    // Only reads: a missing member, an index at or past the size, or a step of the wrong kind
    // gives null without changing the tree.
    const Json *node = &root;
    for (const auto &step : path) {
        if (step.isIndex) {
            if (!node->is_array() || step.index >= node->size())
                return nullptr;
            node = &(*node)[step.index];
        } else {
            if (!node->is_object())
                return nullptr;
            auto it = node->find(step.key);
            if (it == node->end())
                return nullptr;
            node = &*it;
        }
    }
    return node;
}

} // namespace

// Quotes and escapes a text exactly as the document writer does.
std::string jsonString(const std::string &text)
{
    std::string out;
    json_write_string(text, out);
    return out;
}

// The strings set serves the budget: stringCost looks texts up there so that each distinct text is
// charged once.
struct JsonDocument::Tree {
    Json root;
    // Every text the document holds a copy of; an equal text is stored once.
    std::set<std::string> strings;
};

const char *jsonErrorName(JsonError error)
{
    switch (error) {
    case JsonError::Ok: return "Ok";
    case JsonError::EmptyInput: return "EmptyInput";
    case JsonError::IncompleteInput: return "IncompleteInput";
    case JsonError::InvalidInput: return "InvalidInput";
    case JsonError::NoMemory: return "NoMemory";
    case JsonError::TooDeep: return "TooDeep";
    }
    // Reached only for a value outside the enumerators.
    return "InvalidInput";
}

// Access to a document's tree and budget for the parser and for values:
// finds or makes paths, charging every slot and copied text to the budget.
struct JsonValueAccess {
    // Forwards to JsonDocument's private budget calls, for JsonDocumentSax.
    static bool reserve(JsonDocument &doc, std::size_t bytes) { return doc.reserve(bytes); }
    static bool storeString(JsonDocument &doc, const std::string &text) { return doc.storeString(text); }

    static const Json *find(const JsonValue &value)
    {
        return json_find(value.doc_->tree_->root, value.path_);
    }

    // Whether the value exists and passes the test.
    template <typename Test> static bool holds(const JsonValue &value, Test test)
    {
        const Json *node = find(value);
        return node && test(*node);
    }

    static Json *findMutable(const JsonValue &value)
    {
        // A read-only value yields null, so remove() through it changes nothing.
        if (value.readOnly_)
            return nullptr;
        return const_cast<Json *>(find(value));
    }

    // The node at the end of the path, made as needed; null when the path
    // cannot be made (read-only, wrong kind on the way, or out of memory).
    static Json *makePath(const JsonValue &value)
    {
        if (value.readOnly_)
            return nullptr;
        JsonDocument &doc = *value.doc_;
        Json *node = &doc.tree_->root;
        for (const auto &step : value.path_) {
            if (step.isIndex) {
                // A null node on the path turns into the container the step needs; a node of the
                // other kind, or a scalar, ends the walk with null.
                if (node->is_null())
                    *node = Json::array();
                if (!node->is_array())
                    return nullptr;
                if (step.index >= node->size()) {
                    // Example: on an array of size 2, index 4 needs 3 new null elements, which is
                    // 48 bytes. The free bytes are divided by the slot size instead of multiplying
                    // the count, so a huge index cannot wrap the product.
                    const std::size_t missing = step.index - node->size() + 1;
                    if (missing > (doc.capacity_ - doc.used_) / k_json_slot_size) {
                        doc.overflowed_ = true;
                        return nullptr;
                    }
                    // This reserve cannot fail after the check above; the nulls then fill the
                    // array up to and including the index.
                    doc.reserve(missing * k_json_slot_size);
                    while (node->size() <= step.index)
                        node->push_back(nullptr);
                }
                node = &(*node)[step.index];
            } else {
                if (node->is_null())
                    *node = Json::object();
                if (!node->is_object())
                    return nullptr;
                auto it = node->find(step.key);
                if (it == node->end()) {
                    // Only std::string keys (keyCopied) are charged for their text; const char*
                    // keys cost just the slot.
                    const std::size_t keyCost = step.keyCopied ? doc.stringCost(step.key) : 0;
                    if (!doc.reserve(k_json_slot_size + keyCost))
                        return nullptr;
                    // keyCost is 0 when the text is already in the set, so nothing is inserted
                    // twice.
                    if (keyCost)
                        doc.tree_->strings.insert(step.key);
                    node = &(*node)[step.key];
                } else {
                    node = &*it;
                }
            }
        }
        return node;
    }

    // Copies src into dst, charging slots and strings; stops at the first
    // part that does not fit.
    static bool copy(JsonDocument &doc, Json &dst, const Json &src)
    {
        // Each member is charged its key text and a slot before its value is copied; on the first
        // failure, dst keeps what was built so far.
        if (src.is_object()) {
            dst = Json::object();
            for (const auto &member : src.items()) {
                if (!doc.storeString(member.key()) || !doc.reserve(k_json_slot_size))
                    return false;
                Json &child = dst[member.key()];
                if (!copy(doc, child, member.value()))
                    return false;
            }
            return true;
        }
        if (src.is_array()) {
            dst = Json::array();
            for (const auto &element : src) {
                if (!doc.reserve(k_json_slot_size))
                    return false;
                dst.push_back(nullptr);
                if (!copy(doc, dst.back(), element))
                    return false;
            }
            return true;
        }
        // Scalars cost nothing beyond their slot, except for the texts of strings and raw values.
        if (src.is_string() && !doc.storeString(src.get_ref<const std::string &>()))
            return false;
        if (json_is_raw(src) && !doc.storeString(json_raw_text(src)))
            return false;
        dst = src;
        return true;
    }

    // A scalar set here costs only the slots that makePath charges; a const char* string also
    // comes this way, uncharged.
    static bool assign(const JsonValue &value, Json scalar)
    {
        Json *node = makePath(value);
        if (!node)
            return false;
        *node = std::move(scalar);
        return true;
    }

    static bool assignCopied(const JsonValue &value, Json stored, const std::string &text)
    {
        // The path is made before the text is charged, so when the text fails its slots stay in
        // place and stay charged.
        Json *node = makePath(value);
        if (!node)
            return false;
        if (!value.doc_->storeString(text)) {
            // The slot is there but its text is not: it reads null.
            *node = nullptr;
            return false;
        }
        *node = std::move(stored);
        return true;
    }
};

// ---------------------------------------------------------------------------
// Parsing: nlohmann's SAX events build the tree directly, so that what was
// read before an error stays in the document and every slot and string is
// counted against the budget as it arrives.

namespace {

// Receives nlohmann's SAX calls for one parse. frames_ mirrors the open containers. key() leaves
// the member name and its filter pending for the next value, and place() decides where that value
// goes. Every false return stops the parse, and error_ records the first cause.
class JsonDocumentSax {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    JsonDocumentSax(JsonDocument &doc, Json &root, const Json *filter) : doc_(doc), root_(root), rootFilter_(filter) {}

    JsonError error() const { return error_; }

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(number_float_t value, const string_t &) { return scalar(Json(value)); }
    // Binary events are refused as invalid input.
    bool binary(binary_t &) { return fail(JsonError::InvalidInput); }

    bool string(string_t &value)
    {
        // place() is called as for a scalar, so a nested filter never admits a string.
        Json *slot = nullptr;
        if (!place(false, false, slot))
            return false;
        if (!slot)
            return true;
        // The text is charged before it is stored; on NoMemory the slot keeps the null it was made
        // with.
        if (!takeString(value))
            return false;
        *slot = value;
        return true;
    }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }

    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t &key)
    {
        // key() only arrives inside an object, so frames_ has a back.
        Frame &frame = frames_.back();
        pendingKey_ = key;
        pendingMember_ = nullptr;
        // Inside a skipped container, every member is skipped too.
        if (!frame.node) {
            pendingFilter_ = &k_json_skip;
            return true;
        }
        pendingFilter_ = json_member_filter(frame.filter, key);
        // A member kept whole is made at once (as null), so that a text cut
        // after its name still shows the name; a member whose filter depends
        // on the value's kind waits for the value.
        if (json_filter_verdict(pendingFilter_) == FilterVerdict::KeepAll)
            return makeMember(frame, pendingMember_);
        return true;
    }

    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &)
    {
        // Only the first error is kept. A position past the input's length is taken as the text
        // ending early (IncompleteInput), and any other position as InvalidInput.
        if (error_ == JsonError::Ok)
            error_ = position > inputLength_ ? JsonError::IncompleteInput : JsonError::InvalidInput;
        return false;
    }

    void setInputLength(std::size_t length) { inputLength_ = length; }

private:
    struct Frame {
        Json *node;          // null while the container is being skipped
        const Json *filter;  // filter of the container itself
    };

    bool fail(JsonError error)
    {
        if (error_ == JsonError::Ok)
            error_ = error;
        return false;
    }

    bool takeString(const std::string &text)
    {
        if (!JsonValueAccess::storeString(doc_, text))
            return fail(JsonError::NoMemory);
        return true;
    }

    bool takeSlot()
    {
        if (!JsonValueAccess::reserve(doc_, k_json_slot_size))
            return fail(JsonError::NoMemory);
        return true;
    }

    bool makeMember(Frame &frame, Json *&member)
    {
        // A repeated key resets the earlier member to null and reuses it without a new charge, so
        // the last value wins and keeps the first one's place.
        auto it = frame.node->find(pendingKey_);
        if (it != frame.node->end()) {
            *it = nullptr;
            member = &*it;
            return true;
        }
        // A new member costs its name text and a slot.
        if (!takeString(pendingKey_) || !takeSlot())
            return false;
        member = &(*frame.node)[pendingKey_];
        return true;
    }

    // Finds where the next value goes: `slot` is null when it is skipped.
    // `filter` receives the filter that applies to the value itself.
    bool place(bool isContainer, bool isObject, Json *&slot, const Json **filter = nullptr)
    {
        // Three cases: the root value, an element of an open array, or the pending member of an
        // open object. In each, a value the filter does not allow leaves slot null.
        slot = nullptr;
        const Json *valueFilter = nullptr;
        if (frames_.empty()) {
            valueFilter = rootFilter_;
            if (valueAllowed(valueFilter, isContainer, isObject))
                slot = &root_;
        } else {
            Frame &frame = frames_.back();
            if (!frame.node) {
                // inside a skipped container
            } else if (frame.node->is_array()) {
                valueFilter = json_element_filter(frame.filter);
                if (valueAllowed(valueFilter, isContainer, isObject)) {
                    if (!takeSlot())
                        return false;
                    frame.node->push_back(nullptr);
                    slot = &frame.node->back();
                }
            } else {
                valueFilter = pendingFilter_;
                // A member made early by key() is used whatever kind the value has, since its
                // filter keeps all.
                if (pendingMember_) {
                    slot = pendingMember_;
                } else if (valueAllowed(valueFilter, isContainer, isObject)) {
                    if (!makeMember(frame, slot))
                        return false;
                }
                // Cleared so that the next key's value cannot reuse this member.
                pendingMember_ = nullptr;
            }
        }
        if (filter)
            *filter = valueFilter;
        return true;
    }

    static bool valueAllowed(const Json *filter, bool isContainer, bool isObject)
    {
        switch (json_filter_verdict(filter)) {
        case FilterVerdict::KeepAll: return true;
        case FilterVerdict::Skip: return false;
        // A nested filter admits only a container of its own kind. Filter {"a":{"b":true}} keeps
        // "a" in {"a":{"b":1}} but skips it in {"a":5} or {"a":[1]}.
        case FilterVerdict::Nested: return isContainer && (isObject == filter->is_object());
        }
        return false;
    }

    bool scalar(Json value)
    {
        Json *slot = nullptr;
        if (!place(false, false, slot))
            return false;
        if (slot)
            *slot = std::move(value);
        return true;
    }

    bool open(bool isObject)
    {
        // Depth counts every open container, skipped or not, so the eleventh nested level fails
        // with TooDeep.
        if (++depth_ > k_json_nesting_limit)
            return fail(JsonError::TooDeep);
        Json *slot = nullptr;
        const Json *filter = nullptr;
        if (!place(true, isObject, slot, &filter))
            return false;
        // The container replaces the null placed for it; for a member or element, place() has
        // already charged the slot.
        if (slot) {
            *slot = isObject ? Json::object() : Json::array();
            // A keep-all filter becomes null, so the children below are kept without filter
            // lookups.
            if (json_filter_verdict(filter) == FilterVerdict::KeepAll)
                filter = nullptr;
        }
        // A frame is pushed even for a skipped container (node null), so each close() pops the
        // frame of its own open().
        frames_.push_back(Frame{slot, filter});
        return true;
    }

    bool close()
    {
        --depth_;
        frames_.pop_back();
        return true;
    }

    JsonDocument &doc_;
    Json &root_;
    const Json *rootFilter_;
    std::vector<Frame> frames_;
    std::string pendingKey_;
    const Json *pendingFilter_ = nullptr;
    Json *pendingMember_ = nullptr;
    int depth_ = 0;
    std::size_t inputLength_ = 0;
    JsonError error_ = JsonError::Ok;
};

} // namespace

// ---------------------------------------------------------------------------
// Document

JsonDocument::JsonDocument(std::size_t capacity) : capacity_(capacity), tree_(new Tree) {}

JsonDocument::~JsonDocument() = default;

// Gives back the whole budget along with the tree; parse() starts here.
void JsonDocument::clear()
{
    tree_->root = nullptr;
    tree_->strings.clear();
    used_ = 0;
    overflowed_ = false;
}

bool JsonDocument::reserve(std::size_t bytes)
{
    // Compared against the remaining bytes instead of adding, so used_ + bytes cannot wrap. A
    // failed request sets overflowed_ and charges nothing.
    if (bytes > capacity_ - used_) {
        overflowed_ = true;
        return false;
    }
    used_ += bytes;
    return true;
}

std::size_t JsonDocument::stringCost(const std::string &text) const
{
    // Example: "abc" costs 4 the first time and 0 once it is stored.
    return tree_->strings.count(text) ? 0 : text.size() + 1;
}

bool JsonDocument::storeString(const std::string &text)
{
    const std::size_t cost = stringCost(text);
    if (cost == 0)
        return true;
    if (!reserve(cost))
        return false;
    tree_->strings.insert(text);
    return true;
}

JsonError JsonDocument::parse(const std::string &text, const JsonDocument *filter)
{
    // Clearing first means that a failed parse leaves only what was read before the error.
    clear();
    // Empty or whitespace-only text returns EmptyInput without running the parser, and the
    // document stays null.
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return JsonError::EmptyInput;

    // The filter is another document's tree: true keeps, false skips, and objects and arrays name
    // what to keep below them.
    const Json *filterRoot = filter ? &filter->tree_->root : nullptr;
    JsonDocumentSax sax(*this, tree_->root, filterRoot);
    sax.setInputLength(text.size());
    // Not strict: whatever follows the first value is not looked at.
    Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
    // Ok when the first value was read in full.
    return sax.error();
}

std::string JsonDocument::serialize() const
{
    std::string out;
    json_write(tree_->root, out);
    return out;
}

JsonValue JsonDocument::root()
{
    // A writable reference to the root.
    return JsonValue(this, false);
}

JsonValue JsonDocument::root() const
{
    // The const overload casts constness away but marks the value read-only, which makePath and
    // findMutable check before any write.
    return JsonValue(const_cast<JsonDocument *>(this), true);
}

// ---------------------------------------------------------------------------
// Values

JsonValue JsonValue::child(Step step) const
{
    // Values are paths, not pointers, and are resolved on each access. A value stays usable after
    // other writes reshape the tree; it reads null where its path no longer exists.
    JsonValue value(*this);
    value.path_.push_back(std::move(step));
    return value;
}

JsonValue JsonValue::operator[](const char *key) const
{
    // A const char* key is marked as not copied, so makePath charges only its slot; a null pointer
    // becomes the empty key.
    return child(Step{false, key ? key : "", false, 0});
}

JsonValue JsonValue::operator[](const std::string &key) const
{
    // A std::string key is charged for its text when makePath creates the member.
    return child(Step{false, key, true, 0});
}

JsonValue JsonValue::operator[](std::size_t index) const
{
    return child(Step{true, std::string(), false, index});
}


bool JsonValue::isNull() const
{
    // A path that does not exist reads as null.
    const Json *node = JsonValueAccess::find(*this);
    return !node || node->is_null();
}

bool JsonValue::isObject() const
{
    return JsonValueAccess::holds(*this, [](const Json &n) { return n.is_object(); });
}

bool JsonValue::isArray() const
{
    return JsonValueAccess::holds(*this, [](const Json &n) { return n.is_array(); });
}

bool JsonValue::isString() const
{
    return JsonValueAccess::holds(*this, [](const Json &n) { return n.is_string(); });
}

bool JsonValue::isBool() const
{
    return JsonValueAccess::holds(*this, [](const Json &n) { return n.is_boolean(); });
}

bool JsonValue::isNumber() const
{
    return JsonValueAccess::holds(*this, [](const Json &n) { return n.is_number(); });
}

bool JsonValue::isInteger() const
{
    return JsonValueAccess::holds(*this, [](const Json &n) { return n.is_number_integer(); });
}

bool JsonValue::isRaw() const
{
    return JsonValueAccess::holds(*this, [](const Json &n) { return json_is_raw(n); });
}

std::string JsonValue::asString() const
{
    const Json *node = JsonValueAccess::find(*this);
    if (node && node->is_string())
        return node->get<std::string>();
    // Non-strings come back as their JSON text: the number 5 gives "5" and a missing value gives
    // "null".
    return serialize();
}

std::string JsonValue::stringOr(const std::string &fallback) const
{
    const Json *node = JsonValueAccess::find(*this);
    if (node && node->is_string())
        return node->get<std::string>();
    return fallback;
}

bool JsonValue::asBool() const
{
    const Json *node = JsonValueAccess::find(*this);
    // Missing values, strings and containers read false; numbers are true when non-zero.
    if (!node)
        return false;
    if (node->is_boolean())
        return node->get<bool>();
    if (node->is_number_integer())
        return node->get<long long>() != 0;
    if (node->is_number_unsigned())
        return node->get<unsigned long long>() != 0;
    if (node->is_number_float())
        return node->get<double>() != 0.0;
    return false;
}

long long JsonValue::asInt() const
{
    const Json *node = JsonValueAccess::find(*this);
    if (!node)
        return 0;
    if (node->is_boolean())
        return node->get<bool>() ? 1 : 0;
    if (node->is_number_unsigned())
        return static_cast<long long>(node->get<unsigned long long>());
    if (node->is_number_integer())
        return node->get<long long>();
    // The cast truncates floats toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (node->is_number_float())
        return static_cast<long long>(node->get<double>());
    return 0;
}

double JsonValue::asDouble() const
{
    const Json *node = JsonValueAccess::find(*this);
    if (!node)
        return 0.0;
    if (node->is_boolean())
        return node->get<bool>() ? 1.0 : 0.0;
    if (node->is_number())
        return node->get<double>();
    return 0.0;
}

std::size_t JsonValue::size() const
{
    const Json *node = JsonValueAccess::find(*this);
    // Scalars and missing values have size 0.
    if (node && (node->is_object() || node->is_array()))
        return node->size();
    return 0;
}

std::vector<std::string> JsonValue::keys() const
{
    std::vector<std::string> names;
    const Json *node = JsonValueAccess::find(*this);
    if (node && node->is_object()) {
        // Names come in stored order, the same order serialize() writes them.
        for (const auto &member : node->items())
            names.push_back(member.key());
    }
    return names;
}

bool JsonValue::containsKey(const std::string &key) const
{
    return JsonValueAccess::holds(*this, [&](const Json &n) { return n.is_object() && n.contains(key); });
}

std::string JsonValue::serialize() const
{
    std::string out;
    const Json *node = JsonValueAccess::find(*this);
    // A path that does not exist serializes as "null".
    if (node)
        json_write(*node, out);
    else
        out = "null";
    return out;
}

bool JsonValue::set(std::nullptr_t)
{
    return JsonValueAccess::assign(*this, Json(nullptr));
}

bool JsonValue::set(bool value)
{
    return JsonValueAccess::assign(*this, Json(value));
}

bool JsonValue::set(const char *text)
{
    // A null pointer stores null. The text goes through assign, so unlike the std::string overload
    // it is not charged to the budget.
    if (!text)
        return set(nullptr);
    return JsonValueAccess::assign(*this, Json(text));
}

bool JsonValue::set(char *text)
{
    if (!text)
        return set(nullptr);
    // Routed through the std::string overload, so its text is charged.
    return set(std::string(text));
}

bool JsonValue::set(const std::string &text)
{
    // The text is charged once per distinct value.
    return JsonValueAccess::assignCopied(*this, Json(text), text);
}

bool JsonValue::set(const JsonRaw &raw)
{
    // Raw text is kept as the bytes of a binary value with the raw subtype, so serialize() writes
    // it verbatim; its text is charged like a string.
    Json stored = Json::binary(Json::binary_t::container_type(raw.text.begin(), raw.text.end()), k_json_raw_subtype);
    return JsonValueAccess::assignCopied(*this, std::move(stored), raw.text);
}

bool JsonValue::set(const JsonValue &other)
{
    // Taken out first: the source may live in this very document.
    const Json *found = JsonValueAccess::find(other);
    // The source is copied out before makePath runs, because making the path can add members or
    // elements and move the node found.
    Json source = found ? *found : Json(nullptr);
    Json *node = JsonValueAccess::makePath(*this);
    if (!node)
        return false;
    Json built;
    // The copy is built apart and charged part by part. When the budget runs out, the node still
    // gets the partial copy and the call returns false.
    const bool complete = JsonValueAccess::copy(*doc_, built, source);
    *node = std::move(built);
    return complete;
}

bool JsonValue::setInteger(long long value)
{
    return JsonValueAccess::assign(*this, Json(value));
}

bool JsonValue::setUnsigned(unsigned long long value)
{
    return JsonValueAccess::assign(*this, Json(value));
}

bool JsonValue::setFloat(double value)
{
    return JsonValueAccess::assign(*this, Json(value));
}

// Replaces whatever was there, children included, without giving their budget back.
bool JsonValue::makeObject()
{
    return JsonValueAccess::assign(*this, Json::object());
}

bool JsonValue::makeArray()
{
    return JsonValueAccess::assign(*this, Json::array());
}

JsonValue JsonValue::add()
{
    Json *node = JsonValueAccess::makePath(*this);
    // A null or missing node becomes an array; an existing value of another kind makes add() fail.
    if (node && node->is_null())
        *node = Json::array();
    if (!node || !node->is_array() || !doc_->reserve(k_json_slot_size)) {
        // Nothing to refer to: a read-only reference to an element that
        // cannot exist, so that writes through it fail too.
        JsonValue none = (*this)[static_cast<std::size_t>(-1)];
        none.readOnly_ = true;
        return none;
    }
    node->push_back(nullptr);
    // Refers to the new element by its index, which is the last one.
    return (*this)[node->size() - 1];
}

void JsonValue::remove(const std::string &key)
{
    // Removal gives back no budget; used_ only drops in clear().
    Json *node = JsonValueAccess::findMutable(*this);
    if (node && node->is_object())
        node->erase(key);
}

void JsonValue::remove(std::size_t index)
{
    Json *node = JsonValueAccess::findMutable(*this);
    // An index at or past the end is ignored.
    if (node && node->is_array() && index < node->size())
        node->erase(index);
}

} // namespace vexa::telemetry
