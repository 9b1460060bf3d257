// The cloud protocol against the stand-in cloud: what is sent where, and
// what the client makes of the cloud's replies, hostile ones included.
#include "cloud_client_fixture.h"
#include "cloud_messages.h"
#include "cloud_protocol.h"
#include "cloud_settings.h"

#include <gtest/gtest.h>

#include <map>

using namespace vexa::telemetry;
using namespace vexa::telemetry::testkit;
using vexa::sim::CloudReply;
using vexa::sim::FakeCloud;

namespace {

using CloudProtocolTest = CloudClientTest;

} // namespace

TEST_F(CloudProtocolTest, HeadRegistersWithItsFormAndKeepsItsIdentity)
{
    DeviceManager dm("", "", "");
    Device &head = addHead(dm);
    ASSERT_EQ(register_device(head, nullptr, dm), 0);
    auto posts = bench.cloud.requestsTo("POST", "/reg");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/reg");
    EXPECT_EQ(posts[0].body, "{\"firmware_version\":\"1.2.3\",\"sn\":\"S-HEAD\",\"name\":\"Head\","
                             "\"hardware_key\":\"f7e2c049-8d16-4a3b-b5f8-3c9a61e2d07d\",\"cloud_id\":\"P-S-HEAD\"}");
    EXPECT_EQ(head.xyteId, FakeCloud::idFor(1));
    EXPECT_EQ(head.accessKey, FakeCloud::keyFor(1));
    EXPECT_EQ(head.hubUrl, bench.cloud.baseUrl());
    EXPECT_NE(devicesFile().find("\"" + FakeCloud::idFor(1) + "\""), std::string::npos);
}

// isMainText "NO" inserts parent_id, taken from mainXyteId, between name and hardware_key. Model
// "LQX1" has no known hardware key, so the key is sent as an empty string rather than dropped.
TEST_F(CloudProtocolTest, HeadOffTheMainUnitNamesItsParentAndUnknownModelSendsEmptyKey)
{
    DeviceManager dm("", "", "");
    dm.devices().push_back(stubDevice("S-2", "Unit", false, "LQX1"));
    Device &head = *dm.devices().back();
    head.isMainText = "NO";
    head.mainXyteId = "main-7";
    ASSERT_EQ(register_device(head, nullptr, dm), 0);
    auto posts = bench.cloud.requestsTo("POST", "/reg");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, "{\"firmware_version\":\"1.2.3\",\"sn\":\"S-2\",\"name\":\"Unit\",\"parent_id\":\"main-7\","
                             "\"hardware_key\":\"\",\"cloud_id\":\"P-S-2\"}");
}

// A child without a parent is refused with -1. With the head as parent, it posts to /reg/<head's
// xyteId>/children and sends model_id in place of hardware_key and cloud_id.
TEST_F(CloudProtocolTest, ChildRegistersUnderItsParent)
{
    DeviceManager dm("", "", "");
    Device &head = addHead(dm);
    head.xyteId = "head-9";
    dm.devices().push_back(stubDevice("S-C1", "Amp 1", true, "RQ8"));
    Device &child = *dm.devices().back();
    EXPECT_EQ(register_device(child, nullptr, dm), -1);
    EXPECT_TRUE(logs.has(LogLevel::Error, "Parent device required for registering a child device."));
    ASSERT_EQ(register_device(child, &head, dm), 0);
    auto posts = bench.cloud.requestsTo("POST", "/reg/head-9/children");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, "{\"firmware_version\":\"1.2.3\",\"sn\":\"S-C1\",\"name\":\"Amp 1\",\"model_id\":\"model-RQ8\"}");
    EXPECT_EQ(child.xyteId, FakeCloud::idFor(1));
}

// One malformed or hostile reply body, and the name its test case is given.
struct BadRegistration {
    const char *name;
    std::string reply;
};

class BadRegistrationTest : public CloudClientTest, public ::testing::WithParamInterface<BadRegistration> {};

// Every reply must leave the id and key empty and the device unregistered in dm, with nothing
// written to the devices file.
TEST_P(BadRegistrationTest, LeavesTheDeviceUnregistered)
{
    DeviceManager dm("", "", "");
    Device &head = addHead(dm);
    bench.cloud.script("POST", "/reg", CloudReply{201, GetParam().reply});
    EXPECT_EQ(register_device(head, nullptr, dm), -1);
    EXPECT_EQ(head.xyteId, "");
    EXPECT_EQ(head.accessKey, "");
    EXPECT_FALSE(dm.isRegistered(head));
    EXPECT_EQ(devicesFile(), "");
}

// The status is always 201, so each refusal comes from the body alone. The cases are: a missing
// key or id, empty or truncated JSON, and an id that is not a string. They also cover an id with
// path or query characters (ids end up in request targets), a key with CR LF (keys become a
// header), and a hub on plain http.
INSTANTIATE_TEST_SUITE_P(
    Replies, BadRegistrationTest,
    ::testing::Values(
        BadRegistration{"no_access_key", "{\"id\":\"d1\",\"hub_url\":\"https://h\",\"error\":\"quota\"}"},
        BadRegistration{"no_id", "{\"access_key\":\"k1\",\"hub_url\":\"https://h\"}"},
        BadRegistration{"empty", ""},
        BadRegistration{"truncated", "{\"id\":\"d1\",\"access_key\":\"k"},
        BadRegistration{"id_not_a_string", "{\"id\":17,\"access_key\":\"k1\"}"},
        BadRegistration{"id_with_path", "{\"id\":\"../../admin\",\"access_key\":\"k1\"}"},
        BadRegistration{"id_with_query", "{\"id\":\"d1?x=1\",\"access_key\":\"k1\"}"},
        BadRegistration{"key_with_line_break", "{\"id\":\"d1\",\"access_key\":\"k1\\r\\nx-evil: 1\"}"},
        BadRegistration{"plain_http_hub", "{\"id\":\"d1\",\"access_key\":\"k1\",\"hub_url\":\"http://h\"}"}),
    [](const ::testing::TestParamInfo<BadRegistration> &info) { return std::string(info.param.name); });

// A 409 "Device already exists" reply returns -1, sets the status server's error to
// "already-registered", and tells the operator in the log what to do.
TEST_F(CloudProtocolTest, AlreadyRegisteredIsShownOnTheStatusServer)
{
    DeviceManager dm("", "", "");
    Device &head = addHead(dm);
    cloudState().statusServer = std::make_unique<StatusServer>(k_status_server_port, "P-S-HEAD", "", "30");
    bench.cloud.script("POST", "/reg", CloudReply{409, "{\"error\":\"Device already exists\"}"});
    EXPECT_EQ(register_device(head, nullptr, dm), -1);
    EXPECT_EQ(cloudState().statusServer->status().error, "already-registered");
    EXPECT_TRUE(logs.has(LogLevel::Info, "Delete old S-HEAD device from the Server or replace it"));
}

TEST_F(CloudProtocolTest, AccessKeysNeverReachTheLog)
{
    DeviceManager dm("", "", "");
    Device &head = addHead(dm);
    ASSERT_EQ(register_device(head, nullptr, dm), 0);
    stubOf(head).addEvent("clip", "", 1, 1);
    send_events(head);
    EXPECT_TRUE(logs.has(LogLevel::Trace, "send_events: device eventAuth: authorization: ***"));
    EXPECT_TRUE(logs.anyContains("\"access_key\":\"***\""));
    EXPECT_FALSE(logs.anyContains(FakeCloud::keyFor(1)));
}

// The three queued events are posted one request each, in name order, against replies scripted in
// order. clip gets 200 with status true and succeeds. fault gets 500, and limit gets 200 with
// status false, so both fail.
TEST_F(CloudProtocolTest, PostedEventsLeaveTheQueueAndFailedOnesStay)
{
    DeviceManager dm("", "", "");
    dm.devices().push_back(stubDevice("S-C1", "Amp", true));
    Device &child = *dm.devices().back();
    child.xyteId = "c1";
    child.accessKey = "ck";
    stubOf(child).addEvent("clip", "", 3, 1);
    stubOf(child).addEvent("fault", "warning", 1, 2, "driver", "");
    stubOf(child).addEvent("limit", "", 0, 1);
    bench.cloud.script("POST", "/reg/c1/events", CloudReply{200, "{\"status\":true}"});
    bench.cloud.script("POST", "/reg/c1/events", CloudReply{500, "{\"error\":\"busy\"}"});
    bench.cloud.script("POST", "/reg/c1/events", CloudReply{200, "{\"status\":false}"});
    EXPECT_NE(send_events(child), 0);
    auto posts = bench.cloud.requestsTo("POST", "/reg/c1/events");
    ASSERT_EQ(posts.size(), 3u);
    // An empty category is sent as "alarm". An empty string_key_2 is left out, and a given
    // category such as "warning" is kept.
    EXPECT_EQ(posts[0].body, "{\"name\":\"clip\",\"category\":\"alarm\",\"int_key_1\":3,\"int_key_2\":1}");
    EXPECT_EQ(posts[1].body,
              "{\"name\":\"fault\",\"category\":\"warning\",\"int_key_1\":1,\"int_key_2\":2,\"string_key_1\":\"driver\"}");
    // Each event post carries the device's own access key as the authorization header.
    EXPECT_EQ(posts[0].header("authorization"), "ck");
    auto left = child.getEvents();
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->size(), 2u);
    EXPECT_EQ(left->count("clip"), 0u);
    EXPECT_TRUE(logs.has(LogLevel::Error, "Failed seding 2 events for Amp"));
    // The next pass sends what stayed, once each.
    bench.cloud.clearRecord();
    EXPECT_EQ(send_events(child), 0);
    EXPECT_EQ(bench.cloud.requestsTo("POST", "/reg/c1/events").size(), 2u);
    EXPECT_TRUE(child.getEvents()->empty());
}

// A child flag, online flag, stub telemetry text, seconds since the device's timestamp, and the
// document expected after append_telemetry.
struct AppendCase {
    const char *name;
    bool child;
    bool online;
    std::string telemetry;
    std::time_t age;
    std::string expected;
};

class AppendTelemetryTest : public CloudClientTest, public ::testing::WithParamInterface<AppendCase> {};

// Children are added under their xyteId key; a head's entry goes at the top level of the document.
TEST_P(AppendTelemetryTest, BuildsTheBody)
{
    const AppendCase &c = GetParam();
    auto device = stubDevice("S", "Dev", c.child);
    device->xyteId = "x1";
    device->online = c.online;
    device->timestamp = std::time(nullptr) - c.age;
    g_stubTelemetry = c.telemetry;
    JsonDocument doc(k_batch_doc_capacity);
    EXPECT_EQ(append_telemetry(*device, doc), 0);
    EXPECT_EQ(doc.serialize(), c.expected);
}

// An offline child sends only its status. Empty telemetry sends status alone. A head with empty
// telemetry and a 100-second-old timestamp adds nothing, so the document stays null, while at 181
// seconds it still reports online.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendTelemetryTest,
    ::testing::Values(
        AppendCase{"child_online", true, true, "{\"t\":1}", 0, "{\"x1\":{\"status\":\"online\",\"telemetries\":{\"t\":1}}}"},
        AppendCase{"child_offline", true, false, "{\"t\":1}", 0, "{\"x1\":{\"status\":\"offline\"}}"},
        AppendCase{"child_empty_recent", true, true, "", 100, "{\"x1\":{\"status\":\"online\"}}"},
        AppendCase{"head", false, true, "{\"t\":1}", 0, "{\"status\":\"online\",\"telemetries\":{\"t\":1}}"},
        AppendCase{"head_empty_recent", false, true, "", 100, "null"},
        AppendCase{"head_empty_stale", false, true, "", 181, "{\"status\":\"online\"}"}),
    [](const ::testing::TestParamInfo<AppendCase> &info) { return std::string(info.param.name); });

// An empty xyteId is refused with -1. Telemetry of over 3000 bytes is refused too, and leaves no
// partial "x1" member behind in the document.
TEST_F(CloudProtocolTest, UnregisteredOrOversizedTelemetryIsRefusedWithoutALeftover)
{
    auto device = stubDevice("S", "Dev", true);
    JsonDocument doc(k_batch_doc_capacity);
    EXPECT_EQ(append_telemetry(*device, doc), -1);
    EXPECT_TRUE(logs.has(LogLevel::Error, "append_telemetry: unregistered device 'Dev' cannot send telemetry"));
    device->xyteId = "x1";
    g_stubTelemetry = "{\"big\":\"" + std::string(3000, 'b') + "\"}";
    EXPECT_EQ(append_telemetry(*device, doc), -1);
    EXPECT_FALSE(doc.containsKey("x1"));
}

class TelemetryPostTest : public CloudClientTest {
protected:
    void SetUp() override
    {
        CloudClientTest::SetUp();
        dm = std::make_unique<DeviceManager>("", "", "");
        head = &addHead(*dm);
        ASSERT_EQ(register_device(*head, nullptr, *dm), 0);
        dm->devices().push_back(stubDevice("S-C1", "Amp 1", true));
        dm->devices().push_back(stubDevice("S-C2", "Amp 2", true));
        for (std::size_t i = 1; i < 3; ++i)
            ASSERT_EQ(register_device(*dm->devices()[i], head, *dm), 0);
        bench.cloud.clearRecord();
    }
    std::string telemetryTarget() { return "/v1/devices/" + head->xyteId + "/telemetry"; }
    std::string batchTarget() { return "/v1/devices/" + head->xyteId + "/children/telemetries"; }

    std::unique_ptr<DeviceManager> dm;
    Device *head = nullptr;
};

TEST_F(TelemetryPostTest, HeadTelemetrySucceedsOnlyWithSuccessTrue)
{
    JsonDocument doc(k_batch_doc_capacity);
    // The stub telemetry is {"temp":41}. The same document is filled again before the second send.
    ASSERT_EQ(append_telemetry(*head, doc), 0);
    EXPECT_EQ(send_telemetrics(*head, doc, false), 0);
    auto posts = bench.cloud.requestsTo("POST", telemetryTarget());
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, "{\"status\":\"online\",\"telemetries\":{\"temp\":41}}");
    // A 200 reply is not enough: a body with success false makes send_telemetrics return -1 and
    // log the body.
    bench.cloud.script("POST", telemetryTarget(), CloudReply{200, "{\"success\":false}"});
    ASSERT_EQ(append_telemetry(*head, doc), 0);
    EXPECT_EQ(send_telemetrics(*head, doc, false), -1);
    EXPECT_TRUE(logs.has(LogLevel::Error, "Failed to send telemetric data: {\"success\":false}"));
}

// A refused key takes the head's entry out of the devices file whatever is
// left: with children their entries, or with none "{}".
class NotAuthorizedTest : public TelemetryPostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NotAuthorizedTest, ForgetsOnlyTheHead)
{
    const bool withChildren = GetParam();
    const std::string headEntry = "\"S-HEAD\":{\"access-key\":\"" + head->accessKey + "\",\"xyte-id\":\"" +
                                  head->xyteId + "\",\"hub-url\":\"h\"}";
    // With no children the file is rewritten to hold only the head, so removing the head must
    // leave "{}".
    if (!withChildren)
        bench.dir.write("mnt/cfg/telemetry/xyte-devices.json", "{" + headEntry + "}");
    const std::string refused = head->xyteId;
    bench.cloud.script("POST", telemetryTarget(), CloudReply{401, "{\"error\":\"Not authorized\"}"});
    JsonDocument doc(k_batch_doc_capacity);
    ASSERT_EQ(append_telemetry(*head, doc), 0);
    EXPECT_NE(send_telemetrics(*head, doc, false), 0);
    EXPECT_EQ(head->xyteId, "");
    EXPECT_EQ(head->accessKey, "");
    std::string file = devicesFile();
    if (withChildren) {
        EXPECT_EQ(file.find("\"S-HEAD\""), std::string::npos) << file;
        EXPECT_NE(file.find("\"S-C1\""), std::string::npos) << file;
        EXPECT_NE(file.find("\"S-C2\""), std::string::npos) << file;
    } else {
        EXPECT_EQ(file, "{}");
    }
    // A refused head sets devicesFileChanged and records its former id in droppedIds with the
    // value false.
    EXPECT_TRUE(cloudState().devicesFileChanged);
    EXPECT_EQ(cloudState().droppedIds, (std::map<std::string, bool>{{refused, false}}));
}

INSTANTIATE_TEST_SUITE_P(Files, NotAuthorizedTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "with_children" : "head_alone");
                         });

TEST_F(TelemetryPostTest, BatchForgetsTheLastChildAnsweredNotFound)
{
    Device &c1 = *dm->devices()[1];
    Device &c2 = *dm->devices()[2];
    JsonDocument doc(k_batch_doc_capacity);
    ASSERT_EQ(append_telemetry(c1, doc), 0);
    ASSERT_EQ(append_telemetry(c2, doc), 0);
    // Both children are answered "Not found" and the extra "note" member is ignored. The send
    // still returns 0, and only S-C2 leaves the devices file.
    bench.cloud.script("POST", batchTarget(),
                       CloudReply{200, "{\"" + c1.xyteId + "\":{\"error\":\"Not found\"},\"" + c2.xyteId +
                                           "\":{\"error\":\"Not found\"},\"note\":\"x\"}"});
    EXPECT_EQ(send_telemetrics(*head, doc, true), 0);
    auto posts = bench.cloud.requestsTo("POST", batchTarget());
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, "{\"" + c1.xyteId + "\":{\"status\":\"online\",\"telemetries\":{\"temp\":41}},\"" +
                                 c2.xyteId + "\":{\"status\":\"online\",\"telemetries\":{\"temp\":41}}}");
    std::string file = devicesFile();
    EXPECT_NE(file.find("\"S-C1\""), std::string::npos);
    EXPECT_EQ(file.find("\"S-C2\""), std::string::npos);
    EXPECT_TRUE(cloudState().devicesFileChanged);
}

TEST_F(TelemetryPostTest, WaitingCommandIsFetchedAndOtherCommandsOnlyAcknowledged)
{
    // A telemetry reply carrying a command member makes the client fetch the waiting command with
    // a GET.
    bench.cloud.script("POST", telemetryTarget(), CloudReply{200, "{\"success\":true,\"command\":{}}"});
    const std::string commandTarget = "/v1/devices/" + head->xyteId + "/command";
    bench.cloud.script("GET", commandTarget,
                       CloudReply{200, "{\"id\":\"cmd-1\",\"status\":\"pending\",\"name\":\"reboot\",\"extra\":5}"});
    bench.cloud.script("POST", commandTarget, CloudReply{200, "{}"});
    JsonDocument doc(k_batch_doc_capacity);
    ASSERT_EQ(append_telemetry(*head, doc), 0);
    EXPECT_EQ(send_telemetrics(*head, doc, false), 0);
    auto acks = bench.cloud.requestsTo("POST", commandTarget);
    ASSERT_EQ(acks.size(), 1u);
    // The acknowledgement copies every field of the fetched command, extra included, sets status
    // to in_progress and adds an empty message. The reboot itself is not carried out; only the log
    // line below is written.
    EXPECT_EQ(acks[0].body, "{\"id\":\"cmd-1\",\"status\":\"in_progress\",\"name\":\"reboot\",\"extra\":5,\"message\":\"\"}");
    EXPECT_TRUE(logs.has(LogLevel::Info, "Skip other comments for now."));
}

struct CommandStatusCase {
    const char *name;
    std::string reply;
    std::string logLine;
};

class CommandStatusTest : public TelemetryPostTest, public ::testing::WithParamInterface<CommandStatusCase> {};

// processCommand is called directly. For a command that is done, in progress, unparsable or in an
// unknown status, nothing is posted back and a matching line is logged.
TEST_P(CommandStatusTest, NothingIsPostedForACommandNotPending)
{
    const std::string commandTarget = "/v1/devices/" + head->xyteId + "/command";
    bench.cloud.script("GET", commandTarget, CloudReply{200, GetParam().reply});
    processCommand(*head, head->hubUrl);
    EXPECT_TRUE(bench.cloud.requestsTo("POST", commandTarget).empty());
    EXPECT_TRUE(logs.hasPrefix(GetParam().logLine)) << GetParam().logLine;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CommandStatusTest,
    ::testing::Values(CommandStatusCase{"done", "{\"id\":\"1\",\"status\":\"done\",\"name\":\"dump\"}",
                                        "Command already processed."},
                      CommandStatusCase{"in_progress", "{\"id\":\"1\",\"status\":\"in_progress\"}",
                                        "Command is being processed."},
                      CommandStatusCase{"garbage", "{\"id\":[1,2", "deserializeJson() failed for cmd_json: "},
                      CommandStatusCase{"hostile_name", "{\"id\":\"1\",\"status\":\"x\",\"name\":\"$(reboot)\"}",
                                        "Command Info:> Id: 1, Status: x, Name: $(reboot)"}),
    [](const ::testing::TestParamInfo<CommandStatusCase> &info) { return std::string(info.param.name); });

TEST_F(TelemetryPostTest, DumpUploadsTheArchiveAndCompletes)
{
    // The debug log is written into the bench directory so the dump has content to archive.
    bench.dir.write("DebugLog.txt", "debug lines\n");
    const std::string commandTarget = "/v1/devices/" + head->xyteId + "/command";
    bench.cloud.script("GET", commandTarget, CloudReply{200, "{\"id\":\"c9\",\"status\":\"pending\",\"name\":\"dump\"}"});
    EXPECT_EQ(processCommand(*head, head->hubUrl), 0);
    // The archive goes to a dumps target whose last segment is the URL-encoded MIME type.
    auto uploads = bench.cloud.requestsTo("POST", "/v1/devices/" + head->xyteId + "/dumps/application%2Fgzip/");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_FALSE(uploads[0].body.empty());
    EXPECT_NE(uploads[0].body.find("debug lines"), std::string::npos); // the tar, unzipped by the stand-in
    auto posts = bench.cloud.requestsTo("POST", commandTarget);
    ASSERT_EQ(posts.size(), 2u);
    // Two posts are sent to the command target: the in_progress acknowledgement, then done with
    // message "success". The dump also records exactly one 1-second sleep.
    EXPECT_EQ(posts[1].body, "{\"id\":\"c9\",\"status\":\"done\",\"name\":\"dump\",\"message\":\"success\"}");
    EXPECT_EQ(slept, std::vector<std::chrono::seconds>{std::chrono::seconds(1)});
}

TEST_F(TelemetryPostTest, DumpWithoutArchiveUploadsNothingAndIsNotCompleted)
{
    // The archive cannot be written where the dump works.
    auto settings = cloudSettings();
    // The work directory is swapped through test_seam, so the archive has nowhere to be written.
    settings.workDir = bench.dir.file("missing-dir");
    test_seam::setCloudSettings(settings);
    const std::string commandTarget = "/v1/devices/" + head->xyteId + "/command";
    bench.cloud.script("GET", commandTarget, CloudReply{200, "{\"id\":\"c9\",\"status\":\"pending\",\"name\":\"dump\"}"});
    EXPECT_NE(processCommand(*head, head->hubUrl), 0);
    EXPECT_TRUE(bench.cloud.requestsTo("POST", "/v1/devices/" + head->xyteId + "/dumps/").empty());
    EXPECT_EQ(bench.cloud.requestsTo("POST", commandTarget).size(), 1u); // the acknowledgement only
    EXPECT_TRUE(logs.hasPrefix(LogLevel::Error, "Log dump not uploaded: no archive at "));
}
