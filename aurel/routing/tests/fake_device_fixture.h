// A routing container with one device opened on a fake ARCP device over a
// unix socket and brought to ACTIVE, for the tests that read what the device
// holds after its queries.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "dr_device.h"
#include "fake_arcp_device.h"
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

} // namespace routing_test
