// A cloud client ready to talk to the stand-in cloud: TELEMETRY_ROOT in a
// temporary directory, the process state configured as start-up leaves it,
// and devices whose connector and telemetry the test controls.
#pragma once

#include "cloud_state.h"
#include "cloud_test_support.h"
#include "connector.h"
#include "device.h"
#include "device_manager.h"
#include "telemetry_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vexa::telemetry::testkit {

// A connector with no device behind it: connected as the test says, with
// events the test queues.
class StubConnector : public Connector {
public:
    StubConnector() : Connector(ConnectorType::Local, "127.0.0.1", 0, 0) {}
    ReturnCode sendCommand(const std::string &, std::string &, uint16_t) override { return ReturnCode::OK; }
    ReturnCode getTelemetry(TelemetryItemList &) override { return ReturnCode::OK; }
    bool isConnected() override { return connected; }
    ReturnCode startTelemetry(TelemetryItemList &) override { return ReturnCode::OK; }
    void stopTelemetry() override {}
    void commitTelemetry(TelemetryItemList &) override { ++commits; }
    bool connected = true;
    // How often the device's telemetry was marked as sent.
    int commits = 0;
};

// The telemetry every stub device formats.
inline std::string g_stubTelemetry = "{\"temp\":41}";

inline ReturnCode formatStub(const TelemetryItemList &, const Connector *, std::string &output)
{
    output = g_stubTelemetry;
    return ReturnCode::OK;
}

// Telemetry as changes that leave once marked as sent, as the real items'
// do: a device committed without its telemetry reaching the cloud has
// nothing left to send.
inline ReturnCode formatUntilCommitted(const TelemetryItemList &, const Connector *connector, std::string &output)
{
    const auto *stub = static_cast<const StubConnector *>(connector);
    output = stub && stub->commits > 0 ? std::string() : g_stubTelemetry;
    return ReturnCode::OK;
}

inline std::unique_ptr<Device> stubDevice(const std::string &serial, const std::string &label, bool child,
                                          const std::string &model = "DRQ44A")
{
    auto device = std::make_unique<Device>(serial, model, "127.0.0.1", "00:11:22:33:44:55", label,
                                           child ? "NO" : "YES");
    device->label = label;
    device->child = child;
    device->online = true;
    device->firmwareVersion = "1.2.3";
    device->cloudModelId = child ? "model-" + model : "";
    device->formatter = formatStub;
    device->connector = std::make_unique<StubConnector>();
    return device;
}

inline StubConnector &stubOf(Device &device)
{
    return static_cast<StubConnector &>(*device.connector);
}

class CloudClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_stubTelemetry = "{\"temp\":41}";
        resetCloudState();
        CloudClientState &state = cloudState();
        state.sleep = [this](std::chrono::seconds s) { slept.push_back(s); };
        state.config.regUrl = bench.cloud.regUrl();
        state.config.partnerId = "P-";
        state.hardwareKeys["DRQ44A"] = "f7e2c049-8d16-4a3b-b5f8-3c9a61e2d07d";
        bench.dir.write("mnt/cfg/telemetry/.keep", "");
        state.devicesFilePath = DeviceManager::devicesFilePath();
        state.webClient = std::make_unique<WebClient>();
        bench.dir.write("etag", "\"bundle-1\"");
        ASSERT_EQ(state.webClient->SetCertificateChain(bench.installedBundle(), bench.dir.file("etag"), nullptr), 0);
        ASSERT_EQ(state.webClient->AddHeader("accept: application/json"), 0);
        ASSERT_EQ(state.webClient->AddHeader("content-type: application/json"), 0);
        bench.cloud.clearRecord();
    }
    void TearDown() override { resetCloudState(); }

    std::string devicesFile() { return bench.dir.read("mnt/cfg/telemetry/xyte-devices.json").value_or(""); }

    // Registers a head (and optionally children) against the stand-in.
    Device &addHead(DeviceManager &dm)
    {
        dm.devices().push_back(stubDevice("S-HEAD", "Head", false));
        return *dm.devices().back();
    }

    CloudBench bench;
    LogCapture logs;
    std::vector<std::chrono::seconds> slept;
};

} // namespace vexa::telemetry::testkit
