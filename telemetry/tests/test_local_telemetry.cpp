/*
 * Tests the local unit's readings. The LocalUnit fixture installs functions through
 * setLocalSources that return the test's system figures, /proc/net/dev text and clock. A Local
 * SOIP_Connector's getTelemetry fills the items built by DRQ440_setupTelemetry or
 * Brasko_setupTelemetry, and the matching format function emits only items changed since
 * commitTelemetry. Network rates come from the growth of byte counters over the time between
 * readings. parseNetDevBytes, which picks one interface's counter, is checked on its own, and the
 * last test runs the same path through a Device.
 */
#include "drq44_telemetry.h"
#include "local_readings.h"
#include "lq_telemetry.h"

#include "device.h"
#include "family_items.h"
#include "logging.h"
#include "soip_connector.h"
#include "telemetry_test_support.h"

#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::telemetry {
namespace {

using testkit::itemValues;
using testkit::LogCapture;

// The counters of a controller with a container interface listed first,
// whose name ends like the wanted one.
std::string netDev(int64_t rx, int64_t tx)
{
    // In each counter line the receive bytes are the first number after the name and the transmit
    // bytes the ninth; only eth0 takes the given values.
    return "Inter-|   Receive                                                |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
           "carrier compressed\n"
           "    lo:  900 9 0 0 0 0 0 0  900 9 0 0 0 0 0 0\n"
           " veth0: 777 7 0 0 0 0 0 0 888 8 0 0 0 0 0 0\n"
           "  eth0: " +
           std::to_string(rx) + " 100 0 0 0 0 0 3 " + std::to_string(tx) + " 90 0 0 0 0 0 0\n";
}

// Local readings from the test: chosen system figures, counter text and
// clock.
class LocalUnit : public ::testing::Test {
protected:
    // Sources are reset before being replaced. The lambdas capture this, so a field changed
    // between calls changes what the next getTelemetry reads.
    LocalUnit()
    {
        resetLocalSources();
        LocalSources s;
        s.systemInfo = [this](struct sysinfo &info) {
            // The failing calls set errno as the system calls do, so the logged failure carries an
            // error text.
            if (!infoOk) {
                errno = ENOSYS;
                return -1;
            }
            info = {};
            info.totalram = totalRam;
            info.freeram = freeRam;
            info.loads[0] = load;
            return 0;
        };
        s.netDevText = [this](std::string &text) {
            if (!netDevOk) {
                errno = ENOENT;
                return false;
            }
            text = netDevText;
            return true;
        };
        s.nowMs = [this] { return nowMs; };
        setLocalSources(s);
    }
    // Puts the default sources back so that no other test reads this fixture's figures.
    ~LocalUnit() override { resetLocalSources(); }

    bool infoOk = true;
    // With 400 total and 100 free, 300 of 400 is used, reported as 75 percent.
    unsigned long totalRam = 400;
    unsigned long freeRam = 100;
    // sysinfo load averages are fixed point with 16 fraction bits, so 98304 reads as 1.5.
    unsigned long load = 98304;
    bool netDevOk = true;
    std::string netDevText = netDev(1000, 2000);
    int64_t nowMs = 5000000;
};

TEST_F(LocalUnit, Drq44ReportsRamAndLoadWithOneDecimal)
{
    // This family formats both figures with one decimal: 75.0 and 1.5.
    TelemetryItemList items = DRQ440_setupTelemetry();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->command(), "sysinfo");
    EXPECT_EQ(items[1]->command(), "sysinfo");
    SOIP_Connector conn(ConnectorType::Local, "127.0.0.1", 0, 0);
    EXPECT_EQ(conn.getTelemetry(items), ReturnCode::OK);
    std::string out;
    EXPECT_EQ(DRQ440_formatTelemetry(items, &conn, out), ReturnCode::OK);
    EXPECT_EQ(out, "{\"ram_used\":75.0,\"system_load\":1.5}");

    // Unchanged since the last send: nothing to report.
    conn.commitTelemetry(items);
    // After the commit the same figures are no change, so formatting gives an empty string and
    // logs that nothing is valid.
    EXPECT_EQ(conn.getTelemetry(items), ReturnCode::OK);
    LogCapture log;
    EXPECT_EQ(DRQ440_formatTelemetry(items, &conn, out), ReturnCode::OK);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(log.has(LogLevel::Debug, " No valid items, return empty string"));

    // Only what changed.
    freeRam = 300;
    // With 300 free, 100 of 400 is used, giving 25.0, and only that item is sent.
    EXPECT_EQ(conn.getTelemetry(items), ReturnCode::OK);
    EXPECT_EQ(DRQ440_formatTelemetry(items, &conn, out), ReturnCode::OK);
    EXPECT_EQ(out, "{\"ram_used\":25.0}");
}

TEST_F(LocalUnit, LqReportsRamLoadAndRates)
{
    // Four items: RAM with no decimals, load with two, and the receive and transmit rates, which
    // read 0 after the first reading.
    TelemetryItemList items = Brasko_setupTelemetry();
    ASSERT_EQ(items.size(), 4u);
    SOIP_Connector conn(ConnectorType::Local, "127.0.0.1", 0, 0);
    EXPECT_EQ(conn.getTelemetry(items), ReturnCode::OK);
    std::string out;
    EXPECT_EQ(Brasko_formatTelemetry(items, &conn, out), ReturnCode::OK);
    EXPECT_EQ(out, "{\"ram_used\":75,\"system_load\":1.50,\"net_rx\":0,\"net_tx\":0}");
}

TEST_F(LocalUnit, WithoutSystemInformationOnlyTheRatesAreRead)
{
    // With sysinfo failing, getTelemetry reports ITEMS_FAILED and both sysinfo items show "-",
    // while the rates are still read.
    infoOk = false;
    TelemetryItemList items = Brasko_setupTelemetry();
    SOIP_Connector conn(ConnectorType::Local, "127.0.0.1", 0, 0);
    LogCapture log;
    EXPECT_EQ(conn.getTelemetry(items), ReturnCode::ITEMS_FAILED);
    EXPECT_TRUE(log.hasPrefix(LogLevel::Debug, "sysinfo() failed: "));
    EXPECT_EQ(itemValues(items), (std::map<std::string, std::string>{
                                     {"ram_used", "-"}, {"system_load", "-"}, {"net_rx", "0"}, {"net_tx", "0"}}));
}

// The rate is taken over the time that really passed between two readings.
TEST_F(LocalUnit, NetworkRateUsesTheRealInterval)
{
    // Worked steps: 6000 bytes in 120 s is 50 a second and 840 is 7, and 3000 in 60 s is again 50.
    // 45 bytes in 30 s truncates to 1. A drop from 11500 to 100 in 10 s gives -1140, not clamped
    // at zero. With no time passed the rate is left as it was.
    struct {
        int64_t afterMs;
        int64_t rx;
        int64_t tx;
        const char *rxRate;
        const char *txRate;
    } steps[] = {
        {0, 1000, 2000, "0", "0"},                    // the first reading only sets the start
        {120000, 1000 + 120 * 50, 2000 + 120 * 7, "50", "7"},
        {60000, 7000 + 60 * 50, 2840, "50", "0"},     // half the time, the same traffic per second
        {30000, 10000 + 1500, 2840 + 45, "50", "1"},  // 1.5 bytes a second reads 1
        {10000, 100, 2885, "-1140", "0"},             // the interface restarted
        {0, 500, 2885, "-1140", "0"},                 // no time passed: the last rate stays
    };
    TelemetryItemList items = Brasko_setupTelemetry();
    SOIP_Connector conn(ConnectorType::Local, "127.0.0.1", 0, 0);
    for (const auto &step : steps) {
        SCOPED_TRACE(step.rx);
        nowMs += step.afterMs;
        netDevText = netDev(step.rx, step.tx);
        EXPECT_EQ(conn.getTelemetry(items), ReturnCode::OK);
        auto values = itemValues(items);
        EXPECT_EQ(values["net_rx"], step.rxRate);
        EXPECT_EQ(values["net_tx"], step.txRate);
    }
}

TEST_F(LocalUnit, UnreadableCountersLeaveTheRateAndKeepTheUnitUp)
{
    // 100 bytes in one second make a rate of 100. When the counters can't be read, an error is
    // logged, getTelemetry still returns OK and the rate stays. The next good reading, 400 bytes
    // over two seconds, gives 200, since the failed reading did not move the start point.
    TelemetryItemList items = Brasko_setupTelemetry();
    SOIP_Connector conn(ConnectorType::Local, "127.0.0.1", 0, 0);
    ASSERT_EQ(conn.getTelemetry(items), ReturnCode::OK);
    nowMs += 1000;
    netDevText = netDev(1100, 2000);
    ASSERT_EQ(conn.getTelemetry(items), ReturnCode::OK);
    EXPECT_EQ(itemValues(items)["net_rx"], "100");

    netDevOk = false;
    nowMs += 1000;
    LogCapture log;
    EXPECT_EQ(conn.getTelemetry(items), ReturnCode::OK);
    EXPECT_EQ(itemValues(items)["net_rx"], "100");
    EXPECT_TRUE(log.hasPrefix(LogLevel::Error, "readNetDevBytes: can't read /proc/net/dev: "));

    // Back after two seconds: the rate spans both.
    netDevOk = true;
    nowMs += 1000;
    netDevText = netDev(1500, 2000);
    EXPECT_EQ(conn.getTelemetry(items), ReturnCode::OK);
    EXPECT_EQ(itemValues(items)["net_rx"], "200");
}

TEST(NetDev, CountersOfTheNamedInterface)
{
    // parseNetDevBytes returns -1 and logs an error when the named line is missing or the chosen
    // counter can't be read, while the other direction may still read. The name must start the
    // line after blanks, so " veth0:" and " eth0 :" do not match. A counter must be unsigned
    // digits within the int64 range. Eight counters leave transmit unreadable, as does a NUL byte
    // right after the ninth.
    struct {
        std::string text;
        int64_t rx;
        int64_t tx;
    } cases[] = {
        {netDev(1234, 5678), 1234, 5678},
        // Large counters run into the name on some kernels.
        {"eth0:4294967296 1 0 0 0 0 0 0 9223372036854775807 1 0 0 0 0 0 0\n", 4294967296, INT64_MAX},
        {"  eth0: 1 2 3 4 5 6 7 8 9", 1, 9},
        // Not the wanted interface, or not a line of counters.
        {" veth0: 1 2 3 4 5 6 7 8 9\n", -1, -1},
        {" eth0 : 1 2 3 4 5 6 7 8 9\n", -1, -1},
        {"", -1, -1},
        {"  eth0: 1 2 3 4 5 6 7 8\n", 1, -1},
        {"  eth0:\n", -1, -1},
        {"  eth0: -1 2 3 4 5 6 7 8 -9\n", -1, -1},
        {"  eth0: 1x 2 3 4 5 6 7 8 9\n", -1, 9},
        {"  eth0: 9223372036854775808 2 3 4 5 6 7 8 9\n", -1, 9},
        {std::string("  eth0: 1 2 3 4 5 6 7 8 9\0 10", 30), 1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        LogCapture log;
        EXPECT_EQ(parseNetDevBytes(c.text, "eth0:", NetDirection::Receive), c.rx);
        EXPECT_EQ(parseNetDevBytes(c.text, "eth0:", NetDirection::Transmit), c.tx);
        if (c.rx < 0 || c.tx < 0) {
            EXPECT_TRUE(log.hasPrefix(LogLevel::Error, "readNetDevBytes: "));
        }
    }
}

TEST_F(LocalUnit, LocalDeviceFormatsOnlyWhatChangedAndStaysOnline)
{
    // A device of model LQ8 at the loopback address uses the local readings, and telemetryStartup
    // must bring it online before gathering.
    Device d("SN", "LQ8", "127.0.0.1", "m", "head", "YES");
    ASSERT_TRUE(d.setupTelemetry());
    d.connector = Connector::create("LQ8", "127.0.0.1", 0);
    d.telemetryStartup();
    ASSERT_TRUE(d.online);
    EXPECT_EQ(d.gatherTelemetry(), ReturnCode::OK);
    EXPECT_EQ(d.formatTelemetry(), "{\"ram_used\":75,\"system_load\":1.50,\"net_rx\":0,\"net_tx\":0}");
    EXPECT_EQ(d.status, "online");
    d.markTelemetrySent();
    nowMs += 30000;
    // 1200 more bytes in 30 s give 40 a second, the only change since the mark. Thirty seconds
    // later, with the same counters, the rate is 0, which differs from the sent 40 and is
    // reported.
    netDevText = netDev(1000 + 30 * 40, 2000);
    EXPECT_EQ(d.gatherTelemetry(), ReturnCode::OK);
    EXPECT_EQ(d.formatTelemetry(), "{\"net_rx\":40}");
    d.markTelemetrySent();
    nowMs += 30000;
    EXPECT_EQ(d.gatherTelemetry(), ReturnCode::OK);
    EXPECT_EQ(d.formatTelemetry(), "{\"net_rx\":0}");
    d.telemetryShutdown();
}

} // namespace
} // namespace vexa::telemetry
