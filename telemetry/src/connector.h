// A device's command connection and its queue of events.
//
// Connector is the interface through which a Device starts, polls, stops and
// commits its telemetry; SOIP_Connector is its one implementation. The event
// queue lives here too: the connector's threads (through the family event
// callback) and the polls add events, and the cloud client takes a copy,
// posts it and prunes what was sent.
#pragma once

#include "telemetry_item.h"
#include "telemetry_util.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vexa::telemetry {

class Connector;

// How a connector reaches its device.
enum class ConnectorType : int {
    Local = 0, // the unit itself: no socket
    Tcp = 1,
    Udp = 2,
};

// One queued device event. The comments give the member of the cloud's event
// request that each field becomes.
struct Event {
    std::string name;       // "name"
    std::string category;   // "category"
    int intKey1 = 0;        // "int_key_1"
    int intKey2 = 0;        // "int_key_2": how often the event was raised
    std::string stringKey1; // "string_key_1"
    std::string stringKey2; // "string_key_2"
};

// Keyed and ordered by event name: at most one queued event per name.
using EventMap = std::map<std::string, Event>;

using ConnectorPtr = std::unique_ptr<Connector>;

// Family function that turns a reply or notification line into item values
// and events.
using EventCallbackFn = ReturnCode (*)(TelemetryItemList &items, const std::string &line, Connector &connector);

class Connector {
public:
    Connector(ConnectorType type, const std::string &ipAddress, uint16_t port, uint16_t subscriptionPort);
    virtual ~Connector();
    Connector(const Connector &) = delete;
    Connector &operator=(const Connector &) = delete;

    // The connector for a model code, with its family's event callback;
    // null for a model that is not supported.
    static ConnectorPtr create(const std::string &model, const std::string &ipAddress, uint16_t port);

    // Sends one command and returns its reply. A non-zero `port` equal to the
    // subscription port sends on the subscription connection.
    virtual ReturnCode sendCommand(const std::string &command, std::string &reply, uint16_t port = 0) = 0;
    virtual ReturnCode getTelemetry(TelemetryItemList &items) = 0;
    virtual bool isConnected() = 0;
    // The item list must stay in place until stopTelemetry() has returned.
    virtual ReturnCode startTelemetry(TelemetryItemList &items) = 0;
    // Ends the connector's threads and closes its sockets. Once it returns
    // no thread of the connector uses the item list any more.
    virtual void stopTelemetry() = 0;
    virtual void commitTelemetry(TelemetryItemList &items) = 0;

    // Queues an event, or merges it into the queued event of the same name:
    // first integer and texts replaced, second integer added. Null texts
    // count as empty. Always OK. Safe from any thread.
    ReturnCode addEvent(const std::string &name, const std::string &category, int intKey1, int intKey2,
                        const char *stringKey1 = nullptr, const char *stringKey2 = nullptr);
    // A copy of the queued events, taken under the queue's lock. The copy is
    // remembered so that clearEvents() can tell what was raised after it.
    EventMap copyEvents();
    // Drops the events that were sent: every queued event whose name is not
    // a key of `keep`. An event raised again after the last copyEvents()
    // stays queued, holding only the raises that came after the copy, and an
    // event first raised after the copy stays as it is. Without a copy every
    // event not in `keep` goes.
    void clearEvents(const EventMap &keep);

    ConnectorType type() const { return type_; }
    bool isLocal() const { return type_ == ConnectorType::Local; }
    const std::string &ipAddress() const { return ipAddress_; }
    uint16_t port() const { return port_; }
    uint16_t subscriptionPort() const { return subscriptionPort_; }
    EventCallbackFn eventCallback() const { return eventCallback_; }
    void setEventCallback(EventCallbackFn callback) { eventCallback_ = callback; }

private:
    std::mutex eventsMutex_;
    EventMap events_;
    // Raise counter: each addEvent() stamps its event with the next value.
    uint64_t raiseCount_ = 0;
    std::map<std::string, uint64_t> raisedAt_;
    // The last copy handed out and the raise counter when it was taken.
    bool haveSnapshot_ = false;
    uint64_t snapshotAt_ = 0;
    EventMap snapshot_;

    ConnectorType type_;
    std::string ipAddress_;
    uint16_t port_;
    uint16_t subscriptionPort_;
    EventCallbackFn eventCallback_ = nullptr;
};

} // namespace vexa::telemetry
