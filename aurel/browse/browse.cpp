// The browse object: creation, domain policy, the sources' lifecycle and
// the application's select-loop driving. See browse.h.

#include "browse_internal.h"

#include <stdlib.h>
#include <string.h>

#include "aud_log.h"
#include "browse_model.h"

namespace {

const uint8_t k_adhoc_id[DB_BROWSE_DOMAIN_ID_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// SAP announcements of AES67 sessions arrive on this group.
const char k_sap_group[] = "239.255.255.255";
const uint32_t k_types_mask = 0xff;

bool db_browse_is_adhoc_id(const uint8_t *id)
{
    return memcmp(id, k_adhoc_id, sizeof(k_adhoc_id)) == 0;
}

aud_log *db_browse_log(const db_browse *browse)
{
    return browse->env ? browse->env->log : NULL;
}

// Deletes all four source browsers and nulls each pointer, so later checks of these fields see no
// source and a second call passes null to each delete function. The tree is left alone;
// db_browse_configure_domain clears it separately.
void db_browse_free_sources(db_browse *browse)
{
    db_adhoc_browse_delete(browse->adhoc_browse);
    browse->adhoc_browse = NULL;
    db_sap_browse_delete(browse->sap_browse);
    browse->sap_browse = NULL;
    db_domain_browse_delete(browse->domain_browse, 0);
    browse->domain_browse = NULL;
    db_domain_sdp_browse_delete(browse->domain_sdp_browse, 0);
    browse->domain_sdp_browse = NULL;
}

// Stops every source; the mDNS browser and the SAP listener with removal
// callbacks when notify is set.
void db_browse_stop_sources(db_browse *browse, int notify)
{
    // The mDNS and SAP sources are stopped whenever they exist; notify is passed through so domain
    // changes can report removals while db_browse_stop does not.
    if (browse->adhoc_browse) {
        db_adhoc_browse_stop(browse->adhoc_browse, notify);
    }
    if (browse->sap_browse) {
        db_sap_browse_stop(browse->sap_browse, notify);
    }
    // The two domain-manager browsers are stopped only when their state is not already
    // DB_DOMAIN_BROWSE_STOPPED, so a repeated stop does not call their stop functions a second
    // time.
    if (browse->domain_browse && db_domain_browse_get_state(browse->domain_browse) != DB_DOMAIN_BROWSE_STOPPED) {
        db_domain_browse_stop(browse->domain_browse, notify);
    }
    if (browse->domain_sdp_browse &&
        db_domain_sdp_browse_get_state(browse->domain_sdp_browse) != DB_DOMAIN_BROWSE_STOPPED) {
        db_domain_sdp_browse_stop(browse->domain_sdp_browse, notify);
    }
}

// Owner callback given to the mDNS browser in db_browse_configure_domain; it forwards to the
// application's restarted callback. The owner is read back from the browser, so it is checked for
// null before use.
void db_browse_sockets_changed(db_adhoc_browse *browser)
{
    db_browse *browse = (db_browse *)db_adhoc_browse_get_owner(browser);
    if (browse && browse->restarted) {
        browse->restarted(browse);
    }
}

// Hands the stored id filter, or null when none is set, to whichever of the mDNS and domain device
// browsers exist. It is called on each start, so browsers made by db_browse_configure_domain get
// the filter, and at once from db_browse_set_id_filter.
void db_browse_apply_id_filter(db_browse *browse)
{
    if (browse->adhoc_browse) {
        db_adhoc_browse_set_subtype_id(browse->adhoc_browse, browse->id_filter_set ? &browse->id_filter : NULL);
    }
    if (browse->domain_browse) {
        db_domain_browse_set_id_filter(browse->domain_browse, browse->id_filter_set ? &browse->id_filter : NULL);
    }
}

// Shared start path of db_browse_start, db_browse_start_config, db_browse_restart and domain
// changes. A failure of either domain-manager browser is returned at once. A SAP error is returned
// only after those browsers have been started. An mDNS failure counts only when no domain-manager
// browser exists. running is set, and component events are enabled, only when the whole start
// succeeds.
aud_error db_browse_start_procedure(db_browse *browse)
{
    // db_browse_start clears config_given, so a plain start falls back to the default config.
    // db_browse_start_config sets config_given after copying the caller's config, so that config
    // is kept.
    if (!browse->config_given) {
        db_browse_config_init(&browse->config);
        browse->config_given = 1;
    }
    // With a component, the sources are rebuilt from the component's current domain id and
    // policies on every start. Doing so also clears the tree and frees the previous sources.
    if (browse->component) {
        aud_error result = db_browse_configure_domain(browse, dapi_component_get_domain_id(browse->component),
                                                      dapi_component_get_domain_policy(browse->component),
                                                      dapi_component_get_access_policy(browse->component));
        if (result != AUD_SUCCESS) {
            return result;
        }
    }
    db_browse_apply_id_filter(browse);

    aud_error mdns_result = AUD_SUCCESS;
    if (browse->adhoc_browse) {
        // A budget of zero means db_browse_set_max_sockets never succeeded, and the mDNS browser
        // is not given one.
        if (browse->socket_budget) {
            aud_error result = db_adhoc_browse_set_socket_budget(browse->adhoc_browse, browse->socket_budget);
            if (result != AUD_SUCCESS) {
                return result;
            }
        }
        // The start delay applies only after db_browse_apply_domain has flagged a switch into the
        // ad hoc domain. The flag is cleared once the mDNS start succeeds, and also by
        // db_browse_stop, so the delay is used at most once per switch.
        unsigned delay = browse->delay_next_start ? browse->start_delay : 0;
        mdns_result = db_adhoc_browse_start_config(browse->adhoc_browse, &browse->config, delay);
        if (mdns_result == AUD_SUCCESS) {
            browse->delay_next_start = 0;
        }
    }
    // A SAP listener that cannot run is reported, but only after the
    // domain manager's browsers have been started: they do not depend on it.
    aud_error sap_result = browse->sap_error;
    // sap_error holds a construction failure from db_browse_configure_domain. When a listener
    // exists, that value is replaced by the result of opening it on the config's first interface
    // index and the SAP group.
    if (browse->sap_browse) {
        sap_result = db_sap_browse_open(browse->sap_browse, browse->config.interface_index[0], k_sap_group);
    }
    if (browse->domain_browse) {
        aud_error result = db_domain_browse_start(browse->domain_browse, &browse->config);
        if (result != AUD_SUCCESS) {
            return result;
        }
    }
    if (browse->domain_sdp_browse) {
        aud_error result = db_domain_sdp_browse_start(browse->domain_sdp_browse, &browse->config);
        if (result != AUD_SUCCESS) {
            return result;
        }
    }
    if (sap_result != AUD_SUCCESS) {
        return sap_result;
    }
    // Example: with policy MDNS|DDM_DEVICES and a failing mDNS start, the domain browser still
    // starts and the call returns AUD_SUCCESS with running set to 1.
    if (!browse->domain_browse && !browse->domain_sdp_browse && mdns_result != AUD_SUCCESS) {
        return mdns_result;
    }
    browse->running = 1;
    if (browse->component) {
        // Component events are switched on only after a successful start; db_browse_stop switches
        // them off again.
        dapi_component_set_events_enabled(browse->component, true);
    }
    return AUD_SUCCESS;
}

// Handles a domain event. It calls the domain-change callback with BEFORE, stops the sources with
// removal callbacks and cancels pending device lookups. It then reconfigures and restarts, calls
// the callback with AFTER, and may call the restarted callback. Errors from configuring or
// starting are not returned.
void db_browse_apply_domain(db_browse *browse, const uint8_t *id, uint32_t domain_policy, uint32_t access_policy)
{
    // Only the policy bits within the mask and bit 0 of the access policy are kept, so other bits
    // never reach the stored policies.
    domain_policy &= DB_BROWSE_POLICY_MASK;
    access_policy &= DB_BROWSE_ACCESS_ALLOWED;
    if (memcmp(id, browse->domain_id, sizeof(browse->domain_id)) != 0) {
        if (domain_policy == browse->domain_policy && access_policy == browse->access_policy) {
            return;
        }
        // Moving into the ad hoc domain arms the one-time start delay that
        // db_browse_start_procedure applies to the mDNS browser.
        if (db_browse_is_adhoc_id(id)) {
            browse->delay_next_start = 1;
        }
    }
    // The id may point into the component's record, which the stop below
    // does not touch, but keep a copy all the same.
    uint8_t domain_id[DB_BROWSE_DOMAIN_ID_SIZE];
    memcpy(domain_id, id, sizeof(domain_id));

    // The same change record goes to both callbacks; only its phase is changed between the calls.
    db_browse_domain_change change = {browse, DB_BROWSE_DOMAIN_CHANGE_BEFORE};
    if (browse->domain_change) {
        browse->domain_change(&change);
    }
    // Read before the stop and reconfigure, so that the restarted callback also fires when leaving
    // a domain that had mDNS or SAP sources.
    int had_adhoc = browse->adhoc_browse != NULL || browse->sap_browse != NULL;
    db_browse_stop_sources(browse, 1);
    browse->running = 0;
    // Lookups are cancelled before db_browse_configure_domain frees the domain browser that issued
    // them.
    if (browse->device_lookup) {
        ddm_device_lookup_cancel_all(browse->device_lookup);
    }
    // The restart is tried only when configuring succeeded; otherwise there are no sources and
    // running stays 0. With a component, db_browse_start_procedure configures once more from the
    // component's own id and policies.
    if (db_browse_configure_domain(browse, domain_id, domain_policy, access_policy) == AUD_SUCCESS) {
        db_browse_start_procedure(browse);
    }
    change.phase = DB_BROWSE_DOMAIN_CHANGE_AFTER;
    if (browse->domain_change) {
        browse->domain_change(&change);
    }
    // Fires when the new stored domain is the ad hoc one, or when the old configuration had an
    // mDNS browser or SAP listener.
    if ((db_browse_is_adhoc_id(browse->domain_id) || had_adhoc) && browse->restarted) {
        browse->restarted(browse);
    }
}

}  // namespace

// ---- Creation and lifecycle ----

aud_error db_browse_new(aud_env *env, uint32_t types, db_browse **out)
{
    // out is cleared before any further check, so it is null on every failure return.
    if (!out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = NULL;
    // A types value with none of the bits in k_types_mask set is rejected.
    if (!(types & k_types_mask)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // calloc zeroes every field, so running, config_given, socket_budget, the id filter, the
    // callbacks and every source pointer start out zero or null.
    db_browse *browse = (db_browse *)calloc(1, sizeof(*browse));
    if (!browse) {
        return AUD_ERR_NOMEMORY;
    }
    browse->env = env;
    browse->types = types;
    // Counts the set bits among the low DB_INDEX_COUNT bits of types. For example, types with bits
    // 0, 1 and 3 set gives a type_count of 3. The socket functions size their answers from this
    // count.
    for (uint32_t bit = 0; bit < DB_INDEX_COUNT; ++bit) {
        browse->type_count += (types >> bit) & 1u;
    }
    db_browse_config_init(&browse->config);
    browse->tree = db_browse_tree_new(&browse->config, types);
    if (!browse->tree) {
        // Every failure below hands the partly built object to db_browse_delete and leaves *out
        // null.
        db_browse_delete(browse);
        return AUD_ERR_NOMEMORY;
    }
    db_browse_tree_set_owner(browse->tree, browse);
    // With a component table, the domain is taken from the component at each start. Without one,
    // the object is configured at once for the ad hoc domain with mDNS and SAP allowed.
    dapi_component_table *table = env ? dapi_components_from_env(env) : NULL;
    if (table) {
        browse->component = dapi_component_new(table, browse, db_browse__on_event, db_browse__on_recv_msg);
        if (!browse->component) {
            db_browse_delete(browse);
            return AUD_ERR_NOMEMORY;
        }
        // The device and SDP lookup clients exist only with a component. Without one they stay
        // null, and the ad hoc policy creates no domain-manager browser that would use them.
        aud_error result = ddm_device_lookup_client_new(env, browse->component, &browse->device_lookup);
        if (result == AUD_SUCCESS) {
            result = ddm_sdp_lookup_client_new(env, browse->component, &browse->sdp_lookup);
        }
        if (result != AUD_SUCCESS) {
            db_browse_delete(browse);
            return result;
        }
    } else {
        aud_error result = db_browse_configure_domain(browse, k_adhoc_id, DB_BROWSE_ADHOC_POLICY,
                                                      DB_BROWSE_ACCESS_ALLOWED);
        if (result != AUD_SUCCESS) {
            db_browse_delete(browse);
            return result;
        }
    }
    *out = browse;
    return AUD_SUCCESS;
}

// Accepts only a dapi that has an environment, a component table and a domain mode of 1 or 2;
// anything else gives AUD_ERR_INVALIDDATA before any object is made.
aud_error db_browse_new_dapi(dapi *d, uint32_t types, db_browse **out)
{
    if (!d) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_env *env = dapi_get_env(d);
    if (!env || !dapi_get_component_table(d)) {
        return AUD_ERR_INVALIDDATA;
    }
    int mode = dapi_get_domain_mode(d);
    if (mode != 1 && mode != 2) {
        return AUD_ERR_INVALIDDATA;
    }
    return db_browse_new(env, types, out);
}

// Stops first, which clears the tree, disables events and stops the sources without callbacks. It
// then frees the sources, the lookup clients, the tree and finally the component.
void db_browse_delete(db_browse *browse)
{
    if (!browse) {
        return;
    }
    db_browse_stop(browse);
    db_browse_free_sources(browse);
    ddm_device_lookup_client_delete(browse->device_lookup);
    ddm_sdp_lookup_client_delete(browse->sdp_lookup);
    db_browse_tree_delete(browse->tree);
    if (browse->component) {
        dapi_component_delete(browse->component);
    }
    free(browse);
}

// Refused with AUD_ERR_INVALIDSTATE while running. The config is copied, so the caller's struct
// need not outlive the call.
aud_error db_browse_start_config(db_browse *browse, const db_browse_config *config)
{
    if (!browse || !config) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (browse->running) {
        return AUD_ERR_INVALIDSTATE;
    }
    browse->config = *config;
    browse->config_given = 1;
    return db_browse_start_procedure(browse);
}

aud_error db_browse_start(db_browse *browse)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (browse->running) {
        return AUD_ERR_INVALIDSTATE;
    }
    // Clearing config_given makes db_browse_start_procedure load the default config.
    browse->config_given = 0;
    return db_browse_start_procedure(browse);
}

aud_error db_browse_stop(db_browse *browse)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (browse->tree) {
        // Clearing the tree first drops every record before the sources stop.
        db_browse_tree_clear(browse->tree, 0);
    }
    if (browse->component) {
        dapi_component_set_events_enabled(browse->component, false);
    }
    browse->delay_next_start = 0;
    // A failed start may have left sources running; they are stopped too.
    db_browse_stop_sources(browse, 0);
    browse->running = 0;
    return AUD_SUCCESS;
}

// Unlike start, this does not refuse a running object and keeps config_given, so a config given
// earlier to db_browse_start_config is reused.
aud_error db_browse_restart(db_browse *browse)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    db_browse_stop(browse);
    return db_browse_start_procedure(browse);
}

// Stores the domain and policies, clears the tree, frees every source, then creates one source per
// policy bit whose browse types were asked for. With the access bit clear, it succeeds with no
// sources. A failure to build the mDNS or a domain-manager browser frees all sources and zeroes
// domain_id. A SAP failure is only kept in sap_error.
aud_error db_browse_configure_domain(db_browse *browse, const uint8_t domain_id[DB_BROWSE_DOMAIN_ID_SIZE],
                                     uint32_t domain_policy, uint32_t access_policy)
{
    static const char *const func = "db_browse_configure_domain";
    if (!browse || !domain_id) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // memmove tolerates domain_id pointing at browse->domain_id itself.
    memmove(browse->domain_id, domain_id, sizeof(browse->domain_id));
    browse->domain_policy = domain_policy;
    browse->access_policy = access_policy;
    db_browse_tree_clear(browse->tree, 0);
    db_browse_free_sources(browse);
    browse->sap_error = AUD_SUCCESS;
    if (!(access_policy & DB_BROWSE_ACCESS_ALLOWED)) {
        return AUD_SUCCESS;
    }
    bool devices = (browse->types & DB_BROWSE_TYPES_DEVICES) != 0;
    aud_error result = AUD_SUCCESS;
    // Example: the ad hoc policy MDNS|SAP with device and session types yields an mDNS browser and
    // a SAP listener; with the DDM bits clear, no domain-manager browser is made.
    if ((domain_policy & DB_BROWSE_POLICY_MDNS) && devices) {
        result = db_adhoc_browse_new(browse->env, browse->types, browse->tree, &browse->adhoc_browse);
        if (result != AUD_SUCCESS) {
            aud_log_printf(db_browse_log(browse), AUD_LOG_WARNING, "%s: Error constructing Adhoc browsing : %d\n",
                           func, result);
            goto failure;
        }
        db_adhoc_browse_set_owner(browse->adhoc_browse, browse, db_browse_sockets_changed);
        // The owner callback and zero-port flag are given only when the browser is built, so a
        // later db_browse_set_accept_zero_port takes effect at the next configure.
        db_adhoc_browse_set_accept_zero_port(browse->adhoc_browse, browse->accept_zero_port);
    }
    if ((domain_policy & DB_BROWSE_POLICY_SAP) && (browse->types & DB_BROWSE_TYPES_SESSIONS)) {
        result = db_sap_browse_new(browse->env, browse->tree, &browse->sap_browse);
        if (result != AUD_SUCCESS) {
            // Sessions are then missing, but the devices the domain manager
            // knows must still be browsed.
            aud_log_printf(db_browse_log(browse), AUD_LOG_WARNING, "%s: Error constructing SAP browsing : %d\n",
                           func, result);
            browse->sap_browse = NULL;
            browse->sap_error = result;
        }
    }
    if ((domain_policy & DB_BROWSE_POLICY_DDM_DEVICES) && devices) {
        // The device lookup passed here is null when the object has no component.
        result = db_domain_browse_new(browse->env, browse, browse->types, browse->device_lookup, browse->tree,
                                      &browse->domain_browse);
        if (result != AUD_SUCCESS) {
            goto failure;
        }
    }
    if ((domain_policy & DB_BROWSE_POLICY_DDM_SDP) && (browse->types & DB_BROWSE_TYPE_SDP_SESSION)) {
        result = db_domain_sdp_browse_new(browse->env, browse, browse->types, browse->sdp_lookup, browse->tree,
                                          &browse->domain_sdp_browse);
        if (result != AUD_SUCCESS) {
            goto failure;
        }
    }
    return AUD_SUCCESS;

failure:
    db_browse_free_sources(browse);
    // Zeroing domain_id means the stored domain no longer names the one that failed to configure.
    memset(browse->domain_id, 0, sizeof(browse->domain_id));
    return result;
}

// ---- Sockets of an application's select loop ----

aud_error db_browse_set_max_sockets(db_browse *browse, unsigned max_sockets)
{
    // Refused while running. With session types, one socket is reserved for SAP, and what remains
    // must exceed type_count. Example: with a type_count of 3 and session types, 5 leaves 4, which
    // is stored; 4 leaves 3, which is rejected.
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (browse->running) {
        return AUD_ERR_INVALIDSTATE;
    }
    if (browse->types & DB_BROWSE_TYPES_SESSIONS) {
        // One socket is set aside for SAP.
        if (max_sockets < 1) {
            return AUD_ERR_INVALIDPARAMETER;
        }
        max_sockets--;
    }
    if (max_sockets <= browse->type_count) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    browse->socket_budget = max_sockets;
    return AUD_SUCCESS;
}

int db_browse_get_min_sockets(const db_browse *browse)
{
    if (!browse) {
        return 0;
    }
    if (browse->env && browse->env->loop) {
        return AUD_ERR_NOTSUPPORTED;
    }
    // Without an mDNS browser, or in the shared DNS-SD mode, the count is treated as shared.
    bool shared = !browse->adhoc_browse || db_adhoc_browse_get_dnssd_mode(browse->adhoc_browse) ==
                                               DB_ADHOC_DNSSD_MODE_SHARED;
    // Example: a type_count of 3, not shared and with session types gives 3 + 1 + 1 = 5.
    int sockets = shared ? 1 : (int)browse->type_count + 1;
    return sockets + ((browse->types & DB_BROWSE_TYPES_SESSIONS) ? 1 : 0);
}

int db_browse_get_max_sockets(const db_browse *browse)
{
    if (!browse) {
        return 0;
    }
    if (browse->env && browse->env->loop) {
        return AUD_ERR_NOTSUPPORTED;
    }
    bool shared = !browse->adhoc_browse || db_adhoc_browse_get_dnssd_mode(browse->adhoc_browse) ==
                                               DB_ADHOC_DNSSD_MODE_SHARED;
    // When not shared, this is the stored budget, which stays 0 until db_browse_set_max_sockets
    // succeeds.
    return shared ? 1 : (int)browse->socket_budget;
}

aud_error db_browse_get_fdsets(db_browse *browse, db_fdset *read_set)
{
    if (!browse || !read_set) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (browse->env && browse->env->loop) {
        return AUD_ERR_NOTSUPPORTED;
    }
    // The SAP socket is added first; if the set has no room, AUD_ERR_RANGE is returned before any
    // mDNS socket is added.
    if (browse->sap_browse) {
        int fd = db_sap_browse_get_socket(browse->sap_browse);
        if (fd >= 0 && !db_fdset_add(read_set, fd)) {
            return AUD_ERR_RANGE;
        }
    }
    if (browse->adhoc_browse) {
        return db_adhoc_browse_get_fdsets(browse->adhoc_browse, read_set);
    }
    return AUD_SUCCESS;
}

aud_error db_browse_process_fdsets(db_browse *browse, const db_fdset *read_set, aud_utime *next)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (browse->env && browse->env->loop) {
        return AUD_ERR_NOTSUPPORTED;
    }
    // next starts at zero, meaning nothing is due, and each source may then set it.
    if (next) {
        *next = AUD_UTIME_ZERO;
    }
    if (browse->adhoc_browse) {
        // An mDNS error returns before the SAP listener is served in this pass.
        aud_error result = db_adhoc_browse_process_fdset(browse->adhoc_browse, read_set, next);
        if (result != AUD_SUCCESS) {
            return result;
        }
    }
    if (browse->sap_browse) {
        int fd = db_sap_browse_get_socket(browse->sap_browse);
        // Only a ready socket has a datagram to read; otherwise the pass
        // still owes the listener its expiry check.
        if (fd >= 0 && db_fdset_is_set(read_set, fd)) {
            return db_sap_browse_process(browse->sap_browse, next);
        }
        db_sap_browse_expire(browse->sap_browse, next);
    }
    return AUD_SUCCESS;
}

// ---- Accessors ----

aud_env *db_browse_get_env(const db_browse *browse)
{
    return browse ? browse->env : NULL;
}

void *db_browse_get_context(const db_browse *browse)
{
    return browse ? browse->context : NULL;
}

aud_error db_browse_set_context(db_browse *browse, void *context)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    browse->context = context;
    return AUD_SUCCESS;
}

db_browse_tree *db_browse_get_tree(const db_browse *browse)
{
    return browse ? browse->tree : NULL;
}

aud_error db_browse_set_tree_changed_callback(db_browse *browse, db_browse_tree_changed_fn callback)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    db_browse_tree_set_tree_changed_callback(browse->tree, callback);
    return AUD_SUCCESS;
}

db_browse_tree_changed_fn db_browse_get_tree_changed_callback(const db_browse *browse)
{
    return browse ? db_browse_tree_get_tree_changed_callback(browse->tree) : NULL;
}

aud_error db_browse_set_node_changed_callback(db_browse *browse, db_browse_node_changed_fn callback)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    db_browse_tree_set_node_changed_callback(browse->tree, callback);
    return AUD_SUCCESS;
}

db_browse_node_changed_fn db_browse_get_node_changed_callback(const db_browse *browse)
{
    return browse ? db_browse_tree_get_node_changed_callback(browse->tree) : NULL;
}

// node must be non-null. Its record is cast according to its kind; a session's name is read
// directly after a null check, and unknown kinds give null.
const char *db_browse_node_get_name(const db_browse_node_event *node)
{
    switch (node->kind) {
    case DB_BROWSE_NODE_DEVICE:
        return db_browse_device_get_name((const db_browse_device *)node->record);
    case DB_BROWSE_NODE_CHANNEL:
        return db_browse_channel_get_name((const db_browse_channel *)node->record);
    case DB_BROWSE_NODE_LABEL:
        return db_browse_label_get_name((const db_browse_label *)node->record);
    case DB_BROWSE_NODE_SESSION:
        return node->record ? ((const db_browse_session *)node->record)->name : NULL;
    default:
        return NULL;
    }
}

aud_error db_browse_set_restarted_callback(db_browse *browse, db_browse_restarted_fn callback)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    browse->restarted = callback;
    return AUD_SUCCESS;
}

db_browse_restarted_fn db_browse_get_restarted_callback(const db_browse *browse)
{
    return browse ? browse->restarted : NULL;
}

aud_error db_browse_set_domain_change_callback(db_browse *browse, db_browse_domain_change_fn callback)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    browse->domain_change = callback;
    return AUD_SUCCESS;
}

db_browse *db_browse_domain_change_get_browse(const db_browse_domain_change *change)
{
    return change->browse;
}

int db_browse_domain_change_get_phase(const db_browse_domain_change *change)
{
    return change->phase;
}

unsigned db_browse_get_num_networks(const db_browse *browse)
{
    return browse ? browse->config.num_networks : 0;
}

// Indexes at or beyond DB_BROWSE_MAX_NETWORKS give 0. With an mDNS browser, its own per-network
// index is reported; otherwise the config entry is returned, even beyond num_networks.
uint32_t db_browse_get_interface_index(const db_browse *browse, unsigned network)
{
    if (!browse || network >= DB_BROWSE_MAX_NETWORKS) {
        return 0;
    }
    if (browse->adhoc_browse) {
        return db_adhoc_browse_get_interface_index(browse->adhoc_browse, network);
    }
    return browse->config.interface_index[network];
}

int db_browse_get_accept_localhost(const db_browse *browse)
{
    return browse ? (int)browse->config.accept_localhost : 0;
}

// Reports the component's current domain id rather than the stored one. It falls back to
// k_adhoc_id when there is no component or the component gives no id.
aud_error db_browse_get_domain_id(uint8_t id[DB_BROWSE_DOMAIN_ID_SIZE], const db_browse *browse)
{
    if (!browse || !id) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    const uint8_t *source = browse->component ? dapi_component_get_domain_id(browse->component) : NULL;
    memcpy(id, source ? source : k_adhoc_id, DB_BROWSE_DOMAIN_ID_SIZE);
    return AUD_SUCCESS;
}

int db_browse_get_ddm_state(const db_browse *browse)
{
    if (!browse) {
        return 0;
    }
    // Without a component, this is always DAPI_DDM_STATE_NOT_CONNECTED; a null object gives 0.
    return browse->component ? dapi_component_get_ddm_state(browse->component) : DAPI_DDM_STATE_NOT_CONNECTED;
}

int db_browse_get_adhoc(const db_browse *browse)
{
    // Uses the stored domain_id, which can lag behind the component's id until the domain event is
    // handled.
    return browse && db_browse_is_adhoc_id(browse->domain_id) ? 1 : 0;
}

int db_browse_is_running(const db_browse *browse)
{
    return browse ? browse->running : 0;
}

uint32_t db_browse_get_lookup_option(const db_browse *browse)
{
    return browse ? browse->lookup_option : 0;
}

// ---- Settings ----

aud_error db_browse_set_start_delay(db_browse *browse, unsigned seconds)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Read only by db_browse_start_procedure on the first mDNS start after a switch into the ad
    // hoc domain.
    browse->start_delay = seconds;
    return AUD_SUCCESS;
}

aud_error db_browse_set_accept_zero_port(db_browse *browse, int accept)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Stored as 0 or 1, and handed to the mDNS browser only when db_browse_configure_domain builds
    // it.
    browse->accept_zero_port = accept ? 1 : 0;
    return AUD_SUCCESS;
}

aud_error db_browse_set_lookup_option(db_browse *browse, uint32_t value)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    browse->lookup_option = value;
    return AUD_SUCCESS;
}

aud_error db_browse_set_id_filter(db_browse *browse, const aurel_id64 *id)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // A null id clears the filter and zeroes the stored value. Either way, the change is pushed at
    // once to existing browsers and is kept for later starts.
    browse->id_filter_set = id != NULL;
    if (id) {
        browse->id_filter = *id;
    } else {
        memset(&browse->id_filter, 0, sizeof(browse->id_filter));
    }
    db_browse_apply_id_filter(browse);
    return AUD_SUCCESS;
}

aud_error db_browse_set_subtype(db_browse *browse, const char *subtype)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The subtype goes only to an existing mDNS browser and is not kept by this object; without
    // that browser the call gives AUD_ERR_INVALIDSTATE.
    if (!browse->adhoc_browse) {
        return AUD_ERR_INVALIDSTATE;
    }
    return db_adhoc_browse_set_subtype(browse->adhoc_browse, subtype);
}

aud_error db_browse_set_dnssd_mode(db_browse *browse, int mode)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (!browse->adhoc_browse) {
        return AUD_ERR_INVALIDSTATE;
    }
    return db_adhoc_browse_set_dnssd_mode(browse->adhoc_browse, mode);
}

int db_browse_get_dnssd_mode(const db_browse *browse)
{
    if (!browse || !browse->adhoc_browse) {
        return 0;
    }
    return db_adhoc_browse_get_dnssd_mode(browse->adhoc_browse);
}

aud_error db_browse_query(db_browse *browse, uint32_t kinds)
{
    if (!browse) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Queries need an mDNS browser; without one the call gives AUD_ERR_NOTSUPPORTED.
    if (!browse->adhoc_browse) {
        return AUD_ERR_NOTSUPPORTED;
    }
    return db_adhoc_browse_query(browse->adhoc_browse, kinds);
}

aud_error db_browse_set_domain(db_browse *browse, const uint8_t *domain_id)
{
    // Only forwards to the component. The stored domain changes when db_browse__on_event handles
    // ACTIVE_DOMAIN_CHANGED.
    if (!browse || !browse->component) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return dapi_component_set_domain(browse->component, domain_id);
}

// ---- Sessions ----

unsigned db_browse_get_num_sessions(const db_browse *browse)
{
    // Gated on the stored domain being the ad hoc one; db_browse_get_num_sessions_any reads the
    // tree without this gate.
    if (!browse || !db_browse_is_adhoc_id(browse->domain_id)) {
        return 0;
    }
    return db_browse_tree_get_num_sessions(browse->tree);
}

const struct sdp_session *db_browse_get_session(const db_browse *browse, unsigned index)
{
    if (!browse || !db_browse_is_adhoc_id(browse->domain_id)) {
        return NULL;
    }
    return db_browse_tree_get_session(browse->tree, index);
}

unsigned db_browse_get_num_sessions_any(const db_browse *browse)
{
    return browse ? db_browse_tree_get_num_sessions(browse->tree) : 0;
}

const struct sdp_session *db_browse_get_session_any(const db_browse *browse, unsigned index)
{
    return browse ? db_browse_tree_get_session(browse->tree, index) : NULL;
}

// ---- Component callbacks ----

void db_browse__on_event(dapi_component *component, const dapi_component_event *event)
{
    // The component's context is the browse object given to dapi_component_new in db_browse_new.
    db_browse *browse = component ? (db_browse *)dapi_component_get_context(component) : NULL;
    if (!browse || !event) {
        return;
    }
    switch (dapi_component_event_get_type(event)) {
    case DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_CHANGED:
        db_browse_apply_domain(browse, dapi_component_event_get_domain_id(event),
                               dapi_component_event_get_domain_policy(event),
                               dapi_component_event_get_access_policy(event));
        break;
    case DAPI_COMPONENT_EVENT_DDM_CONNECTION_CHANGED:
        if (browse->domain_browse) {
            // A change of connection to the domain manager is passed to whichever domain-manager
            // browsers exist.
            db_domain_browse_on_ddm_change(browse->domain_browse);
        }
        if (browse->domain_sdp_browse) {
            db_domain_sdp_browse_on_ddm_change(browse->domain_sdp_browse);
        }
        break;
    case DAPI_COMPONENT_EVENT_ACTIVE_DOMAIN_POLICY_CHANGED:
        // A policy-only change keeps the stored id and the other policy, so only the changed
        // policy differs.
        db_browse_apply_domain(browse, browse->domain_id, dapi_component_event_get_domain_policy(event),
                               browse->access_policy);
        break;
    case DAPI_COMPONENT_EVENT_ACTIVE_ACCESS_POLICY_CHANGED:
        db_browse_apply_domain(browse, browse->domain_id, browse->domain_policy,
                               dapi_component_event_get_access_policy(event));
        break;
    default:
        break;
    }
}

void db_browse__on_recv_msg(const dapi_message *message, void *context)
{
    db_browse *browse = (db_browse *)context;
    if (!browse || !message) {
        return;
    }
    // Messages reach a lookup client only while the domain browser that uses it exists.
    if (browse->domain_browse) {
        ddm_device_lookup_handle_message(browse->device_lookup, message);
    }
    if (browse->domain_sdp_browse) {
        ddm_sdp_lookup_handle_message(browse->sdp_lookup, message);
    }
}

db_browse *db_browse_of_tree(const db_browse_tree *tree)
{
    // The tree's owner is set to the browse object in db_browse_new, so this maps a tree back to
    // its object.
    return tree ? (db_browse *)db_browse_tree_get_owner(tree) : NULL;
}
