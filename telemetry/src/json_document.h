// A JSON document with a fixed memory budget, as the telemetry client uses
// them for its files, the cloud protocol and the status server.
//
// The budget is counted the way the controller's JSON library counts its
// pool on a 32-bit target, because the client's capacities were chosen
// against that count: 16 bytes per object member or array element, plus
// length + 1 for every string the document copies (keys and values given as
// std::string, every string read by parse(), raw JSON text), each distinct
// string counted once. Texts given as `const char *` (literal keys such as
// "status") are referenced, not copied, and cost nothing. Memory is given
// back only by clear() (or a new parse()).
//
// What the stored files and the cloud rely on:
// - object members keep their insertion order; assigning to an existing key
//   keeps its place;
// - serialize() writes compact JSON (no blanks); an empty document is "null";
//   UTF-8 in strings goes out unchanged, a byte that is not part of
//   well-formed UTF-8 as the \u00XX character of its value;
// - raw JSON set through JsonRaw is written verbatim;
// - parse() reads the first value and ignores whatever text follows it;
//   on failure the document keeps what was read before the error;
// - parse errors carry the names EmptyInput, IncompleteInput, InvalidInput,
//   NoMemory (the budget ran out) and TooDeep (more than 10 nested levels);
// - a member or element that does not fit while building is not stored and
//   marks the document overflowed().
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vexa::telemetry {

enum class JsonError {
    Ok,
    EmptyInput,
    IncompleteInput,
    InvalidInput,
    NoMemory,
    TooDeep,
};

// "Ok", "EmptyInput", "IncompleteInput", "InvalidInput", "NoMemory", "TooDeep".
const char *jsonErrorName(JsonError error);

// The text as a JSON string, quoted and escaped as serialize() writes
// strings: quotation marks, backslashes and control characters escaped, any
// other text unchanged. For members built as text outside a document.
std::string jsonString(const std::string &text);

// JSON text stored as it is and written verbatim (a device's telemetry object
// inserted into a request body). The caller vouches that it is valid JSON.
struct JsonRaw {
    std::string text;
};

class JsonDocument;

// A reference to a value inside a document, by its path from the root. It
// stays valid while the document changes; a path that does not exist (yet)
// reads as null, and writing through it creates the missing objects (or
// array elements) on the way. References from a const document are
// read-only: writes through them fail. Assigning one reference to another
// copies the value (`ack = doc["cmd"]`), it does not re-seat the reference.
class JsonValue {
public:
    // Navigation. A `const char *` key is referenced when a member is created
    // (no memory counted); a std::string key is copied.
    JsonValue operator[](const char *key) const;
    JsonValue operator[](const std::string &key) const;
    JsonValue operator[](std::size_t index) const;
    JsonValue operator[](int index) const { return (*this)[static_cast<std::size_t>(index)]; }

    // Reading. A missing value reads as null.
    bool isNull() const;
    bool isObject() const;
    bool isArray() const;
    bool isString() const;
    bool isBool() const;
    bool isNumber() const;
    bool isInteger() const;
    bool isRaw() const;
    // The string when the value is a string, otherwise the value written as
    // JSON: a missing member or null reads "null", a number its JSON text.
    std::string asString() const;
    // The string when the value is a string, otherwise the fallback.
    std::string stringOr(const std::string &fallback) const;
    // Booleans as they are, numbers true when non-zero, anything else false.
    bool asBool() const;
    // Numbers (integers truncated from floats), false/true as 0/1, else 0.
    long long asInt() const;
    double asDouble() const;
    // Members of an object or elements of an array; 0 for anything else.
    std::size_t size() const;
    // Member names of an object in order; empty for anything else.
    std::vector<std::string> keys() const;
    bool containsKey(const std::string &key) const;
    // The value written as compact JSON ("null" when missing).
    std::string serialize() const;

    // Writing. Each returns false when nothing was stored: the document is
    // full (it is then marked overflowed), the reference is read-only, or a
    // value on the way is neither null nor a container of the needed kind.
    bool set(std::nullptr_t);
    bool set(bool value);
    bool set(const char *text);  // referenced, costs no memory
    bool set(char *text);        // copied
    bool set(const std::string &text);
    bool set(const JsonRaw &raw);
    bool set(const JsonValue &other);  // deep copy, counted as copied strings
    template <typename T, typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value, int>::type = 0>
    bool set(T value) {
        if (std::is_signed<T>::value)
            return setInteger(static_cast<long long>(value));
        return setUnsigned(static_cast<unsigned long long>(value));
    }
    template <typename T, typename std::enable_if<std::is_floating_point<T>::value, int>::type = 0>
    bool set(T value) {
        return setFloat(static_cast<double>(value));
    }
    template <typename T> JsonValue &operator=(const T &value) {
        set(value);
        return *this;
    }
    JsonValue &operator=(const char *text) {
        set(text);
        return *this;
    }
    JsonValue &operator=(const JsonValue &other) {
        set(other);
        return *this;
    }
    JsonValue(const JsonValue &) = default;

    // Replaces the value with an empty object / array.
    bool makeObject();
    bool makeArray();
    // Appends a null element to the array (made from a null value) and returns
    // a reference to it; a reference that reads null when nothing was added.
    JsonValue add();
    // Removes a member or an element (its memory is not given back).
    void remove(const std::string &key);
    void remove(std::size_t index);

private:
    friend class JsonDocument;
    friend struct JsonValueAccess;
    struct Step {
        bool isIndex;
        std::string key;
        bool keyCopied;
        std::size_t index;
    };
    JsonValue(JsonDocument *doc, bool readOnly) : doc_(doc), readOnly_(readOnly) {}
    JsonValue child(Step step) const;
    bool setInteger(long long value);
    bool setUnsigned(unsigned long long value);
    bool setFloat(double value);

    JsonDocument *doc_;
    bool readOnly_;
    std::vector<Step> path_;
};

class JsonDocument {
public:
    explicit JsonDocument(std::size_t capacity);
    ~JsonDocument();
    JsonDocument(const JsonDocument &) = delete;
    JsonDocument &operator=(const JsonDocument &) = delete;

    std::size_t capacity() const { return capacity_; }
    // Bytes of the budget in use (see the top of this file).
    std::size_t memoryUsage() const { return used_; }
    // A member, element or string did not fit since the last clear/parse.
    bool overflowed() const { return overflowed_; }
    // Empties the document and gives its whole budget back.
    void clear();

    // Empties the document, then reads the first JSON value of the text.
    // With a filter (a document of objects whose leaves are true; the key "*"
    // stands for every member name, element 0 for every array element), only
    // the parts of the input the filter names are kept, and a member whose
    // filter is an object is dropped unless its value is an object.
    JsonError parse(const std::string &text, const JsonDocument *filter = nullptr);

    // The whole document as compact JSON; "null" when it is empty.
    std::string serialize() const;

    JsonValue root();
    JsonValue root() const;
    JsonValue operator[](const char *key) { return root()[key]; }
    JsonValue operator[](const std::string &key) { return root()[key]; }
    JsonValue operator[](const char *key) const { return root()[key]; }
    JsonValue operator[](const std::string &key) const { return root()[key]; }
    bool isNull() const { return root().isNull(); }
    bool containsKey(const std::string &key) const { return root().containsKey(key); }
    std::vector<std::string> keys() const { return root().keys(); }
    std::size_t size() const { return root().size(); }
    void remove(const std::string &key) { root().remove(key); }

private:
    friend class JsonValue;
    friend struct JsonValueAccess;
    struct Tree;
    // Takes `bytes` from the budget; false (and overflowed) when they don't fit.
    bool reserve(std::size_t bytes);
    // Cost of storing a copy of the text: 0 when an equal text is stored.
    std::size_t stringCost(const std::string &text) const;
    bool storeString(const std::string &text);

    std::size_t capacity_;
    std::size_t used_ = 0;
    bool overflowed_ = false;
    std::unique_ptr<Tree> tree_;
};

} // namespace vexa::telemetry
