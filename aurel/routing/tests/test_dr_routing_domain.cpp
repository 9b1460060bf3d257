// Routing through the domain manager: the DDP request ids, the status
// mapping, and what a managed domain refuses or a failed lookup leaves.
// Relays to a device that answers are in test_dr_fake_device.cpp.

#include <gtest/gtest.h>

#include "dr_routing_domain.h"
#include "fake_device_fixture.h"

using namespace dapi_test;

namespace {

// Ids come from one counter per domain: the first is 1, the loop spends 2 to 65534 so the next is
// 65535, and the one after wraps to 1, never 0.
TEST(RoutingDomainIds, RequestIdsRunOneTo65535AndSkipZero)
{
    aud_env *env = nullptr;
    ASSERT_EQ(aud_env_new_with_loop(&env, NULL), AUD_SUCCESS);
    dr_devices *devices = nullptr;
    ASSERT_EQ(dr_devices_new_env(env, &devices), AUD_SUCCESS);
    dr_routing_domain *domain = nullptr;
    ASSERT_EQ(dr_routing_domain_new(devices, &domain), AUD_SUCCESS);
    EXPECT_EQ(dr_routing_domain_next_request_id(domain), 1);
    for (uint32_t i = 2; i < 65535; i++)
        dr_routing_domain_next_request_id(domain);
    EXPECT_EQ(dr_routing_domain_next_request_id(domain), 65535);
    EXPECT_EQ(dr_routing_domain_next_request_id(domain), 1);
    // A fresh domain reports a maximum payload of 1380.
    EXPECT_EQ(dr_routing_domain_get_max_payload(domain), 1380);
    // The domain is freed before the devices it was made from, and the environment last.
    dr_routing_domain_free(domain);
    EXPECT_EQ(dr_devices_delete(devices), AUD_SUCCESS);
    aud_env_free(env);
}

TEST(RoutingDomainIds, DdmStatusesMapToResults)
{
    // Statuses 4, 7 and 1 all land on AUD_ERR_SYSTEM and 2 and 3 share AUD_ERR_INVALIDPARAMETER,
    // so the mapping is not one to one.
    const std::pair<uint16_t, aud_error> cases[] = {
        {2, AUD_ERR_INVALIDPARAMETER}, {3, AUD_ERR_INVALIDPARAMETER}, {4, AUD_ERR_SYSTEM}, {5, AUD_ERR_INVALIDDATA},
        {6, AUD_ERR_POLICY},           {7, AUD_ERR_SYSTEM},           {1, AUD_ERR_SYSTEM},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dr_routing_domain_status_to_result(c.first), c.second) << c.first;
}

// One completion as onComplete recorded it.
struct Done {
    dr_request *request;
    aud_error result;
};

// Each test runs with the device set joined to the managed domain "studio" under kStudioId,
// enrolled and connected to the DDM.
class RoutingThroughDdmTest : public routing_test::RoutingInDomainFixture {
protected:
    void SetUp() override
    {
        DapiFixture::SetUp();
        ProxyUpdate update;
        update.enrolled = true;
        update.ddmConnected = true;
        update.domainId = kStudioId;
        update.domainName = "studio";
        // current must point at this test before joinDomain runs, since the static onComplete
        // reaches the test only through it.
        current = this;
        ASSERT_NO_FATAL_FAILURE(joinDomain(update));
    }

    // Static so it fits the C callback type; it ignores the device and appends request and result
    // to the running test's done.
    static void onComplete(dr_device *, dr_request *request, aud_error result)
    {
        current->done.push_back({request, result});
    }

    std::vector<Done> done;
    // Only one fixture can be current at a time; each SetUp overwrites it.
    static inline RoutingThroughDdmTest *current = nullptr;
};

TEST_F(RoutingThroughDdmTest, OpeningWithAddressesIsRefusedInAManagedDomain)
{
    dr_device_config config;
    dr_device_config_init(&config, "Box1");
    dr_device_config_set_address(&config, 0, 0x0100000A, 0);
    // In a managed domain a config with a set address is refused outright and no device is made.
    EXPECT_EQ(dr_device_open_with_config(devices, &config, &device), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(device, nullptr);
}

TEST_F(RoutingThroughDdmTest, ALookupThatFindsNoArcpDeviceEndsInError)
{
    proxy->setLookupReply(vexa::test::LookupReply::NotFound);
    // Opening by name succeeds at once in RESOLVING; the failed lookup shows only after pump runs
    // the loop until the state becomes ERROR, carrying AUD_ERR_INVALIDDATA.
    ASSERT_EQ(dr_device_open_by_name(devices, "Box1", &device), AUD_SUCCESS);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVING);
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_ERROR; }));
    EXPECT_EQ(dr_device_get_error_code(device), AUD_ERR_INVALIDDATA);
}

TEST_F(RoutingThroughDdmTest, ARefusedLookupEndsInLookupFailure)
{
    proxy->setLookupReply(vexa::test::LookupReply::Refuse);
    // The refusal carries status 6, which the status mapping turns into AUD_ERR_POLICY, the error
    // code checked below.
    proxy->setLookupRefuseStatus(6);
    ASSERT_EQ(dr_device_open_by_name(devices, "Box1", &device), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_ERROR; }));
    EXPECT_EQ(dr_device_get_error_code(device), AUD_ERR_POLICY);
    // The message is a fixed text rather than one derived from the status.
    EXPECT_STREQ(dr_device_get_error_message(device), "Lookup Failure");
}

} // namespace
