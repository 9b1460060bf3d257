/*
 * Builds the JSON bodies the client sends for registrations and events, and reads the cloud's
 * replies into plain structs. Each reader parses into a caller's document and then reads members
 * by their JSON type, so a member of the wrong type reads as false or as its JSON text.
 * parseTelemetryReply can take the filter made by buildTelemetryReplyFilter. Reply texts meant for
 * URLs or headers are checked by isSafeId, isSafeHeaderValue and isSafeHttpsUrl, and redactSecrets
 * masks keys for log lines.
 */
#include "cloud_messages.h"

#include <cctype>
#include <strings.h>

namespace vexa::telemetry {

namespace {

const char k_default_category[] = "alarm";
const char k_not_found_member[] = "{\"error\":\"Not found\"}";
const char k_not_found_text[] = "\"error\":\"Not found\"";
const char k_https_prefix[] = "https://";
const char k_redacted[] = "***";
const char k_access_key_member[] = "\"access_key\"";
const char k_authorization_prefix[] = "authorization:";

// A member that a reply must give as a string; anything else reads as the
// member's JSON text ("null" when missing), as the protocol's readers do.
std::string textOf(const JsonValue &value)
{
    return value.asString();
}

// null, false and 0 mean no; any other value means yes.
bool isSet(const JsonValue &value)
{
    // A string counts as set even when it reads "0" or "false". Only a JSON false, a 0 or 0.0, or
    // null means no.
    if (value.isNull())
        return false;
    if (value.isBool())
        return value.asBool();
    if (value.isNumber())
        return value.asDouble() != 0.0;
    return true;
}

bool isUnreserved(unsigned char c)
{
    // The parameter is unsigned char, so bytes above 0x7f reach isalnum as non-negative values, as
    // the C library requires.
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

} // namespace

JsonError deserializeText(JsonDocument &doc, const std::string &text)
{
    return doc.parse(text);
}

JsonError deserializeWithFilter(JsonDocument &doc, const std::string &text, const JsonDocument *filter)
{
    return doc.parse(text, filter);
}

bool buildRegistrationBody(JsonDocument &doc, const RegistrationFields &fields)
{
    doc.clear();
    doc["firmware_version"] = fields.firmwareVersion;
    doc["sn"] = fields.serialId;
    doc["name"] = fields.name;
    if (fields.child) {
        doc["model_id"] = fields.modelId;
    } else {
        // withParent decides whether parent_id is sent at all, so a head form without a parent has
        // no parent_id member.
        if (fields.withParent)
            doc["parent_id"] = fields.parentId;
        doc["hardware_key"] = fields.hardwareKey;
        doc["cloud_id"] = fields.cloudId;
    }
    return !doc.overflowed();
}

RegistrationReply parseRegistrationReply(JsonDocument &doc, const std::string &text)
{
    RegistrationReply reply;
    reply.error = deserializeText(doc, text);
    JsonValue id = doc["id"];
    JsonValue key = doc["access_key"];
    JsonValue hub = doc["hub_url"];
    reply.id = textOf(id);
    reply.accessKey = textOf(key);
    reply.hubUrl = textOf(hub);
    reply.errorText = textOf(doc["error"]);
    // textOf turns a missing id into "null", so the isString checks matter. A hub_url may be
    // missing, but one that is present must be a string holding a safe https URL.
    reply.usable = id.isString() && isSafeId(reply.id) && key.isString() && isSafeHeaderValue(reply.accessKey) &&
                   (hub.isNull() || (hub.isString() && isSafeHttpsUrl(reply.hubUrl)));
    return reply;
}

bool buildEventBody(JsonDocument &doc, const Event &event)
{
    doc.clear();
    doc["name"] = event.name;
    // An event with an empty category is sent as "alarm".
    doc["category"] = event.category.empty() ? std::string(k_default_category) : event.category;
    doc["int_key_1"] = event.intKey1;
    doc["int_key_2"] = event.intKey2;
    if (!event.stringKey1.empty())
        doc["string_key_1"] = event.stringKey1;
    if (!event.stringKey2.empty())
        doc["string_key_2"] = event.stringKey2;
    return !doc.overflowed();
}

EventReply parseEventReply(JsonDocument &doc, const std::string &text)
{
    EventReply reply;
    reply.error = deserializeText(doc, text);
    JsonValue status = doc["status"];
    // Only a JSON true sets status. A string "true" or the number 1 leaves it false.
    reply.status = status.isBool() && status.asBool();
    return reply;
}

void buildTelemetryReplyFilter(JsonDocument &filter)
{
    filter.clear();
    // The "*" key applies to every top-level member of a batch reply, so each child entry keeps
    // only these five members.
    JsonValue child = filter["*"];
    for (const char *member : {"command", "latest_fw_version", "latest_fw_file_id", "success", "error"})
        child[member] = true;
}

TelemetryReply parseTelemetryReply(JsonDocument &doc, const std::string &text, const JsonDocument *filter)
{
    TelemetryReply reply;
    reply.error = deserializeWithFilter(doc, text, filter);
    JsonValue success = doc["success"];
    reply.success = success.isBool() && success.asBool();
    reply.commandWaiting = isSet(doc["command"]);
    // The cheap text search runs before the key walk. An entry matches only if its whole
    // serialized text equals the not-found object, so an entry with extra members does not match.
    // When several match, the last one is kept.
    if (text.find(k_not_found_text) != std::string::npos && doc.root().isObject()) {
        for (const std::string &member : doc.keys()) {
            if (doc[member].serialize() == k_not_found_member)
                reply.forgottenId = member;
        }
    }
    return reply;
}

bool batchEntryRefused(const JsonDocument &reply, const std::string &id)
{
    const JsonValue entry = reply[id];
    // A child missing from the reply, or an entry that is not an object, does not count as
    // refused.
    return entry.isObject() && !entry["error"].isNull();
}

CommandReply parseCommandReply(JsonDocument &doc, const std::string &text)
{
    CommandReply reply;
    reply.error = deserializeText(doc, text);
    reply.id = textOf(doc["id"]);
    reply.status = textOf(doc["status"]);
    reply.name = textOf(doc["name"]);
    return reply;
}

std::string buildCommandStatus(JsonDocument &doc, const std::string &id, const char *status, const char *message)
{
    // If the document does not hold an object, for example after a failed parse, it is turned into
    // one. If that fails, the result is "".
    if (!doc.root().isObject() && !doc.root().makeObject())
        return std::string();
    doc["status"] = status;
    doc["message"] = message;
    doc["id"] = id;
    if (doc.overflowed())
        return std::string();
    return doc.serialize();
}

bool isSafeId(const std::string &text)
{
    // "." and ".." consist of unreserved characters only, so they are rejected here by name.
    if (text.empty() || text == "." || text == "..")
        return false;
    for (unsigned char c : text) {
        if (!isUnreserved(c))
            return false;
    }
    return true;
}

bool isSafeHeaderValue(const std::string &text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text) {
        // Space, control characters, DEL and every non-ASCII byte are rejected.
        if (c <= 0x20 || c >= 0x7f)
            return false;
    }
    return true;
}

bool isSafeHttpsUrl(const std::string &text)
{
    return text.size() > sizeof k_https_prefix - 1 &&
           strncasecmp(text.c_str(), k_https_prefix, sizeof k_https_prefix - 1) == 0 && isSafeHeaderValue(text);
}

std::string redactSecrets(const std::string &text)
{
    std::string out = text;
    // "authorization: <key>" as a whole header text.
    if (strncasecmp(out.c_str(), k_authorization_prefix, sizeof k_authorization_prefix - 1) == 0)
        return out.substr(0, sizeof k_authorization_prefix - 1) + " " + k_redacted;
    // Every "access_key":"<value>" of a JSON text.
    std::size_t from = 0;
    for (;;) {
        std::size_t at = out.find(k_access_key_member, from);
        if (at == std::string::npos)
            break;
        std::size_t p = at + sizeof k_access_key_member - 1;
        while (p < out.size() && (out[p] == ' ' || out[p] == ':' || out[p] == '\t' || out[p] == '\n' || out[p] == '\r'))
            ++p;
        // A value that is not a string, such as a number, is left as it is, and the search resumes
        // after the key.
        if (p >= out.size() || out[p] != '"') {
            from = p;
            continue;
        }
        std::size_t end = p + 1;
        while (end < out.size() && out[end] != '"') {
            // A backslash skips the next character, so an escaped quote does not end the value.
            // This can step past the end, which the clamp below handles.
            end += out[end] == '\\' ? 2 : 1;
        }
        end = end < out.size() ? end : out.size();
        out.replace(p + 1, end - (p + 1), k_redacted);
        // Resumes just past the closing quote, since "***" is 3 characters and sizeof counts 4.
        // For example, "access_key":"abc" becomes "access_key":"***".
        from = p + 1 + sizeof k_redacted;
    }
    return out;
}

} // namespace vexa::telemetry
