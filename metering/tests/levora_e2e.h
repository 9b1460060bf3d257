// What the end-to-end cases of the levora binary share: the simulated
// device's names, the level frames and metering bodies they build, and the
// fixture that skips them where no namespaces can be made.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "conmon_metering_message.h"
#include "device_sim.h"
#include "serial_peer.h"
#include "test_support.h"

namespace levora_e2e {

using namespace std::chrono_literals;
using vexa::test::Bytes;
using vexa::test::Device;
using vexa::test::DeviceOptions;
using vexa::test::SerialPeer;
using vexa::test::TunnelProbe;

inline constexpr auto k_ready_timeout = 15s;
inline constexpr auto k_frame_timeout = 2s;
inline const Bytes k_level_prefix = {'I', 'M', 'E', 'T', 'E', 'R', '_', 'D', 'A', 'T', 'A', ' '};

inline Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

inline Bytes meteringBody(const Bytes &levels)
{
    size_t size = 0;
    Bytes body(2048, 0);
    conmon_metering_message_init(body.data(), 1, static_cast<uint16_t>(levels.size()), 0, &size);
    body.resize(size);
    std::copy(levels.begin(), levels.end(), body.begin() + 3);
    return body;
}

inline Bytes levelFrame(const std::vector<int> &codes)
{
    Bytes frame = k_level_prefix;
    for (int code : codes) {
        frame.push_back(static_cast<uint8_t>(static_cast<int8_t>(code)));
    }
    return frame;
}

class LevoraEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vexa::test::canUseNamespaces()) {
            GTEST_SKIP() << "needs root for private mount and network namespaces";
        }
    }
};

} // namespace levora_e2e
