// A scripted ARCP device for the routing client tests, answered from the
// test thread: the test takes each request off the device's socket, looks
// at its bytes and sends back exactly the answer it wants (or none), so
// every step of a request's life can be checked in order. The device binds
// a unix datagram socket in a temporary directory, or a UDP socket on
// 127.0.0.1 with a port of the system's choice.
//
// RoutingFixture runs a dr_devices container on an event loop of its own.

#ifndef ROUTING_TEST_DEVICE_H
#define ROUTING_TEST_DEVICE_H

#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "arcp_device.h"
#include "arcp_header.h"
#include "arcp_rxchannel.h"
#include "aud_env.h"
#include "aud_socket.h"
#include "dgcp_packet.h"
#include "dr_device.h"
#include "dr_devices.h"
#include "dr_rxchannel.h"
#include "routing_test_bytes.h"
#include "test_support.h"

namespace routing_test {

// Holds one datagram exactly as it arrived, together with the client address it came from, which
// reply() later answers to. The header accessors read the first k_dgcp_header_size bytes in place,
// and body() copies everything after them.
struct Request {
    Bytes bytes;
    aud_sockaddr from;

    const dgcp_header *header() const { return (const dgcp_header *)bytes.data(); }
    uint16_t opcode() const { return dgcp_header_get_opcode(header()); }
    uint16_t seqnum() const { return dgcp_header_get_seqnum(header()); }
    Bytes body() const { return Bytes(bytes.begin() + k_dgcp_header_size, bytes.end()); }
};

// Owns one socket in fd_ and closes it in the destructor. Each constructor picks the transport:
// the string form binds a unix datagram socket at a path, and the default form binds UDP on
// loopback.
class TestArcpDevice {
public:
    // Unix: bound at path. UDP: 127.0.0.1, ephemeral port.
    explicit TestArcpDevice(const std::string &path)
    {
        aud_sockaddr address;
        EXPECT_EQ(aud_sockaddr_set_unix(&address, path.c_str()), AUD_SUCCESS);
        // Failures here are reported with EXPECT rather than ASSERT, because gtest's fatal
        // assertions cannot be used in a constructor. A failed open therefore lets the test go on
        // and fail later.
        EXPECT_EQ(aud_socket_open_unix(&fd_, AF_UNIX, path.c_str(), NULL), AUD_SUCCESS);
    }

    TestArcpDevice()
    {
        aud_sockaddr address;
        // Port 0 lets the system choose a free port.
        aud_sockaddr_set_inet_loopback(&address, AF_INET, 0);
        EXPECT_EQ(aud_socket_open_bound(&fd_, &address), AUD_SUCCESS);
        aud_sockaddr local;
        // Reads the bound address back to learn the port the system chose; port() hands it to
        // tests that aim the client at this device.
        aud_socket_get_local_address(fd_, &local);
        port_ = aud_sockaddr_get_port(&local);
    }

    ~TestArcpDevice() { aud_socket_close(&fd_); }

    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    // The next request, within the wait.
    std::optional<Request> receive(int waitMs = 1000)
    {
        // A waitMs of 0 only checks whether a datagram is already queued. A timeout or poll error
        // returns nullopt, just as a failed recvfrom does.
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            return std::nullopt;
        Request request;
        request.bytes.resize(k_dgcp_packet_default_capacity);
        // The length is in/out: it goes in as the buffer capacity and comes back as the received
        // size, which the resize below trims the bytes to.
        size_t length = request.bytes.size();
        if (aud_socket_recvfrom(fd_, request.bytes.data(), &length, &request.from) != AUD_SUCCESS)
            return std::nullopt;
        request.bytes.resize(length);
        return request;
    }

    void send(const Bytes &bytes, const aud_sockaddr &to, int from_fd = -1)
    {
        size_t length = bytes.size();
        // from_fd lets a test answer from a different socket, so the reply comes from a source
        // other than the one the client addressed.
        EXPECT_EQ(aud_socket_sendto(from_fd >= 0 ? from_fd : fd_, bytes.data(), &length, &to), AUD_SUCCESS);
    }

    // A response to request: its header with the status, then build's body.
    static Bytes response(const Request &request, uint16_t status,
                          const std::function<void(dgcp_packet &)> &build = nullptr)
    {
        dgcp_packet packet;
        memset(&packet, 0, sizeof(packet));
        // The header starts as a response to the request's header. The length is then set to the
        // header alone, so build appends the body right after it.
        dgcp_header_init_response(dgcp_packet_header(&packet), request.header());
        dgcp_packet_set_length(&packet, k_dgcp_header_size);
        if (build)
            build(packet);
        // Status and length are written after build runs. This way the header length counts
        // whatever body build added, and it overrides any status that build set.
        dgcp_header_set_status(dgcp_packet_header(&packet), status);
        dgcp_header_set_length(dgcp_packet_header(&packet), dgcp_packet_get_length(&packet));
        return packet_bytes(packet);
    }

    void reply(const Request &request, uint16_t status = DGCP_STATUS_SUCCESS,
               const std::function<void(dgcp_packet &)> &build = nullptr)
    {
        send(response(request, status, build), request.from);
    }

    // The capabilities of a plain audio device.
    struct Caps {
        uint32_t flags = ARCP_CAPABILITY_NAMES_EXTENDED;
        uint32_t flags2 = ARCP_CAPABILITY2_NAMES_BEFORE_ACTIVE;
        uint16_t tx_channels = 8;
        uint16_t rx_channels = 16;
        uint16_t interfaces = 1;
    };

    static Bytes capabilities(const Request &request, const Caps &caps)
    {
        dgcp_packet packet;
        memset(&packet, 0, sizeof(packet));
        // Zero-initialised, so any field not set below goes out as 0. Flow slots (4 each way),
        // flows (2 transmit, 4 receive) and transmit labels (0) are fixed rather than taken from
        // Caps.
        uint32_t values[ARCP_CAPS_FIELD_COUNT] = {};
        values[ARCP_CAPS_FLAGS] = caps.flags;
        values[ARCP_CAPS_TX_CHANNELS] = caps.tx_channels;
        values[ARCP_CAPS_RX_CHANNELS] = caps.rx_channels;
        values[ARCP_CAPS_TX_FLOW_SLOTS] = 4;
        values[ARCP_CAPS_RX_FLOW_SLOTS] = 4;
        values[ARCP_CAPS_TX_FLOWS] = 2;
        values[ARCP_CAPS_RX_FLOWS] = 4;
        values[ARCP_CAPS_TX_LABELS] = 0;
        values[ARCP_CAPS_INTERFACES] = caps.interfaces;
        values[ARCP_CAPS_FLAGS2] = caps.flags2;
        arcp_capabilities_response_init(&packet, request.header(), values);
        return packet_bytes(packet);
    }

    static Bytes names(const Request &request, const char *name, const char *default_name)
    {
        dgcp_packet packet;
        memset(&packet, 0, sizeof(packet));
        arcp_names_response_init(&packet, request.header(), 0x04010200u, k_arcp_version_curr);
        arcp_names_response_set_names(&packet, name, default_name);
        return packet_bytes(packet);
    }

    // An old-layout receive channel page of the channels first..last.
    static Bytes rxchannels(const Request &request, uint16_t first, uint16_t last, bool more,
                            const std::function<void(arcp_rxchannel_info &)> &edit = nullptr)
    {
        // A page with more set carries DGCP_STATUS_FLAG | ARCP_STATUS_MORE, telling the client
        // another page follows. The last page is plain success.
        return response(request, more ? (DGCP_STATUS_FLAG | ARCP_STATUS_MORE) : DGCP_STATUS_SUCCESS,
                        [&](dgcp_packet &packet) {
                            // The item count is last - first + 1, so a page for channels 1..8
                            // holds 8 items. An ASSERT failing inside this lambda returns only
                            // from the lambda, and response() still sends what was built.
                            ASSERT_NE(dgcp_packet_init_array(&packet, (uint8_t)(last - first + 1),
                                                             k_arcp_rxchannel_item_size),
                                      0);
                            for (uint16_t id = first; id <= last; id++) {
                                char name[16];
                                // Each channel's default name is "In" plus its id, for example
                                // "In3" for id 3.
                                snprintf(name, sizeof(name), "In%u", id);
                                arcp_rxchannel_info info{};
                                info.id = id;
                                info.default_name = name;
                                info.interface_mask = 1;
                                // edit runs after the defaults, so a test can override any field
                                // of an item, including its id or name.
                                if (edit)
                                    edit(info);
                                ASSERT_NE(arcp_rxchannel_item_add(&packet, &info), nullptr);
                            }
                        });
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// One completion of a request.
struct Completion {
    // One record per onComplete call, in the order the client made them.
    dr_device *device;
    dr_request *request;
    aud_error result;
};

// The C callbacks reach the fixture through the static current, which is set in SetUp and cleared
// in TearDown, so only one fixture may be live at a time. Nothing happens in the client unless the
// test drives its loop with pass(), pump() or settle().
class RoutingFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(aud_env_new_with_loop(&env, NULL), AUD_SUCCESS);
        ASSERT_EQ(dr_devices_new_env(env, &devices), AUD_SUCCESS);
        dr_devices_set_context(devices, this);
        current = this;
    }

    void TearDown() override
    {
        // Closes every device still tracked. settle() then gives the loop time to finish the
        // closings before the container's delete is checked for success.
        for (dr_device *device : open)
            dr_device_close(device);
        open.clear();
        settle();
        EXPECT_EQ(dr_devices_delete(devices), AUD_SUCCESS);
        aud_env_free(env);
        current = nullptr;
    }

    static void onComplete(dr_device *device, dr_request *request, aud_error result)
    {
        current->completions.push_back({device, request, result});
    }

    static void onChanged(dr_device *device, dr_device_changes changes)
    {
        // Every change is recorded; the optional onChange hook lets a test act on it while the
        // loop is still running.
        current->changes.push_back(changes);
        if (current->onChange)
            current->onChange(device, changes);
    }

    // One pass of the container's loop.
    void pass(int32_t usecs = 20000)
    {
        aud_utime timeout = {0, usecs};
        // Runs the container's loop once, waiting at most the given timeout; the default of 20000
        // is 20 ms.
        aud_event_loop_run_once(env->loop, &timeout, NULL);
    }

    // The condition is checked before each pass, so pump returns true at once if it already holds.
    // Because a pass can block for up to 20 ms, limitMs can be overshot by one pass.
    bool pump(const std::function<bool()> &done, int limitMs = 2000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            pass();
        }
        return true;
    }

    // The condition never holds, so settle always spends about 60 ms of passes and returns false;
    // it only drains pending loop work.
    void settle() { pump([] { return false; }, 60); }

    // Uses >= so extra completions do not make the wait fail.
    bool waitCompletions(size_t count) { return pump([&] { return completions.size() >= count; }); }

    // Tracking makes TearDown close the device and routes its changes into changes/onChange.
    dr_device *track(dr_device *device)
    {
        open.push_back(device);
        dr_device_set_changed_callback(device, onChanged);
        return device;
    }

    // For a device the test closed itself. Only the first match is removed, so TearDown does not
    // close it a second time.
    void forget(dr_device *device)
    {
        for (auto it = open.begin(); it != open.end(); ++it) {
            if (*it == device) {
                open.erase(it);
                break;
            }
        }
    }

    // Answers the capability sequence of a device: capabilities, property
    // availability, names.
    void answerOpening(TestArcpDevice &fake, const TestArcpDevice::Caps &caps = TestArcpDevice::Caps(),
                       const char *name = "Box1")
    {
        auto caps_request = fake.receive();
        ASSERT_TRUE(caps_request);
        ASSERT_EQ(caps_request->opcode(), ARCP_OP_CAPABILITIES);
        fake.send(TestArcpDevice::capabilities(*caps_request, caps), caps_request->from);
        auto avail = receiveAfterPass(fake);
        ASSERT_TRUE(avail);
        ASSERT_EQ(avail->opcode(), ARCP_OP_PROPERTY_AVAILABILITY);
        // The availability request must follow capabilities with the next sequence number; the
        // uint16_t cast wraps 65535 to 0.
        EXPECT_EQ(avail->seqnum(), (uint16_t)(caps_request->seqnum() + 1));
        fake.reply(*avail);
        // The names step happens only when the capabilities advertise NAMES_BEFORE_ACTIVE,
        // matching what the client was told.
        if (caps.flags2 & ARCP_CAPABILITY2_NAMES_BEFORE_ACTIVE) {
            auto names = receiveAfterPass(fake);
            ASSERT_TRUE(names);
            ASSERT_EQ(names->opcode(), ARCP_OP_NAMES_EXTENDED);
            fake.send(TestArcpDevice::names(*names, name, "Box-default"), names->from);
        }
    }

    // Lets the client handle what it received, then takes the device's next
    // request.
    std::optional<Request> receiveAfterPass(TestArcpDevice &fake)
    {
        // The client runs on this same thread, so the loop has to run before it can send its next
        // request. Up to 50 passes of 5 ms each are tried, with a non-waiting receive after each.
        for (int i = 0; i < 50; i++) {
            pass(5000);
            auto request = fake.receive(0);
            if (request)
                return request;
        }
        return std::nullopt;
    }

    // The local device, opened on the unix socket and brought to ACTIVE.
    dr_device *openActiveLocal(TestArcpDevice &fake, const TestArcpDevice::Caps &caps = TestArcpDevice::Caps())
    {
        dr_device *device = nullptr;
        // The path must be the one the TestArcpDevice was bound at, dir.file("arcp"). Errors are
        // EXPECTs because this function returns a value, and ASSERT cannot be used in it.
        EXPECT_EQ(dr_device_open_local_unix(devices, dir.file("arcp").c_str(), 0, &device), AUD_SUCCESS);
        if (!device)
            return nullptr;
        track(device);
        dr_request *request = nullptr;
        EXPECT_EQ(dr_device_query_capabilities(device, onComplete, &request), AUD_SUCCESS);
        answerOpening(fake, caps);
        EXPECT_TRUE(waitCompletions(1));
        // Clears the opening's completion and changes, so the test sees only those that its own
        // steps cause.
        completions.clear();
        changes.clear();
        return device;
    }

    vexa::test::TempDir dir;
    aud_env *env = nullptr;
    dr_devices *devices = nullptr;
    std::vector<dr_device *> open;
    std::vector<Completion> completions;
    std::vector<dr_device_changes> changes;
    std::function<void(dr_device *, dr_device_changes)> onChange;
    static inline RoutingFixture *current = nullptr;
};

} // namespace routing_test

#endif
