// Domain handler configuration: the proxy socket path, given or searched.

#include <string.h>
#include <unistd.h>

#include "aurel_domain_handler_internal.h"

namespace {

const char *const k_search_paths[] = {
    "/var/run/aurel/millau_proxy",
    "/var/run/millau_proxy",
    "/tmp/millau_proxy",
};

}  // namespace

// A NULL config gives the default path without searching, and a non-empty configured path wins
// outright. Otherwise the search paths are tried in order and the first that exists is used. If
// none exists, the default comes back even though it may not exist either. The result points into
// config or into static strings, so it stays valid only while config does.
const char *ddh_find_proxy_path(const aurel_domain_handler_config *config)
{
    if (!config) {
        return MILLAU_PROXY_PATH_DEFAULT;
    }
    if (config->millau_path[0]) {
        return config->millau_path;
    }
    for (const char *path : k_search_paths) {
        if (access(path, F_OK) == 0) {
            return path;
        }
    }
    return MILLAU_PROXY_PATH_DEFAULT;
}

// ---------------------------------------------------------------------------
// Configuration

aud_error aurel_domain_handler_config_set_millau_path(aurel_domain_handler_config *config, const char *path)
{
    if (!config) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Clearing the whole field first means a NULL or empty path leaves it empty. Copying at most
    // size minus one bytes keeps the last byte zero, so a 300-character path is stored as its
    // first 255 characters, still terminated.
    memset(config->millau_path, 0, sizeof(config->millau_path));
    if (path && path[0]) {
        strncpy(config->millau_path, path, sizeof(config->millau_path) - 1);
    }
    return AUD_SUCCESS;
}
