// The dapi object: private environment, runtime, domain handler, component
// table and router. Components, ports and the router are in
// dapi_components.cpp.

#include "dapi.h"

#include <stdlib.h>
#include <string.h>

#include "aurel_dnssd_compat.h"
#include "aurel_domain_handler.h"
#include "dapi_internal.h"

// Holds its domain handler configuration on the heap; dapi_config_new allocates both parts
// together and dapi_config_free releases both.
struct dapi_config {
    aurel_domain_handler_config *domain_handler;
};

// The two environment fields are filled only by dapi_new_config; dapi_new_on_env leaves them NULL,
// so dapi_free_parts releases neither and the caller's environment survives dapi_delete.
struct dapi {
    aud_env *default_env;  // acquired reference; NULL for a dapi on a caller's environment
    aud_env *private_env;  // owned; NULL for a dapi on a caller's environment
    dapi_component_table components;
    aud_runtime *runtime;
    aurel_domain_handler *domain_handler;
    dapi_router *router;
    // Memory handed with its size to dapi_router_new; it is part of the dapi allocation and goes
    // away with it.
    uint8_t router_buffer[k_dapi_router_buffer_size];
};

namespace {

const char k_build_arch[] = "armv7";
const char k_build_platform[] = "EMBEDDED";
const char k_version[] = "4.4.4.90";
const char k_build_date[] = "Jan 29 2023 21:29:19";

// Storage of the path handed to the DNS-SD client library.
char g_dapi_dnssd_server_path[sizeof(((sockaddr_un *)0)->sun_path)];

// Callbacks for the component table, with the dapi as context: the domain mode is always
// DAPI_DOMAIN_MODE_MANAGED, the router comes from the dapi, and the remaining entries are the
// dapi_cb_ functions below.
const dapi_component_table_callbacks k_dapi_table_callbacks = {
    [](void *) { return (int)DAPI_DOMAIN_MODE_MANAGED; },
    [](void *context) { return dapi_get_router((dapi *)context); },
    dapi_cb_get_domain_info,
    dapi_cb_get_local_address,
    dapi_cb_get_ddm_state,
};

// Callbacks for the domain handler: packets it receives go to the router, and domain or DDM state
// changes go to the components.
const aurel_domain_handler_dapi_callbacks k_dapi_handler_callbacks = {
    dapi_cb_deliver_packet,
    dapi_cb_domain_changed,
    dapi_cb_ddm_state_changed,
};

// Frees the parts in the reverse of dapi_build's order (router, domain handler, runtime,
// components), then the environments and the dapi itself. Each pointer is cleared once freed, and
// the calloc'd start lets a partly built dapi come through here.
void dapi_free_parts(dapi *d)
{
    if (d->router) {
        dapi_router_free(d->router);
        d->router = NULL;
    }
    aurel_domain_handler_delete(d->domain_handler);
    d->domain_handler = NULL;
    if (d->runtime) {
        aud_runtime_free(d->runtime);
        d->runtime = NULL;
    }
    dapi_components_end(&d->components);
    if (d->private_env) {
        aud_env_free(d->private_env);
        d->private_env = NULL;
    }
    if (d->default_env) {
        aud_env_release(d->default_env);
        d->default_env = NULL;
    }
    free(d);
}

// Builds the components, runtime, domain handler and router in that order, each step only when the
// previous one succeeded; on failure the caller tears down with dapi_free_parts. With set_ids
// false, ids are first assigned by dapi_cb_ddm_state_changed. The router hooks are set last
// because both look into the components and the domain handler.
aud_error dapi_build(dapi *d, aud_env *env, const aurel_domain_handler_config *handler_config, bool set_ids)
{
    aud_error result = dapi_components_init(&d->components, env, d, &k_dapi_table_callbacks);
    if (result == AUD_SUCCESS) {
        result = aud_runtime_new(env, &d->runtime);
    }
    if (result == AUD_SUCCESS) {
        result = aurel_domain_handler_new(env, d, &k_dapi_handler_callbacks, handler_config, &d->domain_handler);
    }
    if (result == AUD_SUCCESS) {
        d->router = dapi_router_new(d->router_buffer, sizeof(d->router_buffer));
        if (!d->router) {
            result = AUD_ERR_NOMEMORY;
        }
    }
    if (result == AUD_SUCCESS) {
        if (set_ids) {
            dapi_update_component_ids(d);
        }
        dapi_router_set_lookup(d->router, dapi_get_component_by_id, 0, d);
        dapi_router_set_send(d->router, dapi_on_send_packet, d);
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration

dapi_config *dapi_config_new(void)
{
    // Both blocks are zeroed, so the domain handler configuration starts empty; when the second
    // allocation fails, the first is freed and NULL is returned.
    dapi_config *config = (dapi_config *)calloc(1, sizeof(*config));
    if (!config) {
        return NULL;
    }
    config->domain_handler = (aurel_domain_handler_config *)calloc(1, sizeof(*config->domain_handler));
    if (!config->domain_handler) {
        free(config);
        return NULL;
    }
    return config;
}

void dapi_config_free(dapi_config *config)
{
    if (!config) {
        return;
    }
    free(config->domain_handler);
    free(config);
}

aurel_domain_handler_config *dapi_config_get_domain_handler_config(dapi_config *config)
{
    return config ? config->domain_handler : NULL;
}

// ---------------------------------------------------------------------------
// The object

aud_error dapi_new_config(const dapi_config *config, dapi **out)
{
    // Acquires the default environment, creates a private one with log and loop, then builds on
    // the private one. A NULL config passes a NULL handler configuration. Any failure tears
    // everything down and leaves *out NULL.
    if (!out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = NULL;
    dapi *d = (dapi *)calloc(1, sizeof(*d));
    if (!d) {
        return AUD_ERR_NOMEMORY;
    }
    // A failed acquire leaves default_env NULL, so dapi_free_parts does not release a reference
    // that was never taken.
    aud_error result = aud_env_acquire_default(&d->default_env);
    if (result != AUD_SUCCESS) {
        d->default_env = NULL;
    }
    if (result == AUD_SUCCESS) {
        result = aud_env_new_private(AUD_ENV_OPTION_LOG | AUD_ENV_OPTION_LOOP, &d->private_env);
        if (result != AUD_SUCCESS) {
            d->private_env = NULL;
        }
    }
    if (result == AUD_SUCCESS) {
        result = dapi_build(d, d->private_env, config ? config->domain_handler : NULL, true);
    }
    if (result != AUD_SUCCESS) {
        dapi_free_parts(d);
        return result;
    }
    *out = d;
    return AUD_SUCCESS;
}

aud_error dapi_new(dapi **out)
{
    return dapi_new_config(NULL, out);
}

aud_error dapi_new_on_env(aud_env *env, dapi **out)
{
    // The caller's environment must already have a loop, since this dapi creates none of its own.
    if (!env || !out || !env->loop) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = NULL;
    dapi *d = (dapi *)calloc(1, sizeof(*d));
    if (!d) {
        return AUD_ERR_NOMEMORY;
    }
    // No handler configuration, and ids are not set now; they follow the first DDM state report.
    aud_error result = dapi_build(d, env, NULL, false);
    if (result != AUD_SUCCESS) {
        dapi_free_parts(d);
        return result;
    }
    *out = d;
    return AUD_SUCCESS;
}

void dapi_delete(dapi *d)
{
    if (d) {
        dapi_free_parts(d);
    }
}

aud_env *dapi_get_env(const dapi *d)
{
    // Read from the component table, which holds the environment in both construction paths.
    return d ? d->components.env : NULL;
}

aud_runtime *dapi_get_runtime(const dapi *d)
{
    return d ? d->runtime : NULL;
}

aurel_domain_handler *dapi_get_domain_handler(const dapi *d)
{
    return d ? d->domain_handler : NULL;
}

dapi_component_table *dapi_get_component_table(dapi *d)
{
    return d ? &d->components : NULL;
}

dapi_router *dapi_get_router(dapi *d)
{
    return d ? d->router : NULL;
}

int dapi_get_domain_mode(const dapi *d)
{
    if (!d || !d->domain_handler) {
        return DAPI_DOMAIN_MODE_NONE;
    }
    return aurel_domain_handler_get_domain_mode(d->domain_handler);
}

// The path goes into one process-wide buffer, not into the dapi, so it applies to every dapi. The
// >= test keeps room for the terminator: if sun_path holds N bytes, a path of N - 1 characters
// fits and one of N answers AUD_ERR_TRUNCATED.
aud_error dapi_set_dnssd_server_path(dapi *, const char *path)
{
    if (!path || !path[0]) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (strlen(path) >= sizeof(g_dapi_dnssd_server_path)) {
        return AUD_ERR_TRUNCATED;
    }
    strcpy(g_dapi_dnssd_server_path, path);
    g_aurel_dnssd_server_path = g_dapi_dnssd_server_path;
    return AUD_SUCCESS;
}

const char *dapi_get_build_arch(void)
{
    return k_build_arch;
}

const char *dapi_get_build_platform(void)
{
    return k_build_platform;
}

const char *dapi_get_version_string(void)
{
    return k_version;
}

const char *dapi_get_build_date(void)
{
    return k_build_date;
}

// ---------------------------------------------------------------------------
// Router hooks and callbacks

dapi_component_port *dapi_get_component_by_id(void *context, uint16_t id)
{
    // Router lookup hook: NULL for a NULL context or an id no component has.
    dapi *d = (dapi *)context;
    if (!d) {
        return NULL;
    }
    dapi_component *component = dapi_components_find(&d->components, id);
    return component ? dapi_component_get_port(component) : NULL;
}

// Router send hook: hands the built bytes to the domain handler unchanged.
aud_error dapi_on_send_packet(void *context, const uint8_t *bytes, size_t length)
{
    dapi *d = (dapi *)context;
    if (!d || !d->domain_handler) {
        return AUD_ERR_NOTSUPPORTED;
    }
    return aurel_domain_handler_send_message(d->domain_handler, bytes, length);
}

// The bytes are wrapped in a ddp_reader first; a reader that fails to initialise returns its error
// and nothing is routed.
aud_error dapi_cb_deliver_packet(void *context, const uint8_t *bytes, size_t length)
{
    dapi *d = (dapi *)context;
    if (!d || !d->router) {
        return AUD_ERR_NOTINITIALISED;
    }
    ddp_reader reader;
    aud_error result = ddp_reader_init(&reader, bytes, length);
    if (result != AUD_SUCCESS) {
        return result;
    }
    return dapi_router_deliver(d->router, &reader);
}

void dapi_cb_domain_changed(void *context)
{
    dapi *d = (dapi *)context;
    if (d) {
        dapi_components_notify_domain(&d->components);
    }
}

// Ids are moved before the components are notified, so the notified components already carry their
// new ids.
void dapi_cb_ddm_state_changed(void *context)
{
    dapi *d = (dapi *)context;
    if (d) {
        dapi_update_component_ids(d);
        dapi_components_notify_ddm_state(&d->components);
    }
}

// Without a handler, the fixed default info. For the ad hoc domain id, both policies are
// constants. For any other domain, they come from the handler's remote permissions and domain
// policy.
aud_error dapi_cb_get_domain_info(void *context, aurel_domain_info *out)
{
    dapi *d = (dapi *)context;
    if (!out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (!d || !d->domain_handler) {
        *out = k_default_domain_info;
        return AUD_SUCCESS;
    }
    const uint8_t *id = aurel_domain_handler_get_current_domain_id(d->domain_handler);
    memcpy(out->domain_id, id, sizeof(out->domain_id));
    if (memcmp(id, k_aurel_domain_handler_adhoc_domain_id, sizeof(k_aurel_domain_handler_adhoc_domain_id)) == 0) {
        out->access_policy = 0x1fffffff;
        out->domain_policy = 5;
    } else {
        out->access_policy = aurel_domain_handler_get_remote_permissions(d->domain_handler);
        // Only the low four bits of the domain policy are kept, e.g. 0x23 gives 3.
        out->domain_policy = aurel_domain_handler_get_domain_policy(d->domain_handler) & 0xF;
    }
    return AUD_SUCCESS;
}

aud_error dapi_cb_get_local_address(void *context, unsigned index, aud_sockaddr *out)
{
    dapi *d = (dapi *)context;
    if (!out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (!d || !d->domain_handler) {
        return AUD_ERR_NOTCONN;
    }
    return aurel_domain_handler_get_local_address(d->domain_handler, index, out);
}

// Connected only when the handler reports AUREL_DOMAIN_HANDLER_STATE_CONNECTED; any other state,
// or no handler, gives NOT_CONNECTED.
int dapi_cb_get_ddm_state(void *context)
{
    dapi *d = (dapi *)context;
    if (d && d->domain_handler &&
        aurel_domain_handler_get_state(d->domain_handler) == AUREL_DOMAIN_HANDLER_STATE_CONNECTED) {
        return DAPI_DDM_STATE_CONNECTED;
    }
    return DAPI_DDM_STATE_NOT_CONNECTED;
}

// Runs at build time (with set_ids) and on each DDM state change. Without a domain handler the
// base is 0, e.g. component ids 1 to 7 for the count of 8. The router's own id is reset to
// k_dapi_router_local_id each time.
void dapi_update_component_ids(dapi *d)
{
    if (!d) {
        return;
    }
    uint16_t base = d->domain_handler ? aurel_domain_handler_get_id_base(d->domain_handler) : 0;
    dapi_components_set_id_range(&d->components, base, k_dapi_component_id_count);
    if (d->router) {
        dapi_router_set_local_id(d->router, k_dapi_router_local_id);
    }
}
