// A routing container with one device opened on a fake ARCP device over a
// unix socket and brought to ACTIVE, for the tests that read what the device
// holds after its queries; and a routing container in a managed domain with
// a fake ARCP device behind the domain manager's relay.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../core/tests/dapi_fixture.h"
#include "dr_device.h"
#include "dr_devices.h"
#include "fake_arcp_device.h"
#include "fake_arcp_relay.h"
#include "routing_test_device.h"

namespace routing_test {

class FakeDeviceFixture : public RoutingFixture {
protected:
    void TearDown() override
    {
        RoutingFixture::TearDown();
        fake.reset();
    }

    // Starts the fake with this model and opens the device on it; the
    // opening's completion and the requests it sent are cleared.
    void openActive(const vexa::test::ArcpDeviceModel &model)
    {
        fake.emplace(vexa::test::ArcpTransport::Unix, dir.file("fake"), model);
        ASSERT_EQ(dr_device_open_local_unix(devices, fake->path().c_str(), 0, &device), AUD_SUCCESS);
        track(device);
        ASSERT_EQ(dr_device_query_capabilities(device, onComplete, NULL), AUD_SUCCESS);
        ASSERT_TRUE(waitCompletions(1));
        ASSERT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
        completions.clear();
        fake->clearReceived();
    }

    std::optional<vexa::test::FakeArcpDevice> fake;
    dr_device *device = nullptr;
};

// A routing container on a dapi object that has joined a managed domain.
class RoutingInDomainFixture : public dapi_test::DapiFixture {
protected:
    // The proxy answers the connection with the update; the container is
    // made once the dapi object is connected and waits for the domain.
    void joinDomain(const vexa::test::ProxyUpdate &update)
    {
        proxy->setUpdateOnConnect(update);
        ASSERT_EQ(create(), AUD_SUCCESS);
        ASSERT_TRUE(waitConnected());
        ASSERT_EQ(dr_devices_new_dapi(d, &devices), AUD_SUCCESS);
        ASSERT_TRUE(pump([&] { return dr_devices_in_managed_domain(devices) != 0; }));
    }

    // Closes the device and deletes the container.
    void closeRouting()
    {
        if (device)
            dr_device_close(device);
        settle();
        EXPECT_EQ(dr_devices_delete(devices), AUD_SUCCESS);
    }

    void TearDown() override
    {
        closeRouting();
        DapiFixture::TearDown();
    }

    dr_devices *devices = nullptr;
    dr_device *device = nullptr;
};

class FakeDeviceThroughDdmFixture : public RoutingInDomainFixture {
protected:
    // Puts a fake device with this model behind the stand-in proxy under the
    // domain address and joins the managed domain.
    void startBehindProxy(const vexa::test::ArcpDeviceModel &model, const char *name, uint32_t address,
                          uint16_t port)
    {
        vexa::test::ProxyUpdate update;
        update.enrolled = true;
        update.ddmConnected = true;
        update.domainId = dapi_test::kStudioId;
        fake = std::make_unique<vexa::test::FakeArcpDevice>(vexa::test::ArcpTransport::Udp, std::string(), model);
        proxy->addArcpDevice(vexa::test::arcpDeviceBehindProxy(*fake, name, address, port));
        current = this;
        ASSERT_NO_FATAL_FAILURE(joinDomain(update));
    }

    void TearDown() override
    {
        closeRouting();
        proxy->removeArcpDevices();
        DapiFixture::TearDown();
        fake.reset();
    }

    static void onComplete(dr_device *, dr_request *, aud_error result) { current->results.push_back(result); }

    std::unique_ptr<vexa::test::FakeArcpDevice> fake;
    std::vector<aud_error> results;
    static inline FakeDeviceThroughDdmFixture *current = nullptr;
};

} // namespace routing_test
