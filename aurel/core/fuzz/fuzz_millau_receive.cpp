// Fuzzes what the device does with a datagram from the domain-manager
// proxy, without sockets: the millau client's receive path (hello answers,
// update requests and their answers, packets for the owner with a prepared
// answer), and the dapi router's delivery of the same bytes to a component
// whose DDM lookup client takes the messages (lookup answers and updates,
// each update answered). Sends go nowhere: the client has no socket and the
// router's send function only reads the packet back.

#include "dapi.h"
#include "dapi_internal.h"
#include "ddm_lookup.h"
#include "ddp.h"
#include "millau_client.h"
#include "millau_client_internal.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace {

volatile uint32_t g_sink;

struct Harness {
    aud_env *env = NULL;
    dapi_router *router = NULL;
    uint8_t router_buffer[k_dapi_router_buffer_size];
    dapi_component_table table;
    millau_client_config *config = NULL;
};

Harness g_harness;

// The owner's view of a packet from the proxy: read it, and answer a request
// when the client prepared an answer.
void on_packet(millau_client_udp *, int is_request, const ddp_reader *reader, ddp_packet *response)
{
    ddp_address_extensions addresses;
    if (ddp_read_address_extensions(reader, &addresses) == AUD_SUCCESS) {
        g_sink += addresses.destination_id + addresses.source_id;
    }
    ddp_message message;
    if (ddp_reader_open_message(reader, &message, 0) == AUD_SUCCESS && is_request && response) {
        ddp_message_writer writer;
        ddp_message_init_response(response, &writer, message.opcode, ddp_message_get_request_id(&message));
    }
}

void on_state(millau_client_udp *, int state)
{
    g_sink += (uint32_t)state;
}

void on_flags(millau_client_udp *client, uint32_t flags)
{
    // What the domain handler reads after an update.
    g_sink += flags + millau_client_udp_get_component_id(client) + millau_client_udp_get_remote_access_level(client);
    const char *name = millau_client_udp_get_domain_name(client);
    if (name) {
        g_sink += (uint32_t)strlen(name);
    }
}

dapi_router *harness_router(void *)
{
    return g_harness.router;
}

int harness_mode(void *)
{
    return DAPI_DOMAIN_MODE_MANAGED;
}

dapi_component_port *harness_lookup(void *context, uint16_t id)
{
    dapi_component *component = dapi_components_find((dapi_component_table *)context, id);
    return component ? dapi_component_get_port(component) : NULL;
}

aud_error harness_send(void *, const uint8_t *bytes, size_t length)
{
    ddp_reader reader;
    ddp_address_extensions addresses;
    if (ddp_reader_init(&reader, bytes, length) == AUD_SUCCESS &&
        ddp_read_address_extensions(&reader, &addresses) == AUD_SUCCESS) {
        g_sink += addresses.source_id;
    }
    return AUD_SUCCESS;
}

const dapi_component_table_callbacks k_table_callbacks = {harness_mode, harness_router, NULL, NULL, NULL};

// The component's owner, as a routing, browse or conmon object would be: it
// hands every message of its component to its lookup client.
struct Owner {
    ddm_lookup_client *lookups = NULL;
};

void on_message(const dapi_message *message, void *context)
{
    ddm_device_lookup_handle_message(((Owner *)context)->lookups, message);
}

void on_updated(void *, const ddm_device_record *record, uint32_t lookup_id)
{
    g_sink += lookup_id + (uint32_t)strnlen(record->name, sizeof(record->name));
}

void on_closed(void *, int reason, uint16_t status)
{
    g_sink += (uint32_t)reason + status;
}

bool harness_init()
{
    if (aud_env_new(&g_harness.env, NULL, NULL) != AUD_SUCCESS) {
        return false;
    }
    g_harness.router = dapi_router_new(g_harness.router_buffer, sizeof(g_harness.router_buffer));
    g_harness.config = millau_client_config_new(MILLAU_CLIENT_TYPE_CUSTOM);
    if (!g_harness.router || !g_harness.config) {
        return false;
    }
    millau_client_config_set_name(g_harness.config, "EmbeddedDAPI");
    millau_client_config_set_id_count(g_harness.config, 8);
    millau_client_config_set_no_timers(g_harness.config, true);
    dapi_router_set_lookup(g_harness.router, harness_lookup, 0, &g_harness.table);
    dapi_router_set_send(g_harness.router, harness_send, NULL);
    return true;
}

void fuzz_millau_client(const uint8_t *data, size_t size)
{
    // A new client for every input, as the domain handler makes it, so that
    // an input does not depend on what the one before left behind.
    millau_client_udp *client = NULL;
    if (millau_client_udp_new(g_harness.env, g_harness.config, &client) != AUD_SUCCESS) {
        return;
    }
    millau_client_udp_set_packet_callback(client, on_packet);
    millau_client_udp_set_state_callback(client, on_state);
    millau_client_udp_set_event_flags_callback(client, on_flags);
    // The same datagram twice: the second meets the state the first left.
    millau_client_udp_handle_datagram(client, data, size);
    millau_client_udp_handle_datagram(client, data, size);
    millau_client_free(client);
}

void fuzz_router(const uint8_t *data, size_t size)
{
    if (dapi_components_init(&g_harness.table, g_harness.env, NULL, &k_table_callbacks) != AUD_SUCCESS) {
        return;
    }
    dapi_components_set_id_range(&g_harness.table, 32, k_dapi_component_id_count);
    Owner owner;
    dapi_component *component = dapi_component_new(&g_harness.table, &owner, NULL, on_message);
    if (component && ddm_device_lookup_client_new(g_harness.env, component, &owner.lookups) == AUD_SUCCESS) {
        // A pending lookup (request id 1, lookup id 33 << 16 | 1), so that
        // answers and updates can find one.
        ddm_device_lookup_request request;
        memset(&request, 0, sizeof(request));
        request.field_flags = DDM_DEVICE_LOOKUP_BY_NAME;
        strcpy(request.name, "amp");
        ddm_device_lookup_start(owner.lookups, NULL, on_updated, on_closed, &request);
        ddp_reader reader;
        if (ddp_reader_init(&reader, data, size) == AUD_SUCCESS) {
            dapi_router_deliver(g_harness.router, &reader);
        }
        ddm_device_lookup_client_delete(owner.lookups);
    }
    dapi_component_delete(component);
    dapi_components_end(&g_harness.table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = harness_init();
    if (!ready) {
        return 0;
    }
    fuzz_millau_client(data, size);
    fuzz_router(data, size);
    return 0;
}
