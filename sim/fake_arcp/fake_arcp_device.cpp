/*
 * Runs the fake device's socket side on a thread of its own. The constructor opens a main socket,
 * a second socket for the OtherPort fault and a wake pipe, then starts run(). Each pass of run()
 * sends the answers that have fallen due, then polls the pipe and the main socket. Each datagram
 * goes through processLocked, which records it, uses up the first matching script, builds the
 * answer and queues it in pending_. relay() takes the same path but returns the bytes at once.
 * mutex_ guards the model, scripts, records, pending answers and last sender, and changed_ wakes
 * the waitFor calls whenever a request is recorded.
 */
#include "fake_arcp_device.h"

#include "fake_arcp_answers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vexa::test {

namespace {

// One ARCP datagram is at most 1400 bytes; a little more shows a client
// that sends too much.
constexpr size_t kReceiveSize = 2048;
// The header is five big-endian 16-bit words: version at 0, length at 2, sequence number at 4,
// opcode at 6 and status at 8.
constexpr size_t kHeaderSize = 10;
constexpr size_t kSeqnumField = 4;
constexpr size_t kOpcodeField = 6;
// Appended to the unix path for the second socket, so "dir/dev.sock" also gets
// "dir/dev.sock.other".
constexpr const char *kOtherSuffix = ".other";
// The destructor writes this byte, and run() returns when it finds it among the bytes it drains
// from the pipe.
constexpr char kWakeStop = 1;

// Big-endian read: the bytes 0x12 0x34 give 0x1234.
uint16_t be16(const uint8_t *field)
{
    return static_cast<uint16_t>(field[0] << 8 | field[1]);
}

void storeBe16(uint8_t *field, uint16_t value)
{
    field[0] = static_cast<uint8_t>(value >> 8);
    field[1] = static_cast<uint8_t>(value);
}

// Copies every datagram whole, even a short one. Its header fields stay 0 when it is shorter than
// 10 bytes, so the opcode filters count it as opcode 0.
ArcpRequestRecord describe(const uint8_t *bytes, size_t length, bool relayed)
{
    ArcpRequestRecord record;
    record.bytes.assign(bytes, bytes + length);
    record.relayed = relayed;
    record.at = std::chrono::steady_clock::now();
    if (length >= kHeaderSize) {
        record.version = be16(bytes);
        record.length = be16(bytes + 2);
        record.seqnum = be16(bytes + kSeqnumField);
        record.opcode = be16(bytes + kOpcodeField);
        record.status = be16(bytes + 8);
    }
    return record;
}

// The zeroed address asks for port 0, so the kernel picks an ephemeral port, which getsockname
// reads back into port. The fd is closed before throwing so that nothing leaks.
int openUdp(uint16_t &port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("fake arcp device: socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("fake arcp device: cannot bind 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

int openUnix(const std::string &path)
{
    sockaddr_un address{};
    // sun_path has to hold the path plus its terminating NUL, which is why the size must be
    // strictly smaller.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("fake arcp device: unusable socket path '" + path + "'");
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("fake arcp device: socket failed");
    }
    // Removes a stale socket file so that bind does not fail on an existing path. The result is
    // ignored, so a missing file is fine.
    unlink(path.c_str());
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        throw std::runtime_error("fake arcp device: cannot bind " + path);
    }
    return fd;
}

} // namespace

FakeArcpDevice::FakeArcpDevice(ArcpTransport transport, std::string path, ArcpDeviceModel model)
    : transport_(transport), model_(std::move(model))
{
    if (transport_ == ArcpTransport::Udp) {
        fd_ = openUdp(port_);
        // A constructor that throws runs no destructor, so the first socket (and its unix file) is
        // released here before rethrowing.
        try {
            otherFd_ = openUdp(otherPort_);
        } catch (...) {
            close(fd_);
            throw;
        }
    } else {
        path_ = std::move(path);
        otherPath_ = path_ + kOtherSuffix;
        fd_ = openUnix(path_);
        try {
            otherFd_ = openUnix(otherPath_);
        } catch (...) {
            close(fd_);
            unlink(path_.c_str());
            throw;
        }
    }
    int pipeFds[2];
    // The pipe is non-blocking so the destructor's one-byte write cannot block, and the drain in
    // run() cannot block either.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(fd_);
        close(otherFd_);
        if (transport_ == ArcpTransport::Unix) {
            unlink(path_.c_str());
            unlink(otherPath_.c_str());
        }
        throw std::runtime_error("fake arcp device: pipe failed");
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // Started last, once every descriptor is valid, because run() uses them at once.
    thread_ = std::thread([this] { run(); });
}

FakeArcpDevice::~FakeArcpDevice()
{
    // The stop byte wakes poll even when it waits with no timeout. The join has to come before the
    // closes, because the thread still uses these descriptors.
    char stop = kWakeStop;
    (void)!write(wakeWrite_, &stop, 1);
    thread_.join();
    close(wakeRead_);
    close(wakeWrite_);
    close(fd_);
    close(otherFd_);
    if (transport_ == ArcpTransport::Unix) {
        unlink(path_.c_str());
        unlink(otherPath_.c_str());
    }
}

// ---- Model ----

ArcpDeviceModel FakeArcpDevice::model() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return model_;
}

void FakeArcpDevice::setModel(ArcpDeviceModel model)
{
    std::lock_guard<std::mutex> lock(mutex_);
    model_ = std::move(model);
}

void FakeArcpDevice::editModel(const std::function<void(ArcpDeviceModel &)> &edit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    edit(model_);
}

// ---- Script ----

void FakeArcpDevice::script(const ArcpScript &script)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only scripts with a count of at least one are queued, so each stored script fires at least
    // once before processLocked erases it.
    if (script.count) {
        scripts_.push_back(script);
    }
}

void FakeArcpDevice::clearScripts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
}

size_t FakeArcpDevice::pendingScripts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return scripts_.size();
}

// ---- Observation ----

std::vector<ArcpRequestRecord> FakeArcpDevice::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<ArcpRequestRecord> FakeArcpDevice::received(uint16_t opcode) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ArcpRequestRecord> matching;
    for (const ArcpRequestRecord &record : received_) {
        if (record.opcode == opcode) {
            matching.push_back(record);
        }
    }
    return matching;
}

size_t FakeArcpDevice::count(uint16_t opcode) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(received_.begin(), received_.end(),
                                             [opcode](const ArcpRequestRecord &r) { return r.opcode == opcode; }));
}

size_t FakeArcpDevice::total() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

bool FakeArcpDevice::waitForCount(uint16_t opcode, size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked again after each notify from processLocked and once more at the
    // timeout. Counts cover all of received_, so calling clearReceived first resets the baseline.
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(received_.begin(), received_.end(), [opcode](const auto &r) {
                   return r.opcode == opcode;
               })) >= n;
    });
}

bool FakeArcpDevice::waitForTotal(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void FakeArcpDevice::clearReceived()
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

// ---- Actions ----

bool FakeArcpDevice::sendRaw(const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only run() sets the last sender, and a relayed request does not. This sends straight from
    // fd_, outside pending_ and its timing.
    if (lastSenderLength_ == 0) {
        return false;
    }
    ssize_t sent = sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&lastSender_),
                          lastSenderLength_);
    return sent == static_cast<ssize_t>(bytes.size());
}

std::vector<std::vector<uint8_t>> FakeArcpDevice::relay(const uint8_t *bytes, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::vector<uint8_t>> answers;
    // The due time and fromOther of each answer are dropped here. A Drop gives no answers, and a
    // Duplicate gives `copies` entries.
    for (Outgoing &outgoing : processLocked(bytes, length, true)) {
        answers.push_back(std::move(outgoing.bytes));
    }
    return answers;
}

// ---- Thread ----

std::vector<FakeArcpDevice::Outgoing> FakeArcpDevice::processLocked(const uint8_t *bytes, size_t length,
                                                                    bool relayed)
{
    // Recording comes before any parsing, so a malformed datagram is still counted and still wakes
    // the waiters.
    ArcpRequestRecord record = describe(bytes, length, relayed);
    received_.push_back(record);
    changed_.notify_all();

    std::optional<ArcpScript> script;
    // The earliest matching script is the one used. For example, count 2 becomes 1 and the script
    // stays, and the next match erases it. A script without an opcode matches every request.
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        if (!it->opcode || *it->opcode == record.opcode) {
            script = *it;
            if (--it->count == 0) {
                scripts_.erase(it);
            }
            break;
        }
    }
    // A scripted error leaves the model as it was, as a refused command.
    std::vector<uint8_t> answer = script && script->fault == ArcpFault::Status
                                      ? fakeArcpStatusAnswer(model_, bytes, length, script->value)
                                      : fakeArcpAnswer(model_, bytes, length);
    // An empty answer means the datagram was not a request. Nothing is sent, yet a matching script
    // has already been used up.
    if (answer.empty()) {
        return {};
    }
    Outgoing outgoing;
    outgoing.due = std::chrono::steady_clock::now();
    unsigned int copies = 1;
    if (script) {
        switch (script->fault) {
        // fakeArcpAnswer has already applied the command to model_, so the command takes effect
        // with no reply.
        case ArcpFault::Drop:
            return {};
        case ArcpFault::Delay:
            outgoing.due += script->delay;
            break;
        case ArcpFault::Duplicate:
            // A copies value of 0 sends nothing at all.
            copies = script->copies;
            break;
        case ArcpFault::Truncate:
            // A length beyond the answer leaves it whole, and a length of 0 sends an empty
            // datagram.
            answer.resize(std::min(answer.size(), script->length));
            break;
        case ArcpFault::WrongSequence:
            // The sum wraps at 16 bits: sequence 0xFFFF with value 0 goes out as 0x0000.
            storeBe16(answer.data() + kSeqnumField,
                      static_cast<uint16_t>(record.seqnum + (script->value ? script->value : 1)));
            break;
        case ArcpFault::WrongOpcode:
            storeBe16(answer.data() + kOpcodeField, script->value);
            break;
        case ArcpFault::OtherPort:
            outgoing.fromOther = true;
            break;
        case ArcpFault::Status:
            break;
        }
    }
    outgoing.bytes = std::move(answer);
    return std::vector<Outgoing>(copies, outgoing);
}

void FakeArcpDevice::sendDueLocked()
{
    auto now = std::chrono::steady_clock::now();
    // Answers leave in the order they fell due; equal times keep the order
    // they were made in.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Outgoing &a, const Outgoing &b) { return a.due < b.due; });
    auto it = pending_.begin();
    // The list is sorted, so the first entry not yet due ends the sends. A failed sendto just
    // loses that answer.
    for (; it != pending_.end() && it->due <= now; ++it) {
        int fd = it->fromOther ? otherFd_ : fd_;
        (void)sendto(fd, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<const sockaddr *>(&it->to),
                     it->toLength);
    }
    pending_.erase(pending_.begin(), it);
}

int FakeArcpDevice::pollTimeoutLocked() const
{
    if (pending_.empty()) {
        return -1;
    }
    auto first = std::min_element(pending_.begin(), pending_.end(),
                                  [](const Outgoing &a, const Outgoing &b) { return a.due < b.due; });
    // duration_cast truncates, so 2.7 ms gives 2, and the +1 makes it 3. An overdue answer gives
    // 0, so poll returns at once, and no pending answer gives -1, which blocks.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(first->due - std::chrono::steady_clock::now());
    // Round up so that the wake-up finds the answer due.
    return wait.count() < 0 ? 0 : static_cast<int>(wait.count()) + 1;
}

void FakeArcpDevice::run()
{
    uint8_t buffer[kReceiveSize];
    for (;;) {
        int timeout;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sendDueLocked();
            timeout = pollTimeoutLocked();
        }
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {fd_, POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, restarts the loop, which sends due
        // answers again.
        if (poll(fds, 2, timeout) < 0) {
            continue;
        }
        if (fds[0].revents) {
            char wake[16];
            ssize_t n = read(wakeRead_, wake, sizeof(wake));
            // Up to 16 bytes are drained, and the loop stops only if one of them is kWakeStop. A
            // negative n counts as nothing read.
            if (std::find(wake, wake + std::max<ssize_t>(n, 0), kWakeStop) != wake + std::max<ssize_t>(n, 0)) {
                return;
            }
        }
        // Only fd_ is read; otherFd_ is used only for sending.
        if (!(fds[1].revents & POLLIN)) {
            continue;
        }
        sockaddr_storage from{};
        socklen_t fromLength = sizeof(from);
        // The buffer is larger than the 1400-byte limit, so an oversized datagram arrives and is
        // recorded as sent, up to 2048 bytes.
        ssize_t length = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (length < 0) {
            continue;
        }
        // The lock is held through processing so that the record, the script and the model change
        // together. The sender's address is attached here because processLocked does not know it.
        std::lock_guard<std::mutex> lock(mutex_);
        lastSender_ = from;
        lastSenderLength_ = fromLength;
        for (Outgoing &outgoing : processLocked(buffer, static_cast<size_t>(length), false)) {
            outgoing.to = from;
            outgoing.toLength = fromLength;
            pending_.push_back(std::move(outgoing));
        }
    }
}

} // namespace vexa::test
