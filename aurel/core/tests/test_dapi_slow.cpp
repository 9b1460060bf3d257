// Creation of the dapi object when the domain-manager proxy never answers:
// it waits its full 30 s and then fails, leaving nothing behind.

#include "aurel_domain_handler.h"
#include "dapi.h"
#include "fake_millau_proxy.h"
#include "millau_messages.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>

namespace {

struct SilentProxyCase {
    const char *name;
    bool proxyPresent;  // present but silent, or no socket at all
};

void PrintTo(const SilentProxyCase &c, std::ostream *os)
{
    *os << c.name;
}

// One test per case, so that the two 30 s waits run side by side.
class DapiSlow : public ::testing::TestWithParam<SilentProxyCase> {};

TEST_P(DapiSlow, CreationTimesOutAfterThirtySecondsWithoutAnAnswer)
{
    const SilentProxyCase &c = GetParam();
    vexa::test::TempDir dir;
    std::unique_ptr<vexa::test::FakeMillauProxy> proxy;
    if (c.proxyPresent) {
        proxy = std::make_unique<vexa::test::FakeMillauProxy>(dir.file("millau_proxy"));
        proxy->setAnswerHello(false);
    }
    dapi_config *config = dapi_config_new();
    ASSERT_NE(config, nullptr);
    aurel_domain_handler_config_set_millau_path(dapi_config_get_domain_handler_config(config),
                                                dir.file("millau_proxy").c_str());
    dapi *d = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dapi_new_config(config, &d), AUD_ERR_TIMEDOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    dapi_config_free(config);
    EXPECT_EQ(d, nullptr);
    EXPECT_GE(waited, std::chrono::seconds(29));
    EXPECT_LT(waited, std::chrono::seconds(35));
    EXPECT_EQ(aud_env_get_default(), nullptr) << "the default environment is released again";
    if (proxy) {
        EXPECT_GE(proxy->countOpcode(k_millau_opcode_hello, DDP_PACKET_KIND_REQUEST), 10u)
            << "hello again every 3 s while waiting";
    }
}

INSTANTIATE_TEST_SUITE_P(Proxy, DapiSlow,
                         ::testing::Values(SilentProxyCase{"NoSocket", false}, SilentProxyCase{"Silent", true}),
                         [](const ::testing::TestParamInfo<SilentProxyCase> &info) { return info.param.name; });

} // namespace
