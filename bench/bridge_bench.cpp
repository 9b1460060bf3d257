// The serial bridge under a stream of requests: tarvos, unchanged, in the
// simulated device, asked 10,000 requests (or the count given) on its line,
// each as soon as the reply to the one before has ended: device name 0x16,
// device status 0x17, channel configuration 0x0C, and the metering flag
// read (0x08) and set (0x07, on and off in turn). Reports tarvos's CPU time
// per request from its own accounting (/proc/<pid>/stat, and the
// scheduler's nanosecond count in /proc/<pid>/task/*/schedstat), the delay
// from a request's last byte written to its reply's first byte read (p50,
// p99, max) and tarvos's peak resident memory (VmHWM). Every reply is
// checked byte for byte. Needs root (namespaces).
//
// At 19200 baud a 10-byte frame takes 5.2 ms on the wire; the bridge's own
// share of an exchange is held against that.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_line.h"
#include "device_sim.h"
#include "fake_conmon_status.h"
#include "proc_figures.h"

namespace {

using vexa::bench::cpuNanoseconds;
using vexa::bench::cpuTicks;
using vexa::bench::percentile;
using vexa::bench::statusKib;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexa::test::Bytes;

constexpr int k_default_requests = 10000;
constexpr auto k_ready_timeout = 20s;
constexpr auto k_reply_timeout = 2s;
// Where tarvos's log goes inside the device (its own tmpfs).
constexpr const char *k_output_path = "/tmp/tarvos.log";
// The name the local device's 0x00C0 status gives it before the run.
constexpr const char *k_device_name = "lumi-dev";
// Targets the figures are held against.
constexpr double k_cpu_target_us = 100.0;
constexpr double k_p99_target_ms = 1.0;
constexpr long k_rss_target_kib = 4 * 1024;

constexpr uint8_t k_end = 0xC0;
constexpr uint8_t k_esc = 0xDB;
constexpr uint8_t k_esc_end = 0xDC;
constexpr uint8_t k_esc_esc = 0xDD;
constexpr uint8_t k_reply_bit = 0x80;

// One request of the mix and the reply it must get.
struct Kind {
    const char *name;
    uint8_t id;
    Bytes payload;
    // The whole reply frame; empty for 0x17, whose block is taken from
    // its first reply and must then come back the same every time.
    Bytes reply;
};

// The mix, in turn: name, status, channels, metering on, metering read,
// metering off, metering read.
std::vector<Kind> requestMix()
{
    using vexa::test::bridgeFrame;
    Bytes name = {0x96, 37, 1, 0};
    name.insert(name.end(), k_device_name, k_device_name + std::strlen(k_device_name));
    return {
        {"0x16 name", 0x16, {}, bridgeFrame(name, 37)},
        {"0x17 status", 0x17, {}, {}},
        {"0x0C channels", 0x0C, {}, bridgeFrame({0x8C, 6, 1, 0, 1}, 6)},
        {"0x07 on", 0x07, {1}, bridgeFrame({0x87, 5, 1, 0}, 5)},
        {"0x08 read", 0x08, {}, bridgeFrame({0x88, 6, 1, 0, 1}, 6)},
        {"0x07 off", 0x07, {2}, bridgeFrame({0x87, 5, 1, 0}, 5)},
        {"0x08 read", 0x08, {}, bridgeFrame({0x88, 6, 1, 0, 2}, 6)},
    };
}

// ---- The main processor's end, timed ----

// Reads the bridge's frames off the pty master, stamping each with the
// moment its first byte was read: the SLIP END that opens it, or whatever
// first follows the END that closed the frame before.
class TimedReader {
public:
    explicit TimedReader(int fd) : fd_(fd) {}

    struct Frame {
        Bytes bytes;
        Clock::time_point firstByte;
    };

    // The next whole frame, or false when none is complete in time.
    bool next(Frame &out, std::chrono::milliseconds timeout)
    {
        Clock::time_point deadline = Clock::now() + timeout;
        for (;;) {
            if (!frames_.empty()) {
                out = std::move(frames_.front());
                frames_.erase(frames_.begin());
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() < 0) {
                return false;
            }
            pollfd p = {fd_, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return false;
            }
            uint8_t buffer[512];
            ssize_t n = read(fd_, buffer, sizeof(buffer));
            Clock::time_point now = Clock::now();
            if (n <= 0) {
                return false;
            }
            feed(buffer, static_cast<size_t>(n), now);
        }
    }

private:
    void feed(const uint8_t *bytes, size_t length, Clock::time_point now)
    {
        for (size_t i = 0; i < length; i++) {
            if (!started_) {
                started_ = true;
                current_.firstByte = now;
            }
            uint8_t byte = bytes[i];
            if (escaped_) {
                escaped_ = false;
                current_.bytes.push_back(byte == k_esc_end ? k_end : byte == k_esc_esc ? k_esc : byte);
            } else if (byte == k_esc) {
                escaped_ = true;
            } else if (byte != k_end) {
                current_.bytes.push_back(byte);
            } else if (!current_.bytes.empty()) {
                frames_.push_back(std::move(current_));
                current_ = Frame();
                started_ = false;
            }
        }
    }

    int fd_;
    bool started_ = false;
    bool escaped_ = false;
    Frame current_;
    std::vector<Frame> frames_;
};

// ---- The floor ----

// The least a program can do in tarvos's place: wait in select() on the
// line, read what it holds in one call, undo SLIP, check the checksum, and
// write each reply whole in one call (the replies tarvos sends, in the
// mix's order, since the requests come in that order). What it costs and
// how long it takes is what the kernel, the pty and the machine's load add
// on their own.
[[noreturn]] void floorResponder(const std::vector<Kind> &mix, const Bytes &statusReply)
{
    int line = open(vexa::test::k_device_serial_path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (line < 0) {
        _exit(1);
    }
    Bytes frame;
    bool escaped = false;
    size_t next = 0;
    for (;;) {
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(line, &read_set);
        if (select(line + 1, &read_set, nullptr, nullptr, nullptr) <= 0) {
            continue;
        }
        uint8_t buffer[512];
        ssize_t n = read(line, buffer, sizeof(buffer));
        for (ssize_t i = 0; i < n; i++) {
            uint8_t byte = buffer[i];
            if (escaped) {
                escaped = false;
                frame.push_back(byte == k_esc_end ? k_end : k_esc);
                continue;
            }
            if (byte == k_esc) {
                escaped = true;
                continue;
            }
            if (byte != k_end) {
                frame.push_back(byte);
                continue;
            }
            if (!frame.empty() && vexa::test::bridgeFrameIntact(frame)) {
                const Kind &kind = mix[next++ % mix.size()];
                Bytes reply = vexa::test::slipEncode(kind.reply.empty() ? statusReply : kind.reply);
                (void)!write(line, reply.data(), reply.size());
            }
            frame.clear();
        }
    }
}

// ---- The run ----

struct Target {
    pid_t pid = -1;
    const char *name = "tarvos";
};

// Asks 0x16 until the bridge reports the name its local device's 0x00C0
// status gave it: the status has been handled, so every 0x16 of the run
// gets the same reply.
bool nameDevice(vexa::test::Device &device, vexa::test::BridgeLine &line)
{
    Clock::time_point deadline = Clock::now() + k_ready_timeout;
    while (Clock::now() < deadline) {
        if (fake_conmon::isRegistered(*device.conmon(), CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_LOCAL)) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    fake_conmon::DeviceStatus status;
    status.name = k_device_name;
    fake_conmon::ChannelMessage message;
    message.body = fake_conmon::deviceStatus(status);
    message.from = device.conmon()->instanceId();
    if (!fake_conmon::deliver(*device.conmon(), message)) {
        return false;
    }
    const Bytes field = vexa::test::bridgeNameField(k_device_name);
    while (Clock::now() < deadline) {
        std::optional<Bytes> reply = line.exchange(vexa::test::bridgeRequest(0x16), k_reply_timeout);
        if (reply && reply->size() == 37 && Bytes(reply->begin() + 4, reply->begin() + 36) == field) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

int bench(const std::string &program, vexa::test::SerialPeer &serial, int requests, bool floor)
{
    const std::vector<Kind> mix = requestMix();
    std::unique_ptr<vexa::test::Device> device;
    Target target;
    Bytes statusReply;
    if (floor) {
        // The floor answers 0x17 with a block of tarvos's length.
        statusReply = vexa::test::bridgeFrame({0x97, 127, 1, 0}, 127);
        target.name = "floor";
        target.pid = fork();
        if (target.pid == 0) {
            floorResponder(mix, statusReply);
        }
        if (target.pid < 0) {
            std::printf("no process for the floor\n");
            return 1;
        }
    } else {
        vexa::test::DeviceOptions options;
        options.program = program;
        options.localDevice = vexa::test::defaultArcpDeviceModel();
        options.outputPath = k_output_path;
        device = std::make_unique<vexa::test::Device>(options);
        vexa::test::BridgeLine line(serial);
        if (!line.waitReady(*device, k_ready_timeout)) {
            std::printf("tarvos did not answer on its line (exit status %d)\n", device->stop());
            return 1;
        }
        if (!nameDevice(*device, line)) {
            std::printf("tarvos never reported its device's name \"%s\"\n", k_device_name);
            return 1;
        }
        target.pid = device->pid();
    }
    if (serial.pendingBytes() != 0) {
        std::printf("the line is not quiet before the run\n");
        return 1;
    }

    TimedReader reader(serial.masterFd());
    std::vector<double> delays;
    std::map<std::string, std::vector<double>> byKind;
    delays.reserve(static_cast<size_t>(requests));
    int wrong = 0;
    int strays = 0;
    int answered = 0;

    long long ticksBefore = cpuTicks(target.pid);
    long long nsBefore = cpuNanoseconds(target.pid);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < requests; i++) {
        const Kind &kind = mix[static_cast<size_t>(i) % mix.size()];
        Bytes encoded = vexa::test::slipEncode(vexa::test::bridgeRequest(kind.id, kind.payload));
        if (!serial.sendRaw(encoded)) {
            std::printf("request %d (%s) could not be written\n", i, kind.name);
            break;
        }
        Clock::time_point sent = Clock::now();
        TimedReader::Frame frame;
        bool got = false;
        while (reader.next(frame, k_reply_timeout)) {
            if (frame.bytes[0] == (kind.id | k_reply_bit)) {
                got = true;
                break;
            }
            strays++;
        }
        if (!got) {
            std::printf("request %d (%s) got no reply within %lld ms\n", i, kind.name,
                        static_cast<long long>(std::chrono::milliseconds(k_reply_timeout).count()));
            break;
        }
        answered++;
        if (kind.reply.empty() && statusReply.empty()) {
            statusReply = frame.bytes;
        }
        const Bytes &expected = kind.reply.empty() ? statusReply : kind.reply;
        if (frame.bytes != expected || frame.bytes.size() < 3 || !vexa::test::bridgeFrameIntact(frame.bytes) ||
            frame.bytes[2] != 1) {
            wrong++;
        }
        double ms = std::chrono::duration<double, std::milli>(frame.firstByte - sent).count();
        delays.push_back(ms);
        byKind[kind.name].push_back(ms);
    }
    Clock::time_point end = Clock::now();
    long long ticksAfter = cpuTicks(target.pid);
    long long nsAfter = cpuNanoseconds(target.pid);
    long rss = statusKib(target.pid, "VmHWM:");
    long threads = statusKib(target.pid, "Threads:");
    // What is resident at the end, split into the process's own pages and
    // those of the binary and its shared libraries (which every process
    // that maps the same libraries shares).
    long resident = statusKib(target.pid, "VmRSS:");
    long anon = statusKib(target.pid, "RssAnon:");
    long file = statusKib(target.pid, "RssFile:");
    if (floor) {
        kill(target.pid, SIGKILL);
        waitpid(target.pid, nullptr, 0);
    }

    double elapsed = std::chrono::duration<double>(end - start).count();
    double perRequest = answered > 0 ? 1.0 / answered : 0;
    double statUs = 1e6 * static_cast<double>(ticksAfter - ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK)) *
                    perRequest;
    double schedUs = nsBefore >= 0 && nsAfter >= 0 ? 1e-3 * static_cast<double>(nsAfter - nsBefore) * perRequest : -1;
    double p50 = percentile(delays, 0.50);
    double p99 = percentile(delays, 0.99);
    double worst = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());

    std::printf("requests            %d answered of %d in %.2f s (%.0f exchanges a second)\n", answered, requests,
                elapsed, answered / elapsed);
    std::printf("replies             %d not as expected, %d unexpected frames\n", wrong, strays);
    std::printf("%-6s cpu          %.1f us per request by /proc/<pid>/stat (%lld ticks of %ld Hz), %.1f us by "
                "schedstat (target < %.0f us)\n",
                target.name, statUs, ticksAfter - ticksBefore, sysconf(_SC_CLK_TCK), schedUs, k_cpu_target_us);
    std::printf("request -> reply    p50 %.3f ms  p99 %.3f ms  max %.3f ms (target p99 < %.0f ms)\n", p50, p99, worst,
                k_p99_target_ms);
    for (const Kind &kind : mix) {
        auto found = byKind.find(kind.name);
        if (found == byKind.end() || found->second.empty()) {
            continue;
        }
        std::printf("  %-16s %5zu  p50 %.3f ms  p99 %.3f ms\n", kind.name, found->second.size(),
                    percentile(found->second, 0.5), percentile(found->second, 0.99));
        byKind.erase(found);
    }
    int over[3] = {0, 0, 0};
    for (double d : delays) {
        for (int ms = 1; ms <= 3; ms++) {
            over[ms - 1] += d > ms;
        }
    }
    std::printf("delays over 1/2/3 ms: %d %d %d\n", over[0], over[1], over[2]);
    std::printf("%-6s peak rss     %ld KiB, %ld thread(s) (target < %ld KiB)\n", target.name, rss, threads,
                k_rss_target_kib);
    std::printf("  resident at the end %ld KiB: %ld KiB its own (RssAnon), %ld KiB of the binary and shared "
                "libraries (RssFile)\n",
                resident, anon, file);
    double cpu = schedUs >= 0 ? schedUs : statUs;
    bool ok = answered == requests && wrong == 0 && strays == 0 && cpu < k_cpu_target_us && p99 < k_p99_target_ms &&
              rss > 0 && rss < k_rss_target_kib;
    std::printf("%s\n", ok ? "all targets met" : "TARGETS MISSED");
    if (device && !device->running()) {
        std::printf("tarvos left its loop during the run\n");
        return 1;
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // --floor: the minimal responder in tarvos's place (see floorResponder()).
    bool floor = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--floor") {
            floor = true;
        } else {
            args.push_back(arg);
        }
    }
    if (args.empty() || args.size() > 2) {
        std::fprintf(stderr, "usage: %s [--floor] <path of tarvos> [requests]\n", argv[0]);
        return 2;
    }
    std::string program = args[0];
    int requests = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : k_default_requests;
    int status = vexa::test::runInDevice(
        true, program, [&](vexa::test::SerialPeer *serial) { return bench(program, *serial, requests, floor); });
    return status == 0 ? 0 : 1;
}
