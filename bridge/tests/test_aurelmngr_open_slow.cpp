// Without the domain-manager proxy the dapi object waits its full 30 s and
// the open fails, having reached nothing else and holding nothing.

#include "aurelmngr_bench.h"

namespace aurelmngr_test {
namespace {

TEST_F(AurelmngrTest, WithoutTheProxyOpenFailsAfterItsWaitHoldingNothing)
{
    inDevice([] {
        mkdir("/var/run/aurel", 0755);
        fake_conmon::Server conmon(atDevicePath(fake_conmon::Options()));
        vexa::test::FakeArcpDevice arcp(vexa::test::ArcpTransport::Unix, k_arcp_default_socket_path);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, aurelmngr_Open());
        auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, 29s);
        EXPECT_LT(waited, 40s);
        EXPECT_EQ(nullptr, aurelmngr_GetRuntime());
        EXPECT_EQ(nullptr, aurelmngr_GetContext()->api);
        EXPECT_EQ(0u, arcp.total());
        EXPECT_TRUE(conmon.received().empty());
    });
}

} // namespace
} // namespace aurelmngr_test
