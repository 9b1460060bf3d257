// The cloud client's helpers around the pass: the delay text, the enable
// state and its marker file, the status server's command handler, the CA
// bundle install and the shell quoting it relies on.
#include "cloud_client.h"
#include "cloud_client_fixture.h"
#include "shell_command.h"

#include <gtest/gtest.h>

using namespace vexa::telemetry;
using namespace vexa::telemetry::testkit;

// One delay text handed to delaySeconds and the number of seconds it must yield.
struct DelayCase {
    const char *text;
    long seconds;
};

class DelayText : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayText, LeadingDigitsOrTheDefault)
{
    EXPECT_EQ(delaySeconds(GetParam().text), GetParam().seconds) << GetParam().text;
}

// Leading blanks and a plus sign are accepted, and text after the digits is ignored, so " 45x"
// gives 45. Empty, non-numeric, negative, zero and overflowing text all fall back to 30.
INSTANTIATE_TEST_SUITE_P(Texts, DelayText,
                         ::testing::Values(DelayCase{"30", 30}, DelayCase{" 45x", 45}, DelayCase{"+12", 12},
                                           DelayCase{"", 30}, DelayCase{"abc", 30}, DelayCase{"-5", 30},
                                           DelayCase{"0", 30}, DelayCase{"99999999999999999999999", 30}));

TEST(BatchRule, NearlyFullWhenAtMostTheReserveIsLeft)
{
    JsonDocument doc(400);
    // An empty 400-byte document still has more than the 384-byte reserve free, so it is not
    // nearly full.
    EXPECT_FALSE(isDocNearlyFull(doc, 384));
    doc["k"] = std::string(15, 'x'); // 16 for the member, 16 for the copy
    // After the 32 bytes the member takes, 368 bytes are left, which is at most 384, so the
    // document counts as nearly full.
    EXPECT_TRUE(isDocNearlyFull(doc, 384));
}

// Points the enable marker and the delay file into the bench directory. Each test starts with no
// marker and a stored delay of "45", so the handler's effects can be read back as file contents.
class EnableStateTest : public CloudClientTest {
protected:
    void SetUp() override
    {
        CloudClientTest::SetUp();
        CloudClientState &state = cloudState();
        state.enableMarkerPath = bench.dir.file("mnt/cfg/telemetry-enabled");
        state.delayPath = bench.dir.file("mnt/cfg/telemetry/tel-delay");
        bench.dir.write("mnt/cfg/telemetry/tel-delay", "45");
        state.setDelayText("45");
    }
    bool marker() { return fileExists(cloudState().enableMarkerPath); }
};

TEST_F(EnableStateTest, EnableCommandWhileDisabledCreatesMarkerAndResetsDelay)
{
    // cmdHandle needs a status server; the next test shows it does nothing without one.
    cloudState().statusServer = std::make_unique<StatusServer>(k_status_server_port, "P-1", "", "45");
    cmdHandle("{\"cmd\":\"enable\"}", nullptr);
    EXPECT_TRUE(marker());
    EXPECT_TRUE(cloudState().enabled());
    // Enabling from the disabled state rewrites the delay file to "30" and pushes the same value
    // to the status server.
    EXPECT_EQ(bench.dir.read("mnt/cfg/telemetry/tel-delay"), "30");
    EXPECT_EQ(cloudState().statusServer->status().delay, "30");
    EXPECT_TRUE(cloudState().statusServer->status().enabled);
    // Again while enabled: nothing at all.
    bench.dir.write("mnt/cfg/telemetry/tel-delay", "50");
    cmdHandle("{\"cmd\":\"enable\"}", nullptr);
    EXPECT_EQ(bench.dir.read("mnt/cfg/telemetry/tel-delay"), "50");
    // The handler takes a bare JSON string as well as an object with a cmd member.
    cmdHandle("\"disable\"", nullptr);
    EXPECT_FALSE(marker());
    EXPECT_FALSE(cloudState().enabled());
}

TEST_F(EnableStateTest, HandlerWithoutStatusServerDoesNothing)
{
    cmdHandle("\"enable\"", nullptr);
    EXPECT_TRUE(logs.has(LogLevel::Error, "No status server running"));
    EXPECT_FALSE(marker());
}

TEST_F(EnableStateTest, UnitOffTheMainUnitFollowsAnUnreachableMainAsDisabled)
{
    auto head = stubDevice("S-1", "Unit", false);
    head->isMainText = "NO";
    head->mainIpAddress = "127.0.0.9";
    ASSERT_EQ(enableTelemetry(true), ReturnCode::OK);
    ASSERT_TRUE(marker());
    DeviceManager dm("", "", "");
    EXPECT_FALSE(check_tel_enabled(*head, dm));
    EXPECT_TRUE(logs.has(LogLevel::Error, "Error getting status from the main device."));
    EXPECT_FALSE(marker());
    EXPECT_TRUE(logs.has(LogLevel::Info, "Telemetry Disabled. Enable in MQD or using serial command."));
}

// A head decides from its marker file alone. The delay it logs is the "45" stored in SetUp.
TEST_F(EnableStateTest, MainUnitFollowsItsMarker)
{
    auto head = stubDevice("S-1", "Head", false);
    DeviceManager dm("", "", "");
    EXPECT_FALSE(check_tel_enabled(*head, dm));
    bench.dir.write("mnt/cfg/telemetry-enabled", "");
    EXPECT_TRUE(check_tel_enabled(*head, dm));
    EXPECT_TRUE(logs.has(LogLevel::Info, "Telemetry Enabled. Telemetry Delay: 45"));
}

TEST(ShellQuote, EveryTextStaysOneLiteralWord)
{
    vexa::test::TempDir dir;
    // Each text contains shell metacharacters. If quoting failed, the $(touch ...) entry would
    // create "ran", which is checked after the loop.
    const std::string hostile[] = {"plain", "with blank", "it's", "$(touch " + dir.file("ran") + ")", "`id`;x", "a\"b"};
    for (const auto &text : hostile) {
        std::string out = dir.file("out");
        ASSERT_EQ(runShell("printf %s " + shellQuote(text) + " > " + shellQuote(out)), 0);
        EXPECT_EQ(vexa::test::readFile(out), text);
    }
    EXPECT_FALSE(fileExists(dir.file("ran")));
}

TEST_F(CloudClientTest, BundleInstalledToAPathWithShellCharacters)
{
    CloudClientState &state = cloudState();
    // The path holds a blank, single quotes and $(...), so upgradeCaBundle must quote it. A stray
    // "ran" is looked for both in the working directory and in the bench directory.
    state.config.certificatePath = bench.dir.file("ca dir 'x' $(touch ran).pem");
    state.config.caEtagPath = bench.dir.file("etag file");
    bench.dir.write("new.pem", *vexa::test::readFile(bench.pki.caPath()));
    EXPECT_EQ(upgradeCaBundle(bench.dir.file("new.pem"), "\"e2\""), 0);
    EXPECT_EQ(vexa::test::readFile(state.config.certificatePath), vexa::test::readFile(bench.pki.caPath()));
    EXPECT_EQ(vexa::test::readFile(state.config.caEtagPath), "\"e2\"");
    EXPECT_FALSE(fileExists("ran"));
    EXPECT_FALSE(fileExists(bench.dir.file("ran")));
    // The web client now trusts the installed file.
    EXPECT_EQ(state.webClient->checkUrl(bench.cloud.entryPoint()), 0);
}

TEST_F(CloudClientTest, FailedBundleCopyIsReported)
{
    // The target directory does not exist, so the copy fails, the install returns -1 and the
    // failure is logged.
    cloudState().config.certificatePath = bench.dir.file("no/such/dir/ca.pem");
    EXPECT_EQ(upgradeCaBundle(bench.pki.caPath(), "\"e2\""), -1);
    EXPECT_TRUE(logs.has(LogLevel::Error, "Failed to install new CA bundle"));
}
