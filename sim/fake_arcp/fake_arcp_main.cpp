// The fake ARCP device as a program of its own, for runs of the programs
// against a peer device by hand or from a script:
//
//   fake_arcp [--unix PATH] [--name NAME] [--tx N] [--rx N] [--page N]
//
// Without --unix it binds 127.0.0.1 on a free port. Once it is ready it
// prints "udp PORT" or "unix PATH" on a line of standard output, and it runs
// until SIGINT or SIGTERM. On the way out it lists every request it
// received on standard error as "seq 0x.... opcode 0x.... length N".
#include "fake_arcp_device.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

constexpr const char *kUsage = "usage: fake_arcp [--unix PATH] [--name NAME] [--tx N] [--rx N] [--page N]\n";
constexpr unsigned long kMaxCount = 512;

bool parseCount(const char *text, uint16_t &out)
{
    char *end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (!*text || *end || value > kMaxCount) {
        return false;
    }
    out = static_cast<uint16_t>(value);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    using namespace vexa::test;
    std::string path;
    std::string name = "fake-arcp";
    uint16_t txCount = 8, rxCount = 8, page = 0;
    for (int i = 1; i < argc; ++i) {
        bool hasValue = i + 1 < argc;
        const char *option = argv[i];
        bool ok = hasValue;
        if (ok && std::strcmp(option, "--unix") == 0) {
            path = argv[++i];
        } else if (ok && std::strcmp(option, "--name") == 0) {
            name = argv[++i];
        } else if (ok && std::strcmp(option, "--tx") == 0) {
            ok = parseCount(argv[++i], txCount);
        } else if (ok && std::strcmp(option, "--rx") == 0) {
            ok = parseCount(argv[++i], rxCount);
        } else if (ok && std::strcmp(option, "--page") == 0) {
            ok = parseCount(argv[++i], page);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    ArcpDeviceModel model = defaultArcpDeviceModel();
    model.tx.clear();
    model.rx.clear();
    model.addChannels(kArcpKindAudio, txCount, rxCount);
    model.name = name;
    model.defaultName = name;
    model.pageSize = page;

    // The device's thread inherits the blocked signals, so that only
    // sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        FakeArcpDevice device(path.empty() ? ArcpTransport::Udp : ArcpTransport::Unix, path, model);
        if (path.empty()) {
            std::printf("udp %u\n", static_cast<unsigned int>(device.port()));
        } else {
            std::printf("unix %s\n", device.path().c_str());
        }
        std::fflush(stdout);
        int received = 0;
        sigwait(&signals, &received);
        for (const ArcpRequestRecord &record : device.received()) {
            std::fprintf(stderr, "seq 0x%04x opcode 0x%04x length %zu\n", static_cast<unsigned int>(record.seqnum),
                         static_cast<unsigned int>(record.opcode), record.bytes.size());
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "fake_arcp: %s\n", error.what());
        return 1;
    }
    return 0;
}
