/*
 * Carries out the device side of the cloud's REST calls: registration, event posts, telemetry
 * posts and the handling of cloud commands, including the log dump. Every request goes through the
 * web client held in cloudState(), and each public function returns -1 when there is none.
 * Registration puts the cloud identity on the Device and in the devices file. Events and telemetry
 * need that identity, so registration must come first. append_telemetry fills a document that
 * send_telemetrics then posts. Replies that refuse the head's key or name a forgotten child drop
 * that identity through droppedIds and devicesFileChanged, which the main loop reads on its next
 * pass.
 */
#include "cloud_protocol.h"

#include "cloud_messages.h"
#include "cloud_settings.h"
#include "cloud_state.h"
#include "logging.h"
#include "shell_command.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <optional>

namespace vexa::telemetry {

namespace {

// Seconds after the last successful send when a device without telemetry
// still reports its status.
constexpr std::time_t k_status_refresh_seconds = 180;
// Wait between a dump's upload and its completion.
constexpr std::chrono::seconds k_dump_completion_pause{1};
// The stamp "YYYY-MM-DD-HH-MM-SS" takes 19 characters plus the terminator, so 32 leaves room.
constexpr std::size_t k_time_stamp_size = 32;

// Joins the hub URL to a xyte id in the dump, telemetry and command URLs.
const char k_devices_path_segment[] = "/v1/devices/";
// Searched for in the error text of a failed registration reply to spot a device the cloud already
// holds.
const char k_already[] = "already";
// Searched for in a failed telemetry reply; finding it makes the head give up its identity.
const char k_not_authorized[] = "Not authorized";
const char k_status_pending[] = "pending";
const char k_status_done[] = "done";
const char k_status_in_progress[] = "in_progress";
const char k_dump_command[] = "dump";
// Used as a URL path segment, so the slash is percent-encoded to keep it one segment.
const char k_dump_content_type[] = "application%2Fgzip";
// The archive is named stamp plus this suffix, and gzip then appends ".gz".
const char k_dump_suffix[] = "-log.tar";
// What the dump gathers: two logs beside the archive, and two absolute paths.
const char k_dump_members[] = "DebugLog.txt telemetry.log /mnt/cfg/telemetry-crash-logs.tar.gz /var/log/messages";

// Each device sends with its own key, which is placed in the header passed to SendEvent.
std::string authorizationHeader(const Device &device)
{
    return "authorization: " + device.accessKey;
}

// Null until a web client is created; each public entry point checks it before use.
WebClient *web()
{
    return cloudState().webClient.get();
}

// The cloud no longer knows this identity: its entries leave the devices
// file, and the pass loop takes it off the devices. True when the file no
// longer holds it.
bool dropIdentity(const std::string &id)
{
    CloudClientState &state = cloudState();
    // A return of 0 from removeDeviceInfo means the entry left the file.
    const bool removed = DeviceManager::removeDeviceInfo(id) == 0;
    // The flag records whether the file may still hold the id, so the main loop removes it again
    // after a failed write.
    state.droppedIds[id] = !removed;
    if (removed)
        state.devicesFileChanged = true;
    else
        TLOG_ERROR << "Failed to remove '" << id << "' in " << state.devicesFilePath;
    return removed;
}

// The cloud refused the head's access key: its identity goes, so that the
// next pass registers it again. The children keep theirs: each posts with
// a key of its own.
void forgetHeadIdentity(Device &head)
{
    // Copied before the member is cleared, because dropIdentity needs the id afterwards.
    const std::string id = head.xyteId;
    head.xyteId.clear();
    head.accessKey.clear();
    // An empty id means the head held no identity, so there is no file entry to drop.
    if (!id.empty() && dropIdentity(id))
        TLOG_INFO << "Access key of " << head.label << " refused; its entry was removed from xyte-devices.json.";
}

std::string localTimeStamp()
{
    std::time_t now = std::time(nullptr);
    struct tm parts;
    // localtime_r fills the caller's struct instead of a shared static one.
    localtime_r(&now, &parts);
    char stamp[k_time_stamp_size];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &parts);
    return stamp;
}

bool nonEmptyFile(const std::string &path)
{
    struct stat st;
    // True only for an existing regular file of at least one byte; a failed stat, a directory or
    // an empty file all give false.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Archives the logs, uploads the archive and completes the command.
int runLogDump(Device &device, const std::string &hubUrl, const std::string &commandUrl, JsonDocument &command,
               const std::string &commandId)
{
    // tar runs with -C on this directory, so the two relative members resolve here and the
    // absolute paths are taken as they are.
    const std::string dir = cloudSettings().workDir + "/";
    const std::string stamp = localTimeStamp();
    const std::string tarPath = dir + stamp + k_dump_suffix;
    const std::string archive = tarPath + ".gz";

    // A tar failure is only logged; whatever archive exists is still gzipped, and the check below
    // decides whether to upload.
    int status = runShell("tar -cf " + shellQuote(tarPath) + " -C " + shellQuote(dir) + " " + k_dump_members);
    if (status != 0)
        TLOG_ERROR << "Creating tar of logs failed with error code " << status;
    // gzip -f replaces tarPath with tarPath.gz, overwriting an older one, which is why the archive
    // path is tarPath + ".gz".
    int gzipStatus = runShell("gzip -f " + shellQuote(tarPath));
    if (gzipStatus != 0)
        TLOG_ERROR << "Creating gzip of logs failed with error code " << gzipStatus;
    // A missing or empty archive is no dump: nothing is uploaded and the
    // command is not reported done.
    if (gzipStatus != 0 || !nonEmptyFile(archive)) {
        TLOG_ERROR << "Log dump not uploaded: no archive at " << archive;
        return -1;
    }

    std::string reply;
    // Gives hub + "/v1/devices/<id>/dumps/application%2Fgzip/<stamp>-log.tar.gz", whose last
    // segment is the archive's own file name.
    const std::string url = hubUrl + k_devices_path_segment + device.xyteId + "/dumps/" + k_dump_content_type + "/" +
                            stamp + k_dump_suffix + ".gz";
    int rc = web()->SendFile(url, archive, &reply);
    // On a failed upload no completion is posted, so the command stays at the in_progress status
    // acknowledged earlier.
    if (rc != 0)
        return rc;
    TLOG_DEBUG << "Received data: " << reply;
    std::string completion = buildCommandStatus(command, commandId, k_status_done, "success");
    // Waits through the state's sleep function, which tests replace so the pause costs nothing.
    cloudState().sleep(k_dump_completion_pause);
    // The completion goes to the same command URL that fetched and acknowledged the command.
    rc = web()->SendPost(commandUrl, completion, &reply);
    if (rc == 0)
        TLOG_DEBUG << "Received data: " << reply;
    return rc;
}

} // namespace

int register_device(Device &device, const Device *parent, DeviceManager &deviceManager)
{
    CloudClientState &state = cloudState();
    if (!web())
        return -1;
    RegistrationFields fields;
    fields.firmwareVersion = device.firmwareVersion;
    fields.serialId = device.serialId;
    fields.name = device.label;
    std::string url;
    // A child registers under its parent's id at regUrl/<parentId>/children, with its cloud model
    // id. Any other device posts to regUrl with a hardware key and a cloud id made of partnerId +
    // serial.
    if (device.child) {
        if (!parent) {
            TLOG_ERROR << "Parent device required for registering a child device.";
            return -1;
        }
        TLOG_INFO << "Registering child device.serial: " << device.serialId
                  << ") parent.xyteId: " << parent->xyteId;
        url = state.config.regUrl + "/" + parent->xyteId + "/children";
        fields.child = true;
        fields.modelId = device.cloudModelId;
    } else {
        url = state.config.regUrl;
        // A top-level device that is not the main unit registers with mainXyteId as its parent.
        fields.withParent = !device.isMain();
        fields.parentId = device.mainXyteId;
        // map::operator[] gives an empty key for a model with no entry, and also adds that empty
        // entry to the map.
        fields.hardwareKey = state.hardwareKeys[device.model];
        fields.cloudId = state.config.partnerId + device.serialId;
    }

    // The same document is reused to parse the reply once the body has been serialized.
    JsonDocument doc(k_registration_doc_capacity);
    if (!buildRegistrationBody(doc, fields)) {
        TLOG_ERROR << "Registration data of " << device.serialId << " does not fit " << doc.capacity() << " bytes";
        return -1;
    }
    const std::string body = doc.serialize();
    TLOG_DEBUG << "Registration Data: " << body;
    TLOG_DEBUG << "Registration URL: " << url;
    std::string reply;
    int posted = web()->SendPost(url, body, &reply);
    // Logged redacted because a successful reply carries the access key.
    TLOG_DEBUG << "Received data: " << redactSecrets(reply);

    // A failed post is always -1. Its reply is parsed only to find "already", which is reported to
    // the status server when one exists.
    if (posted != 0) {
        RegistrationReply parsed = parseRegistrationReply(doc, reply);
        if (parsed.error != JsonError::Ok)
            TLOG_ERROR << "JSON error parsing failed-registration response: " << jsonErrorName(parsed.error);
        if (parsed.errorText.find(k_already) != std::string::npos) {
            if (state.statusServer)
                state.statusServer->setError("already-registered");
            TLOG_INFO << "Delete old " << device.serialId << " device from the Server or replace it";
        }
        return -1;
    }

    int result = 0;
    RegistrationReply parsed = parseRegistrationReply(doc, reply);
    if (parsed.error != JsonError::Ok) {
        TLOG_ERROR << "JSON error parsing register response: " << jsonErrorName(parsed.error);
        // A parse error is logged and sets the result to -1, but the checks below still run on
        // what was parsed.
        result = -1;
    }
    // A field the parser returned as the text "null" counts as missing.
    if (parsed.id == "null" || parsed.accessKey == "null") {
        TLOG_ERROR << "Error: " << parsed.errorText;
        return -1;
    }
    // The id goes into URL paths and the key into a header: a reply that
    // would change either's meaning leaves the device unregistered.
    if (!parsed.usable) {
        TLOG_ERROR << "Error: unusable identity in the registration reply for " << device.serialId;
        return -1;
    }
    // The identity is replaced only after every check has passed, so a rejected reply leaves the
    // old values in place.
    device.xyteId = parsed.id;
    device.accessKey = parsed.accessKey;
    device.hubUrl = parsed.hubUrl;
    // A device registering again (the cloud forgot it, or refused its key)
    // had its values committed under the old identity; the families that
    // report only changes would never send the steady ones to the new one.
    device.markTelemetryUnsent();
    TLOG_DEBUG << "Parsed Response; Id: " << device.xyteId << ", Access_Key: ***"
               << ", Hub_URL: " << device.hubUrl;
    // Stores the new identity in the devices file.
    deviceManager.addDeviceInfo(device);
    return result;
}

int send_events(Device &device)
{
    std::optional<EventMap> queued = device.getEvents();
    // With nothing queued this counts as success, even with no web client or no identity.
    if (!queued || queued->empty())
        return 0;
    if (!web())
        return -1;
    // An unregistered device keeps its queue for a later pass.
    if (device.xyteId.empty()) {
        TLOG_ERROR << "send_events: unregistered device '" << device.label << "' keeps its "
                   << queued->size() << " events";
        return -1;
    }
    CloudClientState &state = cloudState();
    // Starts as the whole copy; each event the cloud accepts is erased, and what remains is the
    // set to keep.
    EventMap unsent = *queued;
    const std::string url = state.config.regUrl + "/" + device.xyteId + "/events";
    const std::string auth = authorizationHeader(device);
    TLOG_TRACE << "Send " << queued->size() << " events";

    int result = 0;
    JsonDocument doc(k_event_doc_capacity);
    for (const auto &entry : *queued) {
        // An event too large for the document stays queued and sets -1, and the loop moves on to
        // the next event.
        if (!buildEventBody(doc, entry.second)) {
            TLOG_ERROR << "Event " << entry.first << " does not fit " << doc.capacity() << " bytes";
            result = -1;
            continue;
        }
        const std::string body = doc.serialize();
        TLOG_DEBUG << "event tel_data: " << body;
        TLOG_TRACE << "event URL: " << url;
        TLOG_TRACE << "send_events: device eventAuth: " << redactSecrets(auth);
        std::string reply;
        // A transport failure keeps the event and continues with the rest.
        if (web()->SendEvent(url, body, &reply, auth) != 0) {
            result = -1;
            continue;
        }
        TLOG_DEBUG << "send_events: Received data: " << reply;
        EventReply parsed = parseEventReply(doc, reply);
        if (parsed.error != JsonError::Ok) {
            TLOG_ERROR << "send_events: failed parsing response: " << jsonErrorName(parsed.error);
            result = -1;
        }
        // Only a true status removes the event; a parse error with a false status keeps it queued.
        if (parsed.status) {
            TLOG_TRACE << "event Sent Status: " << 1;
            unsent.erase(entry.first);
        } else {
            TLOG_ERROR << "Failed to send event data: " << reply;
            result = -1;
        }
    }
    if (!unsent.empty())
        TLOG_ERROR << "Failed seding " << unsent.size() << " events for " << device.label;
    // Passes the events that were not sent as the ones to keep.
    device.clearEvents(unsent);
    return result;
}

int append_telemetry(Device &device, JsonDocument &doc)
{
    const std::string telemetry = device.formatTelemetry();
    if (device.xyteId.empty()) {
        TLOG_ERROR << "append_telemetry: unregistered device '" << device.label << "' cannot send telemetry";
        return -1;
    }
    const bool child = device.child;
    // A child's body goes under its own xyte id so that many children share one batch document;
    // the head writes at the root.
    JsonValue target = child ? doc[device.xyteId] : doc.root();
    bool withTelemetry = !telemetry.empty();
    bool withStatus = true;
    // An offline child sends its status without telemetry.
    if (child && !device.online) {
        withTelemetry = false;
    } else if (telemetry.empty()) {
        TLOG_DEBUG << "telemetry data is empty.";
        // For the head, with no new telemetry, the status goes out only when the last send is over
        // 180 s old. For example, an age of 200 sends status, while 100 adds nothing and returns
        // 0. A child always sends status.
        std::time_t age = std::time(nullptr) - device.getTimestamp();
        if (age > k_status_refresh_seconds)
            TLOG_DEBUG << "Current diffTime(" << age << ") is more than" << k_status_refresh_seconds << "seconds.";
        else
            withStatus = child;
    }
    if (!withStatus)
        return 0;
    // set returns false when the document has no room left.
    bool stored = target["status"].set(device.status);
    if (stored && withTelemetry)
        stored = target["telemetries"].set(JsonRaw{telemetry});
    if (!stored) {
        // Nothing half-written stays in the document.
        if (child) {
            // Removes the child's whole object, which also removes its status.
            doc.remove(device.xyteId);
        } else {
            doc.remove("status");
            doc.remove("telemetries");
        }
        TLOG_ERROR << "append_telemetry: telemetry of '" << device.label << "' does not fit the document";
        return -1;
    }
    return 0;
}

int send_telemetrics(Device &device, JsonDocument &doc, bool childBatch)
{
    // The static filter is built on the first call and kept for every later call; it is used only
    // to parse child-batch replies.
    static JsonDocument filter(k_telemetry_filter_capacity);
    static bool filterBuilt = false;
    static std::string reply;
    reply.clear();
    if (!filterBuilt) {
        TLOG_TRACE << "Initialize send-telemetry response filter";
        buildTelemetryReplyFilter(filter);
        filterBuilt = true;
    }
    if (!web())
        return -1;
    const std::string url = device.hubUrl + k_devices_path_segment + device.xyteId +
                            (childBatch ? "/children/telemetries" : "/telemetry");
    const std::string body = doc.serialize();
    TLOG_DEBUG << "tel_data: " << body;
    TLOG_DEBUG << "Telemetry URL: " << url;
    int rc = web()->SendPost(url, body, &reply);
    if (rc != 0) {
        // A refused key clears the head's identity, so the next pass registers it again.
        if (reply.find(k_not_authorized) != std::string::npos)
            forgetHeadIdentity(device);
        return rc;
    }
    TLOG_DEBUG << "Received data: " << reply;
    int result = 0;
    TelemetryReply parsed = parseTelemetryReply(doc, reply, childBatch ? &filter : nullptr);
    if (parsed.error != JsonError::Ok) {
        TLOG_ERROR << "JSON error parsing telemetry response: " << jsonErrorName(parsed.error);
        result = -1;
    }
    // A child the cloud no longer knows leaves the devices file.
    if (!parsed.forgottenId.empty() && dropIdentity(parsed.forgottenId))
        TLOG_DEBUG << "Device deleted from xyte-devices.json with Xyte ID: " << parsed.forgottenId;
    // The success flag and the command check apply only to the head's own post.
    if (!childBatch) {
        if (parsed.success) {
            TLOG_INFO << "Sent Status: " << 1;
        } else {
            TLOG_ERROR << "Failed to send telemetric data: " << reply;
            result = -1;
        }
        if (parsed.commandWaiting)
            processCommand(device, device.hubUrl);
    }
    return result;
}

int processCommand(Device &device, std::string hubUrl)
{
    if (!web())
        return -1;
    // This one URL fetches the command and also receives the acknowledgement and the completion.
    const std::string url = hubUrl + k_devices_path_segment + device.xyteId + "/command";
    std::string reply;
    int rc = web()->GetRequest(url, &reply);
    if (rc != 0)
        return rc;
    TLOG_DEBUG << "Received data: " << reply;
    JsonDocument command(k_command_doc_capacity);
    CommandReply parsed = parseCommandReply(command, reply);
    // The error is logged, and the status checks below still run on whatever was parsed.
    if (parsed.error != JsonError::Ok) {
        TLOG_ERROR << "deserializeJson() failed for cmd_json: " << jsonErrorName(parsed.error);
        rc = -1;
    }
    TLOG_INFO << "Command Info:> Id: " << parsed.id << ", Status: " << parsed.status << ", Name: " << parsed.name;
    // Only a pending command is acted on; done, in_progress and any other status are left alone.
    if (parsed.status == k_status_done) {
        TLOG_INFO << "Command already processed.";
    } else if (parsed.status == k_status_in_progress) {
        TLOG_INFO << "Command is being processed.";
    } else if (parsed.status == k_status_pending) {
        // Acknowledged as in_progress before anything runs, so a later fetch does not start it
        // again.
        std::string ack = buildCommandStatus(command, parsed.id, k_status_in_progress, "");
        rc = web()->SendPost(url, ack, &reply);
        if (rc == 0)
            TLOG_DEBUG << "Received data: " << reply;
        if (parsed.name == k_dump_command)
            rc = runLogDump(device, hubUrl, url, command, parsed.id);
        else
            TLOG_INFO << "Skip other comments for now.";
    }
    return rc;
}

} // namespace vexa::telemetry
