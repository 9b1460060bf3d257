// What the Aurel manager asks of the conmon server: the three registrations
// and five queries of the tick, each sent until it succeeded once and never
// while it waits for its answer, the bodies byte for byte, and the interface
// addresses and configurations of the address requests.

#include "aurelmngr_bench.h"

#include <cstring>

namespace aurelmngr_test {
namespace {

const Bytes k_lumivane = text("Lumivane");
const uint16_t k_vendor_class = 0xFFFF;

struct Registration {
    uint16_t channel_type;
    uint16_t direction;
};

std::vector<Registration> registrations(const fake_conmon::Server &server)
{
    std::vector<Registration> out;
    for (const fake_conmon::Received &r : server.received()) {
        Registration reg{};
        uint16_t port = 0;
        if (r.opcode == CONMON_IPC_OPCODE_REGISTER &&
            conmon_ipc_register_get(r.bytes.data(), r.bytes.size(), &reg.channel_type, &reg.direction, &port) ==
                AUD_SUCCESS)
            out.push_back(reg);
    }
    return out;
}

// The bodies of the five periodic queries, in slot order.
const std::vector<Bytes> k_periodic_bodies = {
    // 0x00E1, head value 1000000, its value (flag 0x0008) 1.
    cat({{0x07, 0x31, 0x00, 0xE1}, be32(1000000), be16(0x0008), Bytes(14, 0), be32(1)}),
    cat({{0x07, 0x31, 0x00, 0x61}, be32(1000000)}),
    cat({{0x07, 0x31, 0x00, 0xC1}, be32(1000000)}),
    cat({{0x07, 0x31, 0x00, 0x13}, be32(1000000)}),
    // 0x0015 with no value.
    cat({{0x07, 0x31, 0x00, 0x15}, be32(0), be16(0), be16(0)}),
};

void expectLocalVendorControl(const fake_conmon::SentControl &control, const Bytes &body, const std::string &what)
{
    EXPECT_EQ("", control.target) << what;
    EXPECT_EQ(k_vendor_class, control.message_class) << what;
    EXPECT_EQ(k_lumivane, control.vendor_id) << what;
    EXPECT_EQ(body, control.body) << what;
}

// Leaves every byte of the shared body buffer non-zero, as a long earlier
// body would.
void dirtyBodyBuffer()
{
    memset(aurelmngr_GetContext()->body, 0xEE, sizeof(aurelmngr_GetContext()->body));
}

TEST_F(AurelmngrTest, TickSendsEachRegistrationAndQueryUntilItSucceeded)
{
    inDevice([] {
        Bench bench;
        dirtyBodyBuffer();
        ASSERT_TRUE(bench.openAndSettle());

        std::vector<Registration> regs = registrations(bench.conmon);
        ASSERT_EQ(3u, regs.size());
        EXPECT_EQ(CONMON_CHANNEL_TYPE_STATUS, regs[0].channel_type);
        EXPECT_EQ(CONMON_CHANNEL_DIRECTION_LOCAL, regs[0].direction);
        EXPECT_EQ(CONMON_CHANNEL_TYPE_STATUS, regs[1].channel_type);
        EXPECT_EQ(CONMON_CHANNEL_DIRECTION_REMOTE, regs[1].direction);
        EXPECT_EQ(CONMON_CHANNEL_TYPE_METERING, regs[2].channel_type);
        EXPECT_EQ(CONMON_CHANNEL_DIRECTION_LOCAL, regs[2].direction);
        std::vector<fake_conmon::SentControl> controls = bench.controls();
        ASSERT_EQ(k_periodic_bodies.size(), controls.size());
        for (size_t i = 0; i < controls.size(); i++)
            expectLocalVendorControl(controls[i], k_periodic_bodies[i], "query " + std::to_string(i));

        // Every one succeeded: later ticks send nothing.
        bench.tick();
        bench.tick();
        bench.runUntil([] { return false; }, 100ms);
        EXPECT_EQ(3u, bench.conmon.count(CONMON_IPC_OPCODE_REGISTER));
        EXPECT_EQ(5u, bench.conmon.count(CONMON_IPC_OPCODE_SEND_MESSAGE));
    });
}

TEST_F(AurelmngrTest, TickResendsFailedRequestsButNotThoseAwaitingTheirAnswer)
{
    inDevice([] {
        Bench bench;
        // The first registration (status, local) and the first query
        // (0x00E1) are refused.
        bench.conmon.scriptStatus(CONMON_IPC_OPCODE_REGISTER, CONMON_IPC_STATUS_NOT_SUPPORTED);
        bench.conmon.scriptStatus(CONMON_IPC_OPCODE_SEND_MESSAGE, CONMON_IPC_STATUS_INTERNAL_ERROR);
        ASSERT_EQ(0, aurelmngr_Open());
        const aurelmngr_Context *context = aurelmngr_GetContext();
        auto answered = [&] {
            for (int slot = 0; slot < AURELMNGR_PERIODIC_SLOTS; slot++) {
                bool refused = slot == AURELMNGR_SLOT_STATUS_LOCAL || slot == AURELMNGR_SLOT_QUERY_E1;
                if (context->periodic[slot] != (refused ? nullptr : AURELMNGR_REQUEST_DONE))
                    return false;
            }
            return true;
        };
        ASSERT_TRUE(bench.runUntil(answered));

        // The server now stays silent: the next tick sends the two again,
        // and while they wait for their answers no tick sends them again.
        bench.conmon.setAnswering(false);
        bench.tick();
        EXPECT_TRUE(bench.conmon.waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE, 6, 2s));
        bench.tick();
        bench.runUntil([] { return false; }, 100ms);
        bench.tick();
        bench.runUntil([] { return false; }, 100ms);
        std::vector<Registration> regs = registrations(bench.conmon);
        ASSERT_EQ(4u, regs.size());
        EXPECT_EQ(CONMON_CHANNEL_TYPE_STATUS, regs[3].channel_type);
        EXPECT_EQ(CONMON_CHANNEL_DIRECTION_LOCAL, regs[3].direction);
        std::vector<fake_conmon::SentControl> controls = bench.controls();
        ASSERT_EQ(6u, controls.size());
        expectLocalVendorControl(controls[5], k_periodic_bodies[0], "0x00E1 sent again");
        EXPECT_NE(nullptr, context->periodic[AURELMNGR_SLOT_STATUS_LOCAL]);
        EXPECT_NE(AURELMNGR_REQUEST_DONE, context->periodic[AURELMNGR_SLOT_STATUS_LOCAL]);
    });
}

// ---- Addresses ----

struct SetAddressCase {
    const char *name;
    Bytes address;
    uint8_t interface_index;
    bool sent;
    uint32_t netmask;  // for a sent static address
};

const SetAddressCase k_set_address_cases[] = {
    {"broadcast host", {10, 0, 0, 255}, 0, false, 0},
    {"loopback", {127, 0, 0, 1}, 0, false, 0},
    {"multicast", {224, 0, 0, 1}, 0, false, 0},
    {"network address", {10, 0, 0, 0}, 0, false, 0},
    {"first octet 0 alone", {0, 0, 1, 2}, 0, false, 0},
    {"class E", {240, 1, 2, 3}, 0, false, 0},
    {"class A", {10, 1, 2, 3}, 0, true, 0xFF000000},
    {"last class A", {126, 1, 1, 1}, 0, true, 0xFF000000},
    {"first class B", {128, 0, 0, 1}, 0, true, 0xFFFF0000},
    {"class B", {172, 16, 1, 2}, 0, true, 0xFFFF0000},
    {"last class B", {191, 255, 255, 254}, 0, true, 0xFFFF0000},
    {"class C", {192, 168, 1, 1}, 0, true, 0xFFFFFF00},
    {"last class C", {223, 1, 2, 3}, 0, true, 0xFFFFFF00},
    {"second interface", {192, 168, 2, 1}, 1, true, 0xFFFFFF00},
    {"third interface", {192, 168, 3, 1}, 2, false, 0},
    {"dynamic", {0, 0, 0, 0}, 0, true, 0},
};

TEST_F(AurelmngrTest, SetIpAddressRefusesWhatADeviceMustNotTakeAndSendsTheRest)
{
    inDevice([] {
        BenchOptions options;
        options.conmon.network_count = 2;
        Bench bench(options);
        ASSERT_TRUE(bench.openAndSettle());
        size_t before = bench.controls().size();
        for (const SetAddressCase &c : k_set_address_cases) {
            dirtyBodyBuffer();
            EXPECT_EQ(c.sent ? 0 : -1, aurelmngr_SetIpAddress(c.address.data(), c.interface_index)) << c.name;
            if (!c.sent)
                continue;
            ASSERT_TRUE(bench.conmon.waitFor(CONMON_IPC_OPCODE_SEND_MESSAGE, ++before, 2s)) << c.name;
            std::vector<fake_conmon::SentControl> controls = bench.controls();
            expectLocalVendorControl(controls.back(), interfaceConfig(c.interface_index, c.address, c.netmask),
                                     c.name);
        }
        EXPECT_EQ(before, bench.controls().size());
    });
}

TEST_F(AurelmngrTest, AddressesComeFromTheNetworksTableFirstOctetFirst)
{
    inDevice([] {
        // One network: interface 1 is not there, and nothing may be set on it.
        {
            Bench bench;
            ASSERT_TRUE(bench.openAndSettle());
            uint8_t mac[6] = {};
            uint8_t ip[4] = {};
            EXPECT_EQ(0, aurelmngr_GetMacAddress(mac, 0));
            EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 1}), Bytes(mac, mac + 6));
            EXPECT_EQ(0, aurelmngr_GetIpAddress(ip, 0));
            EXPECT_EQ(Bytes({127, 0, 0, 1}), Bytes(ip, ip + 4));
            EXPECT_EQ(-1, aurelmngr_GetMacAddress(mac, 1));
            EXPECT_EQ(-1, aurelmngr_GetIpAddress(ip, 1));
            const uint8_t address[4] = {192, 168, 2, 1};
            EXPECT_EQ(-1, aurelmngr_SetIpAddress(address, 1));
        }
        // Two networks: interface 1 is the second; 2 is never there.
        BenchOptions options;
        options.conmon.network_count = 2;
        Bench bench(options);
        ASSERT_TRUE(bench.openAndSettle());
        uint8_t mac[6] = {};
        uint8_t ip[4] = {};
        EXPECT_EQ(0, aurelmngr_GetMacAddress(mac, 1));
        EXPECT_EQ(Bytes({0, 0, 0, 0, 0, 2}), Bytes(mac, mac + 6));
        EXPECT_EQ(0, aurelmngr_GetIpAddress(ip, 1));
        EXPECT_EQ(-1, aurelmngr_GetMacAddress(mac, 2));
        EXPECT_EQ(-1, aurelmngr_GetIpAddress(ip, 2));
    });
}

} // namespace
} // namespace aurelmngr_test
