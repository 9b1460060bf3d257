// The start-up failure that takes the dapi object's whole 30 s wait: no
// domain-manager proxy.

#include "tarvos_e2e.h"

namespace tarvos_e2e {
namespace {

TEST_F(TarvosEndToEnd, NoProxyWithinTheWaitEndsStartUp)
{
    DeviceOptions options = bridgeOptions(k_tarvos);
    options.millauProxy = false;
    expectPassed(inDevice(true, options, [](Device &device, SerialPeer *) {
        // Still waiting well into the 30 s.
        EXPECT_FALSE(device.waitExit(25000ms).has_value());
        expectEndedAlone(device, "ERROR: aurelmngr_Open() failed", 15000ms, {"arcp", "arcp.other", "conmon.server"});
        // Nothing past the dapi object was opened.
        EXPECT_EQ(0u, device.arcp()->total());
        EXPECT_EQ(0u, device.conmon()->count(CONMON_IPC_OPCODE_CONNECT));
    }));
}

} // namespace
} // namespace tarvos_e2e
