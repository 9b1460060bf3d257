// Runs the telemetry client for two passes against simulated peer devices
// and the stand-in cloud, then shows what reached the cloud and what the
// status server answers to "query". Run it in a network namespace of its
// own (sim/run-nimbra.sh does): the status server takes its fixed port.
#include "cloud_client.h"
#include "cloud_settings.h"
#include "cloud_state.h"
#include "fake_cloud.h"
#include "fake_peer.h"
#include "status_server.h"
#include "test_pki.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace vexa::telemetry;

namespace {

constexpr int k_passes = 2;
constexpr uint16_t k_amp_subscription_port = 10088;

// Asks the status server with a plain socket and returns its answer.
std::string queryStatus()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(k_status_server_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return "(status server not reachable)";
    }
    std::string text;
    auto readMessage = [&] {
        text.clear();
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\0')
            text.push_back(c);
    };
    readMessage(); // the greeting
    const char query[] = "\"query\"";
    ::send(fd, query, sizeof query - 1, MSG_NOSIGNAL);
    readMessage();
    ::close(fd);
    return text;
}

} // namespace

int main()
{
    vexa::test::TempDir dir;
    setenv("TELEMETRY_ROOT", dir.path().c_str(), 1);
    vexa::sim::TestPki pki(dir.path());
    vexa::sim::FakeCloud cloud(pki.localhostServer(), pki.caPath());
    CloudSettings settings = builtInCloudSettings();
    settings.entryPoint = cloud.entryPoint();
    settings.caBundleUrl = cloud.bundleUrl();
    settings.workDir = dir.path();
    test_seam::setCloudSettings(settings);

    if (!getenv("NIMBRA_DEMO_LOG"))
        dir.write("mnt/cfg/telemetry/log.cfg", "* GLOBAL:\n    ENABLED = false\n");
    dir.write("mnt/cfg/telemetry/hardware-key", "hw\n");
    dir.write("mnt/cfg/telemetry/serial-id", "DEMO-0001\n");
    dir.write("mnt/cfg/device-model", "DRQ44A\n");
    dir.write("mnt/cfg/fwVersion.txt", "1.4.2\n");
    dir.write("mnt/database/Netlist.txt", "demo\n");
    dir.write("mnt/cfg/telemetry-enabled", "");
    dir.write("ca-etag", "\"bundle-1\"\n");
    dir.write("mnt/cfg/telemetry/xyte.cfg", "{\"reg-url\":\"" + cloud.regUrl() +
                                                "\",\"partner-id\":\"VX-\",\"certificate-path\":\"" + pki.caPath() +
                                                "\",\"ca-etag-path\":\"" + dir.file("ca-etag") + "\"}");

    // Two amplifiers on the loopback network answering every command, each
    // with its subscription port (fixed by the amplifiers' protocol).
    std::vector<std::unique_ptr<vexa::test::FakePeer>> peers;
    std::vector<std::unique_ptr<vexa::test::FakePeer>> subscriptions;
    for (const char *address : {"127.0.0.2", "127.0.0.3"}) {
        peers.push_back(std::make_unique<vexa::test::FakePeer>(vexa::test::FakePeer::Transport::Tcp, address));
        peers.back()->setFallback([](const std::string &) { return vexa::test::PeerReply::line("OK"); });
        subscriptions.push_back(std::make_unique<vexa::test::FakePeer>(vexa::test::FakePeer::Transport::Tcp, address,
                                                                       k_amp_subscription_port));
    }

    ClientRun run;
    run.loadDevices = [&](DeviceManager &dm) {
        DevicePtr head = Device::create("DEMO-0001", "DRQ44A", "127.0.0.1", "00:1d:c1:00:00:01", "Processor", "YES", 0);
        if (!head)
            return -1;
        head->label = "Processor";
        head->firmwareVersion = "1.4.2";
        dm.devices().push_back(std::move(head));
        int n = 1;
        for (auto &peer : peers) {
            DevicePtr amp = Device::create("AMP-000" + std::to_string(n), "RQ34", peer->address(),
                                           "00:1d:c1:00:00:1" + std::to_string(n), "Amp " + std::to_string(n), "NO",
                                           peer->port());
            if (!amp)
                continue;
            amp->label = "Amp " + std::to_string(n++);
            amp->child = true;
            amp->online = true;
            amp->firmwareVersion = "3.1.0";
            dm.devices().push_back(std::move(amp));
        }
        return 0;
    };
    std::string status;
    int pass = 0;
    cloudState().sleep = [](std::chrono::seconds) {};
    run.keepRunning = [&] {
        if (pass == 1)
            status = queryStatus();
        return pass++ < k_passes;
    };
    int exitCode = runClient(run);

    std::cout << "nimbra ran " << k_passes << " passes against " << peers.size()
              << " simulated peers; exit code " << exitCode << "\n\nWhat reached the cloud:\n";
    // Every request; the bodies of registrations and events, and of the
    // first telemetry and batch documents.
    std::vector<std::string> shown;
    for (const auto &r : cloud.requests()) {
        std::cout << "  " << r.method << " " << r.target << " -> " << r.answeredStatus << "\n";
        std::string kind = r.target.find("/children/telemetries") != std::string::npos ? "batch"
                           : r.target.find("/telemetry") != std::string::npos          ? "telemetry"
                                                                                       : "";
        bool first = !kind.empty() && std::find(shown.begin(), shown.end(), kind) == shown.end();
        if ((r.method == "POST" && r.target.rfind("/reg", 0) == 0) || first)
            std::cout << "      " << r.body << "\n";
        if (first)
            shown.push_back(kind);
    }
    std::cout << "\nStatus server's answer to \"query\":\n  " << status << "\n";
    resetCloudState();
    test_seam::resetCloudSettings();
    return 0;
}
