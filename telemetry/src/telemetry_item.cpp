#include "telemetry_item.h"

#include "json_document.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vexa::telemetry {

namespace {

constexpr int k_minPrecision = 0;
constexpr int k_maxPrecision = 9;
// toString() prints at most this many characters.
constexpr size_t k_numberTextMax = 15;
constexpr float k_unset = std::numeric_limits<float>::infinity();
constexpr float k_null = FLT_MIN;

bool numberIsUnset(float v)
{
    return v > FLT_MAX;
}

} // namespace

// ---------------------------------------------------------------------------
// TelemetryItem

TelemetryItem::TelemetryItem(const std::string &name, const std::string &command)
    : name_(name), command_(command)
{
}

TelemetryItem::~TelemetryItem() = default;

void TelemetryItem::setSubscription(const char *pattern, const char *category)
{
    subscription_ = true;
    if (pattern) {
        pattern_ = pattern;
    }
    if (category) {
        category_ = category;
    }
}

void TelemetryItem::setCallback(ItemCallbackFn callback)
{
    callback_ = callback;
}

void TelemetryItem::enableEvents()
{
    event_ = true;
}

bool TelemetryItem::isNull() const
{
    return false;
}

// ---------------------------------------------------------------------------
// TelemetryNumber

TelemetryNumber::TelemetryNumber(const std::string &name, const std::string &command, int precision)
    : TelemetryItem(name, command),
      precision_(precision < k_minPrecision ? k_minPrecision : precision > k_maxPrecision ? k_maxPrecision : precision),
      value_(k_unset),
      lastValue_(k_unset)
{
}

ReturnCode TelemetryNumber::setValue(const std::string &text)
{
    if (text == k_nullMarker) {
        value_.store(k_null);
        return ReturnCode::OK;
    }
    const char *begin = text.c_str();
    char *end = nullptr;
    float v = std::strtof(begin, &end);
    // A text without a number, or "inf"/"nan", would put a marker or a value
    // that prints as invalid JSON into the item.
    if (end == begin || !std::isfinite(v)) {
        return ReturnCode::PARSE_ERROR;
    }
    value_.store(v);
    return ReturnCode::OK;
}

std::string TelemetryNumber::toString() const
{
    float v = value_.load();
    if (numberIsUnset(v)) {
        return "";
    }
    if (v == k_null) {
        return "null";
    }
    char format[8];
    std::snprintf(format, sizeof format, "%%.%df", precision_);
    char buf[k_numberTextMax + 1];
    std::snprintf(buf, sizeof buf, format, static_cast<double>(v));
    return buf;
}

std::string TelemetryNumber::toJson()
{
    std::string json = jsonString(name()) + ":" + toString();
    // A null is reported once; a value set meanwhile stays.
    float expected = k_null;
    value_.compare_exchange_strong(expected, k_unset);
    return json;
}

void TelemetryNumber::commit()
{
    lastValue_.store(value_.load());
}

bool TelemetryNumber::hasChanged() const
{
    return value_.load() != lastValue_.load();
}

void TelemetryNumber::markUnsent()
{
    // Unset is never a valid value, so every valid one differs from it.
    lastValue_.store(k_unset);
}

bool TelemetryNumber::isValid() const
{
    return !numberIsUnset(value_.load());
}

bool TelemetryNumber::isNull() const
{
    return value_.load() == k_null;
}

// ---------------------------------------------------------------------------
// TelemetryString

TelemetryString::TelemetryString(const std::string &name, const std::string &command)
    : TelemetryItem(name, command), value_(k_invalidMarker), lastValue_(k_invalidMarker)
{
}

ReturnCode TelemetryString::setValue(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = text;
    return ReturnCode::OK;
}

std::string TelemetryString::toJson()
{
    std::string value = toString();
    if (value == k_invalidMarker) {
        return "";
    }
    // Values come from device replies: a quotation mark or a control
    // character in one must not break the telemetry object or add members.
    return jsonString(name()) + ":" + jsonString(value);
}

void TelemetryString::commit()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lastValue_ = value_;
}

bool TelemetryString::hasChanged() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return value_ != lastValue_;
}

void TelemetryString::markUnsent()
{
    // The invalid marker is never a valid value, so every valid one differs
    // from it.
    std::lock_guard<std::mutex> lock(mutex_);
    lastValue_ = k_invalidMarker;
}

bool TelemetryString::isValid() const
{
    return toString() != k_invalidMarker;
}

std::string TelemetryString::toString() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
}

// ---------------------------------------------------------------------------

void addEventNumber(TelemetryItemList &items, const std::string &name, const std::string &command)
{
    auto item = std::make_unique<TelemetryNumber>(name, command, 0);
    item->enableEvents();
    items.push_back(std::move(item));
}

} // namespace vexa::telemetry
