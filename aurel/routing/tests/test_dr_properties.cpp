// Device properties of a routing device against a scripted device: the
// properties query with its port range follow-up, the items each setter
// sends, the checks that refuse before a request slot is taken, and the
// set response with echoes and refusals.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dr_device_internal.h"
#include "dr_device_kind.h"
#include "dr_device_properties.h"
#include "fake_arcp_device.h"
#include "routing_test_device.h"

using namespace routing_test;

namespace {

// Entries of the availability list that openWith sends during open. openWith stores each one as
// two big-endian 16-bit words, id then flags, and a flags value of 3 sets both bits.
typedef std::pair<uint16_t, uint16_t> Avail;  // {id, flags: 1 available, 2 writable}
// SendsItsItems compares whole vectors of these, so the order of items in a sent array matters as
// much as their values.
typedef std::pair<uint16_t, uint32_t> Item;   // {id, value} with heap values resolved

// This is what openWith answers during open: caps_flags goes into the capabilities reply, avail
// becomes the availability list, and the two versions go into the names response. Cases vary the
// versions to reach version-dependent paths; for example, arcp_version 0x2510 gets no port range
// follow-up.
struct Profile {
    uint16_t arcp_version = 0x2808;
    uint32_t software_version = 0x04010200;
    uint32_t caps_flags = ARCP_CAPABILITY_NAMES_EXTENDED;
    std::vector<Avail> avail;
};

// Marks each listed id with flags 3, so setters pass their availability and writability checks
// unless a case supplies its own list. 0x8304 is in this list even though the properties query
// never asks for it.
std::vector<Avail> allWritable()
{
    std::vector<Avail> avail;
    for (uint16_t id : {0x8204, 0x8205, 0x0210, 0x0211, 0x8301, 0x8302, 0x8306, 0x8304, 0x0310, 0x0311, 0x0303,
                        0x8021, 0x00F0, 0x0022, 0x0201, 0x8060, 0x0063, 0x8218, 0x8219})
        avail.push_back({id, 3});
    return avail;
}

// The {id, value} items of a received property array.
std::vector<Item> itemsOf(const dgcp_header *header)
{
    std::vector<Item> items;
    // Walks items until dgcp_header_get_item returns null, which marks the end of the array. For
    // ids with the heap bit, the inline value is replaced by the one resolved through the header,
    // and a failed lookup fails the test.
    for (unsigned int i = 0;; i++) {
        const uint8_t *item = (const uint8_t *)dgcp_header_get_item(header, i, k_arcp_property_item_size);
        if (!item)
            break;
        uint16_t id = arcp_property_get_id(item);
        uint32_t value = arcp_property_get_value(item);
        if (id & k_arcp_property_heap_bit) {
            EXPECT_EQ(arcp_property_get_heap_value(header, item, &value), AUD_SUCCESS);
        }
        items.push_back({id, value});
    }
    return items;
}

// A response built from property items (string ids take the text).
void addItems(dgcp_packet &packet, const std::vector<Item> &items, const char *text = "")
{
    // The item count is narrowed to uint8_t, so the lists passed here stay under 256 items.
    ASSERT_NE(dgcp_packet_init_array(&packet, (uint8_t)items.size(), k_arcp_property_item_size), 0);
    for (const Item &item : items) {
        // The string id takes the shared text and ignores its value. Other heap ids store the full
        // 32-bit value. Plain ids are cast to uint16_t, so a value above 0xFFFF on such an id
        // would be truncated.
        if (item.first == k_arcp_property_string_id)
            ASSERT_NE(arcp_property_add_heap_string(&packet, item.first, text), nullptr);
        else if (item.first & k_arcp_property_heap_bit)
            ASSERT_NE(arcp_property_add_heap(&packet, item.first, item.second), nullptr);
        else
            ASSERT_NE(arcp_property_add(&packet, item.first, (uint16_t)item.second), nullptr);
    }
}

// The fixture owns a scripted ARCP device on a Unix socket under the test directory and drives a
// routing device to active. Completions and change sets are cleared once open finishes, so each
// test sees only the results of its own calls.
class PropertiesTest : public RoutingFixture {
public:
    // A public static forwarder to onComplete. The case tables are built outside any test body and
    // pass this as their completion callback.
    static void complete(dr_device *device, dr_request *request, aud_error result)
    {
        onComplete(device, request, result);
    }

protected:
    void SetUp() override
    {
        RoutingFixture::SetUp();
        // Constructed in place so each test gets a fresh scripted device bound to the same socket
        // path that openWith connects to.
        fake.emplace(dir.file("arcp"));
    }
    void TearDown() override
    {
        RoutingFixture::TearDown();
        // The scripted device is reset only after the base teardown has run, so it still exists
        // while the base is cleaning up.
        fake.reset();
    }

    // Scripts the open handshake in order: the capabilities query and its reply, the availability
    // request answered from profile.avail, then the names request answered with the profile's
    // versions. Each step waits for the device's next request, so an open sequence in another
    // order fails here. Any missing request returns null after an EXPECT has recorded the failure,
    // which lets callers ASSERT on the pointer.
    dr_device *openWith(const Profile &profile)
    {
        dr_device *device = nullptr;
        EXPECT_EQ(dr_device_open_local_unix(devices, dir.file("arcp").c_str(), 0, &device), AUD_SUCCESS);
        if (!device)
            return nullptr;
        track(device);
        EXPECT_EQ(dr_device_query_capabilities(device, onComplete, NULL), AUD_SUCCESS);
        auto caps = fake->receive();
        EXPECT_TRUE(caps);
        if (!caps)
            return nullptr;
        TestArcpDevice::Caps values;
        values.flags = profile.caps_flags;
        fake->send(TestArcpDevice::capabilities(*caps, values), caps->from);
        auto avail = receiveAfterPass(*fake);
        EXPECT_TRUE(avail && avail->opcode() == ARCP_OP_PROPERTY_AVAILABILITY);
        if (!avail)
            return nullptr;
        // The availability answer is a list packet. Each item is k_arcp_property_item_size long
        // and holds the id and then the flags.
        fake->reply(*avail, DGCP_STATUS_SUCCESS, [&](dgcp_packet &packet) {
            dgcp_packet_init_list(&packet);
            for (const Avail &entry : profile.avail) {
                uint8_t *item = (uint8_t *)dgcp_packet_add_list_item(&packet, k_arcp_property_item_size);
                dgcp_be16_store(item, entry.first);
                dgcp_be16_store(item + 2, entry.second);
            }
        });
        auto names = receiveAfterPass(*fake);
        EXPECT_TRUE(names);
        if (!names)
            return nullptr;
        dgcp_packet packet;
        memset(&packet, 0, sizeof(packet));
        arcp_names_response_init(&packet, names->header(), profile.software_version, profile.arcp_version);
        arcp_names_response_set_names(&packet, "Box1", "Box-default");
        fake->send(packet_bytes(packet), names->from);
        // The one completion expected is the capabilities query, and after it the device must be
        // active.
        EXPECT_TRUE(waitCompletions(1));
        EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
        // Cleared so that tests count only the completions and change notifications caused by
        // their own requests.
        completions.clear();
        changes.clear();
        return device;
    }

    dr_device *openWritable()
    {
        Profile profile;
        profile.avail = allWritable();
        return openWith(profile);
    }

    // Counts the request slots in the device set that are marked in_use. The refusal tests expect
    // 0, which shows the check returned before any slot was claimed.
    int slotsInUse() const
    {
        int used = 0;
        for (uint32_t i = 0; i < devices->num_slots; i++)
            used += devices->slots[i].in_use ? 1 : 0;
        return used;
    }

    // True if any recorded change set has the bit for the given component.
    bool changed(unsigned int bit) const
    {
        for (dr_device_changes set : changes) {
            if (set & DR_DEVICE_CHANGE_BIT(bit))
                return true;
        }
        return false;
    }

    // Held in an optional so it can be built in SetUp and destroyed at a chosen point in TearDown.
    std::optional<TestArcpDevice> fake;
};

// The query asks for ids in its own fixed order, not the availability order, and leaves out the
// available 0x8304. The answer still sets the value for 0x8304. Because arcp_version is 0x2808,
// completion waits for the port range request as well.
TEST_F(PropertiesTest, QueryReadsEveryValueThenThePortRangeOnTheSameSlot)
{
    dr_device *device = openWritable();
    ASSERT_NE(device, nullptr);
    // A freshly opened device has never read its properties, so the component starts out stale.
    ASSERT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_PROPERTIES));
    dr_request *request = nullptr;
    ASSERT_EQ(dr_device_query_component(device, onComplete, &request, DR_DEVICE_COMPONENT_PROPERTIES), AUD_SUCCESS);
    ASSERT_NE(request, nullptr);

    auto query = fake->receive();
    ASSERT_TRUE(query);
    ASSERT_EQ(query->opcode(), ARCP_OP_PROPERTIES);
    // Query items are bare ids of k_arcp_property_id_size each, read until the array ends.
    std::vector<uint16_t> asked;
    for (unsigned int i = 0;; i++) {
        const uint8_t *item = (const uint8_t *)dgcp_header_get_item(query->header(), i, k_arcp_property_id_size);
        if (!item)
            break;
        asked.push_back(dgcp_be16_load(item));
    }
    EXPECT_EQ(asked, (std::vector<uint16_t>{0x0201, 0x8204, 0x8205, 0x0210, 0x0211, 0x8218, 0x8219, 0x8301, 0x8302,
                                            0x8306, 0x0310, 0x0311, 0x0303, 0x8021, 0x00F0, 0x8060, 0x0022,
                                            0x0063}));
    // Time values arrive in nanoseconds: 2000000 on 0x8204 is read back as a transmit latency of
    // 2000 us, 3000000 on 0x8301 as 3000 us, and 500000 on 0x8304 as 500 us. The string item
    // carries "sub-domain-1".
    fake->reply(*query, DGCP_STATUS_SUCCESS, [](dgcp_packet &packet) {
        addItems(packet,
                 {{0x8204, 2000000}, {0x0210, 16}, {0x8301, 3000000}, {0x8304, 500000}, {0x0310, 32},
                  {0x0303, 4}, {0x00F0, 1}, {0x0022, 2}, {0x0201, 3}, {0x8060, 0xEFFF0000u}, {0x0063, 3},
                  {0x8218, 2500000}, {0x8021, 0}},
                 "sub-domain-1");
    });
    auto range = receiveAfterPass(*fake);
    ASSERT_TRUE(range);
    ASSERT_EQ(range->opcode(), ARCP_OP_RX_PORT_RANGE);
    // There is still no completion, because the properties request is not finished until the port
    // range is answered.
    EXPECT_TRUE(completions.empty());
    fake->reply(*range, DGCP_STATUS_SUCCESS, [](dgcp_packet &packet) {
        // The body is four bytes, then the minimum 0x3800 and maximum 0x38FF as big-endian 16-bit
        // values.
        uint8_t body[8] = {0, 0, 0, 0, 0x38, 0x00, 0x38, 0xFF};
        dgcp_packet_add_bytes(&packet, sizeof(body), 0, body);
    });
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].request, request);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_TRUE(changed(DR_DEVICE_COMPONENT_PROPERTIES));
    EXPECT_FALSE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_PROPERTIES));

    EXPECT_EQ(dr_device_get_tx_latency_us(device), 2000u);
    EXPECT_EQ(dr_device_get_tx_fpp(device), 16);
    EXPECT_EQ(dr_device_get_rx_latency_us(device), 3000u);
    EXPECT_EQ(dr_device_get_rx_network_latency_us(device), 500u);
    EXPECT_EQ(dr_device_get_rx_fpp(device), 32);
    EXPECT_EQ(dr_device_get_rx_flow_default_slots(device), 4);
    EXPECT_EQ(dr_device_get_unicast_latency_us(device), 0u);  // not in the answer
    EXPECT_TRUE(dr_device_get_network_loopback(device));
    // 0x0022 with value 2 becomes the first advert scope, and 0x0201 with value 3 the second.
    EXPECT_EQ(dr_device_get_advert_scope_first(device), 2);
    EXPECT_EQ(dr_device_get_advert_scope_second(device), 3);
    // The value 3 on 0x0063 sets both bits that these two getters read.
    EXPECT_TRUE(dr_device_get_0063_bit0(device));
    EXPECT_TRUE(dr_device_get_0063_bit1(device));
    EXPECT_STREQ(dr_device_get_clock_subdomain_name(device), "sub-domain-1");
    uint16_t prefix = 0;
    // The value 0xEFFF0000 on 0x8060 is read back as prefix 0xEFFF, its upper 16 bits.
    EXPECT_EQ(dr_device_get_multicast_prefix(device, &prefix), AUD_SUCCESS);
    EXPECT_EQ(prefix, 0xEFFF);
    uint32_t delay = 0;
    // 2500000 on 0x8218 gives kind 3 a transmit audio delay of 2500 us, while kind 4 reports the
    // delay as unsupported.
    EXPECT_EQ(dr_device_kind_get_tx_audio_delay(dr_device_get_kind(device, 3), &delay), AUD_SUCCESS);
    EXPECT_EQ(delay, 2500u);
    EXPECT_EQ(dr_device_kind_get_tx_audio_delay(dr_device_get_kind(device, 4), &delay), AUD_ERR_NOTSUPPORTED);
    uint16_t min = 0, max = 0;
    EXPECT_EQ(dr_device_get_port_range(device, &min, &max), AUD_SUCCESS);
    EXPECT_EQ(min, 0x3800);
    EXPECT_EQ(max, 0x38FF);
    EXPECT_TRUE(dr_device_port_in_range(device, 0x3810));
    EXPECT_FALSE(dr_device_port_in_range(device, 0x3900));

    // Fresh now: a second query sends nothing.
    request = nullptr;
    // When the component is fresh, the call succeeds but leaves request untouched.
    EXPECT_EQ(dr_device_query_properties(device, onComplete, &request), AUD_SUCCESS);
    EXPECT_EQ(request, nullptr);
    EXPECT_FALSE(fake->receive(50));
}

// At ARCP version 0x2510 the properties answer alone completes the query, with no port range
// request. The port range getter then answers AUD_ERR_VERSION instead of a range.
TEST_F(PropertiesTest, OldDeviceCompletesWithoutPortRangeAndAnswersVersionForIt)
{
    Profile profile;
    profile.arcp_version = 0x2510;
    dr_device *device = openWith(profile);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(dr_device_query_properties(device, onComplete, NULL), AUD_SUCCESS);
    auto query = fake->receive();
    ASSERT_TRUE(query);
    fake->reply(*query, DGCP_STATUS_SUCCESS, [](dgcp_packet &packet) { addItems(packet, {{0x0210, 8}}); });
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_FALSE(fake->receive(50));
    EXPECT_FALSE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_PROPERTIES));
    EXPECT_EQ(dr_device_get_port_range(device, NULL, NULL), AUD_ERR_VERSION);
}

// The port range answer: statuses and bodies, and what each leaves behind.
struct PortRangeCase {
    const char *name;
    uint16_t status;
    // The raw reply body, which is four leading bytes followed by the big-endian minimum and
    // maximum. An empty body means no bytes are added to the reply.
    Bytes body;
    aud_error result;
    uint16_t min;
    uint16_t max;
};

TEST_F(PropertiesTest, PortRangeAnswers)
{
    // Only a full success body sets the range. Status 0x0031 completes successfully with the range
    // at 0, and any other failing status completes with arcp_status_to_result of that status.
    const PortRangeCase cases[] = {
        {"range", DGCP_STATUS_SUCCESS, {0, 0, 0, 0, 0x10, 0x00, 0x10, 0x0F}, AUD_SUCCESS, 0x1000, 0x100F},
        {"not supported clears", 0x0031, {}, AUD_SUCCESS, 0, 0},
        // A body that stops before the maximum is not read past its end.
        {"short body", DGCP_STATUS_SUCCESS, {0, 0, 0, 0, 0x10}, AUD_ERR_INVALIDDATA, 0, 0},
        {"error", 0x0101, {}, arcp_status_to_result(0x0101), 0, 0},
    };
    dr_device *device = openWritable();
    ASSERT_NE(device, nullptr);
    for (const PortRangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Marked stale again, because otherwise the query would answer at once without sending
        // anything, as the first test shows.
        device->stale[DR_DEVICE_COMPONENT_PROPERTIES] = 1;
        device->properties.port_min = 0;
        device->properties.port_max = 0;
        completions.clear();
        ASSERT_EQ(dr_device_query_properties(device, onComplete, NULL), AUD_SUCCESS);
        auto query = fake->receive();
        ASSERT_TRUE(query);
        // The properties request gets the default reply, so only the port range answer varies
        // between cases.
        fake->reply(*query);
        auto range = receiveAfterPass(*fake);
        ASSERT_TRUE(range);
        fake->reply(*range, c.status, [&](dgcp_packet &packet) {
            if (!c.body.empty())
                dgcp_packet_add_bytes(&packet, (uint32_t)c.body.size(), 0, c.body.data());
        });
        ASSERT_TRUE(waitCompletions(1));
        EXPECT_EQ(completions[0].result, c.result);
        EXPECT_EQ(device->properties.port_min, c.min);
        EXPECT_EQ(device->properties.port_max, c.max);
    }
}

// ---- Setters ----

struct SetterCase {
    // name becomes the gtest parameter name. call runs one setter with the static complete
    // callback and must hand back a request. items is the exact SET_PROPERTIES array expected, in
    // order.
    const char *name;
    Profile profile;
    std::function<aud_error(dr_device *, dr_request **)> call;
    std::vector<Item> items;
};

// The default avail argument is evaluated on every call, so each profile gets its own copy of
// allWritable. caps_flags keeps its Profile default.
Profile profileWith(uint16_t version, uint32_t software, std::vector<Avail> avail = allWritable())
{
    Profile profile;
    profile.arcp_version = version;
    profile.software_version = software;
    profile.avail = std::move(avail);
    return profile;
}

// Only adds the parameter interface; each instantiated case runs on a fresh fixture and a fresh
// open.
class PropertySetterTest : public PropertiesTest, public ::testing::WithParamInterface<SetterCase> {
};

// Microsecond arguments go out as nanoseconds, so 1000 us is sent as 1000000. At arcp_version
// 0x2510 the fpp setter sends only its value. With software 0x02090000 the rx performance setter
// appends {0x8304, 1}, but with 0x03000000 it does not. Loopback 5 is sent as 1, and the transmit
// audio delay is accepted at version 0x2803.
const SetterCase k_setter_cases[] = {
    {"tx_performance", profileWith(0x2808, 0x04000000),
     [](dr_device *d, dr_request **r) { return dr_device_set_tx_performance_us(d, PropertiesTest::complete, r, 1000, 16); },
     {{0x8204, 1000000}, {0x0210, 16}}},
    {"rx_latency_apply", profileWith(0x2808, 0x04000000),
     [](dr_device *d, dr_request **r) { return dr_device_set_rx_latency(d, PropertiesTest::complete, r, 250, 1); },
     {{0x8301, 250000}}},
    {"rx_network_latency", profileWith(0x2808, 0x04000000),
     [](dr_device *d, dr_request **r) {
         // 750 us goes out on 0x8304 as 750000, and the trailing 0 adds no second item.
         return dr_device_set_rx_latency_network_us(d, PropertiesTest::complete, r, 750, 0);
     },
     {{0x8304, 750000}}},
    {"rx_fpp_without_apply_on_old_version", profileWith(0x2510, 0x04000000),
     [](dr_device *d, dr_request **r) { return dr_device_set_rx_fpp(d, PropertiesTest::complete, r, 8, 0); },
     {{0x0310, 8}}},
    {"rx_performance_current_software", profileWith(0x2808, 0x03000000),
     [](dr_device *d, dr_request **r) { return dr_device_set_rx_performance_us(d, PropertiesTest::complete, r, 2000, 32); },
     {{0x8301, 2000000}, {0x0310, 32}}},
    {"rx_performance_old_software", profileWith(0x2808, 0x02090000),
     [](dr_device *d, dr_request **r) { return dr_device_set_rx_performance_us(d, PropertiesTest::complete, r, 2000, 32); },
     {{0x8301, 2000000}, {0x0310, 32}, {0x8304, 1}}},
    {"unicast_only_writable", profileWith(0x2808, 0x04000000, {{0x8205, 3}, {0x0310, 3}, {0x0211, 1}}),
     [](dr_device *d, dr_request **r) {
         // With 0x0211 available but not writable, the 4 frames go out on 0x0310 next to 0x8205.
         return dr_device_set_unicast_performance_us(d, PropertiesTest::complete, r, 500, 4);
     },
     {{0x8205, 500000}, {0x0310, 4}}},
    {"unicast_old_software", profileWith(0x2808, 0x02000000, {}),
     [](dr_device *d, dr_request **r) {
         // Software 0x02000000 with an empty availability list still sends one item, {0x8304,
         // 1000}, and nothing for the 4 frames.
         return dr_device_set_unicast_performance_us(d, PropertiesTest::complete, r, 500, 4);
     },
     {{0x8304, 1000}}},
    {"default_slots", profileWith(0x2808, 0x04000000),
     [](dr_device *d, dr_request **r) { return dr_device_set_rx_flow_default_slots(d, PropertiesTest::complete, r, 6); },
     {{0x0303, 6}}},
    {"loopback_needs_no_version", profileWith(0x2510, 0x04000000),
     [](dr_device *d, dr_request **r) { return dr_device_set_network_loopback(d, PropertiesTest::complete, r, 5); },
     {{0x00F0, 1}}},
    {"advert_scope_leaves_out_values_above_3", profileWith(0x2808, 0x04000000),
     [](dr_device *d, dr_request **r) {
         // first is 5, which is above 3, so only second goes out, as {0x0201, 2}.
         uint16_t first = 5, second = 2;
         return dr_device_set_advert_scope(d, PropertiesTest::complete, r, &first, &second);
     },
     {{0x0201, 2}}},
    {"multicast_prefix", profileWith(0x2808, 0x04000000),
     [](dr_device *d, dr_request **r) {
         return dr_device_set_multicast_prefix(d, PropertiesTest::complete, r, 0xEFFF0000u);
     },
     {{0x8060, 0xEFFF0000u}}},
    {"tx_audio_delay", profileWith(0x2803, 0x04000000),
     [](dr_device *d, dr_request **r) { return dr_device_set_tx_audio_delay(d, PropertiesTest::complete, r, 1500); },
     {{0x8218, 1500000}}},
};

// No reply is scripted, so the test checks only the outgoing request and its items.
TEST_P(PropertySetterTest, SendsItsItems)
{
    const SetterCase &c = GetParam();
    dr_device *device = openWith(c.profile);
    ASSERT_NE(device, nullptr);
    dr_request *request = nullptr;
    ASSERT_EQ(c.call(device, &request), AUD_SUCCESS);
    ASSERT_NE(request, nullptr);
    auto sent = fake->receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->opcode(), ARCP_OP_SET_PROPERTIES);
    EXPECT_EQ(itemsOf(sent->header()), c.items);
}

// The case name becomes the test name, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Setters, PropertySetterTest, ::testing::ValuesIn(k_setter_cases),
                         [](const ::testing::TestParamInfo<SetterCase> &info) { return std::string(info.param.name); });

// Checks that answer before a slot is taken: nothing goes out, no slot stays
// in use.
struct RefusalCase {
    // call runs the setter with no request pointer, and result is the error that setter must
    // return immediately.
    const char *name;
    Profile profile;
    std::function<aud_error(dr_device *)> call;
    aud_error result;
};

class PropertyRefusalTest : public PropertiesTest, public ::testing::WithParamInterface<RefusalCase> {
};

// Time limits come from nanoseconds having to fit 32 bits. 5000000 us would be 5000000000 ns, and
// 4294968 us would be 4294968000 ns; both exceed 4294967295, whereas 4294967 us would fit.
// Versions 0x2802 for the audio delay, and 0x2600 for tx performance and rx latency with apply,
// are refused with AUD_ERR_VERSION.
const RefusalCase k_refusal_cases[] = {
    {"advert_scope_both_above_3", profileWith(0x2808, 0x04000000),
     [](dr_device *d) {
         // When both values are above 3, the call is refused outright. When only one is, that
         // value is simply left out, as the setter case shows.
         uint16_t first = 4, second = 7;
         return dr_device_set_advert_scope(d, PropertiesTest::complete, NULL, &first, &second);
     },
     AUD_ERR_INVALIDPARAMETER},
    {"advert_scope_not_writable", profileWith(0x2808, 0x04000000, {{0x0022, 3}, {0x0201, 1}}),
     [](dr_device *d) {
         // With 0x0201 only available, the call is refused even though only first is given and
         // 0x0022 is writable.
         uint16_t first = 1;
         return dr_device_set_advert_scope(d, PropertiesTest::complete, NULL, &first, NULL);
     },
     AUD_ERR_NOTSUPPORTED},
    {"multicast_prefix_not_multicast", profileWith(0x2808, 0x04000000),
     [](dr_device *d) { return dr_device_set_multicast_prefix(d, PropertiesTest::complete, NULL, 0xE0000000u); },
     AUD_ERR_INVALIDDATA},
    {"multicast_prefix_not_available", profileWith(0x2808, 0x04000000, {}),
     [](dr_device *d) { return dr_device_set_multicast_prefix(d, PropertiesTest::complete, NULL, 0xEFFF0000u); },
     AUD_ERR_NOTSUPPORTED},
    {"unicast_nothing_writable", profileWith(0x2808, 0x03000000, {}),
     [](dr_device *d) { return dr_device_set_unicast_performance_us(d, PropertiesTest::complete, NULL, 1, 1); },
     AUD_ERR_NOTSUPPORTED},
    {"tx_audio_delay_old_version", profileWith(0x2802, 0x04000000),
     [](dr_device *d) { return dr_device_set_tx_audio_delay(d, PropertiesTest::complete, NULL, 10); },
     AUD_ERR_VERSION},
    {"tx_performance_old_version", profileWith(0x2600, 0x04000000),
     [](dr_device *d) { return dr_device_set_tx_performance_us(d, PropertiesTest::complete, NULL, 1000, 16); },
     AUD_ERR_VERSION},
    {"rx_latency_apply_old_version", profileWith(0x2600, 0x04000000),
     [](dr_device *d) { return dr_device_set_rx_latency(d, PropertiesTest::complete, NULL, 1000, 1); },
     AUD_ERR_VERSION},
    // Nanoseconds that do not fit 32 bits would reach the device as a much
    // shorter latency.
    {"latency_overflows_nanoseconds", profileWith(0x2808, 0x04000000),
     [](dr_device *d) { return dr_device_set_rx_latency(d, PropertiesTest::complete, NULL, 5000000, 1); },
     AUD_ERR_INVALIDPARAMETER},
    {"tx_audio_delay_overflows_nanoseconds", profileWith(0x2808, 0x04000000),
     [](dr_device *d) { return dr_device_set_tx_audio_delay(d, PropertiesTest::complete, NULL, 4294968); },
     AUD_ERR_INVALIDPARAMETER},
};

// A refusal must return before a request slot is claimed or anything is sent. The slot count stays
// 0 and the scripted device receives nothing within its short wait.
TEST_P(PropertyRefusalTest, AnswersBeforeTakingASlot)
{
    const RefusalCase &c = GetParam();
    dr_device *device = openWith(c.profile);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(c.call(device), c.result);
    EXPECT_EQ(slotsInUse(), 0);
    EXPECT_FALSE(fake->receive(30));
}

INSTANTIATE_TEST_SUITE_P(Refusals, PropertyRefusalTest, ::testing::ValuesIn(k_refusal_cases),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// The reply echoes 0x8204 with 2000000 and names 0x0210 as refused through the item {1, 0x0210}.
// The call completes with AUD_ERR_INVALIDDATA. The echo becomes a 2000 us latency in place of the
// requested 1000, the refused fpp stays 0, and the component is marked stale so it is read again.
TEST_F(PropertiesTest, SetResponseTakesEchoesAndReportsRefusals)
{
    dr_device *device = openWritable();
    ASSERT_NE(device, nullptr);
    // Cleared here so that any stale flag seen afterwards can only come from the set response.
    device->stale[DR_DEVICE_COMPONENT_PROPERTIES] = 0;
    ASSERT_EQ(dr_device_set_tx_performance_us(device, onComplete, NULL, 1000, 16), AUD_SUCCESS);
    auto sent = fake->receive();
    ASSERT_TRUE(sent);
    // The device applied another latency and refused the frames per packet.
    fake->reply(*sent, DGCP_STATUS_SUCCESS,
                [](dgcp_packet &packet) { addItems(packet, {{0x8204, 2000000}, {1, 0x0210}}); });
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_ERR_INVALIDDATA);
    EXPECT_EQ(dr_device_get_tx_latency_us(device), 2000u);
    EXPECT_EQ(dr_device_get_tx_fpp(device), 0);
    EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_PROPERTIES));
    EXPECT_TRUE(changed(DR_DEVICE_COMPONENT_PROPERTIES));
}

TEST_F(PropertiesTest, SetResponseWithoutEchoTakesTheRequestedValues)
{
    dr_device *device = openWritable();
    ASSERT_NE(device, nullptr);
    device->stale[DR_DEVICE_COMPONENT_PROPERTIES] = 0;
    // 3000 us with fpp 0, answered with a bare success reply and no echo.
    ASSERT_EQ(dr_device_set_rx_performance_us(device, onComplete, NULL, 3000, 0), AUD_SUCCESS);
    auto sent = fake->receive();
    ASSERT_TRUE(sent);
    fake->reply(*sent);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    // The receive latency is the unicast latency too; an fpp of 0 is no
    // value, so the properties are read again.
    EXPECT_EQ(dr_device_get_rx_latency_us(device), 3000u);
    EXPECT_EQ(dr_device_get_unicast_latency_us(device), 3000u);
    EXPECT_EQ(dr_device_get_rx_fpp(device), 0);
    EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_PROPERTIES));
}

TEST_F(PropertiesTest, OlderDevicesAreToldToRereadAfterReceiveSettings)
{
    // Without the new opcodes the local device is sent 0x3210 (never 0x1F11)
    // and the request completes without waiting for it.
    Profile profile = profileWith(0x2808, 0x04000000);
    profile.caps_flags = ARCP_CAPABILITY_NAMES_EXTENDED;
    dr_device *device = openWith(profile);
    ASSERT_NE(device, nullptr);
    // fpp 16 with apply 1 on a profile whose caps_flags are only ARCP_CAPABILITY_NAMES_EXTENDED.
    ASSERT_EQ(dr_device_set_rx_fpp(device, onComplete, NULL, 16, 1), AUD_SUCCESS);
    auto sent = fake->receive();
    ASSERT_TRUE(sent);
    fake->reply(*sent);
    // The follow-up appears only after the set reply has been processed. It is never answered, yet
    // the request still completes.
    auto follow = receiveAfterPass(*fake);
    ASSERT_TRUE(follow);
    EXPECT_EQ(follow->opcode(), ARCP_OP_FOLLOW_UP_3210);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    // Nothing more goes out after the follow-up.
    EXPECT_FALSE(fake->receive(30));
}

struct PlainRequestCase {
    // body is the exact request body expected, and empty means the request carries no body bytes.
    const char *name;
    std::function<aud_error(dr_device *)> call;
    uint16_t opcode;
    Bytes body;
};

TEST_F(PropertiesTest, RequestsWithoutProperties)
{
    // The reference level -18 ends the body as 0xFF 0xEE, which is -18 as a big-endian 16-bit
    // two's-complement value.
    const PlainRequestCase cases[] = {
        {"store", [](dr_device *d) { return dr_device_store_config(d, complete, NULL); }, ARCP_OP_STORE_CONFIG, {}},
        {"clear", [](dr_device *d) { return dr_device_clear_config(d, complete, NULL); }, ARCP_OP_CLEAR_CONFIG, {}},
        {"lockdown on", [](dr_device *d) { return dr_device_set_lockdown(d, complete, NULL, 1); },
         ARCP_OP_LOCKDOWN_ON, {}},
        {"lockdown off", [](dr_device *d) { return dr_device_set_lockdown(d, complete, NULL, 0); },
         ARCP_OP_LOCKDOWN_OFF, {}},
        {"reference level", [](dr_device *d) { return dr_device_set_txchannel_signal_reflevel(d, complete, NULL, -18); },
         ARCP_OP_SET_TX_SIGNAL_LEVELS, {1, 1, 0, 1, 0, 0, 0xFF, 0xEE}},
        {"1e40", [](dr_device *d) { return dr_device_send_1e40(d, complete, NULL); }, ARCP_OP_DEVICE_REQUEST_1E40, {}},
        {"1e41", [](dr_device *d) { return dr_device_send_1e41(d, complete, NULL); }, ARCP_OP_DEVICE_REQUEST_1E41, {}},
    };
    dr_device *device = openWritable();
    ASSERT_NE(device, nullptr);
    for (const PlainRequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.call(device), AUD_SUCCESS);
        auto sent = fake->receive();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->opcode(), c.opcode);
        EXPECT_EQ(sent->body(), c.body);
        // Each request is answered and its completion awaited before the next one is sent, so the
        // requests never overlap.
        fake->reply(*sent);
        completions.clear();
        ASSERT_TRUE(waitCompletions(1));
    }
    // Turning lockdown on and then off leaves the lockdown status flag clear.
    EXPECT_EQ(dr_device_get_status_flags(device) & DR_DEVICE_STATUS_LOCKDOWN, 0u);
}

// With a null device, numeric getters give 0 and the name getter gives null. The prefix getter and
// the setter return AUD_ERR_INVALIDPARAMETER, while the port range getter returns
// AUD_ERR_INVALIDSTATE.
TEST_F(PropertiesTest, GettersAnswerNothingBeforeActiveAndForNull)
{
    EXPECT_EQ(dr_device_get_tx_latency_us(NULL), 0u);
    EXPECT_EQ(dr_device_get_clock_subdomain_name(NULL), nullptr);
    uint16_t prefix = 0;
    EXPECT_EQ(dr_device_get_multicast_prefix(NULL, &prefix), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_device_get_port_range(NULL, NULL, NULL), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_device_set_network_loopback(NULL, onComplete, NULL, 1), AUD_ERR_INVALIDPARAMETER);
    dr_device *device = nullptr;
    ASSERT_EQ(dr_device_open_local_unix(devices, dir.file("arcp").c_str(), 0, &device), AUD_SUCCESS);
    track(device);
    // The device is opened but not yet active, so the query is refused and the getter still gives
    // 0.
    EXPECT_EQ(dr_device_query_properties(device, onComplete, NULL), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_device_get_rx_fpp(device), 0);
}

// End to end against the fake ARCP device: the query reads the device's
// properties, a setter changes them on the device, a refused property is
// reported and left to be read again.
TEST_F(PropertiesTest, AgainstTheFakeDevice)
{
    vexa::test::ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
    model.capabilityFlags2 = ARCP_CAPABILITY2_NAMES_BEFORE_ACTIVE;
    vexa::test::FakeArcpDevice device_side(vexa::test::ArcpTransport::Unix, dir.file("fake"), model);
    dr_device *device = nullptr;
    ASSERT_EQ(dr_device_open_local_unix(devices, device_side.path().c_str(), 0, &device), AUD_SUCCESS);
    track(device);
    // The fake device answers every open step itself, so a single awaited completion covers the
    // whole open.
    ASSERT_EQ(dr_device_query_capabilities(device, onComplete, NULL), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    ASSERT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
    completions.clear();

    ASSERT_EQ(dr_device_query_component(device, onComplete, NULL, DR_DEVICE_COMPONENT_PROPERTIES), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    // These are the model's default values read back; the port range comes from rxPortFirst and
    // rxPortLast.
    EXPECT_EQ(dr_device_get_tx_latency_us(device), 1000u);
    EXPECT_EQ(dr_device_get_rx_flow_default_slots(device), 4);
    EXPECT_STREQ(dr_device_get_clock_subdomain_name(device), "sub0");
    uint16_t min = 0, max = 0;
    EXPECT_EQ(dr_device_get_port_range(device, &min, &max), AUD_SUCCESS);
    EXPECT_EQ(min, model.rxPortFirst);
    EXPECT_EQ(max, model.rxPortLast);

    completions.clear();
    ASSERT_EQ(dr_device_set_tx_performance_us(device, onComplete, NULL, 2000, 32), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(dr_device_get_tx_latency_us(device), 2000u);
    EXPECT_EQ(dr_device_get_tx_fpp(device), 32);
    vexa::test::ArcpDeviceModel after = device_side.model();
    // The model stores nanoseconds, so 2000 us appears as 2000000.
    EXPECT_EQ(after.property(0x8204)->value, 2000000u);
    EXPECT_EQ(after.property(0x0210)->value, 32u);

    // A property the device does not let be written is refused.
    device_side.editModel([](vexa::test::ArcpDeviceModel &m) { m.property(0x0303)->flags = 0x1; });
    completions.clear();
    ASSERT_EQ(dr_device_set_rx_flow_default_slots(device, onComplete, NULL, 8), AUD_SUCCESS);
    ASSERT_TRUE(waitCompletions(1));
    EXPECT_EQ(completions[0].result, AUD_ERR_INVALIDDATA);
    // The refused value is not stored: default slots stay 4 and the component goes stale, while
    // the model also keeps 4.
    EXPECT_EQ(dr_device_get_rx_flow_default_slots(device), 4);
    EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_PROPERTIES));
    EXPECT_EQ(device_side.model().property(0x0303)->value, 4u);
}

} // namespace
