// The simulated device around a program of this tree (the metering listener
// levora, the serial bridges tarvos and tarvos-lite): the platform services
// at their fixed paths and the main processor on the serial line, with the
// unchanged program binary run among them.
//
// runInDevice forks a child that enters private mount and network
// namespaces: /run (so /var/run) and /tmp on tmpfs, /dev on a tmpfs of its
// own that carries the usual device nodes and the serial peer's pty slave as
// "/dev/ttyS1", and the loopback interface up, so that fixed ports (UDP
// 49494) and paths are the sandbox's alone. Inside, a Device starts the
// domain-manager proxy at "/var/run/aurel/millau_proxy", the conmon server
// at "/var/run/aurel/conmon.server", for the serial bridges the fake ARCP
// device as the local Aurel device at "/var/run/aurel/arcp", and the
// program, and stops all of them when it goes. The namespace has no "eth0",
// so no MII register ioctl is answered there. Needs root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_arcp_device.h"
#include "fake_conmon.h"
#include "fake_millau_proxy.h"
#include "serial_peer.h"

namespace vexa::test {

extern const char *const k_device_serial_path;
extern const char *const k_device_conmon_path;
extern const char *const k_device_proxy_path;
extern const char *const k_device_arcp_path;

// Runs body in a child inside the device's namespaces, with the serial peer
// whose pty is "/dev/ttyS1" (null without a serial line). The peer lives in
// the child alone, so that closing it hangs the line up. program, the binary
// body will run, stays at its path even when it lies below /tmp (a tree
// built there is hidden by the device's own /tmp otherwise); empty when body
// runs code of the test itself against the device's paths. body's result,
// or -1 when the namespaces could not be set up or the child died from a
// signal.
int runInDevice(bool serialLine, const std::string &program, const std::function<int(SerialPeer *serial)> &body);
// The same with several binaries kept at their paths: the program and the
// stand-ins a test runs as processes of their own.
int runInDevice(bool serialLine, const std::vector<std::string> &programs,
                const std::function<int(SerialPeer *serial)> &body);

struct DeviceOptions {
    std::string program;
    // Run the program through this (an emulator such as qemu-arm when the
    // tree is cross-built); empty: the program itself.
    std::string emulator;
    bool conmonServer = true;
    bool millauProxy = true;
    // socket_path is set to the default path.
    fake_conmon::Options conmon;
    // What the proxy reports after every hello it answers (the domain);
    // empty: the proxy's own default, the ad hoc domain.
    std::optional<ProxyUpdate> proxyUpdate;
    // The local Aurel device's ARCP service, served by a fake ARCP device
    // with this model; none when empty.
    std::optional<ArcpDeviceModel> localDevice;
    // Scripts the local device holds before the program starts.
    std::vector<ArcpScript> localDeviceScripts;
    // A file that takes the program's stdout and stderr; empty: the
    // test's own.
    std::string outputPath;
};

// Inside runInDevice: the stand-ins and the running program.
class Device {
public:
    // Starts the stand-ins, then the program; throws std::runtime_error when
    // a stand-in or the program cannot be started.
    explicit Device(const DeviceOptions &options);
    // Stops the program (SIGTERM, then SIGKILL) and the stand-ins.
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    fake_conmon::Server *conmon() { return conmon_.get(); }
    // Ends the conmon server (its socket closes under the program, as when
    // the server dies) and starts a new one at the same path with the same
    // options; false when the device runs none.
    bool restartConmon();
    FakeMillauProxy *proxy() { return proxy_.get(); }
    FakeArcpDevice *arcp() { return arcp_.get(); }
    pid_t pid() const { return pid_; }

    // True while the program runs.
    bool running();
    // The program's exit status once it has ended within the timeout
    // (a signal that ended it reads as 128 + the signal), else nullopt.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    // Polls probe every step until it answers true, the program ends or the
    // timeout passes.
    bool waitReady(const std::function<bool()> &probe, std::chrono::milliseconds timeout);
    // Ends the program; its status.
    int stop();

private:
    std::unique_ptr<FakeMillauProxy> proxy_;
    std::unique_ptr<fake_conmon::Server> conmon_;
    fake_conmon::Options conmonOptions_;
    std::unique_ptr<FakeArcpDevice> arcp_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The metering listener's readiness probe and the tunnel check in one: a
// datagram from a loopback socket to UDP 49494 must come out of the serial
// line as a 'U' frame carrying the socket's address, port and payload, and
// a 'U' frame sent back on the line must reach the socket as that payload.
// Frames of other kinds read meanwhile go to `others` when given.
class TunnelProbe {
public:
    explicit TunnelProbe(SerialPeer &serial);
    ~TunnelProbe();
    TunnelProbe(const TunnelProbe &) = delete;
    TunnelProbe &operator=(const TunnelProbe &) = delete;

    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // The 'U' frame that carries payload to or from this socket.
    Bytes frameFor(const Bytes &payload) const;
    // Sends payload to 127.0.0.1:49494 and waits for its 'U' frame.
    bool toSerial(const Bytes &payload, std::chrono::milliseconds timeout, std::vector<Bytes> *others = nullptr);
    // Sends payload's 'U' frame on the line and waits for the datagram.
    bool fromSerial(const Bytes &payload, std::chrono::milliseconds timeout);
    // Both directions.
    bool roundTrip(const Bytes &payload, std::chrono::milliseconds timeout, std::vector<Bytes> *others = nullptr);
    // A round trip, then the frames already on the line: every frame the
    // program wrote for what it received before the round trip's datagram
    // (a frame owed from one pass goes out at the start of the next, which
    // comes before the returning 'U' frame is read). nullopt when the round
    // trip failed.
    std::optional<std::vector<Bytes>> sync(const Bytes &payload, std::chrono::milliseconds timeout);

private:
    SerialPeer &serial_;
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace vexa::test
