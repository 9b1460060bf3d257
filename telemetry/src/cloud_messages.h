// Bodies the client sends to the cloud and what it reads from the cloud's
// replies, apart from the requests themselves so that every reply reader
// can be tested and fuzzed alone. Replies are untrusted: a member of the
// wrong type reads as missing, and texts that end up in URLs or headers are
// checked before use.
#pragma once

#include "connector.h"
#include "json_document.h"

#include <cstddef>
#include <string>

namespace vexa::telemetry {

// Document budgets of the cloud protocol.
inline constexpr std::size_t k_registration_doc_capacity = 256;
inline constexpr std::size_t k_event_doc_capacity = 256;
inline constexpr std::size_t k_command_doc_capacity = 256;
inline constexpr std::size_t k_telemetry_filter_capacity = 160;
inline constexpr std::size_t k_batch_doc_capacity = 2048;

// ArduinoJson-style parse helpers: the document is emptied, then filled.
JsonError deserializeText(JsonDocument &doc, const std::string &text);
JsonError deserializeWithFilter(JsonDocument &doc, const std::string &text, const JsonDocument *filter);

struct RegistrationFields {
    std::string firmwareVersion;
    std::string serialId;
    std::string name;
    bool child = false;
    // Head form only.
    bool withParent = false;
    std::string parentId;
    std::string hardwareKey;
    std::string cloudId;
    // Child form only.
    std::string modelId;
};

// The registration body in `doc`; false when it did not fit.
bool buildRegistrationBody(JsonDocument &doc, const RegistrationFields &fields);

struct RegistrationReply {
    JsonError error = JsonError::Ok;
    // As texts; a missing member reads "null".
    std::string id;
    std::string accessKey;
    std::string hubUrl;
    std::string errorText;
    // id and access key present and safe to put into URLs and headers, and
    // the hub URL (when given) an https URL.
    bool usable = false;
};

RegistrationReply parseRegistrationReply(JsonDocument &doc, const std::string &text);

// The event body in `doc`; false when it did not fit.
bool buildEventBody(JsonDocument &doc, const Event &event);

struct EventReply {
    JsonError error = JsonError::Ok;
    bool status = false;
};

EventReply parseEventReply(JsonDocument &doc, const std::string &text);

// The filter applied to batch replies: per child member only the members
// the client reads.
void buildTelemetryReplyFilter(JsonDocument &filter);

struct TelemetryReply {
    JsonError error = JsonError::Ok;
    bool success = false;
    bool commandWaiting = false;
    // The xyte id that the cloud answered {"error":"Not found"} for (the
    // last such member), or "".
    std::string forgottenId;
};

// Parses into `doc` (with the filter for a batch reply).
TelemetryReply parseTelemetryReply(JsonDocument &doc, const std::string &text, const JsonDocument *filter);

// Whether a parsed batch reply answers the child with this xyte id with an
// error (such as {"error":"Not found"}): the cloud did not take that child's
// telemetry.
bool batchEntryRefused(const JsonDocument &reply, const std::string &id);

struct CommandReply {
    JsonError error = JsonError::Ok;
    std::string id;
    std::string status;
    std::string name;
};

// Parses into `doc`, which keeps the command for its acknowledgements.
CommandReply parseCommandReply(JsonDocument &doc, const std::string &text);

// Turns the parsed command in `doc` into its acknowledgement: status and
// message set, the id again; every other member stays. The body, or "" when
// it did not fit.
std::string buildCommandStatus(JsonDocument &doc, const std::string &id, const char *status, const char *message);

// A text the client put into a URL path segment: non-empty, of unreserved
// URL characters only, and no dot segment.
bool isSafeId(const std::string &text);
// A text the client puts into a header value: printable ASCII, no blanks.
bool isSafeHeaderValue(const std::string &text);
// An https URL without blanks or control characters.
bool isSafeHttpsUrl(const std::string &text);

// The text with the values of "access_key" members and of authorization
// headers replaced by "***", for log lines.
std::string redactSecrets(const std::string &text);

} // namespace vexa::telemetry
