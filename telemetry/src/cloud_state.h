// The process-wide state of the cloud client: the configuration read from
// "xyte.cfg" and the files beside it, the flags the main loop and the cloud
// protocol share, the one web client and the one status server. Created
// before or by the start-up and kept until the process ends.
#pragma once

#include "status_server.h"
#include "web_client.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vexa::telemetry {

// The members of "xyte.cfg".
struct XyteConfig {
    std::string regUrl;
    std::string partnerId;
    std::string certificatePath;
    std::string caEtagPath;
};

// How the client waits between steps. The program sleeps; tests replace it
// so that the 10 s, 60 s and delay waits cost nothing.
using SleepFn = std::function<void(std::chrono::seconds)>;

struct CloudClientState {
    // Paths (TELEMETRY_ROOT applied by load_config).
    std::string devicesFilePath = "/mnt/cfg/telemetry/xyte-devices.json";
    std::string projectPath = "/mnt/database/Project.bin";
    std::string netlistPath = "/mnt/database/Netlist.txt";
    std::string extractDir = "/tmp/binextract/";
    std::string enableMarkerPath = "/mnt/cfg/telemetry-enabled";
    std::string firmwarePath = "/mnt/cfg/fwVersion.txt";
    std::string delayPath;

    // First lines of their files.
    std::string serialId;
    std::string model;
    std::string firmware;
    std::string hardwareKeyText;

    XyteConfig config;
    // Head model -> hardware key sent with the head's registration.
    std::map<std::string, std::string> hardwareKeys;

    // Set by the cloud protocol when it removed an entry of the devices
    // file; the main loop then reloads the identities.
    bool devicesFileChanged = false;
    // Identities the cloud no longer knows (a child answered "Not found",
    // the head's key refused), each with whether the devices file may still
    // hold it because its removal failed. The next pass takes them off the
    // devices carrying them; one still in the file is removed again, and
    // taken off again after every reload, until a write succeeds.
    std::map<std::string, bool> droppedIds;
    // The authorization header is in both header lists of the web client.
    bool authorizationSet = false;
    // A child was skipped or went offline in this pass.
    bool rediscover = false;
    bool firstLog = true;

    std::unique_ptr<WebClient> webClient;
    std::unique_ptr<StatusServer> statusServer;

    SleepFn sleep;

    // The enable state and the delay text, shared with the status server's
    // thread (the command handler).
    bool enabled() const;
    void setEnabledState(bool on);
    std::string delay() const;
    void setDelayText(const std::string &delay);

private:
    mutable std::mutex shared_;
    bool enabled_ = false;
    std::string delay_ = "30";
};

// The one state of the process.
CloudClientState &cloudState();

// Puts the state back as the program starts (for tests that run the client
// more than once in one process). The web client and the status server are
// destroyed.
void resetCloudState();

} // namespace vexa::telemetry
