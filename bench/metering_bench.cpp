// The metering listener under load: levora, unchanged, in the simulated
// device, fed metering messages at 1 kHz for 10 s (or the seconds given),
// every other one changing the levels. Reports levora's CPU share of one
// core from its own accounting (/proc/<pid>/stat), the delay from each
// changing metering message to its level frame on the pty (p50, p99, max)
// and levora's peak resident memory (VmHWM). Needs root (namespaces).
//
// Each changing message carries its own index in the eight level codes
// (base 4: one of -3, -9, -40, -99 per level), so every level frame names the
// message it answers even when the reader falls behind.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conmon_metering_message.h"
#include "conmon_traffic.h"
#include "device_sim.h"
#include "proc_figures.h"

namespace {

using vexa::bench::cpuTicks;
using vexa::bench::percentile;
using vexa::bench::statusKib;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::test::Bytes;

constexpr int k_rate_hz = 1000;
constexpr int k_level_count = 8;
constexpr size_t k_prefix_size = 12;
// Level bytes for the digits 0..3 and the codes they become.
constexpr uint8_t k_digit_level[4] = {5, 10, 50, 100};
constexpr int8_t k_digit_code[4] = {-3, -9, -40, -99};
// Targets the figures are held against.
constexpr double k_cpu_target_percent = 5.0;
constexpr double k_p99_target_ms = 2.0;
constexpr long k_rss_target_kib = 4 * 1024;

std::vector<uint8_t> meteringBody(const std::vector<uint8_t> &levels)
{
    size_t size = 0;
    std::vector<uint8_t> body(64, 0);
    conmon_metering_message_init(body.data(), 1, static_cast<uint16_t>(levels.size()), 0, &size);
    body.resize(size);
    const uint8_t *first = conmon_metering_message_get_levels(body.data(), body.size(), 0);
    std::copy(levels.begin(), levels.end(), body.begin() + (first - body.data()));
    return body;
}

std::vector<uint8_t> levelsFor(int index)
{
    std::vector<uint8_t> levels(k_level_count);
    for (int i = 0; i < k_level_count; i++, index /= 4) {
        levels[i] = k_digit_level[index % 4];
    }
    return levels;
}

// The index a level frame carries, or -1.
int indexOf(const Bytes &frame)
{
    if (frame.size() != k_prefix_size + k_level_count || frame[0] != 'I') {
        return -1;
    }
    int index = 0;
    for (int i = k_level_count - 1; i >= 0; i--) {
        int8_t code = static_cast<int8_t>(frame[k_prefix_size + i]);
        int digit = static_cast<int>(std::find(k_digit_code, k_digit_code + 4, code) - k_digit_code);
        if (digit == 4) {
            return -1;
        }
        index = index * 4 + digit;
    }
    return index;
}

// The floor the machine sets: a minimal relay in levora's place that does
// only what levora must (wait in select(), read the metering datagram, map
// its eight levels, write the SLIP level frame when a code changed), so
// that the same figures measured through it show what the kernel, the pty
// and the machine's load add on their own.
[[noreturn]] void relay(int udp)
{
    int line = open(vexa::test::k_device_serial_path, O_RDWR | O_NOCTTY);
    int8_t codes[k_level_count];
    std::fill(codes, codes + k_level_count, k_digit_code[3]);
    uint8_t datagram[2048];
    for (;;) {
        fd_set read;
        FD_ZERO(&read);
        FD_SET(udp, &read);
        if (select(udp + 1, &read, nullptr, nullptr, nullptr) <= 0) {
            continue;
        }
        ssize_t n = recv(udp, datagram, sizeof(datagram), 0);
        const size_t levels = CONMON_MESSAGE_HEAD_SIZE + 3;
        if (n < static_cast<ssize_t>(levels + k_level_count)) {
            continue;
        }
        bool changed = false;
        for (int i = 0; i < k_level_count; i++) {
            int digit = static_cast<int>(std::find(k_digit_level, k_digit_level + 4, datagram[levels + i]) -
                                         k_digit_level);
            if (digit < 4 && codes[i] != k_digit_code[digit]) {
                codes[i] = k_digit_code[digit];
                changed = true;
            }
        }
        if (changed) {
            static const char prefix[] = "IMETER_DATA ";
            Bytes frame(k_prefix_size + k_level_count);
            std::memcpy(frame.data(), prefix, k_prefix_size);
            std::memcpy(frame.data() + k_prefix_size, codes, k_level_count);
            Bytes encoded = vexa::test::slipEncode(frame);
            (void)!write(line, encoded.data(), encoded.size());
        }
    }
}

// levora, or the relay when floor is set: its process id and the port its
// metering messages go to.
struct Target {
    pid_t pid = -1;
    uint16_t port = 0;
    conmon_instance_id instance{};
};

int bench(const std::string &program, vexa::test::SerialPeer &serial, int seconds, bool floor)
{
    std::unique_ptr<vexa::test::Device> device;
    Target target;
    if (floor) {
        int udp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(udp, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            getsockname(udp, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            std::printf("no socket for the relay\n");
            return 1;
        }
        target.port = ntohs(address.sin_port);
        target.pid = fork();
        if (target.pid == 0) {
            relay(udp);
        }
        close(udp);
    } else {
        vexa::test::DeviceOptions options;
        options.program = program;
        device = std::make_unique<vexa::test::Device>(options);
        vexa::test::TunnelProbe probe(serial);
        int attempt = 0;
        if (!device->waitReady(
                [&] { return probe.roundTrip(Bytes{'r', static_cast<uint8_t>(attempt++)}, 200ms); }, 15s)) {
            std::printf("levora did not become ready\n");
            return 1;
        }
        std::optional<uint16_t> port = fake_conmon::registeredMeteringPort(*device->conmon());
        if (!port) {
            std::printf("levora registered no metering port\n");
            return 1;
        }
        target.pid = device->pid();
        target.port = *port;
        target.instance = device->conmon()->instanceId();
    }
    const char *name = floor ? "relay" : "levora";

    const int messages = seconds * k_rate_hz;
    const int changes = messages / 2;
    std::vector<Clock::time_point> sent(changes);
    std::vector<Clock::time_point> framed(changes);
    std::vector<char> seen(changes, 0);
    std::atomic<bool> sending{true};
    std::atomic<int> frames{0};
    std::atomic<int> strays{0};
    std::atomic<int> sentChanges{0};

    std::thread reader([&] {
        while (sending || frames < sentChanges) {
            std::optional<Bytes> frame = serial.readFrame(200ms);
            if (!frame) {
                if (!sending) {
                    break;
                }
                continue;
            }
            Clock::time_point now = Clock::now();
            int index = indexOf(*frame);
            if (index < 0 || index >= changes || seen[index]) {
                strays++;
                continue;
            }
            framed[index] = now;
            seen[index] = 1;
            frames++;
        }
    });

    fake_conmon::MeteringSender sender(target.instance);
    long long ticksBefore = cpuTicks(target.pid);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < messages; i++) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000LL / k_rate_hz));
        // Even messages carry a new index; odd ones repeat it, so they change
        // nothing and must produce no frame.
        int index = i / 2;
        std::vector<uint8_t> body = meteringBody(levelsFor(index));
        if (i % 2 == 0) {
            sent[index] = Clock::now();
            sentChanges++;
        }
        sender.send(target.port, body.data(), body.size());
    }
    Clock::time_point end = Clock::now();
    long long ticksAfter = cpuTicks(target.pid);
    sending = false;
    reader.join();
    long rss = statusKib(target.pid, "VmHWM:");
    if (floor) {
        kill(target.pid, SIGKILL);
        waitpid(target.pid, nullptr, 0);
    }

    std::vector<double> delays;
    for (int i = 0; i < changes; i++) {
        if (seen[i]) {
            delays.push_back(std::chrono::duration<double, std::milli>(framed[i] - sent[i]).count());
        }
    }
    double elapsed = std::chrono::duration<double>(end - start).count();
    double cpu = 100.0 * static_cast<double>(ticksAfter - ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                 elapsed;
    double p50 = percentile(delays, 0.50);
    double p99 = percentile(delays, 0.99);
    double worst = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());

    std::printf("metering messages   %d in %.2f s (%d changing a level)\n", messages, elapsed, changes);
    std::printf("level frames        %zu (missing %d, unexpected %d)\n", delays.size(),
                changes - static_cast<int>(delays.size()), strays.load());
    std::printf("%-6s cpu          %.2f %% of one core (target < %.0f %%)\n", name, cpu, k_cpu_target_percent);
    std::printf("message -> frame    p50 %.3f ms  p99 %.3f ms  max %.3f ms (target p99 < %.0f ms)\n", p50, p99,
                worst, k_p99_target_ms);
    int over[4] = {0, 0, 0, 0};
    for (double d : delays) {
        for (int ms = 1; ms <= 4; ms++) {
            over[ms - 1] += d > ms;
        }
    }
    std::printf("delays over 1/2/3/4 ms: %d %d %d %d\n", over[0], over[1], over[2], over[3]);
    std::printf("%-6s peak rss     %ld KiB (target < %ld KiB)\n", name, rss, k_rss_target_kib);
    bool ok = cpu < k_cpu_target_percent && p99 < k_p99_target_ms && rss > 0 && rss < k_rss_target_kib &&
              static_cast<int>(delays.size()) == changes && strays == 0;
    std::printf("%s\n", ok ? "all targets met" : "TARGETS MISSED");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // --floor: the minimal relay in levora's place (see relay()).
    bool floor = argc > 1 && std::string(argv[1]) == "--floor";
    if (floor) {
        argv++;
        argc--;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s [--floor] <path of levora> [seconds]\n", argv[0]);
        return 2;
    }
    std::string program = argv[1];
    int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    int status = vexa::test::runInDevice(
        true, program, [&](vexa::test::SerialPeer *serial) { return bench(program, *serial, seconds, floor); });
    return status == 0 ? 0 : 1;
}
