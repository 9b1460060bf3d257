// The domain manager's device and SDP browsers. See browse_dm.h.

#include "browse_dm.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "aud_log.h"
#include "browse_model.h"
#include "sdp.h"
#include "txt_record.h"

namespace {

// Lookup option: ask the DDM for the devices whose value field is 2.
const uint16_t k_lookup_option_value = 2;
// The network every domain-manager entry is made on.
const unsigned k_dm_network = 0;

// The browse object's domain id is compared with this constant and with k_zero_domain_id below.
// Matching either one makes db_domain_browse_domain_usable return 0, so no lookup is opened.
const uint8_t k_adhoc_domain_id[DB_BROWSE_DOMAIN_ID_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t k_zero_domain_id[DB_BROWSE_DOMAIN_ID_SIZE] = {0};

}  // namespace

// State of the device browser. db_dm_new zeroes it, so it begins stopped, with no lookup and no id
// filter; each start replaces config.
struct db_domain_browse {
    aud_env *env;
    db_browse *browse;
    uint32_t types;
    db_browse_config config;
    ddm_lookup_client *client;
    db_browse_tree *tree;
    // Borrowed pointer from db_domain_browse_set_id_filter. It is dereferenced each time a lookup
    // opens, so the id it points to must stay valid that long.
    const aurel_id64 *id_filter;
    int state;
    uint32_t lookup_id;
    // Set only while there is a lookup of ours to cancel. The state can still read "lookup open"
    // after the DDM closed the lookup, so this flag, not the state, decides whether db_dm_close
    // sends a cancel.
    int lookup_open;
};

// Same fields as the device browser minus the id filter, so the templates below can work on either
// type through the same names.
struct db_domain_sdp_browse {
    aud_env *env;
    db_browse *browse;
    uint32_t types;
    db_browse_config config;
    ddm_sdp_lookup_client *client;
    db_browse_tree *tree;
    int state;
    uint32_t lookup_id;
    int lookup_open;
};

namespace {

aud_log *db_dm_log(aud_env *env)
{
    return env ? env->log : NULL;
}

// Lets one notification cover all the tree edits that a single update made.
void db_dm_notify_if_changed(db_browse_tree *tree, int changed)
{
    if (changed) {
        db_browse_tree_notify_changed(tree);
    }
}

// The device and the SDP browser share one life cycle over lookups of
// their own kind; these overloads are where the two differ.
void db_dm_clear(db_domain_browse *browser, int notify)
{
    db_browse_clear_devices(browser->tree, notify);
}

void db_dm_clear(db_domain_sdp_browse *browser, int notify)
{
    db_browse_clear_sessions(browser->tree, notify);
}

aud_error db_dm_cancel(ddm_lookup_client *client, uint32_t lookup_id)
{
    return ddm_device_lookup_cancel(client, lookup_id);
}

aud_error db_dm_cancel(ddm_sdp_lookup_client *client, uint32_t lookup_id)
{
    return ddm_sdp_lookup_cancel(client, lookup_id);
}

// A fresh lookup answers with the domain's whole content: what the tree
// held before goes quietly.
template <typename Browser>
void db_dm_lookup_opened(Browser *browser, uint32_t lookup_id)
{
    // Clearing with notify 0 keeps the removal of the old entries from the tree's listener; the
    // lookup's own updates then notify as they change the tree.
    db_dm_clear(browser, 0);
    browser->state = DB_DOMAIN_BROWSE_LOOKUP_OPEN;
    browser->lookup_id = lookup_id;
    browser->lookup_open = 1;
}

template <typename Browser>
aud_error db_dm_close(Browser *browser)
{
    aud_error result = AUD_SUCCESS;
    // The flag is cleared before the cancel is sent, so a cancel that fails is not sent again by a
    // later close.
    if (browser->lookup_open) {
        browser->lookup_open = 0;
        result = db_dm_cancel(browser->client, browser->lookup_id);
    }
    return result;
}

// The DDM closed the lookup. The state stays "lookup open": a new lookup
// follows only a DDM reconnection or a restart.
template <typename Browser>
void db_dm_lookup_closed(Browser *browser)
{
    if (!browser) {
        return;
    }
    // lookup_id is zeroed so db_dm_get_lookup_id and any later close see no lookup. The entries
    // are removed with notification because the tree has lost their source.
    browser->lookup_open = 0;
    browser->lookup_id = 0;
    db_dm_clear(browser, 1);
}

aud_error db_domain_browse_open(db_domain_browse *browser)
{
    // The request is zeroed so field_flags starts empty and only the criteria set below are sent;
    // request.lookup_id is read back after a successful start.
    ddm_device_lookup_request request;
    memset(&request, 0, sizeof(request));
    db_browse_get_domain_id(request.domain_id, browser->browse);
    if (browser->id_filter) {
        request.field_flags |= DDM_DEVICE_LOOKUP_BY_ID;
        // Copies sizeof(request.id) bytes from the filter when the lookup opens, so a filter set
        // later takes effect only with the next lookup.
        memcpy(request.id, browser->id_filter->data, sizeof(request.id));
    }
    if (db_browse_get_lookup_option(browser->browse)) {
        request.field_flags |= DDM_DEVICE_LOOKUP_BY_VALUE;
        request.value = k_lookup_option_value;
    }
    aud_error result = ddm_device_lookup_start(browser->client, browser, db_domain_browse_device_updated,
                                               db_domain_browse_device_lookup_closed, &request);
    if (result != AUD_SUCCESS) {
        return result;
    }
    // The tree is cleared and the state moved only after the start succeeded; on failure the
    // browser's fields are untouched.
    db_dm_lookup_opened(browser, request.lookup_id);
    return AUD_SUCCESS;
}

aud_error db_domain_sdp_browse_open(db_domain_sdp_browse *browser)
{
    ddm_sdp_lookup_request request;
    memset(&request, 0, sizeof(request));
    db_browse_get_domain_id(request.domain_id, browser->browse);
    // Only the SDP kind criterion is sent; this browser has no id or value filter.
    request.field_flags = DDM_SDP_LOOKUP_BY_KIND;
    request.kind = k_ddm_sdp_lookup_kind;
    aud_error result = ddm_sdp_lookup_start(browser->client, browser, db_domain_sdp_browse_sdp_updated,
                                            db_domain_sdp_browse_sdp_lookup_closed, &request);
    if (result != AUD_SUCCESS) {
        return result;
    }
    db_dm_lookup_opened(browser, request.lookup_id);
    return AUD_SUCCESS;
}

aud_error db_dm_open(db_domain_browse *browser)
{
    return db_domain_browse_open(browser);
}

aud_error db_dm_open(db_domain_sdp_browse *browser)
{
    return db_domain_sdp_browse_open(browser);
}

template <typename Browser, typename Client>
aud_error db_dm_new(aud_env *env, db_browse *browse, uint32_t types, Client *client, db_browse_tree *tree,
                    Browser **out)
{
    // env and browse are not checked; only the client, the tree and the output pointer must be
    // given.
    if (!out || !client || !tree) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = NULL;
    // calloc leaves state at 0, which is DB_DOMAIN_BROWSE_STOPPED, and lookup_open at 0; for the
    // device browser it also leaves id_filter NULL.
    Browser *browser = (Browser *)calloc(1, sizeof(*browser));
    if (!browser) {
        return AUD_ERR_NOMEMORY;
    }
    browser->env = env;
    browser->browse = browse;
    browser->types = types;
    browser->client = client;
    browser->tree = tree;
    db_browse_config_init(&browser->config);
    *out = browser;
    return AUD_SUCCESS;
}

template <typename Browser>
aud_error db_dm_start(Browser *browser, const db_browse_config *config)
{
    if (!browser || !config) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Start is allowed only from stopped; a second start returns AUD_ERR_INVALIDSTATE without
    // touching the config.
    if (browser->state != DB_DOMAIN_BROWSE_STOPPED) {
        return AUD_ERR_INVALIDSTATE;
    }
    browser->state = DB_DOMAIN_BROWSE_STARTED;
    browser->config = *config;
    // While the domain is not usable the browser stays STARTED with no lookup; db_dm_on_ddm_change
    // opens one once the domain becomes usable.
    if (db_domain_browse_domain_usable(browser->browse)) {
        aud_error result = db_dm_open(browser);
        // A failed open takes the browser back to stopped, so the caller can start it again.
        if (result != AUD_SUCCESS) {
            browser->state = DB_DOMAIN_BROWSE_STOPPED;
            return result;
        }
    }
    return AUD_SUCCESS;
}

template <typename Browser>
aud_error db_dm_stop(Browser *browser, int notify)
{
    if (!browser) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (browser->state == DB_DOMAIN_BROWSE_STOPPED) {
        return AUD_ERR_INVALIDSTATE;
    }
    // Entries are removed before the lookup is cancelled. The state becomes STOPPED even if the
    // cancel fails, and that error is still returned.
    db_dm_clear(browser, notify ? 1 : 0);
    aud_error result = db_dm_close(browser);
    browser->state = DB_DOMAIN_BROWSE_STOPPED;
    return result;
}

template <typename Browser>
void db_dm_delete(Browser *browser, int notify)
{
    if (!browser) {
        return;
    }
    // Stops first so this browser's entries leave the tree; the stop result is dropped. Only the
    // browser's own memory is freed; the client and the tree are left alone.
    if (browser->state != DB_DOMAIN_BROWSE_STOPPED) {
        db_dm_stop(browser, notify);
    }
    free(browser);
}

// The lookup follows the domain: opened when the DDM connection becomes
// usable, closed when it stops being so.
template <typename Browser>
aud_error db_dm_on_ddm_change(Browser *browser)
{
    if (!browser) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Trace: after the DDM closes a lookup the state stays LOOKUP_OPEN, so a usable event does
    // nothing. An unusable event moves the state to STARTED, and the next usable event opens a new
    // lookup. A STOPPED browser ignores every event.
    int usable = db_domain_browse_domain_usable(browser->browse);
    if (browser->state == DB_DOMAIN_BROWSE_STARTED && usable) {
        return db_dm_open(browser);
    }
    // Only the lookup is cancelled. The tree keeps its entries until the next open clears them
    // quietly, and the state drops to STARTED even if the cancel fails.
    if (browser->state == DB_DOMAIN_BROWSE_LOOKUP_OPEN && !usable) {
        aud_error result = db_dm_close(browser);
        browser->state = DB_DOMAIN_BROWSE_STARTED;
        return result;
    }
    return AUD_SUCCESS;
}

template <typename Browser>
int db_dm_get_state(const Browser *browser)
{
    return browser ? browser->state : DB_DOMAIN_BROWSE_STOPPED;
}

template <typename Browser>
uint32_t db_dm_get_lookup_id(const Browser *browser)
{
    // Returns 0 while the state is LOOKUP_OPEN but the DDM has closed the lookup, because the flag
    // is checked rather than the state.
    return browser && browser->lookup_open ? browser->lookup_id : 0;
}

// One service of a device update: entered with its TXT data, removed
// without it.
void db_domain_browse_media(db_domain_browse *browser, const ddm_device_record *record, const char *host,
                            const db_browse_address *address, int *changed)
{
    // Log lines carry the public update callback's name rather than this helper's.
    static const char *const func = "db_domain_browse_device_updated";
    aud_log *log = db_dm_log(browser->env);
    // With no ARC TXT data only the media entry is removed; this call leaves the device's other
    // service entries alone.
    if (!record->arc.data) {
        db_browse_tree_remove_media_device(browser->tree, k_dm_network, record->name, changed);
        return;
    }
    arcp_txt_record arcp;
    // A parse failure keeps any existing media entry as it was and sets no change.
    if (parse_arcp_txt_record(&arcp, record->arc.data, record->arc.data_length) != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error parsing txt_record for media device \"%s\"\n", func,
                       record->name);
        return;
    }
    if (db_browse_tree_update_media_device(browser->tree, k_dm_network, record->name, host, address, 0, &arcp,
                                           changed) != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error adding media device \"%s\" to tree\n", func, record->name);
    }
}

void db_domain_browse_conmon(db_domain_browse *browser, const ddm_device_record *record, const char *host,
                             const db_browse_address *address, int *changed)
{
    static const char *const func = "db_domain_browse_device_updated";
    aud_log *log = db_dm_log(browser->env);
    // Same pattern for the CMC data: without it the conmon entry is removed, and a parse failure
    // keeps the old entry.
    if (!record->cmc.data) {
        db_browse_tree_remove_conmon_device(browser->tree, k_dm_network, record->name, changed);
        return;
    }
    conmon_txt_record conmon;
    if (parse_conmon_txt_record(&conmon, record->cmc.data, record->cmc.data_length) != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error parsing txt_record for conmon device \"%s\"\n", func,
                       record->name);
        return;
    }
    if (db_browse_tree_update_conmon_device(browser->tree, k_dm_network, record->name, host, address, 0, &conmon,
                                            changed) != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error adding conmon device \"%s\" to tree\n", func, record->name);
    }
}

void db_domain_browse_via(db_domain_browse *browser, const ddm_device_record *record, const char *host,
                          const db_browse_address *address, int *changed)
{
    static const char *const func = "db_domain_browse_device_updated";
    aud_log *log = db_dm_log(browser->env);
    if (!record->via.data) {
        db_browse_tree_remove_via_device(browser->tree, k_dm_network, record->name, changed);
        return;
    }
    aurel_instance_id id;
    aurel_version min_version;
    aurel_version current_version;
    // The via TXT data is parsed into an instance id and two versions, which the tree stores
    // together with record->via.value.
    if (parse_via_txt_record(browser->env, record->name, record->via.data, record->via.data_length, &id,
                             &min_version, &current_version) != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error parsing txt_record for via device \"%s\"\n", func,
                       record->name);
        return;
    }
    if (db_browse_tree_update_via_device(browser->tree, k_dm_network, record->name, host, address,
                                         record->via.value, &id, &min_version, &current_version,
                                         changed) != AUD_SUCCESS) {
        aud_log_printf(log, AUD_LOG_ERROR, "%s: Error adding via device \"%s\" to tree\n", func, record->name);
    }
}

}  // namespace

int db_domain_browse_domain_usable(const db_browse *browse)
{
    uint8_t id[DB_BROWSE_DOMAIN_ID_SIZE];
    // A null browse object or a failed id read counts as not usable.
    if (!browse || db_browse_get_domain_id(id, browse) != AUD_SUCCESS) {
        return 0;
    }
    // All three must hold: the id differs from both constants, and the DDM state is connected.
    return memcmp(id, k_zero_domain_id, sizeof(id)) != 0 && memcmp(id, k_adhoc_domain_id, sizeof(id)) != 0 &&
           db_browse_get_ddm_state(browse) == DAPI_DDM_STATE_CONNECTED;
}

// ---- Device browser ----

aud_error db_domain_browse_new(aud_env *env, db_browse *browse, uint32_t types, ddm_lookup_client *client,
                               db_browse_tree *tree, db_domain_browse **out)
{
    return db_dm_new(env, browse, types, client, tree, out);
}

aud_error db_domain_browse_start(db_domain_browse *browser, const db_browse_config *config)
{
    return db_dm_start(browser, config);
}

aud_error db_domain_browse_stop(db_domain_browse *browser, int notify)
{
    return db_dm_stop(browser, notify);
}

void db_domain_browse_delete(db_domain_browse *browser, int notify)
{
    db_dm_delete(browser, notify);
}

aud_error db_domain_browse_on_ddm_change(db_domain_browse *browser)
{
    return db_dm_on_ddm_change(browser);
}

aud_error db_domain_browse_set_id_filter(db_domain_browse *browser, const aurel_id64 *id)
{
    if (!browser) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // A null id leaves the earlier filter in place rather than clearing it. Only the pointer is
    // kept, not a copy of the id.
    if (id) {
        browser->id_filter = id;
    }
    return AUD_SUCCESS;
}

int db_domain_browse_get_state(const db_domain_browse *browser)
{
    return db_dm_get_state(browser);
}

uint32_t db_domain_browse_get_lookup_id(const db_domain_browse *browser)
{
    return db_dm_get_lookup_id(browser);
}

void db_domain_browse_device_updated(void *context, const ddm_device_record *record, uint32_t /*lookup_id*/)
{
    db_domain_browse *browser = (db_domain_browse *)context;
    if (!browser || !record) {
        return;
    }
    int changed = 0;
    // A record with no details and no services removes the whole device from network 0, with a
    // notification only if the tree changed.
    if (!record->details_present && record->services == 0) {
        db_browse_tree_remove_device_on_network(browser->tree, k_dm_network, record->name, &changed);
        db_dm_notify_if_changed(browser->tree, changed);
        return;
    }
    // Records missing either name are dropped without a log line. second_name is passed as the
    // host for every service.
    if (record->name[0] == '\0' || record->second_name[0] == '\0') {
        return;
    }
    db_browse_address address;
    memset(&address, 0, sizeof(address));
    // The tree keeps addresses in network order; the DDM record's is in
    // host order.
    address.address = htonl(record->ipv4_address);
    address.port = record->port;
    // Each service is handled only if both this browser's types and the record's services include
    // it. Example: types MEDIA|VIA with services ARC|CMC enter only the media entry.
    if ((browser->types & DB_BROWSE_TYPE_MEDIA_DEVICE) && (record->services & DDM_SERVICE_ARC)) {
        db_domain_browse_media(browser, record, record->second_name, &address, &changed);
    }
    if ((browser->types & DB_BROWSE_TYPE_CONMON_DEVICE) && (record->services & DDM_SERVICE_CMC)) {
        db_domain_browse_conmon(browser, record, record->second_name, &address, &changed);
    }
    if ((browser->types & DB_BROWSE_TYPE_VIA_DEVICE) && (record->services & DDM_SERVICE_VIA)) {
        db_domain_browse_via(browser, record, record->second_name, &address, &changed);
    }
    // One notification after all services, however many of them changed the tree.
    db_dm_notify_if_changed(browser->tree, changed);
}

void db_domain_browse_device_lookup_closed(void *context, int /*reason*/, uint16_t /*status*/)
{
    db_dm_lookup_closed((db_domain_browse *)context);
}

// ---- SDP browser ----

aud_error db_domain_sdp_browse_new(aud_env *env, db_browse *browse, uint32_t types, ddm_sdp_lookup_client *client,
                                   db_browse_tree *tree, db_domain_sdp_browse **out)
{
    return db_dm_new(env, browse, types, client, tree, out);
}

aud_error db_domain_sdp_browse_start(db_domain_sdp_browse *browser, const db_browse_config *config)
{
    return db_dm_start(browser, config);
}

aud_error db_domain_sdp_browse_stop(db_domain_sdp_browse *browser, int notify)
{
    return db_dm_stop(browser, notify);
}

void db_domain_sdp_browse_delete(db_domain_sdp_browse *browser, int notify)
{
    db_dm_delete(browser, notify);
}

aud_error db_domain_sdp_browse_on_ddm_change(db_domain_sdp_browse *browser)
{
    return db_dm_on_ddm_change(browser);
}

int db_domain_sdp_browse_get_state(const db_domain_sdp_browse *browser)
{
    return db_dm_get_state(browser);
}

uint32_t db_domain_sdp_browse_get_lookup_id(const db_domain_sdp_browse *browser)
{
    return db_dm_get_lookup_id(browser);
}

void db_domain_sdp_browse_sdp_updated(void *context, const ddm_sdp_record *record, uint32_t /*lookup_id*/)
{
    static const char *const func = "db_domain_sdp_browse_sdp_updated";
    db_domain_sdp_browse *browser = (db_domain_sdp_browse *)context;
    if (!browser || !record) {
        return;
    }
    aud_log *log = db_dm_log(browser->env);
    // The "" fallback is used only for log text; the tree calls get record->name as it came.
    const char *name = record->name ? record->name : "";
    int changed = 0;
    // A present, non-empty SDP text is parsed and passed to db_browse_tree_add_session; an absent
    // or empty text removes the session instead.
    if (record->sdp && record->sdp_length > 0 && record->sdp[0] != '\0') {
        // The message reader hands over the text without its terminating
        // NUL, so the whole text is the session: nothing more is cut off.
        size_t length = strnlen(record->sdp, record->sdp_length);
        sdp_object *object = NULL;
        if (length == 0 || sdp_object_new(record->sdp, length, &object) != AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Error parsing sdp \"%s\"\n", func, name);
        } else if (db_browse_tree_add_session(browser->tree, DB_BROWSE_SESSION_KEY_DDM, record->name, object, &changed) !=
                   AUD_SUCCESS) {
            aud_log_printf(log, AUD_LOG_ERROR, "%s: Error adding sdp \"%s\" to tree\n", func, name);
            // The parsed object passes to the tree only when the add succeeds; after a failed add
            // it is freed here.
            sdp_object_free(object);
        }
    } else {
        // Removal uses the same DDM session key as the add, so it matches the entry that the add
        // made under this name.
        db_browse_tree_remove_session(browser->tree, DB_BROWSE_SESSION_KEY_DDM, record->name, &changed);
    }
    db_dm_notify_if_changed(browser->tree, changed);
}

void db_domain_sdp_browse_sdp_lookup_closed(void *context, int /*reason*/)
{
    db_dm_lookup_closed((db_domain_sdp_browse *)context);
}
