// Configuration of a conmon client: a plain record the client copies at
// creation. conmon_client_config_new allocates one that the caller frees
// with conmon_client_config_delete (NULL is harmless); a record on the
// caller's own storage is prepared with conmon_client_config_init.

#ifndef CONMON_CLIENT_CONFIG_H
#define CONMON_CLIENT_CONFIG_H

#include <stdint.h>

#include "aud_error.h"
#include "aud_socket.h"
#include "conmon_ipc.h"

// Where the conmon server listens: the first of these that exists.
#define CONMON_SERVER_PATH "/var/run/aurel/conmon.server"
#define CONMON_SERVER_PATH_TMP "/tmp/conmon.server"
// Channel types 0, 2, 3, 4, 6 and 8: the ones the server carries.
#define CONMON_CLIENT_DEFAULT_CHANNEL_MASK 0x15Du
#define CONMON_DOMAIN_ID_SIZE 16

typedef struct conmon_client_config {
    char name[CONMON_DEVICE_NAME_SIZE];
    aud_sockaddr server_address;
    uint16_t ipc_version;
    uint32_t channel_mask;  // bit n enables channel type n
    uint16_t metering_port;  // 0: the system chooses
    uint32_t vendor_broadcast_address;  // IPv4 group, network order
    uint32_t metering_optional;
    uint32_t batch_sizes[CONMON_CHANNEL_TYPE_COUNT];  // 0: 32
    uint32_t domain_given;
    uint8_t domain_id[CONMON_DOMAIN_ID_SIZE];
} conmon_client_config;

conmon_client_config *conmon_client_config_new(const char *name);
// Clears the record and sets the defaults; answers the result of choosing
// the server address.
aud_error conmon_client_config_init(conmon_client_config *config, const char *name);
void conmon_client_config_delete(conmon_client_config *config);
void conmon_client_config_set_name(conmon_client_config *config, const char *name);
void conmon_client_config_enable_metering_channel(conmon_client_config *config, int enable);
void conmon_client_config_enable_serial_channel(conmon_client_config *config, int enable);
void conmon_client_config_enable_vendor_broadcast_channel(conmon_client_config *config, int enable);
void conmon_client_config_set_metering_port(conmon_client_config *config, uint16_t port);
void conmon_client_config_set_metering_optional(conmon_client_config *config, int optional);
void conmon_client_config_set_vendor_broadcast_address(conmon_client_config *config, uint32_t address);
void conmon_client_config_set_ipc_version(conmon_client_config *config, uint16_t version);
void conmon_client_config_set_metering_batch(conmon_client_config *config, uint32_t batch);
void conmon_client_config_set_serial_batch(conmon_client_config *config, uint32_t batch);
void conmon_client_config_set_vendor_broadcast_batch(conmon_client_config *config, uint32_t batch);
// NULL picks the default path.
aud_error conmon_client_config_set_server_address(conmon_client_config *config, const aud_sockaddr *address);
// NULL or empty means CONMON_SERVER_PATH.
aud_error conmon_client_config_set_server_path(conmon_client_config *config, const char *path);
aud_error conmon_client_config_set_server_ipv4(conmon_client_config *config, uint32_t address);
// AUD_ERR_AFNOSUPPORT unless the server address is IPv4.
aud_error conmon_client_config_set_server_port(conmon_client_config *config, uint16_t port);

#endif
