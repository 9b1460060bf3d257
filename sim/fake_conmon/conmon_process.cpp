/*
 * Runs the server binary as a child process whose stdin and stdout are pipes, and talks to it in
 * one-line text commands. Each ask() writes a command line and reads one reply line. count,
 * registered, deliver, received and answer build on ask. An empty reply stands for timeout, end of
 * file, a write failure or a killed child alike. The constructor blocks until the child prints
 * "ready".
 */
#include "conmon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace fake_conmon {

namespace {

// Long enough for a server under an emulator to start or answer.
constexpr std::chrono::milliseconds k_reply_timeout{10000};

} // namespace

// Emits two lower-case digits per byte, high nibble first: 0xA5 becomes "a5".
std::string toHex(const std::vector<uint8_t> &bytes)
{
    static const char k_digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : bytes) {
        out += k_digits[byte >> 4];
        out += k_digits[byte & 0x0F];
    }
    return out;
}

// "0aff" gives {0x0a, 0xff}, and "abc" gives nullopt. An empty string gives an empty vector, not
// nullopt.
std::optional<std::vector<uint8_t>> fromHex(const std::string &text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// With SIGPIPE ignored, a write to a dead child returns -1 instead of killing the test process.
ServerProcess::ServerProcess(const std::string &binary, const std::string &emulator, const std::string &socketPath,
                             bool answering)
{
    // A server that died on its own must fail the test's next question,
    // not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // Both pipes are close-on-exec, so only the dup2'd copies reach the child. dup2 clears that
    // flag on stdin and stdout.
    if (pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("fake conmon process: no pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error("fake conmon process: no pipe");
    }
    std::vector<std::string> args;
    // With an emulator, it becomes argv[0] and runs the binary as its first argument.
    if (!emulator.empty())
        args.push_back(emulator);
    args.push_back(binary);
    args.push_back(socketPath);
    if (!answering)
        args.push_back("--silent");
    // argv points into the strings of args, so args must outlive the spawn call.
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // posix_spawnp looks argv[0] up in PATH.
    int failed = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends of the pipes, so reads see end of file once the child is
    // gone.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (failed != 0) {
        // pid_ is reset before the descriptors are closed, so kill() and the destructor neither
        // signal a process nor close them again.
        pid_ = -1;
        close(to_);
        close(from_);
        throw std::runtime_error("fake conmon process: cannot start " + binary);
    }
    // The handshake waits at most k_reply_timeout. kill() closes both pipes before the throw.
    if (readLine() != "ready") {
        kill();
        throw std::runtime_error("fake conmon process: did not come up at " + socketPath);
    }
}

ServerProcess::~ServerProcess()
{
    kill();
}

// Idempotent: every field is reset to -1, so a second call or the destructor does nothing. waitpid
// reaps the child so no zombie remains. After this, every ask returns "".
void ServerProcess::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (to_ >= 0)
        close(to_);
    if (from_ >= 0)
        close(from_);
    to_ = -1;
    from_ = -1;
}

// One read can bring several lines. The extra ones stay in pending_ for the next call. The
// deadline covers the whole loop, not each poll.
std::string ServerProcess::readLine()
{
    auto deadline = std::chrono::steady_clock::now() + k_reply_timeout;
    for (;;) {
        size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // An empty result cannot be told apart from an empty line the child sent.
        if (from_ < 0 || left.count() <= 0)
            return {};
        pollfd entry = {from_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char buffer[4096];
        ssize_t n = read(from_, buffer, sizeof(buffer));
        if (n <= 0)
            return {};
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

std::string ServerProcess::ask(const std::string &command)
{
    if (to_ < 0)
        return {};
    std::string line = command + "\n";
    // A short or failed write, for instance to a child that died, yields "" without reading.
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return {};
    return readLine();
}

void ServerProcess::setAnswering(bool answering)
{
    ask(answering ? "answer 1" : "answer 0");
}

size_t ServerProcess::count(uint16_t opcode)
{
    std::string reply = ask("count " + std::to_string(opcode));
    // A missing reply counts as 0. std::stoul throws if the child answers something non-numeric.
    return reply.empty() ? 0 : std::stoul(reply);
}

// Asks before checking the deadline, so a zero timeout still checks once. Each count() may itself
// wait up to k_reply_timeout, so the whole call can outlast timeout.
bool ServerProcess::waitFor(uint16_t opcode, size_t n, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(opcode) < n) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool ServerProcess::isRegistered(uint16_t channelType, uint16_t direction)
{
    return ask("registered " + std::to_string(channelType) + " " + std::to_string(direction)) == "1";
}

bool ServerProcess::deliver(uint16_t channelType, uint16_t seqnum, const std::vector<uint8_t> &body)
{
    return ask("deliver " + std::to_string(channelType) + " " + std::to_string(seqnum) + " " + toHex(body)) == "1";
}

std::vector<std::vector<uint8_t>> ServerProcess::received(uint16_t opcode)
{
    std::vector<std::vector<uint8_t>> messages;
    std::string reply = ask("received " + std::to_string(opcode));
    // The child first answers with a count, then sends that many hex lines.
    size_t count = reply.empty() ? 0 : std::stoul(reply);
    for (size_t i = 0; i < count; i++)
        messages.push_back(fromHex(readLine()).value_or(std::vector<uint8_t>{}));
    return messages;
}

} // namespace fake_conmon
