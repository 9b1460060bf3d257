// TELEMETRY_ROOT paths, the one-line file helpers and the log set-up.
#include "logging.h"
#include "telemetry_test_support.h"
#include "telemetry_util.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace vexa::telemetry;
using vexa::telemetry::testkit::LogCapture;
using vexa::telemetry::testkit::ScopedRoot;
using vexa::test::TempDir;

namespace {

TEST(TelemetryRoot, PathsAsWrittenWithoutRoot)
{
    // With no root set, the root is empty and telemetryPath returns its argument unchanged.
    ScopedRoot root(nullptr);
    EXPECT_EQ(getTelemetryRoot(), "");
    EXPECT_EQ(telemetryPath("/mnt/cfg/telemetry/xyte-devices.json"), "/mnt/cfg/telemetry/xyte-devices.json");
}

TEST(TelemetryRoot, RootPutInFrontWithNothingBetween)
{
    {
        ScopedRoot root("/tmp/unit");
        EXPECT_EQ(getTelemetryRoot(), "/tmp/unit");
        // The root is joined straight onto the absolute path, with no separator added.
        EXPECT_EQ(telemetryPath("/mnt/cfg/telemetry/tel-delay"), "/tmp/unit/mnt/cfg/telemetry/tel-delay");
    }
    {
        // A root with a trailing slash is not tidied up.
        ScopedRoot root("/tmp/unit/");
        // The root's trailing slash and the path's leading slash both stay, which gives a double
        // slash.
        EXPECT_EQ(telemetryPath("/mnt/x"), "/tmp/unit//mnt/x");
    }
}

TEST(ReturnCodes, FixedValues)
{
    // Each code's integer is pinned, so renumbering or reordering the enum fails here.
    const std::vector<std::pair<ReturnCode, int>> codes = {
        {ReturnCode::OK, 0},           {ReturnCode::FAILED, 1},          {ReturnCode::INVALID_ARGUMENT, 2},
        {ReturnCode::NO_CONNECTION, 3}, {ReturnCode::IO_ERROR, 4},       {ReturnCode::SEND_FAILED, 5},
        {ReturnCode::RECEIVE_FAILED, 6}, {ReturnCode::PARSE_ERROR, 7},   {ReturnCode::POLL_FAILED, 8},
        {ReturnCode::ITEMS_FAILED, 9}, {ReturnCode::DEVICE_FAULT, 10},   {ReturnCode::TIMEOUT, 11},
        {ReturnCode::SOCKET_ERROR, 12}, {ReturnCode::NO_PARENT_DEVICE, 13}, {ReturnCode::JSON_OVERFLOW, 14},
        {ReturnCode::JSON_ERROR, 15},
    };
    for (const auto &code : codes)
        EXPECT_EQ(toInt(code.first), code.second);
}

// ---------------------------------------------------------------------------
// File helpers

struct ReadCase {
    const char *name;
    std::string content;
    std::string firstLine;
};

// Lets gtest print a failing case by name, with both strings quoted so line ends show.
void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name << ": " << testing::PrintToString(c.content) << " -> " << testing::PrintToString(c.firstLine);
}

class ReadFirstLine : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadFirstLine, GivesTheFirstLineWithoutItsEnd)
{
    TempDir dir;
    dir.write("f", GetParam().content);
    // The output starts out non-empty, which proves readFile overwrites it even when the first
    // line is empty.
    std::string out = "old";
    EXPECT_EQ(readFile(dir.file("f"), out), 0);
    EXPECT_EQ(out, GetParam().firstLine);
}

// Only the first line is returned, without a \n or \r\n end. An empty file or an empty first line
// gives "" with result 0, and surrounding blanks are kept.
INSTANTIATE_TEST_SUITE_P(Cases, ReadFirstLine,
                         testing::Values(ReadCase{"TwoLines", "30\n45\n", "30"}, ReadCase{"Empty", "", ""},
                                         ReadCase{"NoLineEnd", "X.YYY.Z", "X.YYY.Z"},
                                         ReadCase{"CarriageReturnLineEnd", "30\r\n45\r\n", "30"},
                                         ReadCase{"EmptyFirstLine", "\nsecond\n", ""},
                                         ReadCase{"BlanksKept", " 30 \n", " 30 "}),
                         [](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

TEST(FileHelpers, ReadMissingFileLeavesOutAndLogs)
{
    TempDir dir;
    LogCapture log;
    std::string out = "untouched";
    // A missing file returns -1, leaves the output untouched and logs the path.
    EXPECT_EQ(readFile(dir.file("missing"), out), -1);
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(log.has(LogLevel::Error, "[readFile] '" + dir.file("missing") + "' not found"));
}

TEST(FileHelpers, WriteReplacesContentWithoutLineEnd)
{
    TempDir dir;
    dir.write("tel-delay", "120\nold second line\n");
    // The whole file is replaced: both old lines are gone and no line end is added after "30".
    EXPECT_EQ(writeFile(dir.file("tel-delay"), "30"), 0);
    EXPECT_EQ(dir.read("tel-delay"), std::optional<std::string>("30"));
}

TEST(FileHelpers, WriteIntoMissingDirectoryFails)
{
    TempDir dir;
    LogCapture log;
    const std::string path = dir.file("no/such/dir/file");
    // A missing parent directory makes the open fail, so -1 is returned and the not-found message
    // is logged.
    EXPECT_EQ(writeFile(path, "30"), -1);
    EXPECT_TRUE(log.has(LogLevel::Error, "[writeFile] " + path + "' not found"));
}

TEST(FileHelpers, WriteOntoAFullDeviceFails)
{
    LogCapture log;
    // /dev/full opens but rejects every write, so this reaches the write-failure branch rather
    // than the not-found one.
    EXPECT_EQ(writeFile("/dev/full", "30"), -1);
    EXPECT_TRUE(log.has(LogLevel::Error, "[writeFile] unable to write '/dev/full'"));
}

TEST(FileHelpers, CreateKeepsAnExistingFile)
{
    TempDir dir;
    dir.write("marker", "keep me");
    // An existing file is neither truncated nor rewritten; a new one is created empty, and both
    // calls return 0.
    EXPECT_EQ(createFile(dir.file("marker")), 0);
    EXPECT_EQ(dir.read("marker"), std::optional<std::string>("keep me"));

    EXPECT_EQ(createFile(dir.file("new")), 0);
    EXPECT_EQ(dir.read("new"), std::optional<std::string>(""));
}

TEST(FileHelpers, CreateInMissingDirectoryFails)
{
    TempDir dir;
    LogCapture log;
    const std::string path = dir.file("none/marker");
    EXPECT_EQ(createFile(path), -1);
    EXPECT_TRUE(log.has(LogLevel::Error, "Unable to create file: " + path));
}

TEST(FileHelpers, DeleteRemovesAndMissingCountsAsDeleted)
{
    TempDir dir;
    LogCapture log;
    dir.write("marker", "");
    EXPECT_EQ(deleteFile(dir.file("marker")), 0);
    EXPECT_FALSE(fileExists(dir.file("marker")));

    // Deleting a missing file still returns 0 and logs at debug level that it was already gone.
    EXPECT_EQ(deleteFile(dir.file("marker")), 0);
    EXPECT_TRUE(log.has(LogLevel::Debug, "File has been already deleted: " + dir.file("marker")));
}

TEST(FileHelpers, DeleteOfADirectoryFailsWithTheReason)
{
    TempDir dir;
    dir.write("sub/file", "x");
    LogCapture log;
    // A directory is not removed and its contents stay; exactly one log line reports the failure.
    EXPECT_EQ(deleteFile(dir.file("sub")), -1);
    EXPECT_TRUE(fileExists(dir.file("sub/file")));
    EXPECT_EQ(log.count(), 1u);
}

TEST(FileHelpers, ExistsWhenStatSucceeds)
{
    TempDir dir;
    // Any path that stat succeeds on counts as existing, directories included.
    EXPECT_TRUE(fileExists(dir.path()));
    EXPECT_FALSE(fileExists(dir.file("nothing")));
    dir.write("f", "");
    EXPECT_TRUE(fileExists(dir.file("f")));
}

// ---------------------------------------------------------------------------
// Logging

TEST(Logging, LevelsKeepTheirNamesAndValues)
{
    // The levels are distinct bits, with Trace set well above Fatal at 128.
    EXPECT_EQ(static_cast<int>(LogLevel::Debug), 1);
    EXPECT_EQ(static_cast<int>(LogLevel::Info), 2);
    EXPECT_EQ(static_cast<int>(LogLevel::Warning), 4);
    EXPECT_EQ(static_cast<int>(LogLevel::Error), 8);
    EXPECT_EQ(static_cast<int>(LogLevel::Fatal), 16);
    EXPECT_EQ(static_cast<int>(LogLevel::Trace), 128);
    EXPECT_STREQ(logLevelName(LogLevel::Trace), "TRACE");
    EXPECT_STREQ(logLevelName(LogLevel::Warning), "WARNING");
}

TEST(Logging, FatalLineDoesNotEndTheProcess)
{
    LogCapture log;
    // A fatal line is only logged; the process keeps running.
    TLOG_FATAL << "EXIT now! No head device";
    // Still here: the caller returns its own exit code after the line.
    EXPECT_TRUE(log.has(LogLevel::Fatal, "EXIT now! No head device"));
}

TEST(Logging, StreamedPartsMakeOneLine)
{
    LogCapture log;
    // Every part streamed in one statement ends up in a single entry, with the numbers turned into
    // text.
    TLOG_ERROR << "getTelemetry: " << 2 << "/" << 5u << " items failed";
    EXPECT_TRUE(log.has(LogLevel::Error, "getTelemetry: 2/5 items failed"));
    EXPECT_EQ(log.count(), 1u);
}

// A named function of its own, so the %func field in the log format can be checked.
void loggingProbeFunction()
{
    TLOG_WARNING << "probe line";
}

TEST(Logging, ConfigurationFromTheRootCarriesFunctionFileAndLine)
{
    TempDir dir;
    ScopedRoot root(dir.path().c_str());
    const std::string logPath = dir.file("telemetry.log");
    // The configuration is read from mnt/cfg/telemetry/log.cfg under the root, and it sends each
    // line to a file inside the temporary directory in a pipe-separated format.
    dir.write("mnt/cfg/telemetry/log.cfg", "* GLOBAL:\n"
                                           "    FORMAT = \"%level|%func|%file|%line|%msg\"\n"
                                           "    ENABLED = true\n"
                                           "    TO_FILE = true\n"
                                           "    FILENAME = \"" + logPath + "\"\n"
                                           "    TO_STANDARD_OUTPUT = false\n");
    ASSERT_TRUE(configureLogging());
    loggingProbeFunction();
    // The file is read before logging is set up again, so its contents come only from the probe
    // line.
    const std::optional<std::string> written = vexa::test::readFile(logPath);

    // Back to the built-in set-up for the rest of this program.
    dir.write("mnt/cfg/telemetry/log.cfg", "* GLOBAL:\n"
                                           "    FORMAT = \"%datetime %level [%logger] %msg\"\n"
                                           "    TO_FILE = false\n"
                                           "    TO_STANDARD_OUTPUT = true\n");
    ASSERT_TRUE(configureLogging());

    ASSERT_TRUE(written.has_value());
    EXPECT_NE(written->find("WARNING|"), std::string::npos) << *written;
    EXPECT_NE(written->find("loggingProbeFunction"), std::string::npos) << *written;
    EXPECT_NE(written->find("test_telemetry_util.cpp"), std::string::npos) << *written;
    EXPECT_NE(written->find("|probe line"), std::string::npos) << *written;
}

TEST(Logging, LinesFromSeveralThreadsStayWhole)
{
    // Connector threads and the status server log beside the main thread.
    LogCapture log;
    // 4 threads times 200 lines must give exactly 800 entries, and a torn or merged line would
    // change that count.
    const int k_threads = 4;
    const int k_lines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < k_lines; ++i)
                TLOG_TRACE << "thread " << t << " line " << i;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(log.count(), static_cast<std::size_t>(k_threads * k_lines));
    EXPECT_TRUE(log.has(LogLevel::Trace, "thread 3 line 199"));
}

TEST(Logging, MissingConfigurationKeepsLoggingWorking)
{
    TempDir dir;
    ScopedRoot root(dir.path().c_str());
    // With no log.cfg under the root, configureLogging returns false, yet logging keeps working
    // afterwards.
    EXPECT_FALSE(configureLogging());
    LogCapture log;
    TLOG_INFO << "still logging";
    EXPECT_TRUE(log.has(LogLevel::Info, "still logging"));
}

} // namespace
