#include "device.h"

#include "drq44_telemetry.h"
#include "hqv_telemetry.h"
#include "logging.h"
#include "lq_telemetry.h"
#include "rq_telemetry.h"
#include "tq_telemetry.h"
#include "vq_telemetry.h"

#include <cstddef>
#include <utility>

namespace vexa::telemetry {

namespace {

constexpr char k_serialPrefixFile[] = "/mnt/cfg/telemetry/serial-prefix";

// RQ channel counts, chosen by the third character of the model code.
constexpr int k_rqSmallChannels = 4;
constexpr int k_rqLargeChannels = 8;
// The TQ amplifiers always report four channels.
constexpr int k_tqChannels = 4;

// Cloud model ids, one per model row.
constexpr const char *k_cloudModelRq3Lower = "5f2a9c10-3e7b-4d21-9a8c-0b6e4f1d2c73";
constexpr const char *k_cloudModelRq3Higher = "a8d13e57-92c4-4b0e-8f61-c5e2a7b09d14";
constexpr const char *k_cloudModelRq6Lower = "0c7e4b92-d15a-4f83-a2b6-91e8c3f05a27";
constexpr const char *k_cloudModelRq6Higher = "e391b6d4-0a28-4c57-b9e3-24f7d18c6e05";
constexpr const char *k_cloudModelTqz1 = "7b4f0e29-c683-4a1d-8e52-d09a7c31b8f6";
constexpr const char *k_cloudModelTqz2 = "26e8d1a3-5f94-47b0-9c2e-8a13f6d04b59";
constexpr const char *k_cloudModelTqz4 = "d9c35a08-1b7e-4e62-a4f9-3e0b8d52c71a";
constexpr const char *k_cloudModelTq6 = "48a1f7c6-e20d-4935-b8c7-6f2d09e3a514";
constexpr const char *k_cloudModelTq4 = "b16e2d95-7a0c-4f38-9d41-e7c5a2083f6b";
constexpr const char *k_cloudModelVq2 = "3f09c8e1-64b2-4d7a-8e15-a9d3b70c42e8";
constexpr const char *k_cloudModelVq6 = "c52d7b40-9e1f-4a86-b3d0-5c8e1f67a924";
constexpr const char *k_cloudModelVqJ = "15e3f4b0-1a24-8c8a-d98a-f8a8d16a7492";
constexpr const char *k_cloudModelHqv = "6d8b3a17-f2c9-4e05-9b64-1a7e0d5c3f92";

// The RQ power class is the fourth character of the model code (RQ3200K,
// RQ6200K carry the higher one).
constexpr char k_rqHigherClass = '2';
constexpr char k_rqLowerClass = '1';

bool startsWith(const std::string &text, const char *prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The character at `index`, or NUL past the end.
char charAt(const std::string &text, size_t index)
{
    return index < text.size() ? text[index] : '\0';
}

const char *rqCloudModelId(char channelsChar, char classChar)
{
    bool higher = classChar == k_rqHigherClass;
    bool lower = classChar == k_rqLowerClass;
    if (!higher && !lower) {
        return nullptr;
    }
    if (channelsChar == '3') {
        return higher ? k_cloudModelRq3Higher : k_cloudModelRq3Lower;
    }
    if (channelsChar == '6') {
        return higher ? k_cloudModelRq6Higher : k_cloudModelRq6Lower;
    }
    return nullptr;
}

// One row of a cloud model table: the character of the model code that
// selects it and the id.
struct CloudModelRow {
    char selector;
    const char *id;
};

// The id of the row whose selector is `c`, or null when none is.
template <size_t N> const char *cloudModelFor(char c, const CloudModelRow (&rows)[N])
{
    for (const CloudModelRow &row : rows) {
        if (row.selector == c) {
            return row.id;
        }
    }
    return nullptr;
}

// By the fourth character of the model code.
constexpr CloudModelRow k_tqzRows[] = {{'1', k_cloudModelTqz1}, {'2', k_cloudModelTqz2}, {'4', k_cloudModelTqz4}};
// By the third character.
constexpr CloudModelRow k_tqRows[] = {{'6', k_cloudModelTq6}, {'4', k_cloudModelTq4}};
// By the fourth character (VQ-2KL, VQ-6KL, VQ-JT).
constexpr CloudModelRow k_vqRows[] = {{'2', k_cloudModelVq2}, {'6', k_cloudModelVq6}, {'J', k_cloudModelVqJ}};

// Whether the serial prefix has been looked for in this process.
bool s_serialPrefixRead = false;

} // namespace

std::string Device::serialPrefix;

ModelProfile lookupModel(const std::string &model)
{
    ModelProfile p;
    char third = charAt(model, 2);
    char fourth = charAt(model, 3);
    if (startsWith(model, "RQ")) {
        p.family = ModelFamily::RQ;
        p.channels = third == '3' ? k_rqSmallChannels : third == '6' ? k_rqLargeChannels : 0;
        p.cloudModelId = rqCloudModelId(third, fourth);
    } else if (startsWith(model, "TQZ")) {
        p.family = ModelFamily::TQZ;
        p.cloudModelId = cloudModelFor(fourth, k_tqzRows);
    } else if (startsWith(model, "TQ")) {
        p.family = ModelFamily::TQ;
        p.channels = k_tqChannels;
        p.cloudModelId = cloudModelFor(third, k_tqRows);
    } else if (startsWith(model, "DRQ44")) {
        p.family = ModelFamily::DRQ44;
    } else if (startsWith(model, "LQ")) {
        p.family = ModelFamily::LQ;
    } else if (startsWith(model, "VQ")) {
        p.family = ModelFamily::VQ;
        p.cloudModelId = cloudModelFor(fourth, k_vqRows);
    } else if (startsWith(model, "HQV")) {
        p.family = ModelFamily::HQV;
        p.cloudModelId = k_cloudModelHqv;
    }
    return p;
}

// The per-family item builders, formatters and event callbacks. The
// builders without a channel count ignore it.
const FamilyHooks &familyHooks(ModelFamily family)
{
    static const FamilyHooks none{};
    static const FamilyHooks rq{RQ_setupTelemetry, RQ_formatTelemetry, RQ_eventCallback};
    static const FamilyHooks tq{TQF_setupTelemetry, TQF_formatTelemetry, TQF_eventCallback};
    static const FamilyHooks drq44{[](int) { return DRQ440_setupTelemetry(); }, DRQ440_formatTelemetry, nullptr};
    static const FamilyHooks lq{[](int) { return Brasko_setupTelemetry(); }, Brasko_formatTelemetry, nullptr};
    static const FamilyHooks vq{[](int) { return Endpoint_setupTelemetry(); }, Endpoint_formatTelemetry, nullptr};
    static const FamilyHooks hqv{[](int) { return Wexo_setupTelemetry(); }, Wexo_formatTelemetry,
                                 Wexo_eventCallback};
    switch (family) {
    case ModelFamily::RQ:
        return rq;
    case ModelFamily::TQ:
        return tq;
    case ModelFamily::DRQ44:
        return drq44;
    case ModelFamily::LQ:
        return lq;
    case ModelFamily::VQ:
        return vq;
    case ModelFamily::HQV:
        return hqv;
    case ModelFamily::TQZ: // no items, no formatter; its connector takes the TQ callback
    case ModelFamily::Unsupported:
        break;
    }
    return none;
}

Device::Device(const std::string &serialId, const std::string &model, const std::string &ipAddress,
               const std::string &macAddress, const std::string &name, const std::string &isMain)
    : ipAddress(ipAddress), model(model), macAddress(macAddress), name(name), isMainText(isMain), serialId(serialId)
{
}

Device::~Device()
{
    // The connector's threads work on the items: end them before the
    // items go.
    connector.reset();
}

DevicePtr Device::create(const std::string &serial, const std::string &model, const std::string &ipAddress,
                         const std::string &macAddress, const std::string &name, const std::string &isMain,
                         uint16_t port)
{
    if (!s_serialPrefixRead) {
        s_serialPrefixRead = true;
        std::string path = telemetryPath(k_serialPrefixFile);
        std::string prefix;
        if (fileExists(path) && readFile(path, prefix) == 0) {
            serialPrefix = prefix;
            TLOG_DEBUG << "Using Device::serialPrefix = " << serialPrefix;
        }
    }
    auto device = std::make_unique<Device>(serialPrefix + serial, model, ipAddress, macAddress, name, isMain);
    if (!device->setupTelemetry()) {
        return nullptr;
    }
    device->connector = Connector::create(model, ipAddress, port);
    return device;
}

bool Device::setupTelemetry()
{
    TLOG_DEBUG << "Setting up device telemetry";
    ModelProfile profile = lookupModel(model);
    if (profile.family == ModelFamily::Unsupported) {
        TLOG_ERROR << "Unsupported model: " << model;
        return false;
    }
    const FamilyHooks &hooks = familyHooks(profile.family);
    bool buildsList = hooks.buildItems && (profile.family != ModelFamily::RQ || profile.channels > 0);
    if (buildsList) {
        // The threads of an earlier start run over the list being replaced.
        if (connector) {
            connector->stopTelemetry();
        }
        items = hooks.buildItems(profile.channels);
    }
    formatter = hooks.formatTelemetry;
    if (profile.cloudModelId) {
        cloudModelId = profile.cloudModelId;
    }
    if (!items.empty()) {
        TLOG_DEBUG << "Supported model: " << model << ", " << items.size() << " items";
    }
    return true;
}

void Device::telemetryStartup()
{
    if (!connector) {
        return;
    }
    if (connector->startTelemetry(items) != ReturnCode::OK) {
        TLOG_ERROR << "telemetryStartup for device failed: " << label;
        online = false;
        status = "offline";
    } else {
        TLOG_DEBUG << "telemetryStartup for device success: " << label;
        online = true;
        status = "online";
    }
}

void Device::telemetryShutdown()
{
    TLOG_DEBUG << "[telemetryShutdown] Shutting down telemetry for device: " << ipAddress;
    if (connector) {
        connector->stopTelemetry();
    }
    items.clear();
    connector.reset();
}

ReturnCode Device::gatherTelemetry()
{
    if (!connector) {
        return ReturnCode::NO_CONNECTION;
    }
    if (!connector->isLocal() && !connector->isConnected()) {
        TLOG_DEBUG << "Connector is not connected (" << label << ":" << ipAddress << ") attempt reconnect...";
        // The old threads may still run over the list that setupTelemetry
        // replaces; end them first.
        connector->stopTelemetry();
        setupTelemetry();
        telemetryStartup();
        if (!online) {
            TLOG_ERROR << "No connection: " << model << " (" << label << ") " << ipAddress
                       << ", can't gatherTelemetry";
            return ReturnCode::NO_CONNECTION;
        }
    }
    if (connector->getTelemetry(items) == ReturnCode::OK) {
        return ReturnCode::OK;
    }
    TLOG_DEBUG << "getTelemetry: conn->gatherTelemetry: failed, stopTelemetry()...";
    connector->stopTelemetry();
    online = false;
    status = "offline";
    return ReturnCode::NO_CONNECTION;
}

std::string Device::formatTelemetry()
{
    std::string output;
    ReturnCode rc = ReturnCode::OK;
    if (formatter) {
        rc = formatter(items, connector.get(), output);
    }
    if (connector && online && connector->isConnected()) {
        status = rc != ReturnCode::OK ? "error" : "online";
    } else {
        status = "offline";
    }
    return output;
}

void Device::markTelemetrySent()
{
    updateTimestamp();
    if (connector) {
        connector->commitTelemetry(items);
    }
}

void Device::markTelemetryUnsent()
{
    for (const auto &item : items) {
        item->markUnsent();
    }
}

std::optional<EventMap> Device::getEvents()
{
    if (!connector) {
        return std::nullopt;
    }
    return connector->copyEvents();
}

void Device::clearEvents(const EventMap &keep)
{
    if (connector) {
        connector->clearEvents(keep);
    }
}

void Device::setIpAddress(const std::string &address)
{
    ipAddress = address;
    if (!connector || connector->isLocal() || connector->ipAddress() == address) {
        return;
    }
    // A connector's address is fixed when it is made: without a new one the
    // device would go on being polled where it no longer is.
    const uint16_t port = connector->port();
    connector->stopTelemetry();
    ConnectorPtr moved = Connector::create(model, address, port);
    if (moved) {
        for (const auto &queued : connector->copyEvents()) {
            const Event &e = queued.second;
            moved->addEvent(e.name, e.category, e.intKey1, e.intKey2, e.stringKey1.c_str(), e.stringKey2.c_str());
        }
    }
    connector = std::move(moved);
}

void Device::setSerialId(const std::string &serial)
{
    serialId = serialPrefix + serial;
}

void Device::updateTimestamp()
{
    timestamp = std::time(nullptr);
}

} // namespace vexa::telemetry
