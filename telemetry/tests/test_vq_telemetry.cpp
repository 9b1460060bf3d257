/*
 * Tests the VQ endpoint family's telemetry, which has a single "state" item. Endpoint_readState
 * sends VERSION and maps the reply to online or offline, and Endpoint_formatTelemetry writes the
 * item as a one-field JSON object. The last test runs the same path over UDP against a fake
 * endpoint and shows that a silent endpoint changes only the state, not the gather result or the
 * device's online flag.
 */
#include "vq_telemetry.h"

#include "device.h"
#include "fake_family_peers.h"
#include "logging.h"
#include "soip_connector.h"
#include "telemetry_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vexa::telemetry {
namespace {

using testkit::LogCapture;
using testkit::ScriptedConnector;

TEST(VqState, OnlineOnlyWhenVersionIsAcknowledged)
{
    // Only a reply that starts with "ACK" at its first character counts as online. A NAK, a
    // leading space, an empty reply or no reply gives offline, and the read returns OK in every
    // case.
    struct {
        const char *reply; // null: no answer
        const char *state;
    } cases[] = {
        {"ACK VERSION 2.1.0", "online"}, {"ACK", "online"}, {"NAK VERSION", "offline"},
        {" ACK", "offline"},             {"", "offline"},   {nullptr, "offline"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply ? c.reply : "no answer");
        ScriptedConnector conn;
        conn.replyIfAny("VERSION", c.reply);
        TelemetryItemList items = Endpoint_setupTelemetry();
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(Endpoint_readState(*items[0], conn, nullptr), ReturnCode::OK);
        EXPECT_EQ(items[0]->toString(), c.state);
        std::string out;
        // The formatter writes the state just read even though it was never committed.
        EXPECT_EQ(Endpoint_formatTelemetry(items, &conn, out), ReturnCode::OK);
        EXPECT_EQ(out, std::string("{\"state\":\"") + c.state + "\"}");
    }
}

TEST(VqFormat, ReportsEveryValidItemChangedOrNot)
{
    TelemetryItemList items = Endpoint_setupTelemetry();
    // The stale text shows that the output is replaced with an empty string when no item is valid,
    // with a Debug note.
    std::string out = "stale";
    LogCapture log;
    EXPECT_EQ(Endpoint_formatTelemetry(items, nullptr, out), ReturnCode::OK);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(log.has(LogLevel::Debug, " -- no items, return empty string"));
    items[0]->setValue("online");
    items[0]->commit();
    EXPECT_EQ(Endpoint_formatTelemetry(items, nullptr, out), ReturnCode::OK);
    EXPECT_EQ(out, "{\"state\":\"online\"}");
}

TEST(VqDevice, SilentEndpointIsOfflineWithoutFailingTheGather)
{
    test::FakeEndpoint endpoint("127.0.0.65");
    Device d("SN", "VQ-2KL", "127.0.0.65", "m", "endpoint", "NO");
    ASSERT_TRUE(d.setupTelemetry());
    d.connector = std::make_unique<SOIP_Connector>(ConnectorType::Udp, "127.0.0.65", endpoint.port(), 0);
    d.telemetryStartup();
    ASSERT_TRUE(d.online);
    EXPECT_EQ(d.gatherTelemetry(), ReturnCode::OK);
    EXPECT_EQ(d.formatTelemetry(), "{\"state\":\"online\"}");

    // An empty answer turns the state to offline, yet the gather returns OK and d.online stays
    // true.
    endpoint.setAnswer("");
    EXPECT_EQ(d.gatherTelemetry(), ReturnCode::OK);
    EXPECT_TRUE(d.online);
    EXPECT_EQ(d.formatTelemetry(), "{\"state\":\"offline\"}");
    d.telemetryShutdown();
}

} // namespace
} // namespace vexa::telemetry
