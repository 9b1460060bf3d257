// A test's handle on the fake conmon server run as a process of its own
// (fake-conmon-server): started at a path, asked over a pipe what it
// received and to pass status and metering messages on, and ended as a
// crash would end it, so that a program's recovery from a server that went
// and came back can be tested on the real binaries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace fake_conmon {

// Message bytes as they cross the pipe: lower-case hex, two digits a byte.
std::string toHex(const std::vector<uint8_t> &bytes);
// nullopt for an odd length or a character that is no hex digit.
std::optional<std::vector<uint8_t>> fromHex(const std::string &text);

class ServerProcess {
public:
    // Starts binary (through emulator when not empty) bound at socketPath,
    // answering or silent; throws std::runtime_error when it does not come
    // up.
    ServerProcess(const std::string &binary, const std::string &emulator, const std::string &socketPath,
                  bool answering = true);
    // Ends the server if it still runs.
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // SIGKILL, as a crash: the socket closes and its file stays behind.
    void kill();

    void setAnswering(bool answering);
    size_t count(uint16_t opcode);
    // Polls count(opcode) until it reaches n; false on timeout.
    bool waitFor(uint16_t opcode, size_t n, std::chrono::milliseconds timeout);
    // A connected client holds a registration of the channel type and
    // direction.
    bool isRegistered(uint16_t channelType, uint16_t direction);
    // The local interface's message of that channel type with this body,
    // passed on to the clients registered for it; false without one.
    bool deliver(uint16_t channelType, uint16_t seqnum, const std::vector<uint8_t> &body);
    // Every message received with the opcode, whole.
    std::vector<std::vector<uint8_t>> received(uint16_t opcode);

private:
    std::string ask(const std::string &command);
    std::string readLine();

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
};

} // namespace fake_conmon
