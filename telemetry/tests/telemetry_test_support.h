// Helpers shared by the telemetry tests: a recorder of the log lines a module
// writes, TELEMETRY_ROOT set for one scope, a recorder of event callback
// calls, and the item kinds the connector treats apart.
#pragma once

#include "client_installation.h"
#include "connector.h"
#include "logging.h"
#include "telemetry_item.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexa::telemetry::testkit {

using namespace std::chrono_literals;

// Generous: the connector's own waits are 200 ms and 1 s, and the tests also
// run under the sanitizers on a busy machine.
inline constexpr auto k_patience = 5s;

// Collects the log lines written while it lives, from any thread.
class LogCapture {
public:
    LogCapture()
    {
        setLogObserver([this](LogLevel level, const std::string &text) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(level, text);
        });
    }
    ~LogCapture() { setLogObserver(nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    bool has(LogLevel level, const std::string &text) const { return count(level, text) > 0; }
    // How often exactly this line was written at this level.
    int count(LogLevel level, const std::string &text) const
    {
        return countIf([&](LogLevel l, const std::string &t) { return l == level && t == text; });
    }
    // Every line, whatever its level and text.
    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    // A line of any level that begins with the prefix.
    bool hasPrefix(const std::string &prefix) const
    {
        return countIf([&](LogLevel, const std::string &t) { return t.compare(0, prefix.size(), prefix) == 0; }) > 0;
    }
    bool hasPrefix(LogLevel level, const std::string &prefix) const { return countPrefix(level, prefix) > 0; }
    // How many lines at this level begin with the prefix.
    int countPrefix(LogLevel level, const std::string &prefix) const
    {
        return countIf([&](LogLevel l, const std::string &t) {
            return l == level && t.compare(0, prefix.size(), prefix) == 0;
        });
    }
    // A line of any level that holds the text anywhere.
    bool anyContains(const std::string &text) const
    {
        return countIf([&](LogLevel, const std::string &t) { return t.find(text) != std::string::npos; }) > 0;
    }
    // A line at this level that begins with `prefix` and ends with `suffix`.
    bool hasAround(LogLevel level, const std::string &prefix, const std::string &suffix) const
    {
        return countIf([&](LogLevel l, const std::string &t) {
                   return l == level && t.size() >= prefix.size() + suffix.size() &&
                          t.compare(0, prefix.size(), prefix) == 0 &&
                          t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0;
               }) > 0;
    }
    // Waits until the line has been written (by another thread).
    bool waitFor(LogLevel level, const std::string &text) const
    {
        auto end = std::chrono::steady_clock::now() + k_patience;
        while (!has(level, text)) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    template <typename Pred> int countIf(Pred pred) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto &line : lines_) {
            n += pred(line.first, line.second) ? 1 : 0;
        }
        return n;
    }

    mutable std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

// Sets (or, for null, unsets) TELEMETRY_ROOT while it lives and puts the old
// value back.
using ScopedRoot = vexa::sim::ScopedTelemetryRoot;

// What an event callback saw: the line, the list it was given, the thread it
// ran on and when.
struct CallbackCall {
    std::string line;
    const TelemetryItemList *items;
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;
};

class CallbackRecorder {
public:
    void add(CallbackCall call)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(std::move(call));
        }
        cv_.notify_all();
    }
    std::vector<CallbackCall> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    bool waitForCalls(size_t count) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, k_patience, [&] { return calls_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<CallbackCall> calls_;
};

// The recorder that recordLine() reports to; null: calls are not recorded.
inline CallbackRecorder *g_recorder = nullptr;

// An event callback that records every line it is given.
inline ReturnCode recordLine(TelemetryItemList &items, const std::string &line, Connector &)
{
    if (g_recorder) {
        g_recorder->add({line, &items, std::this_thread::get_id(), std::chrono::steady_clock::now()});
    }
    return ReturnCode::OK;
}

// Installs `recorder` as the one recordLine() reports to while it lives.
class RecordingCallbacks {
public:
    explicit RecordingCallbacks(CallbackRecorder &recorder) { g_recorder = &recorder; }
    ~RecordingCallbacks() { g_recorder = nullptr; }
    RecordingCallbacks(const RecordingCallbacks &) = delete;
    RecordingCallbacks &operator=(const RecordingCallbacks &) = delete;
};

// What the polled-item callbacks below saw.
inline int g_polls = 0;
inline const void *g_lastContext = nullptr;

// Value callback that gives its item the value 1.
inline ReturnCode pollOk(TelemetryItem &item, Connector &, void *context)
{
    ++g_polls;
    g_lastContext = context;
    item.setValue("1");
    return ReturnCode::OK;
}

// Value callback of an item that failed.
inline ReturnCode pollFails(TelemetryItem &, Connector &, void *)
{
    return ReturnCode::ITEMS_FAILED;
}

// A number item that the poll serves through `callback`.
inline std::unique_ptr<TelemetryItem> polledItem(const std::string &name, const std::string &command,
                                                 ItemCallbackFn callback)
{
    auto item = std::make_unique<TelemetryNumber>(name, command, 0);
    item->setCallback(callback);
    return item;
}

// A number item filled by notifications that match `pattern`.
inline std::unique_ptr<TelemetryItem> subscriptionItem(const std::string &name, const char *pattern,
                                                       const char *category = "alarm")
{
    auto item = std::make_unique<TelemetryNumber>(name, "", 0);
    item->setSubscription(pattern, category);
    return item;
}

// A number item whose command the events thread sends.
inline std::unique_ptr<TelemetryItem> eventItem(const std::string &name, const std::string &command)
{
    auto item = std::make_unique<TelemetryNumber>(name, command, 0);
    item->enableEvents();
    return item;
}

// A connector without a device behind it: each command gets its scripted
// reply at once (a command without a script times out), and every command
// is recorded with the port it was sent on. For testing family callbacks
// without waiting out the real connector's reply silence.
class ScriptedConnector : public Connector {
public:
    explicit ScriptedConnector(uint16_t subscriptionPort = 0)
        : Connector(ConnectorType::Tcp, "127.0.0.1", 1, subscriptionPort)
    {
    }

    void reply(const std::string &command, const std::string &text) { replies_[command] = text; }
    // The case tables write null for a command the device leaves unanswered.
    void replyIfAny(const std::string &command, const char *text)
    {
        if (text) {
            reply(command, text);
        }
    }
    const std::vector<std::pair<std::string, uint16_t>> &sent() const { return sent_; }
    std::vector<std::string> commands() const
    {
        std::vector<std::string> out;
        for (const auto &c : sent_) {
            out.push_back(c.first);
        }
        return out;
    }

    ReturnCode sendCommand(const std::string &command, std::string &reply, uint16_t port = 0) override
    {
        sent_.emplace_back(command, port);
        auto it = replies_.find(command);
        if (it == replies_.end()) {
            reply.clear();
            return ReturnCode::TIMEOUT;
        }
        reply = it->second;
        return ReturnCode::OK;
    }
    ReturnCode getTelemetry(TelemetryItemList &) override { return ReturnCode::OK; }
    bool isConnected() override { return true; }
    ReturnCode startTelemetry(TelemetryItemList &) override { return ReturnCode::OK; }
    void stopTelemetry() override {}
    void commitTelemetry(TelemetryItemList &items) override
    {
        for (auto &item : items) {
            item->commit();
        }
    }

private:
    std::map<std::string, std::string> replies_;
    std::vector<std::pair<std::string, uint16_t>> sent_;
};

// The values of the named items, "-" for an item that holds none.
inline std::map<std::string, std::string> itemValues(const TelemetryItemList &items)
{
    std::map<std::string, std::string> values;
    for (const auto &item : items) {
        values[item->name()] = item->isValid() ? item->toString() : "-";
    }
    return values;
}

} // namespace vexa::telemetry::testkit
