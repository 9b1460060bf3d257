// Telemetry client benchmark: 100 simulated peer devices on 127.0.0.x (RQ
// and TQ amplifiers, HQV loudspeakers and VQ endpoints in turn) and
// the stand-in cloud; the client runs 10 passes in a child process of its
// own, so that its figures hold the client alone: peak resident memory,
// CPU time per pass, threads and descriptors after each pass, and requests
// per pass to the cloud. Run it in a network namespace of its own
// (bench/run-telemetry-bench.sh does): the peers' subscription port and the
// status server's port are fixed.
#include "client_installation.h"
#include "cloud_client.h"
#include "cloud_state.h"
#include "fake_family_peers.h"

#include <dirent.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace vexa::telemetry;

namespace {

constexpr int k_devices = 100;
// The families the client polls over the network, one device of each in turn.
const std::string k_models[] = {"RQ3200K", "TQ640", "HQV30Z", "VQ-2KL"};
constexpr int k_modelCount = 4;
constexpr int k_passes = 10;
constexpr uint16_t k_amp_subscription_port = 10088;
// Targets the client must meet on the controller.
constexpr long k_rss_limit_kib = 24 * 1024;

const char k_client_mode[] = "--client";

std::string self()
{
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

std::size_t entriesIn(const char *dir)
{
    std::size_t n = 0;
    if (DIR *d = ::opendir(dir)) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n - 2; // "." and ".."
}

double cpuSeconds()
{
    rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The client's side, in the child process: returns 0 when the targets hold.
int runMeasuredClient(const std::vector<std::pair<std::string, uint16_t>> &peers)
{
    ClientRun run;
    run.loadDevices = [&](DeviceManager &dm) {
        DevicePtr head = Device::create("BENCH-HEAD", "DRQ44A", "127.0.0.1", "00:1d:c1:00:00:00", "Head", "YES", 0);
        if (!head)
            return -1;
        head->label = "Head";
        dm.devices().push_back(std::move(head));
        int n = 0;
        for (const auto &peer : peers) {
            const std::string &model = k_models[n % k_modelCount];
            ++n;
            DevicePtr child = Device::create("CHILD-" + std::to_string(n), model, peer.first, "00:1d:c1:00:01:00",
                                             model + " " + std::to_string(n), "NO", peer.second);
            if (!child)
                continue;
            child->label = model + " " + std::to_string(n);
            child->child = true;
            child->online = true;
            child->firmwareVersion = "3.1.0";
            dm.devices().push_back(std::move(child));
        }
        return 0;
    };
    cloudState().sleep = [](std::chrono::seconds) {};
    int pass = 0;
    double lastCpu = cpuSeconds();
    std::size_t firstThreads = 0;
    std::size_t firstFds = 0;
    bool flat = true;
    run.keepRunning = [&] {
        if (pass > 0) {
            double cpu = cpuSeconds();
            std::size_t threads = entriesIn("/proc/self/task");
            std::size_t fds = entriesIn("/proc/self/fd");
            if (pass == 1) {
                firstThreads = threads;
                firstFds = fds;
            }
            flat = flat && threads <= firstThreads && fds <= firstFds;
            std::printf("pass %2d: cpu %.3f s, threads %zu, descriptors %zu\n", pass, cpu - lastCpu, threads, fds);
            lastCpu = cpu;
        }
        return pass++ < k_passes;
    };
    runClient(run);
    rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory: %ld KiB (target under %ld KiB)\n", usage.ru_maxrss, k_rss_limit_kib);
    std::printf("threads and descriptors flat: %s\n", flat ? "yes" : "no");
    std::fflush(stdout);
    return usage.ru_maxrss < k_rss_limit_kib && flat ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && std::string(argv[1]) == k_client_mode) {
        ::close_range(3, ~0U, 0);
        vexa::sim::ScopedCloudSettings settings(vexa::sim::standInCloudSettings(argv[2], argv[3], argv[4]));
        vexa::sim::ScopedTelemetryRoot root(argv[4]);
        std::vector<std::pair<std::string, uint16_t>> peers;
        for (int i = 5; i + 1 < argc; i += 2)
            peers.emplace_back(argv[i], static_cast<uint16_t>(std::atoi(argv[i + 1])));
        return runMeasuredClient(peers);
    }
    vexa::sim::ClientInstallation installation;
    installation.silenceLog();
    vexa::sim::HeadUnit head;
    head.serial = "BENCH-HEAD";
    head.partnerId = "VX-";
    head.netlist = "bench";
    installation.installHead(head);
    vexa::sim::FakeCloud &cloud = installation.cloud;

    std::vector<std::unique_ptr<vexa::test::FakeAmplifier>> amplifiers;
    std::vector<std::unique_ptr<vexa::test::FakeSpeaker>> speakers;
    std::vector<std::unique_ptr<vexa::test::FakeEndpoint>> endpoints;
    std::vector<std::pair<std::string, uint16_t>> addresses;
    for (int i = 0; i < k_devices; ++i) {
        std::string address = "127.0.0." + std::to_string(2 + i);
        uint16_t port = 0;
        // Each peer is its family's stand-in, answering the family's own
        // commands, in the order the client's device list takes them.
        switch (i % k_modelCount) {
        case 0:
            amplifiers.push_back(std::make_unique<vexa::test::FakeAmplifier>(
                vexa::test::FakeAmplifier::Family::RQ, address, 0, k_amp_subscription_port));
            port = amplifiers.back()->port();
            break;
        case 1:
            amplifiers.push_back(
                std::make_unique<vexa::test::FakeAmplifier>(vexa::test::FakeAmplifier::Family::TQ, address));
            port = amplifiers.back()->port();
            break;
        case 2:
            speakers.push_back(std::make_unique<vexa::test::FakeSpeaker>(address));
            port = speakers.back()->port();
            break;
        default:
            endpoints.push_back(std::make_unique<vexa::test::FakeEndpoint>(address));
            port = endpoints.back()->port();
            break;
        }
        addresses.emplace_back(address, port);
    }

    // The client runs in a fresh process: nothing of the peers' or the
    // cloud's memory, threads or descriptors is counted with it.
    std::vector<std::string> args = {self(), k_client_mode, cloud.entryPoint(), cloud.bundleUrl(),
                                     installation.dir.path()};
    for (const auto &a : addresses) {
        args.push_back(a.first);
        args.push_back(std::to_string(a.second));
    }
    std::vector<char *> childArgv;
    for (auto &a : args)
        childArgv.push_back(a.data());
    childArgv.push_back(nullptr);
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
        ::execv(childArgv[0], childArgv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::size_t requests = cloud.requests().size();
    std::printf("requests to the cloud: %zu in %d passes, %.1f per pass\n", requests, k_passes,
                static_cast<double>(requests) / k_passes);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
