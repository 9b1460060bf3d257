// The Aurel manager in the simulated device, run in the test's own process:
// the domain-manager proxy, the conmon server and the local device's ARCP
// service stand at their fixed paths inside a forked child's private mount
// and network namespaces, and every frame the manager sends to the serial
// line is captured from the link's write callback.
//
// Each case runs its body in such a child (runInBridgeDevice); failures in
// the child come back as its exit status. After the body the child checks
// that nothing the manager made is left: no descriptor more than before and,
// under the address sanitizer, no leaked allocation.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/select.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "arcp_header.h"
#include "aurelmngr.h"
#include "aurelmngr_internal.h"
#include "bridge_expected.h"
#include "conmon_traffic.h"
#include "device_sim.h"
#include "fake_arcp_device.h"
#include "fake_conmon_status.h"
#include "fake_dnssd.h"
#include "fake_millau_proxy.h"
#include "sslink.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define AURELMNGR_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AURELMNGR_TEST_LEAK_CHECK 1
#endif
#endif
#ifdef AURELMNGR_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace aurelmngr_test {

using namespace std::chrono_literals;
using bridge_test::be16;
using bridge_test::be32;
using bridge_test::Bytes;
using bridge_test::cat;
using bridge_test::expectBytes;
using bridge_test::gpioFrame;
using bridge_test::interfaceConfig;
using bridge_test::text;
using bridge_test::unslip;
using vexa::test::bridgeFrame;
using vexa::test::bridgeNameField;

// ---- The serial line ----

inline std::vector<Bytes> &lineWrites()
{
    static std::vector<Bytes> writes;
    return writes;
}

inline int captureWrite(const uint8_t *bytes, size_t count)
{
    lineWrites().emplace_back(bytes, bytes + count);
    return 0;
}

// ---- The device ----

inline int openDescriptors()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count - 1;  // the directory's own
}

struct BenchOptions {
    vexa::test::ArcpDeviceModel model = vexa::test::defaultArcpDeviceModel();
    fake_conmon::Options conmon;
};

inline fake_conmon::Options atDevicePath(fake_conmon::Options options)
{
    options.socket_path = vexa::test::k_device_conmon_path;
    return options;
}

// The stand-ins at the device's paths and the manager's line captured. The
// manager is closed first when the bench goes.
class Bench {
public:
    explicit Bench(const BenchOptions &options = BenchOptions())
        : proxy(vexa::test::k_device_proxy_path), conmon(atDevicePath(options.conmon)),
          arcp(vexa::test::ArcpTransport::Unix, k_arcp_default_socket_path, options.model)
    {
        lineWrites().clear();
        sslink_Config config = {nullptr, nullptr, nullptr, captureWrite, nullptr, nullptr, 0};
        sslink_Init(&config);
    }
    ~Bench() { aurelmngr_Close(); }
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    // The directory of the fixed paths, made before any stand-in binds.
    struct Directory {
        Directory() { mkdir("/var/run/aurel", 0755); }
    } directory;
    vexa::test::FakeMillauProxy proxy;
    fake_conmon::Server conmon;
    vexa::test::FakeArcpDevice arcp;

    // One pass of the main loop without the serial line and the tick: the
    // runtime's sockets, a short wait, their callbacks.
    void pass(std::chrono::milliseconds wait = 5ms)
    {
        aud_runtime *runtime = aurelmngr_GetRuntime();
        if (!runtime) {
            std::this_thread::sleep_for(wait);
            return;
        }
        aud_runtime_fdsets set;
        util_FdSetClear(&set);
        aud_utime timeout = {0, 0};
        if (aud_runtime_get_fdsets(runtime, &set, &timeout) != AUD_SUCCESS)
            return;
        struct timeval tv = {0, static_cast<suseconds_t>(std::chrono::microseconds(wait).count())};
        if (select(set.nfds, aud_runtime_fdset(set.read), aud_runtime_fdset(set.write), nullptr, &tv) >= 0)
            aud_runtime_process_fdsets(runtime, &set);
    }

    // Passes until done answers true; false when the timeout passed first.
    bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = 3s)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            pass();
        }
        return true;
    }

    // The tick as if its second had just passed.
    void tick()
    {
        aurelmngr_GetContext()->next_tick = AUD_UTIME_ZERO;
        aurelmngr_Tick();
    }

    // True once the connection is accepted and every periodic slot is done.
    static bool settled()
    {
        const aurelmngr_Context *c = aurelmngr_GetContext();
        if (!c->client || conmon_client_get_connection_state(c->client) != CONMON_CLIENT_LOCAL_CONNECTED)
            return false;
        for (conmon_request *slot : c->periodic) {
            if (slot != AURELMNGR_REQUEST_DONE)
                return false;
        }
        return true;
    }

    // Opens the manager and runs it until its periodic requests are done.
    bool openAndSettle()
    {
        if (aurelmngr_Open() != 0) {
            ADD_FAILURE() << "aurelmngr_Open failed";
            return false;
        }
        bool ok = runUntil(settled);
        EXPECT_TRUE(ok) << "the periodic requests were not all answered";
        return ok;
    }

    // A status message of the local interface (or, with a sender name, of
    // another device) on the status channel.
    bool deliverStatus(const Bytes &body, const std::string &sender = {})
    {
        return bridge_test::deliverStatus(conmon, ++seqnum_, body, sender);
    }

    bool deliverMetering(const Bytes &body) { return bridge_test::deliverMetering(conmon, ++seqnum_, body); }

    // Delivers a 0x00C0 naming the device `marker` and runs until the
    // manager has it: every message delivered before it has been handled.
    bool sync(const std::string &marker)
    {
        fake_conmon::DeviceStatus status;
        status.name = marker;
        if (!deliverStatus(fake_conmon::deviceStatus(status)))
            return false;
        return runUntil([&] {
            uint8_t name[AURELMNGR_NAME_SIZE];
            aurelmngr_GetDeviceName(name);
            return std::string(reinterpret_cast<const char *>(name)) == marker;
        });
    }

    // The frames written to the line since the last call, decoded.
    std::vector<Bytes> takeFrames()
    {
        std::vector<Bytes> frames;
        for (const Bytes &raw : lineWrites())
            frames.push_back(unslip(raw));
        lineWrites().clear();
        return frames;
    }

    // Control messages the server was asked to send, from index `from` on.
    std::vector<fake_conmon::SentControl> controls(size_t from = 0) const
    {
        std::vector<fake_conmon::SentControl> all = fake_conmon::sentControls(conmon);
        return from < all.size() ? std::vector<fake_conmon::SentControl>(all.begin() + from, all.end())
                                 : std::vector<fake_conmon::SentControl>{};
    }

private:
    uint16_t seqnum_ = 0;
};

// Runs body in a child inside the device's namespaces; 0 when it passed
// and left nothing behind.
inline int runInBridgeDevice(const std::function<void()> &body)
{
    return vexa::test::runInDevice(false, "", [&](vexa::test::SerialPeer *) {
        // The stand-in of the DNS-SD client library serves the Aurel API
        // here; no daemon is reached.
        fake_dnssd::reset();
        int descriptors = openDescriptors();
        body();
        aurelmngr_Close();
        EXPECT_EQ(descriptors, openDescriptors()) << "descriptors left open";
#ifdef AURELMNGR_TEST_LEAK_CHECK
        EXPECT_EQ(0, __lsan_do_recoverable_leak_check()) << "allocations leaked";
#endif
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

class AurelmngrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vexa::test::canUseNamespaces())
            GTEST_SKIP() << "needs root for private mount and network namespaces";
    }

    // The case's body in the device; its own failures are printed above.
    static void inDevice(const std::function<void()> &body)
    {
        int status = runInBridgeDevice(body);
        EXPECT_EQ(0, status) << "the case failed inside the device";
    }
};

} // namespace aurelmngr_test
