// The telemetry client's start-up and its endless pass: configuration, the
// device list, the enable state, the wait for the cloud, and each pass's
// registrations, events, telemetry and batches. The requests themselves are
// in cloud_protocol.h; the process-wide state in cloud_state.h.
#pragma once

#include "cloud_state.h"
#include "device.h"
#include "device_manager.h"
#include "json_document.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vexa::telemetry {

// Exit codes of the program.
inline constexpr int k_exit_config = 0;   // configuration missing or broken
inline constexpr int k_exit_restart = 1;  // the supervisor starts it again
inline constexpr int k_exit_headers = -1; // the authorization header was refused

// Reads the configuration files into the process state; 0 or -1.
int load_config();
// Fills the device manager's list; the head device, or null.
Device *initDevices(DeviceManager &deviceManager);
// Decides (and records) whether telemetry is enabled.
bool check_tel_enabled(Device &head, DeviceManager &deviceManager);
// Sets the enable state and its marker file; OK, or IO_ERROR.
ReturnCode enableTelemetry(bool on);
void log_tel_settings();
// The status server's handler of "enable" and "disable".
void cmdHandle(const char *text, void *user);
// Adds the JSON headers to the web client; 0 or -1.
int addHeaderData(const std::unique_ptr<WebClient> &webClient);
// True when at most `reserve` bytes of the document's budget are left.
bool isDocNearlyFull(const JsonDocument &doc, std::size_t reserve);
StatusServer *getStatusServer();
// Installs a verified CA bundle as the configured certificate file.
int upgradeCaBundle(const std::string &newBundle, const std::string &etag);
// Seconds of a delay text: its leading decimal digits; a text without a
// positive number gives the default delay.
long delaySeconds(const std::string &delay);

// What a test changes about a run: where the devices come from, and when
// the endless pass loop ends (checked before each pass; the run then
// returns k_exit_restart). The program uses neither.
struct ClientRun {
    std::function<int(DeviceManager &)> loadDevices;
    std::function<bool()> keepRunning;
};

// Start-up and the pass loop: the whole program. Returns the exit code.
int runClient(const ClientRun &run = ClientRun());

} // namespace vexa::telemetry
