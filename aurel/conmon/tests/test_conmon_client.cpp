// The conmon client against the stand-in conmon server: creation, connect
// and its data, the request slots, requests that are never answered or
// answered under the wrong opcode, what Register and Subscribe carry, and
// events and metering datagrams reaching the application's callbacks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conmon_client_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace conmon_test;

// Before connecting, the domain mode, the 1448 max body size and the metering socket are already
// known. The device name and instance id exist only after the server's Connect answer and are gone
// again after disconnect.
TEST_F(ClientFixture, ConnectGivesTheServersDataOnlyWhileConnected)
{
    create();
    EXPECT_EQ(CONMON_CLIENT_DOMAIN_MODE_ADHOC, conmon_client_get_domain_mode(client));
    EXPECT_EQ(1448u, conmon_client_get_max_body_size(client));
    EXPECT_EQ(1, conmon_client_is_metering_socket_open(client));
    EXPECT_EQ(nullptr, conmon_client_get_aurel_device_name(client));
    EXPECT_EQ(nullptr, conmon_client_get_instance_id(client));
    conmon_request *handle = nullptr;
    // The handle is written when the call returns, before completion, and the completion must
    // carry the same pointer.
    ASSERT_EQ(AUD_SUCCESS, conmon_client_connect(client, onComplete, &handle));
    ASSERT_NE(nullptr, handle);
    ASSERT_TRUE(pumpUntil([&] { return !completions.empty(); }));
    EXPECT_EQ(handle, completions[0].request);
    EXPECT_EQ(AUD_SUCCESS, completions[0].result);
    ASSERT_NE(nullptr, conmon_client_get_aurel_device_name(client));
    EXPECT_STREQ("lumi-dev", conmon_client_get_aurel_device_name(client));
    EXPECT_STREQ("local.", conmon_client_get_dns_domain_name(client));
    EXPECT_EQ(42u, *conmon_client_get_server_build(client));
    EXPECT_EQ(5, conmon_client_get_server_version(client)->minor);
    conmon_instance_id id = server.instanceId();
    EXPECT_TRUE(conmon_instance_id_equals(&id, conmon_client_get_instance_id(client)));
    EXPECT_EQ(1, conmon_client_get_networks(client)->count);
    EXPECT_EQ(1, conmon_client_is_local_ready(client));
    EXPECT_EQ(1, conmon_client_is_remote_ready(client));
    ASSERT_FALSE(changes.empty());
    // The last changes word carries all three flags together, so connecting reported them in one
    // callback.
    EXPECT_EQ(CONMON_CLIENT_CHANGE_LOCAL_CONNECTION | CONMON_CLIENT_CHANGE_LOCAL_READY |
                  CONMON_CLIENT_CHANGE_REMOTE_READY,
              changes.back());

    // Disconnect clears the server's data before returning, with no pumping: the name is null and
    // local ready is 0 at once. The Disconnect request still reaches the server.
    EXPECT_EQ(AUD_SUCCESS, conmon_client_disconnect(client));
    EXPECT_EQ(nullptr, conmon_client_get_aurel_device_name(client));
    EXPECT_EQ(0, conmon_client_is_local_ready(client));
    EXPECT_TRUE(server.waitFor(CONMON_IPC_OPCODE_DISCONNECT, 1, 1000ms));
}

// A second server made with other options shadows the fixture's own. The config is pointed at it
// before create(), and the client ends up using the version that server gave.
TEST_F(ClientFixture, FallsBackToAnOlderServersVersion)
{
    fake_conmon::Options options;
    options.version = 0x1300;
    fake_conmon::Server older(options);
    conmon_client_config_set_server_path(&config, older.path().c_str());
    create();
    ASSERT_EQ(AUD_SUCCESS, conmon_client_connect(client, onComplete, nullptr));
    ASSERT_TRUE(pumpUntil([&] { return !completions.empty(); }));
    EXPECT_EQ(AUD_SUCCESS, completions[0].result);
    EXPECT_EQ(0x1300, conmon_client_get_config(client)->ipc_version);
    EXPECT_STREQ("lumi-dev", conmon_client_get_aurel_device_name(client));
}

TEST_F(ClientFixture, SlotsRunOutThenContinuePastTheLastOneTaken)
{
    connect();
    EXPECT_EQ(10u, conmon_client_get_request_slots(client));
    // Once connected the slot count can no longer change: the call returns the current 10 and
    // keeps it.
    EXPECT_EQ(10u, conmon_client_set_request_slots(client, 4));  // too late once connected
    std::vector<conmon_request *> handles;
    for (int n = 0; n < 3; n++) {
        conmon_request *handle = nullptr;
        ASSERT_EQ(AUD_SUCCESS, conmon_client_send_noop(client, onComplete, &handle));
        handles.push_back(handle);
    }
    ASSERT_TRUE(pumpUntil([&] { return completions.size() == 3; }));
    // All three noops completed, so every slot is back.
    EXPECT_EQ(0u, conmon_client_get_requests_in_use(client));
    conmon_request *next = nullptr;
    ASSERT_EQ(AUD_SUCCESS, conmon_client_set_remote_control_allowed(client, onComplete, &next, 1));
    // Not the first slot again: the one after the last taken.
    EXPECT_EQ(sizeof(conmon_client_slot), (size_t)((const char *)next - (const char *)handles[2]));
    ASSERT_TRUE(pumpUntil([&] { return completions.size() == 4; }));

    // Without answers each request keeps its slot, so ten calls fill all ten and the eleventh is
    // refused with AUD_ERR_NOBUFS.
    server.setAnswering(false);
    for (int n = 0; n < 10; n++)
        ASSERT_EQ(AUD_SUCCESS, conmon_client_set_remote_control_allowed(client, onComplete, nullptr, 1)) << n;
    EXPECT_EQ(10u, conmon_client_get_requests_in_use(client));
    EXPECT_EQ(AUD_ERR_NOBUFS, conmon_client_set_remote_control_allowed(client, onComplete, nullptr, 1));
    // Without callback and handle a request needs no slot.
    EXPECT_EQ(AUD_SUCCESS, conmon_client_set_remote_control_allowed(client, nullptr, nullptr, 1));
}

TEST_F(ClientFixture, SlotCountIsSetBeforeTheFirstConnect)
{
    create();
    // Before connecting the count can still change and the call returns the new count. Asking for
    // 0 leaves it at 2.
    EXPECT_EQ(2u, conmon_client_set_request_slots(client, 2));
    EXPECT_EQ(2u, conmon_client_set_request_slots(client, 0));
    ASSERT_EQ(AUD_SUCCESS, conmon_client_connect(client, onComplete, nullptr));
    ASSERT_TRUE(pumpUntil([&] { return !completions.empty(); }));
    server.setAnswering(false);
    // A callback alone is enough to need a slot. This noop and the next request take both slots,
    // so a third is refused.
    EXPECT_EQ(AUD_SUCCESS, conmon_client_send_noop(client, onComplete, nullptr));
    conmon_request *handle = nullptr;
    ASSERT_EQ(AUD_SUCCESS, conmon_client_set_remote_control_allowed(client, onComplete, &handle, 0));
    EXPECT_EQ(AUD_ERR_NOBUFS, conmon_client_set_remote_control_allowed(client, onComplete, nullptr, 0));
    // A cancelled request gives its slot back without its callback.
    size_t before = completions.size();
    // Cancelling frees the handle's slot and does not call its callback. The unanswered noop still
    // holds the other slot, hence 1 in use.
    conmon_client_cancel_request(client, handle);
    EXPECT_EQ(1u, conmon_client_get_requests_in_use(client));
    EXPECT_EQ(before, completions.size());
}

// A manual link has no keepalive to notice a server gone quiet: a request
// it never answers must still give its slot back, with a timeout.
TEST_F(ClientFixture, UnansweredManualRequestTimesOut)
{
    connect();
    // aud_utime is seconds and microseconds, so this is 50 ms.
    aud_utime short_timeout = {0, 50000};
    conmon_client_set_request_timeout(client, &short_timeout);
    server.setAnswering(false);
    conmon_request *handle = nullptr;
    ASSERT_EQ(AUD_SUCCESS, conmon_client_set_aurel_device_name(client, onComplete, &handle, "quiet"));
    aud_utime next;
    ASSERT_EQ(AUD_SUCCESS, conmon_client_get_next_timeout(client, &next));
    // A pending request gives the client a non-zero next timeout, which a select() loop would wait
    // on.
    EXPECT_TRUE(next.secs != 0 || next.usecs != 0);
    ASSERT_TRUE(pumpUntil([&] { return !completions.empty(); }));
    EXPECT_EQ(handle, completions[0].request);
    // The timeout completes through the same callback and handle, and frees the slot.
    EXPECT_EQ(AUD_ERR_TIMEDOUT, completions[0].result);
    EXPECT_EQ(0u, conmon_client_get_requests_in_use(client));
}

TEST_F(ClientFixture, ResponsesCompleteTheirRequests)
{
    connect();
    struct Case {
        const char *what;
        std::function<void()> script;
        aud_error expected;
    } cases[] = {
        {"answered", [] {}, AUD_SUCCESS},
        {"error status", [&] { server.scriptStatus(CONMON_IPC_OPCODE_SET_REMOTE_CONTROL_ALLOWED, 13); },
         conmon_ipc_status_to_error(13)},
        {"wrong opcode",
         [&] {
             // The answer comes under another opcode. The request still completes with
             // AUD_ERR_INVALIDDATA and gives its slot back.
             server.scriptReplyOpcode(CONMON_IPC_OPCODE_SET_REMOTE_CONTROL_ALLOWED,
                                      CONMON_IPC_OPCODE_ENABLE_TX_METERING);
         },
         AUD_ERR_INVALIDDATA},
    };
    for (const Case &c : cases) {
        // Cleared per case because each case checks completions[0].
        completions.clear();
        c.script();
        conmon_request *handle = nullptr;
        ASSERT_EQ(AUD_SUCCESS, conmon_client_set_remote_control_allowed(client, onComplete, &handle, 1)) << c.what;
        ASSERT_TRUE(pumpUntil([&] { return !completions.empty(); })) << c.what;
        EXPECT_EQ(handle, completions[0].request) << c.what;
        EXPECT_EQ(c.expected, completions[0].result) << c.what;
        EXPECT_EQ(0u, conmon_client_get_requests_in_use(client)) << c.what;
    }
}

TEST_F(ClientFixture, SetNameBecomesTheDeviceName)
{
    connect();
    ASSERT_EQ(AUD_SUCCESS, conmon_client_set_aurel_device_name(client, onComplete, nullptr, "renamed"));
    ASSERT_TRUE(pumpUntil([&] { return !completions.empty(); }));
    // The getter returns the new name once the answer has completed the request.
    EXPECT_STREQ("renamed", conmon_client_get_aurel_device_name(client));
}

TEST_F(ClientFixture, OnlyMeteringCarriesTheMeteringPort)
{
    connect();
    uint16_t port = conmon_client_get_metering_port(client);
    ASSERT_NE(0, port);
    struct Case {
        uint16_t channel_type;
        uint16_t expected_port;
    } cases[] = {{CONMON_CHANNEL_TYPE_METERING, port}, {CONMON_CHANNEL_TYPE_STATUS, 0}};
    for (const Case &c : cases) {
        // Counts are taken before each case so that the waits below are for this case's requests,
        // not those of an earlier case.
        size_t registers = server.count(CONMON_IPC_OPCODE_REGISTER);
        size_t subscribes = server.count(CONMON_IPC_OPCODE_SUBSCRIBE);
        ASSERT_EQ(AUD_SUCCESS, conmon_client_register_monitoring_messages(client, nullptr, nullptr, c.channel_type,
                                                                          CONMON_CHANNEL_DIRECTION_REMOTE, onMessage));
        ASSERT_EQ(AUD_SUCCESS, conmon_client_subscribe(client, nullptr, nullptr, c.channel_type, "far-dev"));
        ASSERT_TRUE(server.waitFor(CONMON_IPC_OPCODE_REGISTER, registers + 1, 1000ms));
        ASSERT_TRUE(server.waitFor(CONMON_IPC_OPCODE_SUBSCRIBE, subscribes + 1, 1000ms));
        fake_conmon::Received reg = last(CONMON_IPC_OPCODE_REGISTER);
        // carried starts at 0xFFFF so that a port field the decoder never wrote would show as a
        // mismatch.
        uint16_t type = 0, direction = 0, carried = 0xFFFF;
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_register_get(reg.bytes.data(), reg.bytes.size(), &type, &direction, &carried));
        EXPECT_EQ(c.channel_type, type);
        EXPECT_EQ(CONMON_CHANNEL_DIRECTION_REMOTE, direction);
        // Metering carries the client's metering port; status carries 0.
        EXPECT_EQ(c.expected_port, carried) << c.channel_type;
        fake_conmon::Received sub = last(CONMON_IPC_OPCODE_SUBSCRIBE);
        char name[CONMON_DEVICE_NAME_SIZE] = {0};
        carried = 0xFFFF;
        ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscribe_get(sub.bytes.data(), sub.bytes.size(), &type, name, &carried));
        EXPECT_STREQ("far-dev", name);
        EXPECT_EQ(c.expected_port, carried) << c.channel_type;
    }
}

TEST_F(ClientFixture, RequestsOfChannelsNotEnabledAreRefused)
{
    connect();
    // SERIAL is not enabled in the config, so both calls are refused with AUD_ERR_NOTINITIALISED.
    EXPECT_EQ(AUD_ERR_NOTINITIALISED,
              conmon_client_register_monitoring_messages(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_SERIAL, 1,
                                                         onMessage));
    EXPECT_EQ(AUD_ERR_NOTINITIALISED, conmon_client_subscribe(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_SERIAL, "x"));
}

TEST_F(ClientFixture, ControlMessageLayoutAndChecks)
{
    connect();
    const uint8_t body[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    conmon_ipc_timeout timeout = {2, 0};
    ASSERT_EQ(AUD_SUCCESS, conmon_client_send_control_message(client, onComplete, nullptr, "far-dev", 7,
                                                              CONMON_VENDOR_ID_LUMIVANE, body, sizeof(body),
                                                              &timeout));
    fake_conmon::Received sent = last(CONMON_IPC_OPCODE_SEND_MESSAGE);
    uint16_t type = 0xFFFF, size = 0;
    char target[CONMON_DEVICE_NAME_SIZE] = {0};
    const conmon_message_head *head = nullptr;
    const uint8_t *got = nullptr;
    ASSERT_EQ(AUD_SUCCESS,
              conmon_ipc_send_message_get(sent.bytes.data(), sent.bytes.size(), &type, target, &head, &got, &size));
    EXPECT_EQ(CONMON_CHANNEL_TYPE_CONTROL, type);
    EXPECT_STREQ("far-dev", target);
    // The message class is stored as two bytes, most significant first: 7 is {0, 7}.
    EXPECT_EQ(7, head->message_class[0] << 8 | head->message_class[1]);
    ASSERT_EQ(sizeof(body), size);
    EXPECT_EQ(0, memcmp(body, got, sizeof(body)));
    ASSERT_TRUE(pumpUntil([&] { return !completions.empty(); }));
    EXPECT_EQ(AUD_SUCCESS, completions[0].result);

    // 1449 bytes is one more than the 1448 max body size checked in the first test, and the call
    // is refused with AUD_ERR_TRUNCATED.
    std::vector<uint8_t> big(1449);
    EXPECT_EQ(AUD_ERR_TRUNCATED, conmon_client_send_control_message(client, nullptr, nullptr, "far-dev", 7, nullptr,
                                                                    big.data(), big.size(), &timeout));
    // With a vendor id, a 7-byte body is refused with AUD_ERR_MSGSIZE, while the 10-byte body
    // above was accepted.
    EXPECT_EQ(AUD_ERR_MSGSIZE, conmon_client_send_control_message(client, nullptr, nullptr, "far-dev", 7,
                                                                  CONMON_VENDOR_ID_LUMIVANE, body, 7, &timeout));
}

TEST_F(ClientFixture, EventsReachTheirCallbacks)
{
    connect();
    int name_changes = 0;
    // The callback type takes only the client, and a lambda without captures is needed to convert
    // to that function pointer, so the counter is reached through a static pointer.
    static int *name_counter;
    name_counter = &name_changes;
    conmon_client_set_aurel_device_name_changed_callback(client, [](conmon_client *) { (*name_counter)++; });
    uint8_t message[CONMON_IPC_BUFFER_SIZE];

    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_device_name_init(message, sizeof(message), 0x1503, 0,
                                                       CONMON_IPC_OPCODE_DEVICE_NAME_CHANGED, CONMON_IPC_STATUS_EVENT,
                                                       "lumi-dev"));
    push(message);  // the name it already has: no callback
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_device_name_init(message, sizeof(message), 0x1503, 0,
                                                       CONMON_IPC_OPCODE_DEVICE_NAME_CHANGED, CONMON_IPC_STATUS_EVENT,
                                                       "lumi-new"));
    push(message);
    ASSERT_TRUE(pumpUntil([&] { return name_changes > 0; }));
    // Events are handled in order, so exactly one call shows that the first event, carrying the
    // unchanged name, fired nothing.
    EXPECT_EQ(1, name_changes);
    EXPECT_STREQ("lumi-new", conmon_client_get_aurel_device_name(client));

    static int dns_changes, network_changes;
    dns_changes = network_changes = 0;
    conmon_client_set_dns_domain_name_changed_callback(client, [](conmon_client *) { dns_changes++; });
    conmon_client_set_networks_changed_callback(client, [](conmon_client *) { network_changes++; });
    // The networks it has already: no callback.
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_networks_changed_init(message, sizeof(message), 0x1503, &server.networks()));
    push(message);
    conmon_networks fewer = server.networks();
    fewer.count = 0;
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_networks_changed_init(message, sizeof(message), 0x1503, &fewer));
    push(message);
    ASSERT_TRUE(pumpUntil([&] { return network_changes > 0; }));
    EXPECT_EQ(1, network_changes);
    EXPECT_EQ(0, conmon_client_get_networks(client)->count);
    // The DNS domain name event: the header, then a 256-byte name.
    const size_t dns_size = CONMON_IPC_HEADER_SIZE + CONMON_DNS_DOMAIN_NAME_SIZE;
    // Zeroes the whole event, so the name field after "studio." is NUL-padded.
    memset(message, 0, dns_size);
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_header_init(message, sizeof(message), 0x1503, 0,
                                                  CONMON_IPC_OPCODE_DNS_DOMAIN_NAME_CHANGED, CONMON_IPC_STATUS_EVENT));
    message[2] = (uint8_t)(dns_size >> 8);  // the size field, big-endian
    message[3] = (uint8_t)dns_size;
    // 8 bytes covers the 7 characters plus the terminating NUL.
    memcpy(message + CONMON_IPC_HEADER_SIZE, "studio.", 8);
    push(message);
    ASSERT_TRUE(pumpUntil([&] { return dns_changes > 0; }));
    EXPECT_STREQ("studio.", conmon_client_get_dns_domain_name(client));

    ASSERT_EQ(AUD_SUCCESS, conmon_client_register_monitoring_messages(client, nullptr, nullptr,
                                                                      CONMON_CHANNEL_TYPE_STATUS, 1, onMessage));
    conmon_message_head head;
    memset(&head, 0, sizeof(head));
    const uint8_t status_body[4] = {9, 8, 7, 6};
    // A total of head size + 4 makes onMessage copy exactly the 4 body bytes.
    conmon_message_head_set_total_size(&head, CONMON_MESSAGE_HEAD_SIZE + sizeof(status_body));
    conmon_message_head_set_vendor_id(&head, CONMON_VENDOR_ID_LUMIVANE);
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_channel_message_init(message, sizeof(message), 0x1503,
                                                           CONMON_CHANNEL_TYPE_STATUS, 1, 0, &head, status_body,
                                                           sizeof(status_body)));
    push(message);
    ASSERT_TRUE(pumpUntil([&] { return !deliveries.empty(); }));
    EXPECT_EQ(CONMON_CHANNEL_TYPE_STATUS, deliveries[0].channel_type);
    EXPECT_EQ(1, deliveries[0].direction);
    EXPECT_EQ(std::vector<uint8_t>(status_body, status_body + 4), deliveries[0].body);

    // Statics, because the control callback is a lambda without captures.
    static const conmon_client_control_info *seen_info;
    static int control_count;
    seen_info = nullptr;
    control_count = 0;
    ASSERT_EQ(AUD_SUCCESS, conmon_client_register_control_messages(
                               client, nullptr, nullptr, [](conmon_client *c, const conmon_message_head *, const uint8_t *) {
                                   // The info is read inside the callback and copied, because
                                   // outside it the getter returns null, as the last check shows.
                                   const conmon_client_control_info *info = conmon_client_get_control_message_info(c);
                                   static conmon_client_control_info copy;
                                   if (info) {
                                       copy = *info;
                                       seen_info = &copy;
                                   }
                                   control_count++;
                               }));
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_channel_message_init(message, sizeof(message), 0x1503,
                                                           CONMON_CHANNEL_TYPE_CONTROL, 1, CONMON_IPC_ORIGIN_ADHOC,
                                                           &head, status_body, sizeof(status_body)));
    push(message);
    ASSERT_TRUE(pumpUntil([&] { return control_count > 0; }));
    ASSERT_NE(nullptr, seen_info);
    EXPECT_EQ(1u, seen_info->valid);
    EXPECT_EQ((uint32_t)CONMON_IPC_ORIGIN_ADHOC, seen_info->origin);
    // Outside the callback there is no control message info.
    EXPECT_EQ(nullptr, conmon_client_get_control_message_info(client));
}

TEST_F(ClientFixture, SubscriptionListsReachTheCallback)
{
    connect();
    static std::vector<std::string> names;
    names.clear();
    conmon_client_set_subscriptions_changed_callback(
        client, [](conmon_client *, unsigned int count, conmon_subscription *const *records) {
            for (unsigned int n = 0; n < count; n++)
                names.push_back(records[n]->device_name);
        });
    uint8_t message[CONMON_IPC_BUFFER_SIZE];
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscriptions_init(message, sizeof(message), 0x1503,
                                                         CONMON_CHANNEL_DIRECTION_REMOTE, 2));
    const char *devices[] = {"far-a", "far-b"};
    for (uint16_t n = 0; n < 2; n++) {
        conmon_subscription record;
        // The device name, not the record's address, is what the callback output is compared on.
        conmon_subscription_rx_key key = {CONMON_CHANNEL_TYPE_STATUS, devices[n], 0};
        conmon_subscription_init_rx(&record, &key, 0x013);
        // Each record is written into position n of the list message, within the size that message
        // already has.
        ASSERT_EQ(AUD_SUCCESS,
                  conmon_ipc_subscription_record_encode(message, conmon_ipc_get_size(message), n, &record));
    }
    push(message);
    ASSERT_TRUE(pumpUntil([&] { return !names.empty(); }));
    EXPECT_EQ((std::vector<std::string>{"far-a", "far-b"}), names);
    // The same list again changes nothing.
    names.clear();
    push(message);
    // done never holds, so this always pumps the full 50 ms. The false result is ignored; the
    // pause only gives a second callback time to show up.
    pumpUntil([] { return false; }, 50ms);
    EXPECT_TRUE(names.empty());
}

TEST_F(ClientFixture, MeteringDatagramReachesTheCallbackOnce)
{
    connect();
    ASSERT_EQ(AUD_SUCCESS, conmon_client_register_monitoring_messages(client, nullptr, nullptr,
                                                                      CONMON_CHANNEL_TYPE_METERING, 1, onMessage));
    conmon_instance_id remote = {{0, 0x1d, 0xc1, 5, 5, 5, 5, 5}, 9};
    fake_conmon::MeteringSender sender(remote);
    const uint8_t levels[6] = {3, 0, 0, 1, 0, 1};
    // The datagram goes straight to the client's metering socket, not through the IPC link.
    ASSERT_EQ(0, sender.send(conmon_client_get_metering_port(client), levels, sizeof(levels)));
    ASSERT_TRUE(pumpUntil([&] { return !deliveries.empty(); }));
    // The extra 50 ms would catch a second delivery of the same datagram.
    pumpUntil([] { return false; }, 50ms);
    ASSERT_EQ(1u, deliveries.size());
    EXPECT_EQ(CONMON_CHANNEL_TYPE_METERING, deliveries[0].channel_type);
    EXPECT_EQ(1, deliveries[0].direction);
    EXPECT_EQ(std::vector<uint8_t>(levels, levels + 6), deliveries[0].body);
}

TEST_F(ClientFixture, LocalCallbacksAreGoneAfterTheLinkWentDown)
{
    connect();
    ASSERT_EQ(AUD_SUCCESS, conmon_client_register_monitoring_messages(client, nullptr, nullptr,
                                                                      CONMON_CHANNEL_TYPE_STATUS, 0, onMessage));
    conmon_client_disconnect(client);
    completions.clear();
    ASSERT_EQ(AUD_SUCCESS, conmon_client_connect(client, onComplete, nullptr));
    ASSERT_TRUE(pumpUntil([&] { return !completions.empty(); }));
    // Starts as onMessage so that the getter clearing it to null can be seen.
    conmon_client_message_callback callback = onMessage;
    ASSERT_EQ(AUD_SUCCESS, conmon_client_get_monitoring_callback(client, CONMON_CHANNEL_TYPE_STATUS, 0, &callback));
    EXPECT_EQ(nullptr, callback);
}

// The automatic mode's waits, shortened so that the test runs in about a
// second; the connected wait stays far above the keepalive interval so that
// a loaded machine does not drop a link that is answering.
TEST_F(ClientFixture, AutomaticModeKeepsAliveDropsASilentServerAndReconnects)
{
    create();
    conmon_client_local_intervals intervals;
    // 40 ms reconnect, 20 ms connecting, 400 ms connected and 20 ms keepalive.
    intervals.reconnect = {0, 40000};
    intervals.connecting = {0, 20000};
    intervals.connected = {0, 400000};
    intervals.keepalive = {0, 20000};
    conmon_client_set_link_intervals(client, &intervals);
    static int state_changes;
    state_changes = 0;
    conmon_client_set_connection_state_callback(client, [](conmon_client *, int) { state_changes++; });
    ASSERT_EQ(AUD_SUCCESS, conmon_client_auto_connect(client));
    auto state = [&] { return conmon_client_get_connection_state(client); };
    ASSERT_TRUE(pumpUntil([&] { return state() == CONMON_CLIENT_LOCAL_CONNECTED; }));
    // At least one callback each for connecting and connected.
    EXPECT_GE(state_changes, 2);  // connecting, connected
    // Keepalives answered: the link stays up past the connected interval.
    ASSERT_TRUE(pumpUntil([&] { return server.count(CONMON_IPC_OPCODE_NULL) >= 5; }));
    EXPECT_EQ(CONMON_CLIENT_LOCAL_CONNECTED, state());
    // Only one Connect was made while answers kept coming, so the link was never rebuilt.
    EXPECT_EQ(1u, server.count(CONMON_IPC_OPCODE_CONNECT));

    // Once the server goes silent, the keepalives go unanswered and the link drops, with local
    // ready back at 0.
    server.setAnswering(false);
    ASSERT_TRUE(pumpUntil([&] { return state() != CONMON_CLIENT_LOCAL_CONNECTED; }));
    EXPECT_EQ(0, conmon_client_is_local_ready(client));
    // Attempts keep coming while the server stays silent.
    ASSERT_TRUE(pumpUntil([&] { return server.count(CONMON_IPC_OPCODE_CONNECT) >= 3; }));
    EXPECT_NE(CONMON_CLIENT_LOCAL_CONNECTED, state());
    server.setAnswering(true);
    ASSERT_TRUE(pumpUntil([&] { return state() == CONMON_CLIENT_LOCAL_CONNECTED; }));
    EXPECT_EQ(1, conmon_client_is_local_ready(client));
    // The device name is back after reconnecting, so it came with the new connect.
    EXPECT_STREQ("lumi-dev", conmon_client_get_aurel_device_name(client));
}

TEST_F(ClientFixture, AutomaticModeFallsBackToAnOlderServer)
{
    fake_conmon::Options options;
    options.version = 0x1300;
    fake_conmon::Server older(options);
    conmon_client_config_set_server_path(&config, older.path().c_str());
    create();
    ASSERT_EQ(AUD_SUCCESS, conmon_client_auto_connect(client));
    ASSERT_TRUE(pumpUntil([&] { return conmon_client_get_connection_state(client) == CONMON_CLIENT_LOCAL_CONNECTED; }));
    EXPECT_EQ(0x1300, conmon_client_get_config(client)->ipc_version);
    // Two Connect requests reached the older server before the client settled on its version.
    EXPECT_EQ(2u, older.count(CONMON_IPC_OPCODE_CONNECT));
}

// A server that turns the first automatic Connect down (status 12, no
// buffers) is asked again once the reconnect wait is over, from a fresh
// socket, and takes the client; the registration that the application makes
// on connecting reaches it and works. Run without and with an event loop,
// which arm the reconnect differently (a deadline, a periodic timer) and
// must both let go of the refused attempt's socket.
struct RefusedConnect : ClientFixture, ::testing::WithParamInterface<bool> {
    // Without a loop this falls back to pumpUntil. With one, it steps the event loop in 5 ms
    // slices under the same deadline rule.
    bool run(const std::function<bool()> &done, std::chrono::milliseconds limit = 2000ms)
    {
        if (!env->loop)
            return pumpUntil(done, limit);
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            aud_utime step = {0, 5000};
            aud_event_loop_run_once(env->loop, &step, NULL);
        }
        return true;
    }
    static void onState(conmon_client *c, int)
    {
        // The callback runs on every state change, so the registration is made only on reaching
        // CONNECTED.
        if (conmon_client_get_connection_state(c) == CONMON_CLIENT_LOCAL_CONNECTED)
            conmon_client_register_monitoring_messages(c, onComplete, nullptr, CONMON_CHANNEL_TYPE_STATUS,
                                                       CONMON_CHANNEL_DIRECTION_REMOTE, onMessage);
    }
};

TEST_P(RefusedConnect, AutomaticModeConnectsOnTheNextAttempt)
{
    if (GetParam()) {
        // The SetUp env is swapped for one with a loop. TearDown then frees this new env.
        aud_env_free(env);
        env = nullptr;
        ASSERT_EQ(AUD_SUCCESS, aud_env_new_private(AUD_ENV_OPTION_LOG | AUD_ENV_OPTION_LOOP, &env));
    }
    create();
    // The reconnect wait shortened from its 5 s; the others as they are.
    conmon_client_local_intervals intervals;
    // 300 ms, checked below against 250 ms to leave 50 ms of slack.
    intervals.reconnect = {0, 300000};
    intervals.connecting = {2, 0};
    intervals.connected = {10, 0};
    intervals.keepalive = {3, 0};
    conmon_client_set_link_intervals(client, &intervals);
    conmon_client_set_connection_state_callback(client, onState);
    // The test relies on this status hitting only the first Connect, since the second one
    // succeeds.
    server.scriptStatus(CONMON_IPC_OPCODE_CONNECT, CONMON_IPC_STATUS_NO_BUFFERS);
    auto state = [&] { return conmon_client_get_connection_state(client); };

    ASSERT_EQ(AUD_SUCCESS, conmon_client_auto_connect(client));
    ASSERT_TRUE(run([&] { return state() == CONMON_CLIENT_LOCAL_RECONNECT_PENDING; }));
    auto refused_at = std::chrono::steady_clock::now();
    EXPECT_EQ(1u, server.count(CONMON_IPC_OPCODE_CONNECT));
    // By the time the client is pending a reconnect, the refused socket must already be closed on
    // the server's side.
    EXPECT_TRUE(server.otherEntries().empty()) << "the refused attempt's socket is closed";

    ASSERT_TRUE(run([&] { return state() == CONMON_CLIENT_LOCAL_CONNECTED; }));
    EXPECT_GE(std::chrono::steady_clock::now() - refused_at, 250ms) << "not before the reconnect wait";
    EXPECT_EQ(1, conmon_client_is_local_ready(client));
    EXPECT_STREQ("lumi-dev", conmon_client_get_aurel_device_name(client));
    std::vector<std::string> connect_from;
    for (const fake_conmon::Received &r : server.received())
        if (r.opcode == CONMON_IPC_OPCODE_CONNECT)
            connect_from.push_back(r.from);
    ASSERT_EQ(2u, connect_from.size());
    // Different senders show the second Connect came from a new socket.
    EXPECT_NE(connect_from[0], connect_from[1]);
    EXPECT_EQ(1u, server.otherEntries().size()) << "only the live socket";

    // This completion is the Register that onState sent on connecting.
    ASSERT_TRUE(run([&] { return !completions.empty(); }));
    EXPECT_EQ(AUD_SUCCESS, completions[0].result);
    EXPECT_EQ(connect_from[1], last(CONMON_IPC_OPCODE_REGISTER).from);
    conmon_message_head head;
    memset(&head, 0, sizeof(head));
    const uint8_t body[3] = {4, 5, 6};
    conmon_message_head_set_total_size(&head, CONMON_MESSAGE_HEAD_SIZE + sizeof(body));
    uint8_t message[CONMON_IPC_BUFFER_SIZE];
    ASSERT_EQ(AUD_SUCCESS,
              conmon_ipc_channel_message_init(message, sizeof(message), 0x1503, CONMON_CHANNEL_TYPE_STATUS,
                                              CONMON_CHANNEL_DIRECTION_REMOTE, 0, &head, body, sizeof(body)));
    push(message);
    ASSERT_TRUE(run([&] { return !deliveries.empty(); }));
    EXPECT_EQ(std::vector<uint8_t>(body, body + sizeof(body)), deliveries[0].body);
}

INSTANTIATE_TEST_SUITE_P(Loop, RefusedConnect, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // Names each instance by its loop kind.
                             return info.param ? "EventLoop" : "SelectLoop";
                         });

TEST_F(ClientFixture, TxMeteringIsEnabledByTheServersAnswer)
{
    connect();
    ASSERT_EQ(AUD_SUCCESS, conmon_client_set_tx_metering_enabled(client, onComplete, nullptr, 1));
    // The enabled flag follows the server's answer, not the request.
    EXPECT_EQ(0, conmon_client_is_tx_metering_enabled(client));  // not before the answer
    ASSERT_TRUE(pumpUntil([&] { return !completions.empty(); }));
    EXPECT_EQ(1, conmon_client_is_tx_metering_enabled(client));
    // The state it is in: nothing sent.
    ASSERT_EQ(AUD_SUCCESS, conmon_client_set_tx_metering_enabled(client, onComplete, nullptr, 1));
    // Asking for the state the client is already in sends nothing and takes no slot, so the server
    // still counts one request.
    EXPECT_EQ(0u, conmon_client_get_requests_in_use(client));
    EXPECT_EQ(1u, server.count(CONMON_IPC_OPCODE_ENABLE_TX_METERING));
    // Disabling takes effect once sent.
    ASSERT_EQ(AUD_SUCCESS, conmon_client_set_tx_metering_enabled(client, nullptr, nullptr, 0));
    // Disabling shows at once, with no pumping.
    EXPECT_EQ(0, conmon_client_is_tx_metering_enabled(client));
}

// With an event loop the loop carries the sockets and the timers.
TEST_F(ClientFixture, RunsOnAnEventLoop)
{
    aud_env *loop_env = nullptr;
    // A separate env with a loop; the fixture's env is not used for this client.
    ASSERT_EQ(AUD_SUCCESS, aud_env_new_private(AUD_ENV_OPTION_LOG | AUD_ENV_OPTION_LOOP, &loop_env));
    ASSERT_EQ(AUD_SUCCESS, conmon_client_new_env(loop_env, &config, &client));
    conmon_client_set_context(client, this);
    // A loop-driven client refuses manual processing.
    EXPECT_EQ(AUD_ERR_NOTSUPPORTED, conmon_client_process(client));
    auto run = [&](const std::function<bool()> &done) {
        auto end = std::chrono::steady_clock::now() + 2000ms;
        while (!done() && std::chrono::steady_clock::now() < end) {
            aud_utime step = {0, 5000};
            aud_event_loop_run_once(loop_env->loop, &step, NULL);
        }
        return done();
    };
    ASSERT_EQ(AUD_SUCCESS, conmon_client_connect(client, onComplete, nullptr));
    // With a loop there is no socket to hand out, which is why the select()-style pumpUntil cannot
    // drive this client.
    EXPECT_EQ(-1, conmon_client_get_socket(client));
    ASSERT_TRUE(run([&] { return !completions.empty(); }));
    EXPECT_EQ(AUD_SUCCESS, completions[0].result);
    // 50 ms, so the unanswered noop times out through the loop's timer.
    aud_utime short_timeout = {0, 50000};
    conmon_client_set_request_timeout(client, &short_timeout);
    server.setAnswering(false);
    ASSERT_EQ(AUD_SUCCESS, conmon_client_send_noop(client, onComplete, nullptr));
    ASSERT_TRUE(run([&] { return completions.size() == 2; }));
    EXPECT_EQ(AUD_ERR_TIMEDOUT, completions[1].result);
    // The client is deleted before its env is freed, and nulled so that TearDown passes null to
    // delete.
    conmon_client_delete(client);
    client = nullptr;
    aud_env_free(loop_env);
}

// A UDP port already taken on every address, for a metering channel that
// cannot bind.
struct TakenPort {
    int fd = -1;
    uint16_t port = 0;
    TakenPort()
    {
        // Binding port 0 on INADDR_ANY takes a free port on every address. port stays 0 if bind
        // fails, and the test checks for that.
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, (sockaddr *)&address, sizeof(address)) == 0) {
            socklen_t length = sizeof(address);
            getsockname(fd, (sockaddr *)&address, &length);
            port = ntohs(address.sin_port);
        }
    }
    ~TakenPort() { close(fd); }
};

TEST_F(ClientFixture, MeteringChannelThatCannotOpen)
{
    TakenPort taken;
    ASSERT_NE(0, taken.port);
    conmon_client_config_set_metering_port(&config, taken.port);
    conmon_client *out = nullptr;
    // The metering socket cannot bind, so creation fails and the out pointer stays null.
    EXPECT_NE(AUD_SUCCESS, conmon_client_new_env(env, &config, &out));
    EXPECT_EQ(nullptr, out);
    // Optional: the client is handed out, and creation says so.
    conmon_client_config_set_metering_optional(&config, 1);
    ASSERT_EQ(AUD_SUCCESS, conmon_client_new_env(env, &config, &client));
    ASSERT_NE(nullptr, client);
    // The client runs without a metering socket and still connects.
    EXPECT_EQ(0, conmon_client_is_metering_socket_open(client));
    conmon_client_set_context(client, this);
    ASSERT_EQ(AUD_SUCCESS, conmon_client_connect(client, onComplete, nullptr));
    ASSERT_TRUE(pumpUntil([&] { return !completions.empty(); }));
    EXPECT_EQ(AUD_SUCCESS, completions[0].result);
}

TEST(ConmonClient, NullArguments)
{
    conmon_client_config config;
    conmon_client_config_init(&config, "x");
    conmon_client *client = nullptr;
    // Null env and null client are both refused with AUD_ERR_INVALIDPARAMETER, so no fixture is
    // needed.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_client_new_env(nullptr, &config, &client));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_client_delete(nullptr));
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_client_get_next_timeout(nullptr, nullptr));
}

} // namespace
