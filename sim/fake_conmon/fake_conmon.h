// Stand-in of the conmon server of the local Aurel interface, for the tests
// of the conmon client and of the programs built on it.
//
// The server listens on a unix datagram socket "conmon.server" in a short
// private directory under /tmp (so that the client's own socket path beside
// it stays well under the 108 bytes of a unix address) and answers on its
// own thread: Connect (with the device's name, instance id and a networks
// table on real interface indexes), Register/Deregister, Subscribe/
// Unsubscribe, Set Aurel Device Name, Set Remote Control Allowed, Enable/
// Disable Tx Metering, Send Message and keepalives, each with the request's
// sequence number and opcode. It can play an older server (version 0x1300,
// answering a newer Connect with status 4), answer the next request of an
// opcode with a scripted error status or under a wrong opcode, stay silent, and push events to
// every connected client. Every message it receives is recorded.
//
// The metering sender plays the remote end of the metering channel: it
// sends metering messages to 127.0.0.1 on the client's metering port.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conmon_ipc.h"

namespace fake_conmon {

struct Received {
    std::vector<uint8_t> bytes;
    std::string from;
    uint16_t version = 0;
    uint16_t seqnum = 0;
    uint16_t opcode = 0;
    uint16_t status = 0;
};

struct Options {
    // Version the server speaks; an older one (below 0x1400) answers a
    // Connect of the newer layout with status 4 and its own version.
    uint16_t version = CONMON_IPC_VERSION;
    uint16_t server_flags = 0;
    std::string device_name = "lumi-dev";
    std::string dns_domain_name = "local.";
    // Networks reported in Connect: by default one network on the loopback
    // interface (its real index), 127.0.0.1/8, link up.
    int network_count = 1;
    // Where to bind; empty: "conmon.server" in a private directory. A given
    // path's directory is made when missing and left in place.
    std::string socket_path;
    // False: the server starts silent (as setAnswering(false)), so that not
    // even a Connect sent the moment it binds is answered.
    bool answering = true;
};

class Server {
public:
    explicit Server(const Options &options = Options());
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    const std::string &directory() const { return directory_; }
    const std::string &path() const { return path_; }
    conmon_instance_id instanceId() const { return instance_id_; }
    const conmon_networks &networks() const { return networks_; }

    // Stop answering (requests are still recorded).
    void setAnswering(bool answering);
    // The next request with this opcode is answered with this status.
    void scriptStatus(uint16_t opcode, uint16_t status);
    // The next request with this opcode is answered (status Response) under
    // another opcode, as a confused server would.
    void scriptReplyOpcode(uint16_t opcode, uint16_t reply_opcode);
    // Sends an event to every client that connected and has not gone.
    void pushEvent(const std::vector<uint8_t> &message);

    std::vector<Received> received() const;
    size_t count(uint16_t opcode) const;
    // Waits until count(opcode) reaches n; false on timeout.
    bool waitFor(uint16_t opcode, size_t n, std::chrono::milliseconds timeout) const;
    // Entries of the directory other than the server's own socket.
    std::vector<std::string> otherEntries() const;

private:
    void run();
    void answer(const uint8_t *message, size_t length, const std::string &from);
    void send(const std::vector<uint8_t> &reply, const std::string &to);

    Options options_;
    std::string directory_;
    bool own_directory_ = true;
    std::string path_;
    int fd_ = -1;
    conmon_instance_id instance_id_;
    conmon_networks networks_;
    std::string device_name_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answering_{true};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Received> received_;
    std::map<uint16_t, size_t> counts_;  // of received_, by opcode
    std::map<uint16_t, uint16_t> scripted_;
    std::map<uint16_t, uint16_t> scripted_opcodes_;
    std::set<std::string> clients_;
    std::thread thread_;
};

// Sends metering messages as a remote device's metering channel would: the
// instance id in each head, a rising sequence number, and a total size equal
// to the datagram.
class MeteringSender {
public:
    explicit MeteringSender(const conmon_instance_id &id);
    ~MeteringSender();
    // 0 when the whole datagram was sent to 127.0.0.1:port.
    int send(uint16_t port, const uint8_t *body, size_t length);
    uint16_t lastSeqnum() const { return seqnum_; }

private:
    conmon_instance_id id_;
    uint16_t seqnum_ = 0;
    int fd_ = -1;
};

} // namespace fake_conmon
