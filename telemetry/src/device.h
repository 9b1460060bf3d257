// One unit of the installation as the telemetry client sees it: the head
// device (the unit the program runs on) or one of its children.
//
// A device holds its identity, its cloud identity, its telemetry items, the
// formatter of its model family and its connector. The device manager creates
// and owns the devices; the cloud client drives them once per cycle: gather,
// format, send, commit, then send and prune the queued events. Every Device
// operation runs on the main thread.
#pragma once

#include "connector.h"
#include "telemetry_item.h"
#include "telemetry_util.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace vexa::telemetry {

class Device;
using DevicePtr = std::unique_ptr<Device>;

// Writes the device's telemetry JSON object (or the empty text) into
// `output`; returns OK, or DEVICE_FAULT when it saw a fault. `connector` may
// be null.
using FormatTelemetryFn = ReturnCode (*)(const TelemetryItemList &items, const Connector *connector,
                                         std::string &output);

// Builds a family's item list; `channels` is the channel count where the
// family has one (RQ), 0 otherwise.
using BuildItemsFn = TelemetryItemList (*)(int channels);

// Model families, chosen by the prefix of the model code.
enum class ModelFamily {
    Unsupported,
    RQ,    // "RQ"
    TQZ,   // "TQZ": TQ connector, no items, no formatter
    TQ,    // "TQ"
    DRQ44, // "DRQ44": local unit
    LQ,    // "LQ": local unit
    VQ,    // "VQ": network endpoint
    HQV,   // "HQV": loudspeaker
};

// What a model code selects.
struct ModelProfile {
    ModelFamily family = ModelFamily::Unsupported;
    // Channel count given to the family's builder; for RQ 4 or 8 by the
    // third character, 0 (no list) otherwise.
    int channels = 0;
    // Cloud model id, null when the model code matches no row.
    const char *cloudModelId = nullptr;
};

ModelProfile lookupModel(const std::string &model);

// The per-family behaviour: item builder, formatter and event callback. A
// null slot means the family has none.
struct FamilyHooks {
    BuildItemsFn buildItems = nullptr;
    FormatTelemetryFn formatTelemetry = nullptr;
    EventCallbackFn eventCallback = nullptr;
};

const FamilyHooks &familyHooks(ModelFamily family);

class Device {
public:
    Device(const std::string &serialId, const std::string &model, const std::string &ipAddress,
           const std::string &macAddress, const std::string &name, const std::string &isMain);
    virtual ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // A device with its items, formatter and connector; null when the model
    // is not supported. The first call reads the serial prefix.
    static DevicePtr create(const std::string &serial, const std::string &model, const std::string &ipAddress,
                            const std::string &macAddress, const std::string &name, const std::string &isMain,
                            uint16_t port);

    // Builds the item list, formatter and cloud model id of the model's
    // family; false for an unsupported model.
    bool setupTelemetry();
    // Starts the connector's telemetry; sets online and status.
    void telemetryStartup();
    // Stops and releases the connector and clears the items.
    void telemetryShutdown();
    // Reconnects when needed and polls the items.
    ReturnCode gatherTelemetry();
    // The telemetry JSON object or the empty text; sets the status.
    std::string formatTelemetry();
    // After a successful send: time stamp := now, every item commits.
    void markTelemetrySent();
    // The device got a new cloud identity, which has received none of its
    // values: every item counts as unsent, so that the next telemetry holds
    // all valid items, not only those changed since the last send, until
    // markTelemetrySent() commits them.
    void markTelemetryUnsent();

    // A copy of the queued events (see Connector::copyEvents); nullopt
    // without a connector.
    std::optional<EventMap> getEvents();
    // Drops the events that were sent (see Connector::clearEvents).
    void clearEvents(const EventMap &keep);

    // The device was found at `address`. Its connector follows it there (the
    // polls and the next reconnect go to the new address), keeping the
    // events it had queued.
    void setIpAddress(const std::string &address);

    // serial id := serial prefix + serial
    void setSerialId(const std::string &serial);
    std::string getSerialId() const { return serialId; }
    void updateTimestamp();
    std::time_t getTimestamp() const { return timestamp; }
    // The head device of the main unit.
    bool isMain() const { return isMainText == "YES"; }

    // Read once per process from the serial-prefix file by the first create().
    static std::string serialPrefix;

    // Identity; set by the device manager and discovery.
    std::string label;           // name in the project, known to the cloud
    std::string firmwareVersion; // "x.y.z"
    std::string ipAddress;
    std::string mainIpAddress;   // a unit that is not the main unit: the main unit's address
    bool dhcp = false;
    bool child = false;
    bool online = false;
    std::string model;
    std::string macAddress;      // "NOT-SET..." until discovery fills it
    std::string name;
    std::string isMainText;      // "YES" or "NO"

    // Cloud identity ("xyte-id", "access-key", "hub-url" of the devices file).
    std::string xyteId;          // empty while not registered
    std::string mainXyteId;      // a unit that is not the main unit: the main unit's xyte id
    bool mainEnabled = false;    // a unit that is not the main unit: the main unit's telemetry switch
    std::string accessKey;
    std::string status;          // "online", "offline" or "error"
    std::string cloudModelId;    // "model_id" of a child's registration
    std::string hubUrl;
    std::string serialId;        // serial prefix + serial

    TelemetryItemList items;
    FormatTelemetryFn formatter = nullptr;
    ConnectorPtr connector;
    std::time_t timestamp = 0;   // last successful telemetry send
};

} // namespace vexa::telemetry
