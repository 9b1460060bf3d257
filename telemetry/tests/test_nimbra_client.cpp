// The telemetry client from start-up through its passes against the
// stand-in cloud, with the status server on its fixed port inside a private
// network namespace, every file under TELEMETRY_ROOT in a temporary
// directory and the waits recorded instead of slept.
#include "cloud_client.h"
#include "cloud_client_fixture.h"
#include "private_netns.h"
#include "status_client.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>

using namespace vexa::telemetry;
using namespace vexa::telemetry::testkit;
using vexa::sim::CloudReply;
using vexa::sim::FakeCloud;

namespace {

class NimbraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AUD_ENTER_PRIVATE_NETNS();
        bench = std::make_unique<CloudBench>();
        resetCloudState();
        cloudState().sleep = [this](std::chrono::seconds s) { slept.push_back(s); };
        vexa::sim::HeadUnit head;
        head.serial = "S-HEAD";
        head.firmwareVersion = "2.0.1";
        bench->installHead(head);
        write("mnt/cfg/telemetry/tel-delay", "30\n");
    }
    void TearDown() override { resetCloudState(); }

    void write(const std::string &name, const std::string &text) { bench->dir.write(name, text); }

    // The head and its children, as the device manager would list them.
    int loadDevices(DeviceManager &dm)
    {
        dm.devices().push_back(stubDevice("S-HEAD", "Head", false));
        for (int n = 1; n <= children; ++n) {
            const std::string number = std::to_string(n);
            dm.devices().push_back(stubDevice("S-C" + number, "Amp " + number, true, "RQ8"));
            dm.devices().back()->formatter = childFormatter;
        }
        devices = &dm.devices();
        return 0;
    }

    // Runs the client for `passes` passes; `between` runs before each pass
    // (0 = before the first).
    int run(int passes, std::function<void(int)> between = nullptr)
    {
        int pass = 0;
        ClientRun seam;
        seam.loadDevices = [this](DeviceManager &dm) { return loadDevices(dm); };
        seam.keepRunning = [&] {
            if (between && pass < passes)
                between(pass);
            return pass++ < passes;
        };
        return runClient(seam);
    }

    std::size_t count(const std::string &method, const std::string &prefix)
    {
        return bench->cloud.requestsTo(method, prefix).size();
    }

    // Head registrations only (child registrations share the prefix).
    std::size_t headRegistrations()
    {
        std::size_t n = 0;
        for (const auto &r : bench->cloud.requestsTo("POST", "/reg"))
            n += r.target == "/reg" ? 1 : 0;
        return n;
    }

    std::optional<std::string> devicesFile() { return bench->dir.read("mnt/cfg/telemetry/xyte-devices.json"); }

    // A devices file from an earlier run, short as a small installation's:
    // the head as "h" and S-C1 as "c1". Returns the head's member.
    std::string storeHeadAndChild()
    {
        const std::string head =
            "\"S-HEAD\":{\"access-key\":\"k\",\"xyte-id\":\"h\",\"hub-url\":\"" + bench->cloud.baseUrl() + "\"}";
        write("mnt/cfg/telemetry/xyte-devices.json",
              "{" + head + ",\"S-C1\":{\"access-key\":\"k1\",\"xyte-id\":\"c1\"}}");
        return head;
    }

    std::unique_ptr<CloudBench> bench;
    LogCapture logs;
    std::vector<std::chrono::seconds> slept;
    std::vector<DevicePtr> *devices = nullptr;
    int children = 2;
    FormatTelemetryFn childFormatter = formatStub;
};

} // namespace

TEST_F(NimbraTest, PassesRegisterPostAndServeStatus)
{
    std::string status;
    int rc = run(2, [&](int pass) {
        Device &c1 = *(*devices)[1];
        if (pass == 0)
            stubOf(c1).addEvent("clip", "", 2, 1);
        if (pass == 1) {
            StatusClient client(k_status_server_port);
            auto greeting = client.message();
            ASSERT_TRUE(greeting.has_value());
            ASSERT_TRUE(client.send("\"query\""));
            auto answer = client.message();
            ASSERT_TRUE(answer.has_value());
            status = *answer;
        }
    });
    EXPECT_EQ(rc, k_exit_restart);
    const std::string head = FakeCloud::idFor(1);
    EXPECT_EQ(count("POST", "/reg"), 4u); // head, two children, one event
    EXPECT_EQ(count("POST", "/reg/" + head + "/children"), 2u);
    EXPECT_EQ(count("POST", "/v1/devices/" + head + "/telemetry"), 2u);
    auto batches = bench->cloud.requestsTo("POST", "/v1/devices/" + head + "/children/telemetries");
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].body, "{\"" + FakeCloud::idFor(2) + "\":{\"status\":\"online\",\"telemetries\":{\"temp\":41}},\"" +
                                   FakeCloud::idFor(3) + "\":{\"status\":\"online\",\"telemetries\":{\"temp\":41}}}");
    EXPECT_EQ(batches[0].header("authorization"), FakeCloud::keyFor(1));
    auto events = bench->cloud.requestsTo("POST", "/reg/" + FakeCloud::idFor(2) + "/events");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header("authorization"), FakeCloud::keyFor(2));
    EXPECT_EQ(status, "{\"protocol\":1,\"telemetry\":{\"status\":{\"cloud-id\":\"P-S-HEAD\",\"xyte-id\":\"" + head +
                          "\",\"enabled\":true,\"registered\":true,\"error\":\"\",\"delay\":\"30\"}}}");
    EXPECT_EQ(slept, (std::vector<std::chrono::seconds>{std::chrono::seconds(30), std::chrono::seconds(30)}));
    EXPECT_TRUE(logs.has(LogLevel::Info, "Parent device Registered Successfully."));
    EXPECT_TRUE(logs.has(LogLevel::Info, "Parent device already Registered"));
    EXPECT_FALSE(logs.anyContains(FakeCloud::keyFor(1)));
}

// A start-up that ends before reaching the cloud: what to break, and the
// error line that says so (relative paths are under TELEMETRY_ROOT).
struct StartFailure {
    const char *name;
    const char *removed;       // file removed, or null
    const char *configMembers; // "xyte.cfg" rewritten without reg-url's fellows when set
    std::string logLine;
    bool logLineHasRoot;
};

class NimbraStartTest : public NimbraTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(NimbraStartTest, EndsWithExitCodeZero)
{
    const StartFailure &c = GetParam();
    if (c.removed)
        ::unlink(bench->dir.file(c.removed).c_str());
    if (c.configMembers)
        write("mnt/cfg/telemetry/xyte.cfg", c.configMembers);
    std::string line = c.logLineHasRoot ? "[readFile] '" + bench->dir.path() + c.logLine : c.logLine;
    EXPECT_EQ(run(1), k_exit_config);
    EXPECT_TRUE(logs.hasPrefix(LogLevel::Error, line)) << line;
    EXPECT_TRUE(logs.has(LogLevel::Error, "Resolve the error and try again."));
    EXPECT_TRUE(bench->cloud.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NimbraStartTest,
    ::testing::Values(
        StartFailure{"no_config", "mnt/cfg/telemetry/xyte.cfg", nullptr, "Xyte config file(s) not found", false},
        StartFailure{"no_partner", nullptr, "{\"reg-url\":\"https://h/reg\",\"certificate-path\":\"/c\"}",
                     "Check if xyte config file has all the properties: {\"reg-url\":\"https://h/reg\"", false},
        StartFailure{"broken_config", nullptr, "{\"reg-url\":", "deserializeJson() failed for cfg_json: IncompleteInput",
                     false},
        StartFailure{"no_serial", "mnt/cfg/telemetry/serial-id", nullptr, "/mnt/cfg/telemetry/serial-id' not found",
                     true},
        StartFailure{"no_hardware_key", "mnt/cfg/telemetry/hardware-key", nullptr,
                     "/mnt/cfg/telemetry/hardware-key' not found", true}),
    [](const ::testing::TestParamInfo<StartFailure> &info) { return std::string(info.param.name); });

TEST_F(NimbraTest, MissingNetlistEndsWithExitCodeZero)
{
    ::unlink(bench->dir.file("mnt/database/Netlist.txt").c_str());
    EXPECT_EQ(run(1), k_exit_config);
    EXPECT_TRUE(logs.has(LogLevel::Error, bench->dir.file("mnt/database/Netlist.txt") + " not found"));
}

TEST_F(NimbraTest, NoHeadDeviceEndsWithOne)
{
    ClientRun seam;
    seam.loadDevices = [](DeviceManager &) { return 0; };
    EXPECT_EQ(runClient(seam), k_exit_restart);
    EXPECT_TRUE(logs.has(LogLevel::Fatal, "EXIT now! No head device"));
}

TEST_F(NimbraTest, CloudAwaitedWhileUnreachable)
{
    bench->cloud.script("GET", "/entry", CloudReply{503, ""});
    bench->cloud.script("GET", "/entry", CloudReply{503, ""});
    run(1);
    EXPECT_EQ(slept.size(), 3u); // two 10 s waits, then the pass's delay
    EXPECT_EQ(slept[0], std::chrono::seconds(10));
    EXPECT_EQ(slept[1], std::chrono::seconds(10));
    EXPECT_TRUE(logs.has(LogLevel::Debug, "setError: no-connection"));
    EXPECT_TRUE(logs.has(LogLevel::Debug, "setError: clear error"));
    EXPECT_EQ(count("POST", "/reg"), 3u);
}

TEST_F(NimbraTest, DisabledUntilEnabledThroughTheStatusServer)
{
    ::unlink(bench->dir.file("mnt/cfg/telemetry-enabled").c_str());
    write("mnt/cfg/telemetry/tel-delay", "45\n");
    run(2, [&](int pass) {
        if (pass != 1)
            return;
        StatusClient client(k_status_server_port);
        auto greeting = client.message();
        ASSERT_TRUE(greeting.has_value());
        EXPECT_NE(greeting->find("\"enabled\":false"), std::string::npos);
        ASSERT_TRUE(client.send("{\"cmd\":\"enable\"}"));
        auto update = client.message();
        ASSERT_TRUE(update.has_value());
        EXPECT_NE(update->find("\"enabled\":true"), std::string::npos) << *update;
    });
    EXPECT_TRUE(fileExists(bench->dir.file("mnt/cfg/telemetry-enabled")));
    EXPECT_EQ(bench->dir.read("mnt/cfg/telemetry/tel-delay"), "30");
    // One disabled pass, then an enabled one with the delay set back to 30 s.
    EXPECT_EQ(slept, (std::vector<std::chrono::seconds>{std::chrono::seconds(10), std::chrono::seconds(30)}));
    EXPECT_EQ(count("POST", "/reg"), 3u);
}

TEST_F(NimbraTest, HeadRegistrationRetriedEveryMinute)
{
    bench->cloud.script("POST", "/reg", CloudReply{500, "{\"error\":\"busy\"}"});
    run(1);
    EXPECT_TRUE(logs.has(LogLevel::Error, "Device Registration Failed. Retry in 60seconds"));
    ASSERT_FALSE(slept.empty());
    EXPECT_EQ(slept[0], std::chrono::seconds(60));
    EXPECT_EQ(count("POST", "/reg"), 4u); // two head attempts, two children
}

TEST_F(NimbraTest, RefusedKeyRegistersTheHeadAgainAndKeepsTheChildren)
{
    run(3, [&](int pass) {
        if (pass == 1)
            bench->cloud.script("POST", "/v1/devices/" + FakeCloud::idFor(1) + "/telemetry",
                                CloudReply{401, "{\"error\":\"Not authorized\"}"});
    });
    EXPECT_EQ(headRegistrations(), 2u);
    EXPECT_EQ(count("POST", "/reg/" + FakeCloud::idFor(1) + "/children"), 2u);
    // The new head posts with its new key, and the old key is gone.
    auto posts = bench->cloud.requestsTo("POST", "/v1/devices/" + FakeCloud::idFor(4) + "/telemetry");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].headerCount("authorization"), 1u);
    EXPECT_EQ(posts[0].header("authorization"), FakeCloud::keyFor(4));
    std::string file = bench->dir.read("mnt/cfg/telemetry/xyte-devices.json").value_or("");
    EXPECT_NE(file.find(FakeCloud::idFor(2)), std::string::npos);
    EXPECT_NE(file.find(FakeCloud::idFor(4)), std::string::npos);
    EXPECT_EQ(file.find(FakeCloud::idFor(1)), std::string::npos);
}

namespace {

std::size_t entriesIn(const char *dir)
{
    std::size_t n = 0;
    if (DIR *d = ::opendir(dir)) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

// Waits until the directory holds at most `limit` entries: connections the
// peers closed are dropped by the server's thread a moment later.
std::size_t settlesAt(const char *dir, std::size_t limit)
{
    auto end = std::chrono::steady_clock::now() + k_patience;
    std::size_t n = entriesIn(dir);
    while (n > limit && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = entriesIn(dir);
    }
    return n;
}

} // namespace

TEST_F(NimbraTest, OutageLosesNoEventAndSendsNoneTwice)
{
    constexpr int k_passes = 7;
    std::size_t fdsAfterFirst = 0;
    std::size_t threadsAfterFirst = 0;
    int statusAnswers = 0;
    run(k_passes, [&](int pass) {
        Device &c1 = *(*devices)[1];
        // One new event per pass, and one raised again in every pass.
        stubOf(c1).addEvent("event-" + std::to_string(pass), "", pass, 1);
        stubOf(c1).addEvent("repeated", "", pass, 1);
        if (pass == 1) {
            fdsAfterFirst = entriesIn("/proc/self/fd");
            threadsAfterFirst = entriesIn("/proc/self/task");
        }
        bench->cloud.setOutage(pass >= 2 && pass <= 4);
        StatusClient client(k_status_server_port);
        statusAnswers += client.message().has_value() ? 1 : 0;
    });
    const std::string eventsTarget = "/reg/" + FakeCloud::idFor(2) + "/events";
    std::map<std::string, int> delivered;
    int repeatedRaises = 0;
    for (const auto &r : bench->cloud.requestsTo("POST", eventsTarget)) {
        if (r.answeredStatus != 200)
            continue;
        JsonDocument body(512);
        ASSERT_EQ(body.parse(r.body), JsonError::Ok);
        ++delivered[body["name"].asString()];
        if (body["name"].asString() == "repeated")
            repeatedRaises += static_cast<int>(body["int_key_2"].asInt());
    }
    for (int pass = 0; pass < k_passes; ++pass)
        EXPECT_EQ(delivered["event-" + std::to_string(pass)], 1) << pass;
    // Raised once per pass: every raise is counted once, whatever was merged.
    EXPECT_EQ(repeatedRaises, k_passes);
    // Telemetry went out again after the outage.
    auto telemetry = bench->cloud.requestsTo("POST", "/v1/devices/" + FakeCloud::idFor(1) + "/telemetry");
    ASSERT_FALSE(telemetry.empty());
    EXPECT_EQ(telemetry.back().answeredStatus, 200);
    EXPECT_EQ(statusAnswers, k_passes);
    EXPECT_LE(settlesAt("/proc/self/fd", fdsAfterFirst), fdsAfterFirst);
    EXPECT_LE(settlesAt("/proc/self/task", threadsAfterFirst), threadsAfterFirst);
}

// The cloud forgets the only child of a small installation: the file left
// with the head's short entry is a whole write all the same, so the
// identities are read back and the child registers again.
TEST_F(NimbraTest, ForgottenLastChildOfASmallFileRegistersAgain)
{
    children = 1;
    const std::string headEntry = storeHeadAndChild();
    const std::string batchTarget = "/v1/devices/h/children/telemetries";
    bench->cloud.script("POST", batchTarget, CloudReply{200, "{\"c1\":{\"error\":\"Not found\"}}"});
    run(2);
    EXPECT_TRUE(logs.has(LogLevel::Debug, "Device deleted from xyte-devices.json with Xyte ID: c1"));
    EXPECT_EQ(headRegistrations(), 0u);
    EXPECT_EQ(count("POST", "/reg/h/children"), 1u);
    auto batches = bench->cloud.requestsTo("POST", batchTarget);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1].body,
              "{\"" + FakeCloud::idFor(1) + "\":{\"status\":\"online\",\"telemetries\":{\"temp\":41}}}");
    EXPECT_EQ(devicesFile(), "{" + headEntry + ",\"S-C1\":{\"access-key\":\"" + FakeCloud::keyFor(1) +
                                 "\",\"xyte-id\":\"" + FakeCloud::idFor(1) + "\"}}");
}

// A child whose registration failed is left out of the batch, and the
// batch's acceptance commits only the children it carried: the other's
// changes wait for its registration instead of being lost.
TEST_F(NimbraTest, BatchCommitsOnlyTheChildrenItCarried)
{
    childFormatter = formatUntilCommitted;
    const std::string head = FakeCloud::idFor(1);
    const std::string childTarget = "/reg/" + head + "/children";
    bench->cloud.script("POST", childTarget,
                        CloudReply{201, "{\"id\":\"c1\",\"access_key\":\"k1\",\"hub_url\":\"" +
                                            bench->cloud.baseUrl() + "\"}"});
    bench->cloud.script("POST", childTarget, CloudReply{500, "{\"error\":\"busy\"}"});
    std::vector<std::pair<int, int>> commits; // (A, B) before each pass
    run(3, [&](int pass) {
        if (pass > 0)
            commits.emplace_back(stubOf(*(*devices)[1]).commits, stubOf(*(*devices)[2]).commits);
    });
    EXPECT_EQ(commits, (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}}));
    auto batches = bench->cloud.requestsTo("POST", "/v1/devices/" + head + "/children/telemetries");
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].body, "{\"c1\":{\"status\":\"online\",\"telemetries\":{\"temp\":41}}}");
    EXPECT_EQ(batches[1].body, "{\"c1\":{\"status\":\"online\"},\"" + FakeCloud::idFor(2) +
                                   "\":{\"status\":\"online\",\"telemetries\":{\"temp\":41}}}");
}

namespace {

// Gives the device the real items and formatter of a family that reports
// only the items changed since the last send, on a connector that commits
// them when the device is marked as sent. The test sets the values.
void reportOnlyChanges(Device &device, ModelFamily family)
{
    const FamilyHooks &hooks = familyHooks(family);
    device.items = hooks.buildItems(0);
    device.formatter = hooks.formatTelemetry;
    device.connector = std::make_unique<ScriptedConnector>();
}

void setItems(Device &device, const std::map<std::string, std::string> &values)
{
    for (const auto &item : device.items) {
        auto it = values.find(item->name());
        if (it != values.end()) {
            ASSERT_EQ(item->setValue(it->second), ReturnCode::OK) << item->name();
        }
    }
}

// One online child's member of a batch body; its status alone without
// telemetries.
std::string entryOf(const std::string &id, const std::string &telemetries)
{
    return "\"" + id + "\":{\"status\":\"online\"" + (telemetries.empty() ? "" : ",\"telemetries\":" + telemetries) +
           "}";
}

// A batch body of these members, in this order.
std::string batchOf(std::initializer_list<std::string> entries)
{
    std::string body;
    for (const std::string &entry : entries)
        body += (body.empty() ? "{" : ",") + entry;
    return body + "}";
}

} // namespace

// The cloud forgets a child that it already holds values of: under its new
// identity the child's first post holds every valid item, the steady ones
// too, and the next pass reports changes only again.
TEST_F(NimbraTest, ForgottenChildPostsEveryItemUnderItsNewIdentity)
{
    children = 1;
    storeHeadAndChild();
    const std::string batchTarget = "/v1/devices/h/children/telemetries";
    run(4, [&](int pass) {
        Device &child = *(*devices)[1];
        if (pass == 0) {
            reportOnlyChanges(child, ModelFamily::LQ);
            setItems(child, {{"ram_used", "50"}, {"system_load", "0.25"}, {"net_rx", "0"}, {"net_tx", "0"}});
        }
        if (pass == 1) {
            setItems(child, {{"net_rx", "7"}});
            bench->cloud.script("POST", batchTarget, CloudReply{200, "{\"c1\":{\"error\":\"Not found\"}}"});
        }
    });
    EXPECT_EQ(count("POST", "/reg/h/children"), 1u);
    const std::string renewed = FakeCloud::idFor(1);
    auto batches = bench->cloud.requestsTo("POST", batchTarget);
    ASSERT_EQ(batches.size(), 4u);
    const char firstPost[] = "{\"ram_used\":50,\"system_load\":0.25,\"net_rx\":0,\"net_tx\":0}";
    const char everyItem[] = "{\"ram_used\":50,\"system_load\":0.25,\"net_rx\":7,\"net_tx\":0}";
    EXPECT_EQ(batches[0].body, batchOf({entryOf("c1", firstPost)}));
    EXPECT_EQ(batches[1].body, batchOf({entryOf("c1", "{\"net_rx\":7}")}));
    EXPECT_EQ(batches[2].body, batchOf({entryOf(renewed, everyItem)}));
    EXPECT_EQ(batches[3].body, batchOf({entryOf(renewed, "")}));
}

// The cloud refuses the head's key after it holds the head's values: the
// head's first post under its new key holds every valid item, and nothing
// is sent again once that post was taken.
TEST_F(NimbraTest, HeadRegisteredAgainPostsEveryItemUnderItsNewKey)
{
    children = 0;
    const std::string oldTarget = "/v1/devices/" + FakeCloud::idFor(1) + "/telemetry";
    run(4, [&](int pass) {
        Device &head = *(*devices)[0];
        if (pass == 0) {
            reportOnlyChanges(head, ModelFamily::DRQ44);
            setItems(head, {{"ram_used", "40"}, {"system_load", "1.5"}});
        }
        if (pass == 1) {
            setItems(head, {{"ram_used", "41"}});
            bench->cloud.script("POST", oldTarget, CloudReply{401, "{\"error\":\"Not authorized\"}"});
        }
    });
    EXPECT_EQ(headRegistrations(), 2u);
    auto refused = bench->cloud.requestsTo("POST", oldTarget);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].body, "{\"status\":\"online\",\"telemetries\":{\"ram_used\":40.0,\"system_load\":1.5}}");
    EXPECT_EQ(refused[1].body, "{\"status\":\"online\",\"telemetries\":{\"ram_used\":41.0}}");
    auto renewed = bench->cloud.requestsTo("POST", "/v1/devices/" + FakeCloud::idFor(2) + "/telemetry");
    ASSERT_EQ(renewed.size(), 2u);
    EXPECT_EQ(renewed[0].body, "{\"status\":\"online\",\"telemetries\":{\"ram_used\":41.0,\"system_load\":1.5}}");
    EXPECT_EQ(renewed[0].header("authorization"), FakeCloud::keyFor(2));
    // Nothing changed and the status is fresh: the head adds nothing.
    EXPECT_EQ(renewed[1].body, "null");
}

// A batch reply that answers one child with an error leaves that child's
// changes uncommitted, so they go out again; the child answered without
// one is committed and keeps its identity untouched.
TEST_F(NimbraTest, ChildAnsweredWithAnErrorPostsItsChangesAgain)
{
    const std::string head = FakeCloud::idFor(1);
    const std::string c1 = FakeCloud::idFor(2);
    const std::string c2 = FakeCloud::idFor(3);
    const std::string batchTarget = "/v1/devices/" + head + "/children/telemetries";
    run(3, [&](int pass) {
        Device &first = *(*devices)[1];
        Device &second = *(*devices)[2];
        if (pass == 0) {
            for (Device *child : {&first, &second}) {
                reportOnlyChanges(*child, ModelFamily::DRQ44);
                setItems(*child, {{"ram_used", "10"}, {"system_load", "0.5"}});
            }
        }
        if (pass == 1) {
            setItems(first, {{"ram_used", "11"}});
            setItems(second, {{"ram_used", "12"}});
            bench->cloud.script("POST", batchTarget,
                                CloudReply{200, "{\"" + c1 + "\":{\"error\":\"Rate limited\"},\"" + c2 +
                                                    "\":{\"success\":true}}"});
        }
    });
    EXPECT_EQ(count("POST", "/reg/" + head + "/children"), 2u);
    auto batches = bench->cloud.requestsTo("POST", batchTarget);
    ASSERT_EQ(batches.size(), 3u);
    const std::string firstChanged = entryOf(c1, "{\"ram_used\":11.0}");
    EXPECT_EQ(batches[1].body, batchOf({firstChanged, entryOf(c2, "{\"ram_used\":12.0}")}));
    EXPECT_EQ(batches[2].body, batchOf({firstChanged, entryOf(c2, "")}));
    EXPECT_TRUE(logs.has(LogLevel::Warning, "Batch entry of 'Amp 1' answered with an error, its telemetry is kept"));
}

namespace {

// The configuration directory ("mnt/cfg/telemetry" below TELEMETRY_ROOT) as
// a small tmpfs in a mount namespace of the test's own thread, holding what
// the directory held. Threads started afterwards (the client's) share it;
// the host never sees it. Unmounted when the object goes.
class ConfigPartition {
public:
    explicit ConfigPartition(std::string dir) : dir_(std::move(dir)) {}
    ~ConfigPartition()
    {
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    ConfigPartition(const ConfigPartition &) = delete;
    ConfigPartition &operator=(const ConfigPartition &) = delete;

    // Empty, or why the partition could not be set up.
    std::string setUp()
    {
        std::vector<std::pair<std::string, std::string>> files;
        if (DIR *d = ::opendir(dir_.c_str())) {
            while (dirent *entry = ::readdir(d)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    files.emplace_back(name, vexa::test::readFile(dir_ + "/" + name).value_or(""));
            }
            ::closedir(d);
        }
        if (::unshare(CLONE_NEWNS) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("private /: ") + std::strerror(errno);
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, k_options) != 0)
            return std::string("tmpfs: ") + std::strerror(errno);
        mounted_ = true;
        for (const auto &[name, text] : files) {
            if (!writeAll(dir_ + "/" + name, text))
                return "copy of " + name + ": " + std::strerror(errno);
        }
        return std::string();
    }

    // Fills the partition up; true once a write met ENOSPC.
    bool fill()
    {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const std::string block(4096, 'x');
        ssize_t n = 0;
        while ((n = ::write(fd, block.data(), block.size())) > 0) {
        }
        const bool full = n < 0 && errno == ENOSPC;
        ::close(fd);
        return full;
    }
    bool freeSpace() { return ::unlink(filler().c_str()) == 0; }
    bool setReadOnly(bool readOnly)
    {
        return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | (readOnly ? MS_RDONLY : 0), k_options) == 0;
    }

private:
    static constexpr const char *k_options = "size=64k,mode=0755";

    std::string filler() const { return dir_ + "/filler"; }
    static bool writeAll(const std::string &path, const std::string &text)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        return ::close(fd) == 0 && whole;
    }

    std::string dir_;
    bool mounted_ = false;
};

// How the configuration partition refuses writes until the third pass.
struct UnwritableConfig {
    const char *name;
    bool full; // else read-only
};

void PrintTo(const UnwritableConfig &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace

class NimbraUnwritableConfigTest : public NimbraTest, public ::testing::WithParamInterface<UnwritableConfig> {};

// Identities that cannot be stored stay with the devices: the head and the
// children register once, telemetry goes out in every pass, and the devices
// file is written as soon as the partition takes writes again, so a restart
// registers nothing anew.
TEST_P(NimbraUnwritableConfigTest, RegistersOnceAndStoresTheIdentitiesWhenWritable)
{
    if (!vexa::test::canUseNamespaces())
        GTEST_SKIP() << "needs root and unshare for a private mount namespace";
    const bool full = GetParam().full;
    ConfigPartition partition(bench->dir.file("mnt/cfg/telemetry"));
    const std::string why = partition.setUp();
    ASSERT_EQ(why, "");
    ASSERT_TRUE(full ? partition.fill() : partition.setReadOnly(true));

    std::optional<std::string> fileBeforeWritable;
    std::optional<std::string> fileOnceWritable;
    run(4, [&](int pass) {
        if (pass == 2) {
            fileBeforeWritable = devicesFile();
            ASSERT_TRUE(full ? partition.freeSpace() : partition.setReadOnly(false));
        }
        if (pass == 3)
            fileOnceWritable = devicesFile();
    });
    const std::string head = FakeCloud::idFor(1);
    EXPECT_EQ(headRegistrations(), 1u);
    EXPECT_EQ(count("POST", "/reg/" + head + "/children"), 2u);
    EXPECT_EQ(count("POST", "/v1/devices/" + head + "/telemetry"), 4u);
    EXPECT_EQ(count("POST", "/v1/devices/" + head + "/children/telemetries"), 4u);
    EXPECT_TRUE(logs.has(LogLevel::Error, "Error writing devices file: " + DeviceManager::devicesFilePath()));
    EXPECT_EQ(fileBeforeWritable, std::nullopt);
    auto entry = [](int n) {
        return "{\"access-key\":\"" + FakeCloud::keyFor(n) + "\",\"xyte-id\":\"" + FakeCloud::idFor(n) + "\"";
    };
    EXPECT_EQ(fileOnceWritable, "{\"S-HEAD\":" + entry(1) + ",\"hub-url\":\"" + bench->cloud.baseUrl() +
                                    "\"},\"S-C1\":" + entry(2) + "},\"S-C2\":" + entry(3) + "}}");

    // The next start finds every identity in the file.
    resetCloudState();
    cloudState().sleep = [this](std::chrono::seconds s) { slept.push_back(s); };
    bench->cloud.clearRecord();
    run(1);
    EXPECT_EQ(count("POST", "/reg"), 0u);
    EXPECT_EQ(count("POST", "/v1/devices/" + head + "/telemetry"), 1u);
    EXPECT_EQ(count("POST", "/v1/devices/" + head + "/children/telemetries"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NimbraUnwritableConfigTest,
                         ::testing::Values(UnwritableConfig{"full", true}, UnwritableConfig{"read_only", false}),
                         [](const ::testing::TestParamInfo<UnwritableConfig> &info) {
                             return std::string(info.param.name);
                         });

// The cloud forgets a child while its entry cannot be removed from the
// file: the child leaves its forgotten identity all the same and registers
// again, and the file catches up once it can be written.
TEST_F(NimbraTest, ForgottenChildRegistersAgainWhileTheFileCannotBeWritten)
{
    if (!vexa::test::canUseNamespaces())
        GTEST_SKIP() << "needs root and unshare for a private mount namespace";
    children = 1;
    const std::string headEntry = storeHeadAndChild();
    ConfigPartition partition(bench->dir.file("mnt/cfg/telemetry"));
    const std::string why = partition.setUp();
    ASSERT_EQ(why, "");
    ASSERT_TRUE(partition.setReadOnly(true));
    const std::string batchTarget = "/v1/devices/h/children/telemetries";
    bench->cloud.script("POST", batchTarget, CloudReply{200, "{\"c1\":{\"error\":\"Not found\"}}"});
    run(3, [&](int pass) {
        if (pass == 2) {
            ASSERT_TRUE(partition.setReadOnly(false));
        }
    });
    EXPECT_TRUE(logs.has(LogLevel::Error, "Failed to remove 'c1' in " + DeviceManager::devicesFilePath()));
    EXPECT_EQ(headRegistrations(), 0u);
    EXPECT_EQ(count("POST", "/reg/h/children"), 1u);
    auto batches = bench->cloud.requestsTo("POST", batchTarget);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_NE(batches[1].body.find(FakeCloud::idFor(1)), std::string::npos) << batches[1].body;
    EXPECT_EQ(devicesFile(), "{" + headEntry + ",\"S-C1\":{\"access-key\":\"" + FakeCloud::keyFor(1) +
                                 "\",\"xyte-id\":\"" + FakeCloud::idFor(1) + "\"}}");
}
