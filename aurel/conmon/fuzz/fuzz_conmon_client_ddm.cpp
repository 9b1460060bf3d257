// Fuzzes the domain part of the conmon client with DDP packets as the DDM
// would deliver them: every message of the packet is handed to it, so the
// monitoring, subscription, lookup and response paths all read what the
// input holds. The part's component has no port, so every answer it tries
// fails cleanly; the remote message callbacks read every body byte the head
// promises.

#include <string.h>

#include <vector>

#include "conmon_client.h"
#include "conmon_client_ddm.h"
#include "conmon_client_internal.h"
#include "ddp.h"
#include "fuzz_touch.h"

namespace {

void on_message(conmon_client *client, uint16_t, int, const conmon_message_head *head, const uint8_t *body)
{
    touch(head, CONMON_MESSAGE_HEAD_SIZE);
    touch(body, conmon_message_head_get_body_size(head));
    conmon_instance_id id;
    conmon_message_head_get_instance_id(head, &id);
    const char *name = conmon_client_find_device_name(client, &id);
    if (name)
        touch(name, strlen(name));
}

void on_subscriptions(conmon_client *, unsigned int count, conmon_subscription *const *records)
{
    for (unsigned int n = 0; n < count; n++)
        touch(records[n]->device_name, strlen(records[n]->device_name));
}

struct Setup {
    aud_env *env = nullptr;
    conmon_client *client = nullptr;
    dapi_component *component = nullptr;
    conmon_client_ddm *part = nullptr;

    Setup()
    {
        aud_env_new_private(0, &env);
        conmon_client_config config;
        conmon_client_config_init(&config, "fuzz");
        conmon_client_new_env(env, &config, &client);
        for (uint16_t t = 0; t < CONMON_CHANNEL_TYPE_COUNT; t++)
            client->message_callbacks[t][CONMON_CHANNEL_DIRECTION_REMOTE] = on_message;
        conmon_client_set_subscriptions_changed_callback(client, on_subscriptions);
        component = dapi_component_new(NULL, client, NULL, NULL);
        conmon_client_ddm_new(client, component, &part);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup setup;
    if (!setup.part)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    ddp_reader reader;
    uint16_t offset = 0;
    if (ddp_reader_init_first(&reader, copy.data(), copy.size(), &offset) != AUD_SUCCESS)
        return 0;
    ddp_address_extensions addresses;
    memset(&addresses, 0, sizeof(addresses));
    ddp_read_address_extensions(&reader, &addresses);
    // Bounded: a packet holds at most a datagram's worth of messages.
    for (int n = 0; n < 256; n++) {
        ddp_message message;
        if (ddp_reader_open_message(&reader, &message, offset) != AUD_SUCCESS)
            break;
        dapi_message delivered = {NULL, &reader, &addresses, &message};
        conmon_client_ddm_on_message(setup.part, &delivered);
        if (ddp_reader_next_message_offset(&reader, &offset, offset) != AUD_SUCCESS)
            break;
    }
    return 0;
}
