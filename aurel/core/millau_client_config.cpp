// Millau client configuration: what the client tells the proxy about
// itself and where it finds the proxy.

#include <stdlib.h>
#include <string.h>

#include "aud_record.h"
#include "millau_client_record.h"

// Builds and adjusts the record a millau client is created from. A new config takes its name from
// the client type unless that type is the custom one. It answers owner requests automatically by
// default and points at the proxy's default local socket path; if that address cannot be set, the
// record is freed and NULL is returned. The name and id count setters refuse a non-custom config
// with AUD_ERR_INVALIDDATA, and the other fields are written through aud_record_set.
millau_client_config *millau_client_config_new(uint32_t client_type)
{
    millau_client_config *config = (millau_client_config *)calloc(1, sizeof(*config));
    if (!config) {
        return NULL;
    }
    config->client_type = client_type;
    config->custom = client_type == MILLAU_CLIENT_TYPE_CUSTOM;
    if (!config->custom) {
        // Copies at most one byte less than the buffer holds, and calloc already zeroed it, so the
        // name stays terminated.
        strncpy(config->name, millau_client_type_to_string(client_type), sizeof(config->name) - 1);
    }
    config->auto_response = true;
    if (aud_sockaddr_set_unix(&config->proxy_address, MILLAU_PROXY_PATH_DEFAULT) != AUD_SUCCESS) {
        free(config);
        return NULL;
    }
    return config;
}

void millau_client_config_free(millau_client_config *config)
{
    free(config);
}

aud_error millau_client_config_set_name(millau_client_config *config, const char *name)
{
    if (!config || !name) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (!config->custom) {
        return AUD_ERR_INVALIDDATA;
    }
    if (strlen(name) > k_millau_name_size) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    memset(config->name, 0, sizeof(config->name));
    strncpy(config->name, name, sizeof(config->name) - 1);
    return AUD_SUCCESS;
}

aud_error millau_client_config_set_id_count(millau_client_config *config, uint32_t count)
{
    // A null config is not refused here but is handed on to aud_record_set, as the other setters
    // do.
    if (config && !config->custom) {
        return AUD_ERR_INVALIDDATA;
    }
    return aud_record_set(config, &millau_client_config::id_count, count);
}

aud_error millau_client_config_set_auto_response(millau_client_config *config, bool on)
{
    return aud_record_set(config, &millau_client_config::auto_response, on);
}

aud_error millau_client_config_set_address(millau_client_config *config, const aud_sockaddr *address)
{
    if (!address) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return aud_record_set(config, &millau_client_config::proxy_address, *address);
}

aud_error millau_client_config_set_no_timers(millau_client_config *config, bool on)
{
    return aud_record_set(config, &millau_client_config::no_timers, on);
}
