/*
 * Tests runInSandbox, which runs a body in a child with a private mount namespace and returns the
 * body's status. The tests check three things: files written under /run stay inside the sandbox, a
 * SandboxPlan bind places a test file at a fixed path below a hidden directory, and both the
 * body's result and any set-up failure reach the caller. The fixture skips every test unless
 * namespaces can be used.
 */
#include "sandbox.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using vexa::test::runInSandbox;
using vexa::test::SandboxPlan;
using vexa::test::TempDir;

namespace {

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vexa::test::canUseNamespaces()) {
            GTEST_SKIP() << "needs root and unshare for a private mount namespace";
        }
    }
};

TEST_F(SandboxTest, FilesWrittenUnderRunStayInside)
{
    // The pid in the name makes the marker path unique to this test process. The outer process
    // checks the same path once the sandbox has ended.
    const std::string marker = "/run/vexa-sandbox-marker-" + std::to_string(getpid());
    int status = runInSandbox(SandboxPlan{}, [&] {
        std::ofstream(marker) << "inside";
        // The body's return value becomes the status. It is 0 only when the write is visible
        // inside the sandbox.
        return access(marker.c_str(), F_OK) == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the tmpfs must hide what the child wrote";
}

TEST_F(SandboxTest, BindsATestFileOverAFixedPathBelowAHiddenDirectory)
{
    TempDir dir; // lives under /tmp, which the sandbox covers with a tmpfs
    dir.write("device", "payload");
    SandboxPlan plan;
    plan.binds.push_back({dir.file("device"), "/var/run/aurel/device"});
    int status = runInSandbox(plan, [] {
        auto text = vexa::test::readFile("/var/run/aurel/device");
        // text is false when the read fails, so 1 means either the bind did not land or the
        // contents differ.
        return text && *text == "payload" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(SandboxTest, ReportsTheBodyResultAndSetupFailures)
{
    // A non-zero body result passes through unchanged. The status is the body's own value, not
    // just success or failure.
    EXPECT_EQ(runInSandbox(SandboxPlan{}, [] { return 7; }), 7);
    SandboxPlan plan;
    plan.binds.push_back({"/nonexistent/vexa/source", "/run/target"});
    // A bind whose source does not exist must fail set-up and give a non-zero status, even though
    // the body would return 0.
    EXPECT_NE(runInSandbox(plan, [] { return 0; }), 0);
    // A failed set-up leaves nothing behind in the shared holding place.
    const std::string ours = "vexa-sandbox-" + std::to_string(getpid()) + "-";
    for (const auto &entry : std::filesystem::directory_iterator("/dev/shm")) {
        // rfind(ours, 0) == 0 means the name starts with this process's prefix. Any such entry
        // left in /dev/shm fails the test.
        EXPECT_NE(entry.path().filename().string().rfind(ours, 0), 0u) << entry.path();
    }
}

} // namespace
