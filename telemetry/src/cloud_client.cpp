/*
 * Runs the telemetry client. runClient loads configuration and devices, starts the status server,
 * sets the web client's headers and certificate chain, and waits for the cloud entry point. It
 * then loops in passes until keepRunning says stop or an exit code is returned. Each enabled pass
 * settles the identities the cloud dropped and makes sure the head is registered with its
 * authorization header. It then sends the head's events and telemetry, and serves every child
 * through one batch document that is sent in slices whenever it nearly fills. Everything shares
 * the process-wide cloudState(), whose enabled flag, delay text, dropped ids and status server tie
 * the command handler to the pass loop.
 */
#include "cloud_client.h"

#include "cloud_messages.h"
#include "cloud_protocol.h"
#include "cloud_settings.h"
#include "logging.h"
#include "shell_command.h"
#include "telemetry_util.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vexa::telemetry {

namespace {

constexpr int k_version_major = 1;
constexpr int k_version_minor = 0;
constexpr int k_version_patch = 7;

constexpr std::size_t k_config_doc_capacity = 1024;
// Free bytes at or below which the batch is sent before another child is appended; see
// isDocNearlyFull.
constexpr std::size_t k_batch_reserve = 384;
constexpr std::chrono::seconds k_disabled_pause{10};
constexpr std::chrono::seconds k_cloud_wait_pause{10};
constexpr int k_registration_retry_seconds = 60;
const char k_default_delay[] = "30";
const char k_default_firmware[] = "X.YYY.Z";
// A serial id containing this text marks a child whose discovery is incomplete. serveChildren
// skips such a child and asks for a rediscovery.
const char k_not_fully_discovered[] = "NOT-SET";
// load_config treats a required config member that reads as this text as missing.
const char k_null_text[] = "null";

// These paths are relative to the telemetry root; load_config puts getTelemetryRoot() in front of
// each.
const char k_hardware_key_path[] = "/mnt/cfg/telemetry/hardware-key";
const char k_serial_id_path[] = "/mnt/cfg/telemetry/serial-id";
const char k_device_model_path[] = "/mnt/cfg/device-model";
const char k_delay_path[] = "/mnt/cfg/telemetry/tel-delay";
const char k_xyte_config_path[] = "/mnt/cfg/telemetry/xyte.cfg";

const char k_resolve_error[] = "Resolve the error and try again.";
const char k_config_changed[] = "Config file changed, restart telemetry process...";
const char k_setup_failed[] = "Exit now, WebClient setup failed: ";

// Head models and the hardware key each registers with.
const char *const k_hardware_keys[][2] = {
    {"DRQ44A", "f7e2c049-8d16-4a3b-b5f8-3c9a61e2d07d"}, {"DRQ44AD", "f7e2c049-8d16-4a3b-b5f8-3c9a61e2d07d"},
    {"DRQ44F", "f7e2c049-8d16-4a3b-b5f8-3c9a61e2d07d"}, {"DRQ440", "f7e2c049-8d16-4a3b-b5f8-3c9a61e2d07d"},
    {"LQK906", "0ab59d3e-47f1-4c28-8d96-e1b0f35a72c4"}, {"LQ9060", "83c1f6a5-b09e-4d72-a638-5e4d2b91c0f7"},
    {"LQ90KB", "1e6d4b08-a3f5-4097-bc21-97f8e0d3a56b"}, {"LQ337H", "ad37e915-6c0b-4f4e-9a2d-48b6c1f7e930"},
};

// Every pause in the client goes through cloudState().sleep.
void sleepFor(std::chrono::seconds duration)
{
    cloudState().sleep(duration);
}

// With no keepRunning callback, the loop runs until a pass returns an exit code.
bool stillRunning(const ClientRun &run)
{
    return !run.keepRunning || run.keepRunning();
}

// first and last form the half-open index range [first, last) of the devices whose entries this
// batch was built from.
void sendChildTelemetryBatch(Device &head, JsonDocument &doc, std::vector<DevicePtr> &devices, std::size_t first,
                             std::size_t last)
{
    if (doc.isNull())
        return;
    // Marking a device as sent commits its telemetry: only the children
    // whose entry is in this batch may be marked, or the changes of one
    // skipped in this pass (its registration failed, it is not fully
    // discovered) would be lost. Taken before the reply replaces the batch.
    std::vector<Device *> carried;
    for (std::size_t i = first; i < last; ++i) {
        Device &child = *devices[i];
        // A child is carried only when it has an identity and the batch holds a member under that
        // identity.
        if (child.child && !child.xyteId.empty() && doc.containsKey(child.xyteId))
            carried.push_back(&child);
    }
    // On failure nothing is marked, so every carried child's changes go out again in the next
    // pass.
    if (send_telemetrics(head, doc, true) != 0) {
        TLOG_ERROR << "sendChildTelemetryBatch failed, iFirst: " << devices[first]->label;
        return;
    }
    // The reply now fills the document. A child answered with an error was
    // not taken: its changes stay uncommitted and go out again.
    for (Device *child : carried) {
        if (batchEntryRefused(doc, child->xyteId)) {
            TLOG_WARNING << "Batch entry of '" << child->label << "' answered with an error, its telemetry is kept";
            continue;
        }
        child->markTelemetrySent();
    }
}

void shutdownAll(DeviceManager &deviceManager)
{
    for (auto &device : deviceManager.devices())
        device->telemetryShutdown();
}

// The head counts as registered while it holds a cloud identity, read from
// the devices file at start-up or given by its registration in this run,
// until the cloud refuses its key. Whether the devices file could be
// written does not enter into it: a full or read-only configuration
// partition must not make the head register again as a new device in every
// pass.
bool headRegistered(const Device &head)
{
    return !head.xyteId.empty();
}

// Takes a dropped identity off every device carrying it.
void takeOffDevices(DeviceManager &deviceManager, const std::string &id)
{
    // Every device sharing the id loses it, along with its key and hub URL. An empty identity
    // makes the head count as unregistered.
    for (auto &device : deviceManager.devices()) {
        if (device->xyteId != id)
            continue;
        device->xyteId.clear();
        device->accessKey.clear();
        device->hubUrl.clear();
    }
}

// Brings the devices file and the devices' identities in step at the start
// of a pass: identities the cloud dropped leave the devices (also where the
// file never held them, or still does because their removal failed);
// entries and removals that failed are written again; after a removal the
// identities are read back.
void settleIdentities(DeviceManager &deviceManager)
{
    CloudClientState &state = cloudState();
    // Before any entry is written again, so that none is stored anew.
    for (const auto &dropped : state.droppedIds)
        takeOffDevices(deviceManager, dropped.first);
    // Retries the entries that an earlier pass failed to store.
    deviceManager.storeUnsavedDeviceInfo();
    for (auto &[id, stillInFile] : state.droppedIds) {
        if (!stillInFile)
            continue;
        // With no devices file there is nothing to remove, so the id counts as gone from it.
        if (!fileExists(state.devicesFilePath)) {
            stillInFile = false;
        } else if (DeviceManager::removeDeviceInfo(id) == 0) {
            TLOG_DEBUG << "Device deleted from xyte-devices.json with Xyte ID: " << id;
            stillInFile = false;
            state.devicesFileChanged = true;
        }
    }
    // The file is reloaded once, however many removals succeeded.
    if (state.devicesFileChanged) {
        deviceManager.updateXyteInfo();
        TLOG_DEBUG << "Xyte Info for devices updated from xyte-devices.json.";
        state.devicesFileChanged = false;
    }
    // What the file still holds came back with the reload (here, or in a
    // rediscovery) and goes again.
    for (auto it = state.droppedIds.begin(); it != state.droppedIds.end();) {
        // An id gone from the file is forgotten. One still in the file is kept for the next pass.
        if (!it->second) {
            it = state.droppedIds.erase(it);
            continue;
        }
        takeOffDevices(deviceManager, it->first);
        ++it;
    }
}

enum class PassEnd { Next, Exit };

} // namespace

// Parses the delay text as base-10 seconds and ignores trailing text. Empty, non-numeric,
// out-of-range, zero or negative text yields the default. For example, "45s" gives 45, while "abc"
// and "-5" both give 30.
long delaySeconds(const std::string &delay)
{
    errno = 0;
    char *end = nullptr;
    long seconds = std::strtol(delay.c_str(), &end, 10);
    if (end == delay.c_str() || errno == ERANGE || seconds <= 0)
        return std::strtol(k_default_delay, nullptr, 10);
    return seconds;
}

StatusServer *getStatusServer()
{
    return cloudState().statusServer.get();
}

// True when the free bytes are at most reserve. For example, a capacity of 8192 with 7900 used
// leaves 292, which is within a reserve of 384. The subtraction is unsigned, so memoryUsage must
// not exceed capacity.
bool isDocNearlyFull(const JsonDocument &doc, std::size_t reserve)
{
    return doc.capacity() - doc.memoryUsage() <= reserve;
}

// Sets both JSON headers; a missing client counts as a failure.
int addHeaderData(const std::unique_ptr<WebClient> &webClient)
{
    if (!webClient || webClient->AddHeader("accept: application/json") != 0 ||
        webClient->AddHeader("content-type: application/json") != 0) {
        TLOG_ERROR << k_resolve_error;
        return -1;
    }
    return 0;
}

// Fills the shared state from files under the telemetry root: the hardware-key table, the paths,
// the identity files, the firmware, the delay and the JSON config. It returns -1 when a required
// file is missing or unreadable. Firmware and delay fall back to defaults, and a missing project
// file is only logged.
int load_config()
{
    CloudClientState &state = cloudState();
    for (const auto &row : k_hardware_keys)
        state.hardwareKeys[row[0]] = row[1];

    const std::string root = getTelemetryRoot();
    if (!root.empty()) {
        // Each call puts the root in front of these state paths again, so load_config is meant to
        // run once per state.
        for (std::string *path : {&state.devicesFilePath, &state.projectPath, &state.netlistPath,
                                  &state.enableMarkerPath, &state.firmwarePath})
            path->insert(0, root);
    }
    state.delayPath = root + k_delay_path;

    if (readFile(root + k_hardware_key_path, state.hardwareKeyText) != 0)
        return -1;
    if (readFile(root + k_serial_id_path, state.serialId) != 0 || readFile(root + k_device_model_path, state.model) != 0)
        return -1;
    if (readFile(state.firmwarePath, state.firmware) != 0) {
        TLOG_ERROR << "Couldn't find the firmware version";
        state.firmware = k_default_firmware;
    }
    std::string delay;
    // A missing delay file only warns, and the state keeps the delay it already had.
    if (readFile(state.delayPath, delay) != 0)
        TLOG_WARNING << "Telemetry delay not found, using the default delay";
    else
        state.setDelayText(delay);

    if (!fileExists(state.projectPath))
        TLOG_INFO << state.projectPath << " not found";
    if (!fileExists(state.netlistPath)) {
        TLOG_ERROR << state.netlistPath << " not found";
        return -1;
    }

    std::ifstream file(root + k_xyte_config_path);
    if (!file.is_open()) {
        TLOG_ERROR << "Xyte config file(s) not found";
        return -1;
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();
    JsonDocument doc(k_config_doc_capacity);
    JsonError error = doc.parse(text);
    if (error != JsonError::Ok) {
        TLOG_ERROR << "deserializeJson() failed for cfg_json: " << jsonErrorName(error);
        return -1;
    }
    state.config.regUrl = doc["reg-url"].asString();
    state.config.partnerId = doc["partner-id"].asString();
    state.config.certificatePath = doc["certificate-path"].asString();
    state.config.caEtagPath = doc["ca-etag-path"].asString();
    // ca-etag-path is not required by this check.
    if (state.config.regUrl == k_null_text || state.config.partnerId == k_null_text ||
        state.config.certificatePath == k_null_text) {
        TLOG_ERROR << "Check if xyte config file has all the properties: " << doc.serialize();
        return -1;
    }
    TLOG_DEBUG << "All the configurations loaded successfully";
    return 0;
}

// Both lists are cleared first, so a call never adds to devices loaded earlier. The first loaded
// device is the head.
Device *initDevices(DeviceManager &deviceManager)
{
    CloudClientState &state = cloudState();
    deviceManager.devices().clear();
    deviceManager.netlistIpTable().clear();
    if (deviceManager.loadDevices(state.serialId, state.model, state.firmware) < 0) {
        TLOG_ERROR << "Error: loadDevices() failed.";
        return nullptr;
    }
    if (deviceManager.devices().empty()) {
        TLOG_ERROR << "No devices found";
        return nullptr;
    }
    Device *head = deviceManager.devices().front().get();
    TLOG_INFO << "Head device serial ID: " << head->serialId;
    return head;
}

// Rereads the delay file each time it logs an enabled state, so the logged delay is current.
void log_tel_settings()
{
    CloudClientState &state = cloudState();
    if (!state.enabled()) {
        TLOG_INFO << "Telemetry Disabled. Enable in MQD or using serial command.";
        return;
    }
    std::string delay;
    if (readFile(state.delayPath, delay) != 0)
        TLOG_WARNING << "Telemetry delay not found, using the default delay";
    else
        state.setDelayText(delay);
    TLOG_INFO << "Telemetry Enabled. Telemetry Delay: " << state.delay();
}

// Keeps the enable marker file and the state in step, and does nothing when the state already
// matches. The state changes only after the marker was created or deleted.
ReturnCode enableTelemetry(bool on)
{
    CloudClientState &state = cloudState();
    if (on == state.enabled())
        return ReturnCode::OK;
    if (on && createFile(state.enableMarkerPath) != 0) {
        TLOG_ERROR << "Failed to enable telemetry, createFile failed: " << state.enableMarkerPath;
        return ReturnCode::IO_ERROR;
    }
    if (!on && deleteFile(state.enableMarkerPath) != 0) {
        TLOG_ERROR << "Failed to disable telemetry, deleteFile failed: " << state.enableMarkerPath;
        return ReturnCode::IO_ERROR;
    }
    state.setEnabledState(on);
    log_tel_settings();
    return ReturnCode::OK;
}

// The main unit reads its own marker. A child asks the main unit, mirrors that state onto its own
// marker, and uses the main unit's state even if the mirroring fails. A failed query counts as
// disabled. The setting is logged on the first call and on each change.
bool check_tel_enabled(Device &head, DeviceManager &deviceManager)
{
    CloudClientState &state = cloudState();
    if (head.isMain()) {
        head.mainEnabled = fileExists(state.enableMarkerPath);
    } else {
        if (deviceManager.getMainInfo(head.mainIpAddress, head.mainXyteId, head.mainEnabled) != ReturnCode::OK) {
            TLOG_ERROR << "Error getting status from the main device.";
            head.mainEnabled = false;
        }
        if (fileExists(state.enableMarkerPath) != head.mainEnabled && enableTelemetry(head.mainEnabled) != ReturnCode::OK) {
            TLOG_ERROR << "check_tel_enabled - Failed to update child enabled status to match parent, use parent "
                          "status anyway.";
            state.setEnabledState(head.mainEnabled);
        }
    }
    bool previous = state.enabled();
    state.setEnabledState(head.mainEnabled);
    if (state.firstLog || previous != head.mainEnabled) {
        state.firstLog = false;
        log_tel_settings();
    }
    return head.mainEnabled;
}

// Acts only when the command names the opposite of the present state, so a repeated "enable" does
// nothing. A change also resets the delay to the default in the file, the server and the state.
void cmdHandle(const char *text, void *)
{
    CloudClientState &state = cloudState();
    StatusServer *server = getStatusServer();
    if (!server) {
        TLOG_ERROR << "No status server running";
        return;
    }
    const std::string command = text ? text : "";
    bool on;
    if (command.find("\"enable\"") != std::string::npos && !state.enabled())
        on = true;
    else if (command.find("\"disable\"") != std::string::npos && state.enabled())
        on = false;
    else
        return;
    TLOG_TRACE << "cmdHandle: call enableTelemetry " << (on ? 1 : 0);
    if (enableTelemetry(on) != ReturnCode::OK)
        return;
    if (writeFile(state.delayPath, k_default_delay) != 0)
        TLOG_ERROR << "set Telemetry delay failed.";
    else
        TLOG_DEBUG << "set Telemetry delay " << k_default_delay;
    server->setDelay(k_default_delay);
    state.setDelayText(k_default_delay);
    server->setEnabled(on);
}

// Serves as the upgrade callback given to SetCertificateChain, and passes itself again when
// pointing the chain at the copied bundle. The new etag is written only after the chain was set.
int upgradeCaBundle(const std::string &newBundle, const std::string &etag)
{
    CloudClientState &state = cloudState();
    TLOG_INFO << "Install updated CA bundle";
    if (runShell("cp " + shellQuote(newBundle) + " " + shellQuote(state.config.certificatePath)) != 0) {
        TLOG_ERROR << "Failed to install new CA bundle";
        return -1;
    }
    if (!state.webClient ||
        state.webClient->SetCertificateChain(state.config.certificatePath, state.config.caEtagPath, upgradeCaBundle) !=
            0) {
        TLOG_ERROR << "Failed to set CA list to new file";
        return -1;
    }
    writeFile(state.config.caEtagPath, etag);
    return 0;
}

namespace {

// Steps 5 to 7 of a pass: the head registered, the authorization header in
// place. Returns the exit code when the process must end.
bool ensureHeadRegistered(Device &head, DeviceManager &deviceManager, int &exitCode)
{
    CloudClientState &state = cloudState();
    if (headRegistered(head)) {
        TLOG_INFO << "Parent device already Registered";
    } else {
        TLOG_ERROR << "Device not registered.";
        // Retries every 60 seconds until registration succeeds. It leaves with a restart code if
        // telemetry is turned off or the configuration files change meanwhile.
        while (register_device(head, nullptr, deviceManager) != 0) {
            state.statusServer->setRegistered(false, head.xyteId);
            TLOG_ERROR << "Device Registration Failed. Retry in " << k_registration_retry_seconds << "seconds";
            sleepFor(std::chrono::seconds(k_registration_retry_seconds));
            if (!check_tel_enabled(head, deviceManager)) {
                TLOG_FATAL << "Client was disabled while trying to register. Restart...";
                exitCode = k_exit_restart;
                return false;
            }
            if (deviceManager.checkFileChanges()) {
                TLOG_FATAL << k_config_changed;
                exitCode = k_exit_restart;
                return false;
            }
        }
        // Headers set for an earlier identity must go. All headers are cleared and the two JSON
        // headers are set again before the new authorization header is added.
        if (state.authorizationSet) {
            state.webClient->clearHeaders();
            if (addHeaderData(state.webClient) != 0) {
                exitCode = k_exit_config;
                return false;
            }
            state.authorizationSet = false;
        }
        TLOG_INFO << "Parent device Registered Successfully.";
    }
    state.statusServer->setRegistered(true, head.xyteId);
    // The authorization header goes onto both the request headers and the file headers, once per
    // identity.
    if (!state.authorizationSet) {
        const std::string header = "authorization: " + head.accessKey;
        if (state.webClient->AddHeader(header) != 0) {
            TLOG_ERROR << "Failed to set the authorization header.";
            exitCode = k_exit_headers;
            return false;
        }
        if (state.webClient->AddFileHeader(header) != 0) {
            TLOG_ERROR << "Failed to set the file authorization header.";
            exitCode = k_exit_headers;
            return false;
        }
        state.authorizationSet = true;
    }
    return true;
}

// Steps 10 to 12: every child's registration, events and telemetry.
void serveChildren(Device &head, DeviceManager &deviceManager, JsonDocument &batch)
{
    CloudClientState &state = cloudState();
    std::vector<DevicePtr> &devices = deviceManager.devices();
    // The batch is the one the head's send used, so it is cleared first. rediscover gathers
    // whether any child needs another discovery.
    batch.clear();
    state.rediscover = false;
    // batchStart is the first device index whose entry is in the present batch.
    std::size_t batchStart = 1;
    const std::string delay = state.delay();
    for (std::size_t i = 1; i < devices.size(); ++i) {
        Device &child = *devices[i];
        if (!child.child)
            continue;
        if (child.serialId.find(k_not_fully_discovered) != std::string::npos) {
            TLOG_DEBUG << "Device " << child.label << " is not fully discovered. Skip it.";
            state.rediscover = true;
            continue;
        }
        // Only an online child is registered. An offline, unregistered child is not skipped, so
        // its telemetry can still be appended below.
        if (!deviceManager.isRegistered(child) && child.online &&
            register_device(child, &head, deviceManager) != 0)
            TLOG_ERROR << "Child device registration failed for :" << child.serialId;
        if (!deviceManager.isRegistered(child) && child.online)
            continue;

        send_events(child);
        // Sent before appending, with [batchStart, i) as the range, so child i starts the next
        // batch.
        if (isDocNearlyFull(batch, k_batch_reserve)) {
            sendChildTelemetryBatch(head, batch, devices, batchStart, i);
            batchStart = i;
            batch.clear();
        }
        if (child.gatherTelemetry() == ReturnCode::OK && append_telemetry(child, batch) != 0)
            TLOG_ERROR << "append telemetry failed for child: " << child.label << ". Retry in " << delay << " seconds";
        // An offline child is appended whatever gathering gave, and it asks for a rediscovery.
        if (!child.online) {
            TLOG_ERROR << "Device is not online: " << child.label;
            if (append_telemetry(child, batch) != 0)
                TLOG_ERROR << "append telemetry failed for child: " << child.label << ". Retry in " << delay
                           << " seconds";
            state.rediscover = true;
        }
    }
    // The remainder goes out with a range that ends at the last device.
    if (!batch.isNull())
        sendChildTelemetryBatch(head, batch, devices, batchStart, devices.size());
}

} // namespace

int runClient(const ClientRun &run)
{
    configureLogging();
    TLOG_INFO << "[nimbra] version: " << k_version_major << "." << k_version_minor << "." << k_version_patch
              << ", build date: " << __DATE__ << " " << __TIME__;
    CloudClientState &state = cloudState();
    state.webClient = std::make_unique<WebClient>();
    if (load_config() != 0) {
        TLOG_ERROR << k_resolve_error;
        return k_exit_config;
    }

    DeviceManager deviceManager(state.projectPath, state.netlistPath, state.extractDir);
    Device *head = nullptr;
    // When set, run.loadDevices replaces initDevices, and the head is the first device it loads.
    if (run.loadDevices) {
        deviceManager.devices().clear();
        if (run.loadDevices(deviceManager) == 0 && !deviceManager.devices().empty())
            head = deviceManager.devices().front().get();
    } else {
        head = initDevices(deviceManager);
    }
    if (!head) {
        TLOG_FATAL << "EXIT now! No head device";
        return k_exit_restart;
    }
    // The identities stored by earlier runs.
    deviceManager.updateXyteInfo();

    state.statusServer = std::make_unique<StatusServer>(k_status_server_port, state.config.partnerId + head->serialId,
                                                        head->xyteId, state.delay());
    state.statusServer->setCommandHandler(cmdHandle, nullptr);
    state.statusServer->setEnabled(check_tel_enabled(*head, deviceManager));
    state.statusServer->setRegistered(headRegistered(*head), head->xyteId);
    // Only the main unit serves status; a child takes its enabled state from the main unit
    // instead.
    if (head->isMain())
        state.statusServer->start();

    if (addHeaderData(state.webClient) != 0) {
        TLOG_FATAL << k_setup_failed << "headers";
        return k_exit_restart;
    }
    if (state.webClient->SetCertificateChain(state.config.certificatePath, state.config.caEtagPath,
                                             upgradeCaBundle) != 0) {
        TLOG_FATAL << k_setup_failed << "certs";
        return k_exit_restart;
    }
    // Blocks until the entry point answers, showing "no-connection" meanwhile.
    while (state.webClient->checkUrl(cloudSettings().entryPoint) != 0) {
        state.statusServer->setError("no-connection");
        sleepFor(k_cloud_wait_pause);
    }
    state.statusServer->setError("");

    JsonDocument batch(k_batch_doc_capacity);
    bool started = false;
    while (stillRunning(run)) {
        bool enabled = check_tel_enabled(*head, deviceManager);
        if (!enabled) {
            state.statusServer->setEnabled(false);
            sleepFor(k_disabled_pause);
            if (deviceManager.checkFileChanges()) {
                TLOG_FATAL << k_config_changed;
                return k_exit_restart;
            }
            continue;
        }
        const std::string delay = state.delay();
        state.statusServer->setDelay(delay);
        state.statusServer->setEnabled(true);
        // Startup runs once per process, on the first enabled pass, not again on a later
        // re-enable.
        if (!started) {
            for (auto &device : deviceManager.devices())
                device->telemetryStartup();
            started = true;
        }
        settleIdentities(deviceManager);

        int exitCode = 0;
        if (!ensureHeadRegistered(*head, deviceManager, exitCode))
            return exitCode;

        send_events(*head);
        if (head->gatherTelemetry() == ReturnCode::OK) {
            batch.clear();
            append_telemetry(*head, batch);
            // A failed head send skips the children for this pass and leaves the head's changes
            // unmarked for the retry.
            if (send_telemetrics(*head, batch, false) != 0) {
                TLOG_ERROR << "Send Telemetrics Failed. Retry in " << delay << "seconds";
                sleepFor(std::chrono::seconds(delaySeconds(delay)));
                continue;
            }
            head->markTelemetrySent();
        }

        serveChildren(*head, deviceManager, batch);

        // Sleeps for the delay read at the start of the pass.
        sleepFor(std::chrono::seconds(delaySeconds(delay)));
        if (deviceManager.checkFileChanges()) {
            shutdownAll(deviceManager);
            TLOG_FATAL << k_config_changed;
            return k_exit_restart;
        }
        // Rediscovery comes after the sleep and the file check, so the next pass sees the
        // rediscovered devices.
        if (state.rediscover)
            deviceManager.reDiscoverDevices();
    }
    return k_exit_restart;
}

} // namespace vexa::telemetry
