// mDNS advert handlers: turn a resolved or lost advert of each Aurel service
// type into the browse tree's updates and removals for its network.

#include <stdlib.h>
#include <string.h>

#include "aud_log.h"
#include "aud_text.h"
#include "aurel_formats.h"
#include "browse_mdns_internal.h"
#include "browse_model.h"
#include "txt_record.h"

namespace {

// Buffer sizes for the handlers below. Part buffers hold 31 characters plus the NUL, so longer
// names are cut rather than refused. The encoding limit caps the space count that the channel
// handler checks.
enum {
    // A TXT value is at most 255 bytes; one more for the NUL.
    k_txt_value_size = 256,
    // Part names of channel@device instance names: 31 characters and NUL.
    k_channel_part_size = 32,
    // The 8-byte device id as 16 hex digits.
    k_instance_id_hex_length = 16,
    // Encodings a channel advert may list: a format block holds eight.
    k_channel_max_encodings = 8,
    // Value the format block of a channel advert carries after its encoding
    // count.
    k_channel_format_reserved = 8,
};

// Returns null when the browser has no environment, so handlers pass a null log instead of reading
// through a null env.
aud_log *db_handler_log(const db_adhoc_browse *browser)
{
    return browser->env ? browser->env->log : NULL;
}

// The value of key as NUL-terminated text; false when the key is missing or
// its value empty.
bool db_handler_txt_value(uint16_t txt_length, const unsigned char *txt, const char *key,
                          char value[k_txt_value_size])
{
    uint8_t length = 0;
    // TXTRecordGetValuePtr gives null for a missing key and length 0 for a key with an empty value
    // or no '='. Both count as missing here.
    const void *data = TXTRecordGetValuePtr(txt_length, txt, key, &length);
    if (!data || length == 0) {
        // Cleared so a caller that ignores the false result still reads empty text, not stale
        // bytes.
        value[0] = '\0';
        return false;
    }
    // length is a uint8_t, so at most 255 bytes are copied and the NUL lands at index 255 at the
    // latest. The 256-byte buffer therefore holds any value.
    memcpy(value, data, length);
    value[length] = '\0';
    return true;
}

// A decimal key; false when missing, empty or not a number that fits.
bool db_handler_txt_u32(uint16_t txt_length, const unsigned char *txt, const char *key, uint32_t *out)
{
    char value[k_txt_value_size];
    if (!db_handler_txt_value(txt_length, txt, key, value)) {
        return false;
    }
    // Any result other than AUD_SUCCESS counts as missing. Callers only use out when this returns
    // true.
    return text_parse_u32(value, out, NULL, 10, UINT32_MAX, 0) == AUD_SUCCESS;
}

// Splits channel@device into its parts (each cut to 31 characters).
bool db_handler_split_channel(const char *instance, char channel[k_channel_part_size],
                              char device[k_channel_part_size])
{
    // Splits at the first '@'. For example, "Left@Desk" gives channel "Left" and device "Desk". A
    // name without '@' is rejected and leaves both buffers untouched.
    const char *at = strchr(instance, '@');
    if (!at) {
        return false;
    }
    size_t length = (size_t)(at - instance);
    // A channel part of 40 characters is cut to 31, so channel[31] holds the NUL.
    if (length >= k_channel_part_size) {
        length = k_channel_part_size - 1;
    }
    memcpy(channel, instance, length);
    channel[length] = '\0';
    // Any later '@' stays inside the device part.
    aud_strlcpy(device, at + 1, k_channel_part_size);
    return true;
}

// The mode device's instance id from "id" and "process"; each problem is
// logged and leaves zeros, since a device in safe or upgrade mode must still
// be found.
void db_handler_mode_instance(db_adhoc_browse *browser, const char *func, const char *kind, const char *name,
                              uint16_t txt_length, const unsigned char *txt, aurel_instance_id *id)
{
    aud_log *log = db_handler_log(browser);
    // Zeroed first: every branch below that fails only logs and moves on, so the fields it skips
    // must already hold zero.
    memset(id, 0, sizeof(*id));
    char value[k_txt_value_size];
    // The id must be exactly 16 characters. A value of 15 or 17 characters is logged as missing
    // even though the key exists.
    if (!db_handler_txt_value(txt_length, txt, "id", value) || strlen(value) != k_instance_id_hex_length) {
        aud_log_printf(log, AUD_LOG_ERROR,
                       "%s: Resolve Error: txt record 'id' field missing or empty for %s conmon device \"%s\"\n",
                       func, kind, name);
    } else {
        uint8_t bytes[sizeof(id->device_id.data)];
        // bytes is copied only when hex_decode reports the full id length. A short decode
        // therefore leaves the zeroed device id instead of a partly filled one.
        if (hex_decode(value, bytes, sizeof(bytes)) < sizeof(bytes)) {
            aud_log_printf(log, AUD_LOG_ERROR,
                           "%s: Resolve Error: txt record 'id' field has insufficient data for conmon device \"%s\"\n",
                           func, name);
        } else {
            memcpy(id->device_id.data, bytes, sizeof(bytes));
        }
    }
    uint32_t process = 0;
    // process must fit 16 bits. For example, process=70000 parses but is rejected, and process_id
    // stays 0.
    if (!db_handler_txt_u32(txt_length, txt, "process", &process) || process > UINT16_MAX) {
        aud_log_printf(log, AUD_LOG_ERROR,
                       "%s: Resolve Error: txt record 'process' field missing or empty for conmon device \"%s\"\n",
                       func, name);
    } else {
        id->process_id = (uint16_t)process;
    }
}

// Shared signature of the safe mode and upgrade mode tree updates, so one body serves both
// handlers.
typedef aud_error (*db_mode_update_fn)(db_browse_tree *tree, unsigned network, const char *name, const char *host,
                                       const aurel_instance_id *id, uint16_t number, int *changed);

// Shared body of the safe mode and upgrade mode handlers. key names the TXT field holding the
// mode's number; func and kind only shape log text.
void db_handler_mode_device(db_adhoc_resolve *record, const char *func, const char *kind, const char *key,
                            db_mode_update_fn update, const char *host, uint16_t port, uint16_t txt_length,
                            const unsigned char *txt)
{
    db_adhoc_browse *browser = record->browser;
    aud_log *log = db_handler_log(browser);
    // Unlike the other resolved handlers, a zero port only warns here, and the device is still
    // added.
    if (port == 0 && !browser->accept_zero_port) {
        aud_log_printf(log, AUD_LOG_WARNING, "%s: Warning: %s advert %s has port zero, discovering anyway\n", func,
                       kind, record->name);
    }
    uint32_t number = 0;
    // A missing, non-numeric or over-65535 number is entered as 0 instead of dropping the device.
    if (!db_handler_txt_u32(txt_length, txt, key, &number) || number > UINT16_MAX) {
        number = 0;
    }
    aurel_instance_id id;
    db_handler_mode_instance(browser, func, kind, record->name, txt_length, txt, &id);
    int changed = 0;
    // The update runs even when the id parse logged errors, so the device reaches the tree with
    // zeroed id fields.
    aud_error result = update(browser->tree, record->network, record->name, host, &id, (uint16_t)number, &changed);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error adding %s device \"%s\" on network %u to tree\n", func, kind,
                       record->name, record->network);
        // The callback returns void, so the failure is handed to the browser's pass instead.
        db_adhoc_browse_set_pass_error(browser, result);
    }
    // Called on success and on failure alike, with whatever the update left in changed, which
    // started at 0.
    db_adhoc_browse_note_changed(browser, changed);
}

// Shared signature of the tree's device removals, so one helper serves every device lost handler.
typedef aud_error (*db_remove_fn)(db_browse_tree *tree, unsigned network, const char *name, int *changed);

// Removes the named device only from the network on which the loss arrived, and folds any real
// failure into the pass error.
void db_handler_remove(db_adhoc_browse *browser, db_remove_fn remove, unsigned network, const char *name)
{
    int changed = 0;
    aud_error result = remove(browser->tree, network, name, &changed);
    // A device the tree never held (its resolve had not finished) is no
    // failure of this pass.
    if (result != AUD_SUCCESS && result != DB_BROWSE_ERR_NO_DEVICE) {
        db_adhoc_browse_set_pass_error(browser, result);
    }
    db_adhoc_browse_note_changed(browser, changed);
}

// The same removal with a debug line first. Only the media device loss uses the unlogged form.
void db_handler_remove_logged(db_adhoc_browse *browser, db_remove_fn remove, const char *func, const char *kind,
                              unsigned network, const char *name)
{
    aud_log_printf(db_handler_log(browser), AUD_LOG_DEBUG, "%s: Removing %s device \"%s\" from network %u\n", func,
                   kind, name, network);
    db_handler_remove(browser, remove, network, name);
}

}  // namespace

// ---- Resolved adverts ----

void db_adhoc_browse_media_device_resolved(db_adhoc_resolve *record, const char *host, uint16_t port,
                                           uint16_t txt_length, const unsigned char *txt)
{
    // A media device with a zero port is refused. One with an unparsable TXT record is still
    // added, with zeroed TXT fields.
    static const char *const func = "db_adhoc_browse_media_device_resolved";
    db_adhoc_browse *browser = record->browser;
    aud_log *log = db_handler_log(browser);
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: Resolved media device \"%s port %u\"\n", func, record->name,
                   (unsigned)port);
    if (port == 0 && !browser->accept_zero_port) {
        aud_log_printf(log, AUD_LOG_WARNING, "%s: Warning: NOT adding media device %s with target port of zero\n",
                       func, record->name);
        return;
    }
    arcp_txt_record arcp;
    // Zeroed before parsing so fields the parser leaves unset read as zero.
    memset(&arcp, 0, sizeof(arcp));
    if (parse_arcp_txt_record(&arcp, txt, txt_length) != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error parsing txt_record for media device \"%s\"\n", func,
                       record->name);
        // Cleared again after a failed parse so partly parsed fields do not reach the tree. The
        // device itself is still added below.
        memset(&arcp, 0, sizeof(arcp));
    }
    int changed = 0;
    aud_error result = db_browse_tree_update_media_device(browser->tree, record->network, record->name, host, NULL,
                                                          port, &arcp, &changed);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error adding media device \"%s\" to tree\n", func, record->name);
        db_adhoc_browse_set_pass_error(browser, result);
    }
    db_adhoc_browse_note_changed(browser, changed);
}

void db_adhoc_browse_conmon_device_resolved(db_adhoc_resolve *record, const char *host, uint16_t port,
                                            uint16_t txt_length, const unsigned char *txt)
{
    static const char *const func = "db_adhoc_browse_conmon_device_resolved";
    db_adhoc_browse *browser = record->browser;
    aud_log *log = db_handler_log(browser);
    if (port == 0 && !browser->accept_zero_port) {
        aud_log_printf(log, AUD_LOG_WARNING, "%s: Warning: NOT adding conmon device %s with target port of zero\n",
                       func, record->name);
        return;
    }
    conmon_txt_record conmon;
    // An unparsable conmon TXT record drops the advert without a log line here, whereas the media
    // device path logs and still adds the device.
    if (parse_conmon_txt_record(&conmon, txt, txt_length) != AUD_SUCCESS) {
        return;
    }
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: Adding conmon device \"%s\" (target_name='%s')\n", func, record->name,
                   host);
    int changed = 0;
    aud_error result = db_browse_tree_update_conmon_device(browser->tree, record->network, record->name, host, NULL,
                                                           port, &conmon, &changed);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error adding conmon device \"%s\" to tree\n", func, record->name);
        db_adhoc_browse_set_pass_error(browser, result);
    }
    db_adhoc_browse_note_changed(browser, changed);
}

void db_adhoc_browse_safe_mode_device_resolved(db_adhoc_resolve *record, const char *host, uint16_t port,
                                               uint16_t txt_length, const unsigned char *txt)
{
    db_handler_mode_device(record, "db_adhoc_browse_safe_mode_device_resolved", "safe mode", "safe",
                           db_browse_tree_update_safe_mode_device, host, port, txt_length, txt);
}

void db_adhoc_browse_upgrade_mode_device_resolved(db_adhoc_resolve *record, const char *host, uint16_t port,
                                                  uint16_t txt_length, const unsigned char *txt)
{
    db_handler_mode_device(record, "db_adhoc_browse_upgrade_mode_device_resolved", "upgrade mode", "upgr",
                           db_browse_tree_update_upgrade_mode_device, host, port, txt_length, txt);
}

void db_adhoc_browse_via_device_resolved(db_adhoc_resolve *record, const char *host, uint16_t port,
                                         uint16_t txt_length, const unsigned char *txt)
{
    static const char *const func = "db_adhoc_browse_via_device_resolved";
    db_adhoc_browse *browser = record->browser;
    aud_log *log = db_handler_log(browser);
    if (port == 0 && !browser->accept_zero_port) {
        aud_log_printf(log, AUD_LOG_WARNING, "%s: Warning: NOT adding media device %s with target port of zero\n",
                       func, record->name);
        return;
    }
    aurel_instance_id id;
    aurel_version min_version;
    aurel_version current_version;
    // A failed parse returns without logging here. The parser is given the environment and the
    // instance name, so any report of the failure comes from it.
    if (parse_via_txt_record(browser->env, record->name, txt, txt_length, &id, &min_version, &current_version) !=
        AUD_SUCCESS) {
        return;
    }
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: Adding via device \"%s\" (target_name='%s' target_port=%d)\n", func,
                   record->name, host, (int)port);
    int changed = 0;
    aud_error result = db_browse_tree_update_via_device(browser->tree, record->network, record->name, host, NULL,
                                                        port, &id, &min_version, &current_version, &changed);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error adding via device \"%s\" to tree\n", func, record->name);
        db_adhoc_browse_set_pass_error(browser, result);
    }
    db_adhoc_browse_note_changed(browser, changed);
}

// Channel adverts use instance names of the form channel@device. host is ignored because the
// channel is attached to its device by name.
void db_adhoc_browse_media_channel_resolved(db_adhoc_resolve *record, const char * /*host*/, uint16_t port,
                                            uint16_t txt_length, const unsigned char *txt)
{
    static const char *const func = "db_adhoc_browse_media_channel_resolved";
    db_adhoc_browse *browser = record->browser;
    aud_log *log = db_handler_log(browser);
    if (port == 0 && !browser->accept_zero_port) {
        aud_log_printf(log, AUD_LOG_WARNING, "%s: Warning: NOT adding media channel %s with target port of zero\n",
                       func, record->name);
        return;
    }
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: starting(channel=\"%s\")\n", func, record->name);
    char channel[k_channel_part_size];
    char device[k_channel_part_size];
    if (!db_handler_split_channel(record->name, channel, device)) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Browse error:... no '@' in name \"%s\"\n", func, record->name);
        return;
    }
    uint32_t channel_id = 0;
    // The channel id must fit 16 bits. For example, id=70000 drops the advert with the same
    // message as a missing key.
    if (!db_handler_txt_u32(txt_length, txt, "id", &channel_id) || channel_id > UINT16_MAX) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Resolve error: txt record 'id' field missing or empty for channel \"%s\"\n",
                       func, record->name);
        return;
    }
    // Only the presence of the "default" key matters; its value is not read. It decides below
    // whether the name becomes a channel or a label.
    int is_default = TXTRecordContainsKey(txt_length, txt, "default");
    uint32_t rate = 0;
    if (!db_handler_txt_u32(txt_length, txt, "rate", &rate)) {
        aud_log_printf(log, AUD_LOG_ERROR,
                       "%s: Resolve Error: txt record 'rate' field missing or empty for channel \"%s\"\n", func,
                       record->name);
        return;
    }
    aurel_formats format;
    memset(&format, 0, sizeof(format));
    format.sample_rate = rate;
    format.reserved = k_channel_format_reserved;
    char encodings[k_txt_value_size];
    if (!db_handler_txt_value(txt_length, txt, "enc", encodings)) {
        aud_log_printf(log, AUD_LOG_ERROR,
                       "%s: Resolve Error: txt record 'enc' field missing or empty for channel \"%s\"\n", func,
                       record->name);
        return;
    }
    // Counting spaces bounds the number of encodings before tokenising. Eight single-spaced
    // encodings have seven spaces and pass, while eight spaces are refused even when doubled
    // spaces mean fewer encodings.
    unsigned spaces = 0;
    for (const char *p = encodings; *p; ++p) {
        spaces += *p == ' ';
    }
    if (spaces >= k_channel_max_encodings) {
        aud_log_printf(log, AUD_LOG_ERROR,
                       "%s: Resolve error: out of memory while allocating encodings for channel \"%s\"\n", func,
                       record->name);
        // Too many encodings are reported to the pass as AUD_ERR_NOMEMORY, and the advert is
        // dropped.
        db_adhoc_browse_set_pass_error(browser, AUD_ERR_NOMEMORY);
        return;
    }
    char *rest = encodings;
    // text_next_token moves rest past each token. A token that does not parse as a 16-bit decimal
    // is skipped and does not fail the advert.
    for (char *token = text_next_token(rest, &rest); token; token = text_next_token(rest, &rest)) {
        uint16_t encoding = 0;
        if (text_parse_u16(token, &encoding, NULL, 10, UINT16_MAX, 0) == AUD_SUCCESS) {
            aurel_formats_add_encoding(&format, encoding);
        }
    }
    int changed = 0;
    // Default adverts become channels and the rest become labels. Both are attached to the device
    // named after the '@', on the advert's network.
    aud_error result = is_default ? db_browse_tree_add_channel(browser->tree, record->network, device, channel,
                                                               (uint16_t)channel_id, &format, &changed)
                                  : db_browse_tree_add_label(browser->tree, record->network, device, channel,
                                                             (uint16_t)channel_id, &format, &changed);
    if (result != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Resolve error: failed to add network channel \"%s\": %s\n", func,
                       record->name, aud_error_get_description(result));
        db_adhoc_browse_set_pass_error(browser, result);
    }
    db_adhoc_browse_note_changed(browser, changed);
    aud_log_printf(log, AUD_LOG_DEBUG, "%s: finished\n", func);
}

// ---- Lost adverts ----

void db_adhoc_browse_media_device_lost(db_adhoc_browse *browser, unsigned network, const char *name)
{
    // Media device losses are removed without the debug line the other device kinds log.
    db_handler_remove(browser, db_browse_tree_remove_media_device, network, name);
}

void db_adhoc_browse_conmon_device_lost(db_adhoc_browse *browser, unsigned network, const char *name)
{
    db_handler_remove_logged(browser, db_browse_tree_remove_conmon_device, "db_adhoc_browse_conmon_device_lost",
                             "conmon", network, name);
}

void db_adhoc_browse_safe_mode_device_lost(db_adhoc_browse *browser, unsigned network, const char *name)
{
    db_handler_remove_logged(browser, db_browse_tree_remove_safe_mode_device,
                             "db_adhoc_browse_safe_mode_device_lost", "safe mode", network, name);
}

void db_adhoc_browse_upgrade_mode_device_lost(db_adhoc_browse *browser, unsigned network, const char *name)
{
    db_handler_remove_logged(browser, db_browse_tree_remove_upgrade_mode_device,
                             "db_adhoc_browse_upgrade_mode_device_lost", "upgrade mode", network, name);
}

void db_adhoc_browse_via_device_lost(db_adhoc_browse *browser, unsigned network, const char *name)
{
    db_handler_remove_logged(browser, db_browse_tree_remove_via_device, "db_adhoc_browse_via_device_lost", "via",
                             network, name);
}

void db_adhoc_browse_media_channel_lost(db_adhoc_browse *browser, unsigned network, const char *name)
{
    char channel[k_channel_part_size];
    char device[k_channel_part_size];
    // A name without '@' is logged and ignored. The resolved handler rejects the same name, so
    // nothing was entered for it.
    if (!db_handler_split_channel(name, channel, device)) {
        aud_log_printf(db_handler_log(browser), AUD_LOG_ERROR, "%s: Browse error:... no '@' in name \"%s\"\n",
                       "db_adhoc_browse_media_channel_lost", name);
        return;
    }
    int changed = 0;
    aud_error result = db_browse_tree_remove_channel(browser->tree, network, device, channel, &changed);
    // Besides a missing device, a missing channel is no failure either, since the advert may be
    // lost before its resolve entered it.
    if (result != AUD_SUCCESS && result != DB_BROWSE_ERR_NO_DEVICE && result != DB_BROWSE_ERR_NO_CHANNEL) {
        db_adhoc_browse_set_pass_error(browser, result);
    }
    db_adhoc_browse_note_changed(browser, changed);
}
