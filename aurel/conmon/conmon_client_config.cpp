// Conmon client configuration.

#include "conmon_client_config.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "aud_text.h"

namespace {

const char *const k_server_paths[] = {CONMON_SERVER_PATH, CONMON_SERVER_PATH_TMP};

// Probes the candidate paths in order with access(F_OK) and returns the first that exists, so
// CONMON_SERVER_PATH wins when both exist; when neither exists it still returns
// CONMON_SERVER_PATH, so callers always get a path.
const char *conmon_client_config_default_path(void)
{
    for (const char *path : k_server_paths) {
        if (access(path, F_OK) == 0)
            return path;
    }
    return CONMON_SERVER_PATH;
}

} // namespace

// calloc zeroes the block; init runs only when allocation succeeded, so NULL comes back on failure
// and init's error result is not passed on.
conmon_client_config *conmon_client_config_new(const char *name)
{
    conmon_client_config *config = (conmon_client_config *)calloc(1, sizeof(*config));
    if (config)
        conmon_client_config_init(config, name);
    return config;
}

aud_error conmon_client_config_init(conmon_client_config *config, const char *name)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    // Clearing the whole struct drops any earlier server address, port, mask bits and batch sizes
    // before the defaults are written.
    memset(config, 0, sizeof(*config));
    // A NULL name leaves the name field empty, since set_name skips NULL.
    conmon_client_config_set_name(config, name);
    config->ipc_version = CONMON_IPC_VERSION;
    config->channel_mask = CONMON_CLIENT_DEFAULT_CHANNEL_MASK;
    // Passing NULL makes the default socket path be probed now, at init time.
    return conmon_client_config_set_server_address(config, NULL);
}

void conmon_client_config_delete(conmon_client_config *config)
{
    free(config);
}

void conmon_client_config_set_name(conmon_client_config *config, const char *name)
{
    // aud_strlcpy truncates an over-long name to the field size.
    if (config && name)
        aud_strlcpy(config->name, name, sizeof(config->name));
}

// The channel type is the bit number: type 3 sets or clears 0x8 and leaves the other bits as they
// were.
static void conmon_client_config_set_mask_bit(conmon_client_config *config, uint16_t type, int enable)
{
    if (!config)
        return;
    if (enable)
        config->channel_mask |= 1u << type;
    else
        config->channel_mask &= ~(1u << type);
}

void conmon_client_config_enable_metering_channel(conmon_client_config *config, int enable)
{
    conmon_client_config_set_mask_bit(config, CONMON_CHANNEL_TYPE_METERING, enable);
}

void conmon_client_config_enable_serial_channel(conmon_client_config *config, int enable)
{
    conmon_client_config_set_mask_bit(config, CONMON_CHANNEL_TYPE_SERIAL, enable);
}

void conmon_client_config_enable_vendor_broadcast_channel(conmon_client_config *config, int enable)
{
    conmon_client_config_set_mask_bit(config, CONMON_CHANNEL_TYPE_VENDOR_BROADCAST, enable);
}

void conmon_client_config_set_metering_port(conmon_client_config *config, uint16_t port)
{
    if (config)
        config->metering_port = port;
}

void conmon_client_config_set_metering_optional(conmon_client_config *config, int optional)
{
    if (config)
        config->metering_optional = optional ? 1 : 0;
}

void conmon_client_config_set_vendor_broadcast_address(conmon_client_config *config, uint32_t address)
{
    if (config)
        config->vendor_broadcast_address = address;
}

void conmon_client_config_set_ipc_version(conmon_client_config *config, uint16_t version)
{
    if (config)
        config->ipc_version = version;
}

void conmon_client_config_set_metering_batch(conmon_client_config *config, uint32_t batch)
{
    // batch_sizes is indexed by channel type, the same numbering as the mask bits.
    if (config)
        config->batch_sizes[CONMON_CHANNEL_TYPE_METERING] = batch;
}

void conmon_client_config_set_serial_batch(conmon_client_config *config, uint32_t batch)
{
    if (config)
        config->batch_sizes[CONMON_CHANNEL_TYPE_SERIAL] = batch;
}

void conmon_client_config_set_vendor_broadcast_batch(conmon_client_config *config, uint32_t batch)
{
    if (config)
        config->batch_sizes[CONMON_CHANNEL_TYPE_VENDOR_BROADCAST] = batch;
}

aud_error conmon_client_config_set_server_address(conmon_client_config *config, const aud_sockaddr *address)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    if (address) {
        // The caller's address is copied whole, replacing the family as well as the port.
        config->server_address = *address;
        return AUD_SUCCESS;
    }
    return aud_sockaddr_set_unix(&config->server_address, conmon_client_config_default_path());
}

aud_error conmon_client_config_set_server_path(conmon_client_config *config, const char *path)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    // A NULL or empty path falls back to CONMON_SERVER_PATH directly, without probing the
    // alternative path.
    aud_sockaddr_set_unix(&config->server_address, path && path[0] ? path : CONMON_SERVER_PATH);
    return AUD_SUCCESS;
}

aud_error conmon_client_config_set_server_ipv4(conmon_client_config *config, uint32_t address)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    // The port is read before aud_sockaddr_set_inet rewrites the address, so an earlier port
    // survives the switch to IPv4.
    uint16_t port = aud_sockaddr_get_port(&config->server_address);
    return aud_sockaddr_set_inet(&config->server_address, address, port);
}

aud_error conmon_client_config_set_server_port(conmon_client_config *config, uint16_t port)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    // Only the port changes; the family and address stay as they are.
    return aud_sockaddr_set_port(&config->server_address, port);
}
