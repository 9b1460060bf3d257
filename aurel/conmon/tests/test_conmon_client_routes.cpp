// The conmon client in the ad hoc domain, against the stand-in conmon
// server: which road each monitoring message takes (the client's own UDP
// channel or the server) and what it refuses, messages meant for the DDM,
// global subscriptions, the names and instance ids the client knows, and
// the request sequence numbers across their wrap.

#include "conmon_client_fixture.h"
#include "conmon_test_bytes.h"

namespace {

using namespace conmon_test;

// A vendor id other than Lumivane, spelled with eight letters.
const uint8_t k_other_vendor[CONMON_VENDOR_ID_SIZE] = {'o', 't', 'h', 'e', 'r', 'v', 'n', 'd'};

// A row pairs a channel type, vendor and body length with the expected result, and says whether a
// Send Message must then reach the server.
struct RouteCase {
    const char *what;
    uint16_t channel_type;
    const uint8_t *vendor;
    size_t length;
    aud_error result;
    bool through_server;
};

TEST_F(ClientFixture, MonitoringMessagesTakeTheirChannelTypesRoad)
{
    connect();
    // The two Lumivane status rows differ only in length, 7 against 8, so a Lumivane status body
    // shorter than its 8-byte vendor head is refused. A metering body of the same 7 bytes passes,
    // because it never goes through the server.
    const RouteCase cases[] = {
        {"metering leaves on the client's own channel", CONMON_CHANNEL_TYPE_METERING, CONMON_VENDOR_ID_LUMIVANE, 7,
         AUD_SUCCESS, false},
        {"a Lumivane status body holds its vendor head", CONMON_CHANNEL_TYPE_STATUS, CONMON_VENDOR_ID_LUMIVANE, 7,
         AUD_ERR_MSGSIZE, false},
        {"status through the server", CONMON_CHANNEL_TYPE_STATUS, CONMON_VENDOR_ID_LUMIVANE, 8, AUD_SUCCESS, true},
        {"broadcast through the server", CONMON_CHANNEL_TYPE_BROADCAST, k_other_vendor, 3, AUD_SUCCESS, true},
        {"local through the server", CONMON_CHANNEL_TYPE_LOCAL, k_other_vendor, 3, AUD_SUCCESS, true},
        {"monitoring through the server", CONMON_CHANNEL_TYPE_MONITORING, k_other_vendor, 0, AUD_SUCCESS, true},
        {"a body past the largest", CONMON_CHANNEL_TYPE_STATUS, k_other_vendor, 1449, AUD_ERR_TRUNCATED, false},
        {"serial is not enabled", CONMON_CHANNEL_TYPE_SERIAL, k_other_vendor, 3, AUD_ERR_NOTINITIALISED, false},
        {"control messages have their own request", CONMON_CHANNEL_TYPE_CONTROL, k_other_vendor, 3,
         AUD_ERR_INVALIDPARAMETER, false},
        {"no such channel type", 9, k_other_vendor, 3, AUD_ERR_NOTINITIALISED, false},
    };
    // One 1449-byte buffer serves every row. Each row sends its first length bytes, and the "past
    // the largest" row sends all of them.
    std::vector<uint8_t> body(1449, 0x5a);
    for (const RouteCase &c : cases) {
        // The count is taken before each row, so waitFor checks that this row added exactly one
        // Send Message of its own.
        size_t before = server.count(CONMON_IPC_OPCODE_SEND_MESSAGE);
        // The handle starts as a bogus non-null pointer, so a call that leaves it untouched is
        // told apart from one that sets it to null or to a real request.
        conmon_request *handle = (conmon_request *)&body;  // must be overwritten on success
        aud_error result = conmon_client_send_monitoring_message(client, nullptr, &handle, c.channel_type, 0x30,
                                                                 c.vendor, body.data(), c.length);
        EXPECT_EQ(c.result, result) << c.what;
        if (c.through_server) {
            ASSERT_TRUE(server.waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE, before + 1, 1000ms)) << c.what;
            fake_conmon::Received sent = last(CONMON_IPC_OPCODE_SEND_MESSAGE);
            // 0xFFFF is a sentinel, so a decode that leaves the field unset fails the checks
            // below.
            uint16_t type = 0xFFFF, size = 0xFFFF;
            char target[CONMON_DEVICE_NAME_SIZE] = {0};
            const conmon_message_head *head = nullptr;
            const uint8_t *got = nullptr;
            ASSERT_EQ(AUD_SUCCESS, conmon_ipc_send_message_get(sent.bytes.data(), sent.bytes.size(), &type, target,
                                                               &head, &got, &size))
                << c.what;
            EXPECT_EQ(c.channel_type, type) << c.what;
            EXPECT_EQ(c.length, size) << c.what;
            EXPECT_NE(nullptr, handle) << c.what << ": a tracked request";
        } else {
            // The predicate is never true, so this pumps for the full 10 ms, giving a stray send
            // time to arrive before the count is compared.
            pumpUntil([] { return false; }, 10ms);
            EXPECT_EQ(before, server.count(CONMON_IPC_OPCODE_SEND_MESSAGE)) << c.what;
            if (result == AUD_SUCCESS) {
                EXPECT_EQ(nullptr, handle) << c.what << ": nothing answers a datagram";
            }
        }
    }
}

TEST_F(ClientFixture, MessagesForTheDdmGoOnlyWhereTheServerTakesThem)
{
    connect();
    const uint8_t body[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        const char *what;
        uint16_t channel_type;
        aud_error result;
    } cases[] = {
        {"local", CONMON_CHANNEL_TYPE_LOCAL, AUD_SUCCESS},
        {"status, outside a managed domain", CONMON_CHANNEL_TYPE_STATUS, AUD_SUCCESS},
        {"metering never", CONMON_CHANNEL_TYPE_METERING, AUD_ERR_NOTSUPPORTED},
        {"control is no monitoring type", CONMON_CHANNEL_TYPE_CONTROL, AUD_ERR_INVALIDPARAMETER},
    };
    // Only rows expected to succeed are counted. waitFor then expects exactly that many DDM
    // messages, and the recount after 20 ms shows that no refused row sent anything.
    size_t sent = 0;
    for (const auto &c : cases) {
        EXPECT_EQ(c.result, conmon_client_send_monitoring_message_to_ddm(client, nullptr, nullptr, c.channel_type, 1,
                                                                         k_other_vendor, body, sizeof(body)))
            << c.what;
        if (c.result == AUD_SUCCESS)
            sent++;
    }
    EXPECT_TRUE(server.waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE_TO_DDM, sent, 1000ms));
    pumpUntil([] { return false; }, 20ms);
    EXPECT_EQ(sent, server.count(CONMON_IPC_OPCODE_SEND_MESSAGE_TO_DDM));
}

TEST_F(ClientFixture, GlobalSubscriptionsAreMarkedAndCarryNoName)
{
    connect();
    EXPECT_EQ(0, conmon_client_is_subscribed_global(client, CONMON_CHANNEL_TYPE_STATUS));
    ASSERT_EQ(AUD_SUCCESS, conmon_client_subscribe_global(client, onComplete, nullptr, CONMON_CHANNEL_TYPE_STATUS));
    // The mark is set as soon as the call returns, before the server has answered.
    EXPECT_EQ(1, conmon_client_is_subscribed_global(client, CONMON_CHANNEL_TYPE_STATUS));
    fake_conmon::Received sent = last(CONMON_IPC_OPCODE_SUBSCRIBE);
    // Header, channel type, then the device name field: empty.
    ASSERT_GT(sent.bytes.size(), (size_t)CONMON_IPC_HEADER_SIZE + 4);
    EXPECT_EQ(0, sent.bytes[CONMON_IPC_HEADER_SIZE + 4]);

    ASSERT_EQ(AUD_SUCCESS, conmon_client_unsubscribe_global(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS));
    // The mark is cleared at once, before the Unsubscribe has even been seen by the server.
    EXPECT_EQ(0, conmon_client_is_subscribed_global(client, CONMON_CHANNEL_TYPE_STATUS));
    EXPECT_TRUE(server.waitFor(CONMON_IPC_OPCODE_UNSUBSCRIBE, 1, 1000ms));
    // Channel type 9 is refused and leaves no mark behind.
    EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, conmon_client_subscribe_global(client, nullptr, nullptr, 9));
    EXPECT_EQ(0, conmon_client_is_subscribed_global(client, 9));
}

TEST_F(ClientFixture, NamesAndInstanceIdsTheClientKnows)
{
    connect();
    // connect() gave the client the fake server's instance id as its own.
    conmon_instance_id own = server.instanceId();
    ASSERT_NE(nullptr, conmon_client_find_device_name(client, &own));
    EXPECT_STREQ("lumi-dev", conmon_client_find_device_name(client, &own));
    // Lookup of the own name ignores case, while an empty or null name finds nothing.
    const conmon_instance_id *found = conmon_client_find_instance_id(client, "LUMI-DEV");
    ASSERT_NE(nullptr, found) << "the own name is matched without case";
    EXPECT_TRUE(conmon_instance_id_equals(&own, found));
    EXPECT_EQ(nullptr, conmon_client_find_instance_id(client, ""));
    EXPECT_EQ(nullptr, conmon_client_find_instance_id(client, nullptr));

    // A subscribed device with its instance id.
    conmon_instance_id far = {{0, 0x1d, 0xc1, 7, 7, 7, 7, 7}, 3};
    uint8_t message[CONMON_IPC_BUFFER_SIZE];
    // Builds a Subscriptions message holding one rx record, for "far-a" on the status channel,
    // tagged with far's instance id.
    ASSERT_EQ(AUD_SUCCESS,
              conmon_ipc_subscriptions_init(message, sizeof(message), 0x1503, CONMON_CHANNEL_DIRECTION_REMOTE, 1));
    conmon_subscription record;
    conmon_subscription_rx_key key = {CONMON_CHANNEL_TYPE_STATUS, "far-a", 0};
    conmon_subscription_init_rx(&record, &key, 0x013);
    conmon_subscription_set_instance_id(&record, &far);
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_subscription_record_encode(message, conmon_ipc_get_size(message), 0, &record));
    push(message);
    ASSERT_TRUE(pumpUntil([&] { return conmon_client_find_instance_id(client, "far-a") != nullptr; }));
    EXPECT_TRUE(conmon_instance_id_equals(&far, conmon_client_find_instance_id(client, "far-a")));
    EXPECT_EQ(nullptr, conmon_client_find_instance_id(client, "FAR-A")) << "subscribed names keep their case";
    conmon_instance_id other_process = far;
    // Only the process id differs from far's.
    other_process.process_id = 9;
    EXPECT_STREQ("far-a", conmon_client_find_device_name(client, &other_process)) << "the device id decides";
    // Unlike find_instance_id, this rx lookup ignores case, but the channel type must match.
    EXPECT_NE(nullptr, conmon_client_find_rx_subscription(client, CONMON_CHANNEL_TYPE_STATUS, "FAR-A"));
    EXPECT_EQ(nullptr, conmon_client_find_rx_subscription(client, CONMON_CHANNEL_TYPE_METERING, "far-a"));
    EXPECT_EQ(96, conmon_client_get_rx_subscription_count(client));

    // A named message: its sender is known while it is handled, and only
    // then.
    static conmon_instance_id sender_id;
    static std::string seen;
    sender_id = {{0, 0x1d, 0xc1, 8, 8, 8, 8, 8}, 4};
    seen = "(not run)";
    ASSERT_EQ(AUD_SUCCESS, conmon_client_register_monitoring_messages(
                               client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_REMOTE,
                               [](conmon_client *c, uint16_t, int, const conmon_message_head *, const uint8_t *) {
                                   // While the message is being handled, sender_id resolves to
                                   // "far-c", the name carried in the message, which no
                                   // subscription supplies.
                                   const char *name = conmon_client_find_device_name(c, &sender_id);
                                   seen = name ? name : "(none)";
                               }));
    conmon_message_head head;
    memset(&head, 0, sizeof(head));
    conmon_message_head_set_total_size(&head, CONMON_MESSAGE_HEAD_SIZE + 2);
    conmon_message_head_set_instance_id(&head, &sender_id);
    const uint8_t body[2] = {1, 2};
    ASSERT_EQ(AUD_SUCCESS, conmon_ipc_named_channel_message_init(message, sizeof(message), 0x1503,
                                                                 CONMON_CHANNEL_TYPE_STATUS,
                                                                 CONMON_CHANNEL_DIRECTION_REMOTE, "far-c", &head, body,
                                                                 sizeof(body)));
    push(message);
    ASSERT_TRUE(pumpUntil([&] { return seen != "(not run)"; }));
    EXPECT_EQ("far-c", seen);
    EXPECT_EQ(nullptr, conmon_client_find_device_name(client, &sender_id));
}

// A device name that fills its whole 32-byte field, with no NUL, is cut to
// 31 characters and the message that carries it is kept, in each of the
// three messages that name a device. The rows come in the order a client
// meets them: the Connect response first, which the others need.
TEST_F(ClientFixture, NamesThatFillTheirFieldAreCutNotDropped)
{
    // The client is created but not connected, and the server stays silent, so the Connect stays
    // pending. The test then supplies its reply with the pending seqnum.
    create();
    server.setAnswering(false);
    conmon_request *pending = nullptr;
    ASSERT_EQ(AUD_SUCCESS, conmon_client_connect(client, onComplete, &pending));
    ASSERT_NE(nullptr, pending);
    static conmon_instance_id sender_id;
    static std::string sender_seen;
    sender_id = {{0, 0x1d, 0xc1, 6, 6, 6, 6, 6}, 2};
    sender_seen = "(dropped)";
    auto own_name = [&]() -> std::string {
        const char *name = conmon_client_get_aurel_device_name(client);
        return name ? name : "(not connected)";
    };
    struct Row {
        const char *what;
        char fill;
        std::function<std::vector<uint8_t>()> message;
        std::function<std::string()> kept;
        std::function<void()> then;
    };
    const Row rows[] = {
        {"Connect response", 'C',
         [&] {
             conmon_connect_data data;
             memset(&data, 0, sizeof(data));
             data.instance_id = server.instanceId();
             uint8_t m[CONMON_IPC_BUFFER_SIZE];
             EXPECT_EQ(AUD_SUCCESS, conmon_ipc_connect_response_init(m, sizeof(m), 0x1503, pending->seqnum, &data));
             // The test expects the own name to become 31 'C's, so these bytes,
             // CONMON_DEVICE_NAME_SIZE of them with no NUL, are what the client reads as the name.
             memset(m + 12, 'C', CONMON_DEVICE_NAME_SIZE);
             return std::vector<uint8_t>(m, m + conmon_ipc_get_size(m));
         },
         own_name,
         [&] {
             // This step runs only after the Connect row. The status handler it registers is what
             // lets the third row observe the sender's name.
             ASSERT_EQ(CONMON_CLIENT_LOCAL_CONNECTED, conmon_client_get_connection_state(client));
             ASSERT_EQ(AUD_SUCCESS,
                       conmon_client_register_monitoring_messages(
                           client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_REMOTE,
                           [](conmon_client *c, uint16_t, int, const conmon_message_head *, const uint8_t *) {
                               const char *name = conmon_client_find_device_name(c, &sender_id);
                               sender_seen = name ? name : "(no name)";
                           }));
         }},
        {"Aurel Device Name Changed", 'D',
         [] {
             // Built by hand with seqnum 0 as an event, with the name text taking the full field
             // size and leaving no room for a NUL.
             return Bytes().header(0x1503, 0, CONMON_IPC_OPCODE_DEVICE_NAME_CHANGED, CONMON_IPC_STATUS_EVENT)
                 .text(std::string(CONMON_DEVICE_NAME_SIZE, 'D'), CONMON_DEVICE_NAME_SIZE)
                 .ipc();
         },
         own_name, nullptr},
        {"Named Channel Message", 'S',
         [] {
             conmon_message_head head;
             memset(&head, 0, sizeof(head));
             conmon_message_head_set_total_size(&head, CONMON_MESSAGE_HEAD_SIZE + 1);
             conmon_message_head_set_instance_id(&head, &sender_id);
             const uint8_t body[1] = {7};
             uint8_t m[CONMON_IPC_BUFFER_SIZE];
             EXPECT_EQ(AUD_SUCCESS, conmon_ipc_named_channel_message_init(
                                        m, sizeof(m), 0x1503, CONMON_CHANNEL_TYPE_STATUS,
                                        CONMON_CHANNEL_DIRECTION_REMOTE, "x", &head, body, sizeof(body)));
             memset(m + 16, 'S', CONMON_DEVICE_NAME_SIZE);
             return std::vector<uint8_t>(m, m + conmon_ipc_get_size(m));
         },
         [] { return sender_seen; }, nullptr},
    };
    // Each message goes straight to on_ipc_message, bypassing the socket. The kept string must be
    // CONMON_DEVICE_NAME_SIZE - 1 fill characters, for example 31 'D's from a 32-byte field.
    for (const Row &row : rows) {
        std::vector<uint8_t> message = row.message();
        ASSERT_EQ(AUD_SUCCESS, conmon_client_on_ipc_message(client, message.data(), message.size())) << row.what;
        EXPECT_EQ(std::string(CONMON_DEVICE_NAME_SIZE - 1, row.fill), row.kept()) << row.what;
        if (row.then)
            row.then();
    }
}

// Every request carries a sequence number from 1 to 65535; 0 is never
// used, for the server reads it as "none".
TEST_F(ClientFixture, SequenceNumbersWrapPastZero)
{
    connect();
    server.setAnswering(false);
    // Starting at 2, the noops with n from 0 to 65533 take 2 to 65535. The next six take 1 to 6,
    // so 0xFFFF is crossed exactly once.
    const size_t total = 65540;
    const size_t batch = 8;  // within the server's datagram queue, so no send is refused
    for (size_t n = 0; n < total; n++) {
        ASSERT_EQ(AUD_SUCCESS, conmon_client_send_noop(client, nullptr, nullptr));
        // The test waits after every 8 sends, so the server never has more than one batch queued.
        if ((n + 1) % batch == 0) {
            ASSERT_TRUE(server.waitFor(CONMON_IPC_OPCODE_NULL, n + 1, 1000ms)) << n;
        }
    }
    ASSERT_TRUE(server.waitFor(CONMON_IPC_OPCODE_NULL, total, 1000ms));
    std::vector<uint16_t> seqnums;
    for (const fake_conmon::Received &r : server.received())
        if (r.opcode == CONMON_IPC_OPCODE_NULL)
            seqnums.push_back(r.seqnum);
    ASSERT_EQ(total, seqnums.size());
    EXPECT_EQ(2, seqnums[0]) << "Connect took 1";
    size_t wraps = 0;
    for (size_t n = 1; n < seqnums.size(); n++) {
        // After 0xFFFF the next number is 1, skipping 0. Otherwise it is the previous number plus
        // one.
        uint16_t expected = seqnums[n - 1] == 0xFFFF ? 1 : (uint16_t)(seqnums[n - 1] + 1);
        ASSERT_EQ(expected, seqnums[n]) << "after " << seqnums[n - 1];
        if (seqnums[n] == 1)
            wraps++;
    }
    EXPECT_EQ(1u, wraps);
}

} // namespace
