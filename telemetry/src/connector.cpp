/*
 * Builds a model's connector and keeps its event queue. create() maps the model's family to a
 * connection kind and attaches the family's event callback. addEvent() stamps each raise with a
 * counter, and copyEvents() records the counter at the time of the copy. clearEvents() can then
 * tell raises that were posted from later ones.
 */
#include "connector.h"

#include "device.h"
#include "logging.h"
#include "soip_connector.h"

namespace vexa::telemetry {

namespace {

// The RQ amplifiers send their notifications on a second TCP connection.
constexpr uint16_t k_rqSubscriptionPort = 10088;

struct ConnectionKind {
    ConnectorType type;
    uint16_t subscriptionPort;
};

// RQ uses TCP with a second port for notifications, TQ and TQZ use TCP, and DRQ44 and LQ are
// local; VQ, HQV and Unsupported fall through to UDP.
ConnectionKind connectionKind(ModelFamily family)
{
    switch (family) {
    case ModelFamily::RQ:
        return {ConnectorType::Tcp, k_rqSubscriptionPort};
    case ModelFamily::TQZ:
    case ModelFamily::TQ:
        return {ConnectorType::Tcp, 0};
    case ModelFamily::DRQ44:
    case ModelFamily::LQ:
        return {ConnectorType::Local, 0};
    case ModelFamily::VQ:
    case ModelFamily::HQV:
    case ModelFamily::Unsupported:
        break;
    }
    return {ConnectorType::Udp, 0};
}

} // namespace

Connector::Connector(ConnectorType type, const std::string &ipAddress, uint16_t port, uint16_t subscriptionPort)
    : type_(type), ipAddress_(ipAddress), port_(port), subscriptionPort_(subscriptionPort)
{
}

Connector::~Connector() = default;

ConnectorPtr Connector::create(const std::string &model, const std::string &ipAddress, uint16_t port)
{
    ModelFamily family = lookupModel(model).family;
    if (family == ModelFamily::Unsupported) {
        TLOG_ERROR << "[Connector] Error: model number '" << model << "' not supported.";
        return nullptr;
    }
    ConnectionKind kind = connectionKind(family);
    auto connector = std::make_unique<SOIP_Connector>(kind.type, ipAddress, port, kind.subscriptionPort);
    // The TQZ models talk like the other TQ models.
    ModelFamily callbackFamily = family == ModelFamily::TQZ ? ModelFamily::TQ : family;
    connector->setEventCallback(familyHooks(callbackFamily).eventCallback);
    return connector;
}

ReturnCode Connector::addEvent(const std::string &name, const std::string &category, int intKey1, int intKey2,
                               const char *stringKey1, const char *stringKey2)
{
    // Null pointers become empty text rather than being used to build a std::string.
    std::string text1 = stringKey1 ? stringKey1 : "";
    std::string text2 = stringKey2 ? stringKey2 : "";
    std::lock_guard<std::mutex> lock(eventsMutex_);
    auto it = events_.find(name);
    if (it == events_.end()) {
        events_.emplace(name, Event{name, category, intKey1, intKey2, text1, text2});
    } else {
        Event &e = it->second;
        e.intKey1 = intKey1;
        // The second integer counts raises; for example, three raises of 1 queue a 3.
        e.intKey2 += intKey2;
        e.stringKey1 = text1;
        e.stringKey2 = text2;
    }
    // Every call takes a new counter value, including merges into an existing event.
    raisedAt_[name] = ++raiseCount_;
    return ReturnCode::OK;
}

EventMap Connector::copyEvents()
{
    std::lock_guard<std::mutex> lock(eventsMutex_);
    haveSnapshot_ = true;
    snapshotAt_ = raiseCount_;
    snapshot_ = events_;
    return events_;
}

void Connector::clearEvents(const EventMap &keep)
{
    std::lock_guard<std::mutex> lock(eventsMutex_);
    for (auto it = events_.begin(); it != events_.end();) {
        const std::string &name = it->first;
        if (keep.count(name)) {
            ++it;
            continue;
        }
        // Raised again while the copy was being posted: what the copy
        // carried went out, the raises after it have not.
        if (haveSnapshot_ && raisedAt_[name] > snapshotAt_) {
            auto sent = snapshot_.find(name);
            if (sent != snapshot_.end()) {
                it->second.intKey2 -= sent->second.intKey2;
            }
            ++it;
            continue;
        }
        // The stamp goes with the event so that a later raise starts fresh.
        raisedAt_.erase(name);
        it = events_.erase(it);
    }
    // Clearing the snapshot means a second clear without a new copy drops every event not kept.
    haveSnapshot_ = false;
    snapshot_.clear();
}

} // namespace vexa::telemetry
