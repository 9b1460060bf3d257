// Telemetry items: one measured or reported value of a device (online state,
// a fault flag, a channel alarm, the RAM use of the local controller).
//
// A family builder appends the items of its device to a TelemetryItemList in
// the order the family formatter emits them. The connector fills the values
// (polls on the main thread, notifications and event replies on the
// connector's threads); the formatter turns the valid items into the device's
// telemetry JSON object; after a successful send every item commits its value
// so that the next pass can tell what changed.
//
// Values are written by the connector's threads while the main thread formats
// and commits them, so each item guards its own value: numbers are atomic
// words, strings sit behind a small lock that is never held across any other
// call. The descriptive fields (name, command, pattern, category, flags,
// callback) are set while the list is built and only read afterwards.
#pragma once

#include "telemetry_util.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa::telemetry {

class Connector;
class TelemetryItem;

// Marker texts shared by the whole program.
// "@null": a number item that has no value to report but must be reported
// once as JSON null.
inline constexpr const char k_nullMarker[] = "@null";
// "@startup": name of an item that runs once when telemetry starts.
inline constexpr const char k_startupMarker[] = "@startup";
// "@INVALID": the value of a string item that was never set.
inline constexpr const char k_invalidMarker[] = "@INVALID";

// Value callback of an item, run by the connector's poll in place of sending
// the item's command. `context` is, for a polled item, the local system
// information (`const struct sysinfo *`) or null when the connector is not
// local or reading it failed; for a startup item ("@startup") it is the
// device's `TelemetryItemList *`. Returns OK when the item got a value,
// anything else when the item failed.
using ItemCallbackFn = ReturnCode (*)(TelemetryItem &item, Connector &connector, void *context);

class TelemetryItem {
public:
    TelemetryItem(const std::string &name, const std::string &command);
    virtual ~TelemetryItem();
    TelemetryItem(const TelemetryItem &) = delete;
    TelemetryItem &operator=(const TelemetryItem &) = delete;

    // Makes the item a subscription item: filled by notifications matching
    // `pattern`, never polled. A null argument leaves its field as it was.
    void setSubscription(const char *pattern, const char *category);
    void setCallback(ItemCallbackFn callback);
    // Makes the item an event item: served by the events thread, never polled.
    void enableEvents();

    virtual ReturnCode setValue(const std::string &text) = 0;
    // The JSON member `"name":value`; asked only of valid items.
    virtual std::string toJson() = 0;
    // The last value becomes the current value.
    virtual void commit() = 0;
    // The current value differs from the last committed one.
    virtual bool hasChanged() const = 0;
    // Forgets the last commit, as if the value had never been sent: any
    // valid value counts as changed until the next commit(). For a receiver
    // that has seen none of the values sent so far.
    virtual void markUnsent() = 0;
    // The item holds a value worth reporting.
    virtual bool isValid() const = 0;
    virtual bool isNull() const;
    virtual std::string toString() const = 0;

    const std::string &name() const { return name_; }
    const std::string &command() const { return command_; }
    const std::string &pattern() const { return pattern_; }
    const std::string &category() const { return category_; }
    ItemCallbackFn callback() const { return callback_; }
    bool isSubscription() const { return subscription_; }
    bool isEvent() const { return event_; }
    bool isStartup() const { return name_ == k_startupMarker; }

private:
    std::string name_;
    ItemCallbackFn callback_ = nullptr;
    std::string command_;
    std::string pattern_;
    std::string category_;
    bool subscription_ = false;
    bool event_ = false;
};

// A float value printed with a fixed number of decimals. Positive infinity
// marks an unset value; FLT_MIN marks null ("@null").
class TelemetryNumber : public TelemetryItem {
public:
    // `precision` is clamped to 0..9 decimals.
    TelemetryNumber(const std::string &name, const std::string &command, int precision);

    // "@null" gives the null marker; any other text is read as a decimal
    // float from its start. A text with no finite number gives PARSE_ERROR
    // and leaves the value as it was.
    ReturnCode setValue(const std::string &text) override;
    // Reporting a null makes the item unset, so a null is reported once.
    std::string toJson() override;
    void commit() override;
    bool hasChanged() const override;
    void markUnsent() override;
    bool isValid() const override;
    bool isNull() const override;
    // Unset: the empty text; null: "null"; otherwise fixed-point with
    // `precision` decimals, at most 15 characters.
    std::string toString() const override;

    int precision() const { return precision_; }
    float value() const { return value_.load(); }

private:
    int precision_;
    std::atomic<float> value_;
    std::atomic<float> lastValue_;
};

// A text value; "@INVALID" until first set.
class TelemetryString : public TelemetryItem {
public:
    TelemetryString(const std::string &name, const std::string &command);

    ReturnCode setValue(const std::string &text) override;
    // Empty while the value is "@INVALID"; the value is escaped as a JSON
    // string.
    std::string toJson() override;
    void commit() override;
    bool hasChanged() const override;
    void markUnsent() override;
    bool isValid() const override;
    std::string toString() const override;

private:
    mutable std::mutex mutex_;
    std::string value_;
    std::string lastValue_;
};

// A device's items in the order its family builder appended them. Owned by
// the Device; the connector and its threads work on it through a pointer.
using TelemetryItemList = std::vector<std::unique_ptr<TelemetryItem>>;

// Appends a TelemetryNumber of precision 0 with the event flag set.
void addEventNumber(TelemetryItemList &items, const std::string &name, const std::string &command);

} // namespace vexa::telemetry
