/*
 * Talks to one device over a telemetry socket and an optional subscription socket, UDP or TCP by
 * connector type. Every exchange first claims the sockets through SocketClaim, using mutex_ and
 * changed_, so a command's send and reply never interleave with a notification read.
 * startTelemetry connects and runs, then removes, the startup items. It then starts a notification
 * thread when subscription items exist and an events thread when event items with commands exist;
 * stopTelemetry and the destructor end them. Notification lines that arrive inside a command's
 * reply are queued and handed to the event callback ahead of later texts, and the free functions
 * at the end parse "G" replies and match lines to item patterns.
 */
#include "soip_connector.h"

#include "local_readings.h"
#include "logging.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vexa::telemetry {

namespace {

// Commands end with a carriage return, and reply texts are split into lines at it.
constexpr char k_lineEnd = '\r';
// Replies are read in chunks of this size; a UDP datagram is cut to it.
constexpr size_t k_readChunk = 80;
// The silence that ends a reply, and the wait for its first byte.
constexpr int k_replyQuietMs = 200;
// Send time-out while connecting (it bounds connect() too).
constexpr int k_connectSendTimeoutMs = 150;
// awaitNotification's poll blocks for at most this long before its loop checks the run flag again.
constexpr int k_notificationWaitMs = 1000;
// The pause between notification rounds, taken in sleepWhile, which a stop request cuts short.
constexpr int k_notificationPauseMs = 50;
// The pause between two rounds of event commands.
constexpr int k_eventsPeriodMs = 200;
// Replies and notifications are a few lines; a peer that keeps sending past
// this has lost the framing, and reading on would grow the reply without end.
constexpr size_t k_replyMax = 16384;
// Texts of notifications alone that a command's wait for its answer passes
// over before it gives up.
constexpr int k_notificationRoundsMax = 8;

// The connector whose thread is running on this thread, if any.
thread_local const SOIP_Connector *t_threadOf = nullptr;

// For example, 150 ms gives 0 s and 150000 µs.
timeval toTimeval(int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// The peer has hung up the connection for good.
bool hungUp(int socket)
{
    // With a zero time-out, poll only looks at the current state; a hang-up counts only when poll
    // reports the descriptor as ready.
    pollfd fd = {socket, POLLIN, 0};
    return poll(&fd, 1, 0) > 0 && (fd.revents & POLLHUP) != 0;
}

// Picks the log text: errno when poll itself failed, otherwise the first of invalid, error or
// hang-up found in revents.
std::string pollFailure(int rc, short revents)
{
    if (rc < 0) {
        return std::strerror(errno);
    }
    if (revents & POLLNVAL) {
        return "invalid descriptor";
    }
    if (revents & POLLERR) {
        return "socket error";
    }
    return "hang-up";
}

} // namespace

// Exclusive use of the sockets for one exchange, released on scope exit.
class SOIP_Connector::SocketClaim {
public:
    // held_ is false only when claimSockets refuses, which happens only when runFlag is given and
    // has cleared; without a flag, the constructor waits until the sockets are free.
    explicit SocketClaim(SOIP_Connector &connector, const std::atomic<bool> *runFlag = nullptr)
        : connector_(connector), held_(connector.claimSockets(runFlag))
    {
    }
    // Releases only a claim it holds, so a refused claim never frees another holder's claim.
    ~SocketClaim()
    {
        if (held_) {
            connector_.releaseSockets();
        }
    }
    SocketClaim(const SocketClaim &) = delete;
    SocketClaim &operator=(const SocketClaim &) = delete;
    explicit operator bool() const { return held_; }

private:
    SOIP_Connector &connector_;
    bool held_;
};

SOIP_Connector::SOIP_Connector(ConnectorType type, const std::string &ipAddress, uint16_t port,
                               uint16_t subscriptionPort)
    : Connector(type, ipAddress, port, subscriptionPort)
{
    // Non-blocking, so the read loop in drainWakeups stops once the counter is empty; if eventfd
    // fails, wakeFd_ is negative and wake-ups are skipped.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SOIP_Connector::~SOIP_Connector()
{
    // The threads are joined first; then the sockets close under a claim.
    endThreads();
    closeSockets();
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

// Read under mutex_ because openSocket and closeSocket write the slot under it from other threads.
int SOIP_Connector::telemetrySocket()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return telemetrySocket_;
}

int SOIP_Connector::subscriptionSocket()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptionSocket_;
}

// Used for log lines: any descriptor other than the subscription socket is reported with the
// telemetry port.
uint16_t SOIP_Connector::portOf(int socket) const
{
    if (socket < 0) {
        return 0;
    }
    return socket == subscriptionSocket_ ? subscriptionPort() : port();
}

// Waits until no one holds the claim. With runFlag, the wait also ends when the flag clears, and
// the flag is checked again afterwards, so a cleared flag refuses the claim even when the sockets
// are free.
bool SOIP_Connector::claimSockets(const std::atomic<bool> *runFlag)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !socketsClaimed_ || (runFlag && !runFlag->load()); });
    if (runFlag && !runFlag->load()) {
        return false;
    }
    socketsClaimed_ = true;
    return true;
}

void SOIP_Connector::releaseSockets()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        socketsClaimed_ = false;
    }
    // Notified after unlocking; all waiters are woken because claim waiters and sleepWhile share
    // changed_.
    changed_.notify_all();
}

// A slot that is already -1 returns early, so closing twice is harmless. The wake-up ends a poll
// in awaitNotification that may be waiting on this descriptor.
void SOIP_Connector::closeSocket(int &socket)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (socket < 0) {
            return;
        }
        close(socket);
        socket = -1;
    }
    wakeNotificationThread();
}

void SOIP_Connector::closeSockets()
{
    // The claim makes sure no exchange is using a socket while it is closed.
    SocketClaim claim(*this);
    closeSocket(telemetrySocket_);
    closeSocket(subscriptionSocket_);
}

// ---------------------------------------------------------------------------
// Connection

ReturnCode SOIP_Connector::openSocket(int &socket, uint16_t port, const char *what)
{
    // Any earlier socket in this slot is closed first, so reconnecting does not leave a descriptor
    // open.
    closeSocket(socket);
    int kind = type() == ConnectorType::Udp ? SOCK_DGRAM : SOCK_STREAM;
    int fd = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TLOG_ERROR << "Unable to create " << what << " socket to: " << ipAddress();
        return ReturnCode::SOCKET_ERROR;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, ipAddress().c_str(), &sa.sin_addr) != 1) {
        TLOG_ERROR << "Failed Invalid address for: " << ipAddress();
        close(fd);
        return ReturnCode::SOCKET_ERROR;
    }
    // Failing to set this option is only logged; connect then runs without that bound.
    timeval connectTimeout = toTimeval(k_connectSendTimeoutMs);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connectTimeout, sizeof connectTimeout) != 0) {
        TLOG_ERROR << "Failed to set SO_SNDTIMEO for device on: " << ipAddress() << ":" << port;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        TLOG_ERROR << "Failed connecting to device at: " << ipAddress() << ":" << port
                   << ", err:" << std::strerror(errno);
        close(fd);
        return ReturnCode::SOCKET_ERROR;
    }
    // After connecting, send and receive wait 200 ms; the receive time-out is what ends doRecv's
    // read loop when the device goes quiet.
    timeval quiet = toTimeval(k_replyQuietMs);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &quiet, sizeof quiet) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet) != 0) {
        TLOG_ERROR << "Failed to set socket send/recv timeout on: " << ipAddress() << ":" << port;
    }
    {
        // The descriptor enters the slot only once it is fully set up, under the lock that its
        // readers take.
        std::lock_guard<std::mutex> lock(mutex_);
        socket = fd;
    }
    TLOG_DEBUG << "Connection established: " << ipAddress() << ":" << port << ", socket: " << fd;
    return ReturnCode::OK;
}

ReturnCode SOIP_Connector::connectSocket()
{
    // A local connector opens no sockets, and isConnected reports true for it.
    if (isLocal()) {
        TLOG_DEBUG << "connectSocket: Skipping DRQ/VQ SOIP socket...";
        return ReturnCode::OK;
    }
    // One claim covers both opens, so no exchange sees the telemetry socket new and the
    // subscription socket still missing.
    SocketClaim claim(*this);
    if (openSocket(telemetrySocket_, port(), "telemetry") != ReturnCode::OK) {
        return ReturnCode::SOCKET_ERROR;
    }
    // Port 0 means the device has no subscription connection.
    if (subscriptionPort() == 0) {
        return ReturnCode::OK;
    }
    // If this open fails, the telemetry socket stays open, but the result is SOCKET_ERROR.
    return openSocket(subscriptionSocket_, subscriptionPort(), "subscription");
}

bool SOIP_Connector::isConnected()
{
    if (isLocal()) {
        return true;
    }
    // SO_ERROR holds a pending error on the socket; a failed getsockopt also counts as unhealthy.
    auto healthy = [](int socket) {
        int error = 0;
        socklen_t len = sizeof error;
        return getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (telemetrySocket_ < 0) {
            return false;
        }
        if (subscriptionPort() == 0) {
            return healthy(telemetrySocket_);
        }
        if (subscriptionSocket_ >= 0) {
            return healthy(telemetrySocket_) && healthy(subscriptionSocket_);
        }
    }
    // The subscription connection is missing; said outside the lock.
    TLOG_ERROR << "isConnected: subSocket is invalid, " << ipAddress() << ":" << subscriptionPort();
    return false;
}

// ---------------------------------------------------------------------------
// Exchanges

ReturnCode SOIP_Connector::doSend(const std::string &command, int &socket)
{
    if (command.empty()) {
        return ReturnCode::INVALID_ARGUMENT;
    }
    if (socket < 0) {
        TLOG_ERROR << "Can't send on invalid socket to IP: " << ipAddress();
        return ReturnCode::SOCKET_ERROR;
    }
    // A carriage return is added unless the command already ends with one, so "GF" is sent as
    // "GF\r".
    std::string bytes = command;
    if (bytes.back() != k_lineEnd) {
        bytes += k_lineEnd;
    }
    // MSG_NOSIGNAL: a device that closed its end must not end the process
    // with SIGPIPE.
    if (send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
        TLOG_ERROR << "Error sending request: (" << std::strerror(errno) << ") on: " << ipAddress() << ":"
                   << portOf(socket) << ", close the socket";
        // `socket` is a reference to the connector's slot, so closing it here sets the slot to -1
        // as well.
        closeSocket(socket);
        return ReturnCode::SEND_FAILED;
    }
    return ReturnCode::OK;
}

ReturnCode SOIP_Connector::doRecv(std::string &reply, int waitMs, int &socket)
{
    // waitMs bounds only the wait for the first byte; the bytes after it are bounded by the
    // socket's receive time-out.
    pollfd fds[1] = {{socket, POLLIN, 0}};
    int rc;
    do {
        // After an interrupting signal, the poll starts again with the full wait.
        rc = poll(fds, 1, waitMs);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
        return ReturnCode::TIMEOUT;
    }
    // revents must be exactly POLLIN; POLLIN together with POLLHUP or POLLERR counts as a failure
    // even when data are waiting.
    if (rc < 0 || fds[0].revents != POLLIN) {
        TLOG_ERROR << "Error: poll() failed: " << pollFailure(rc, fds[0].revents);
        return ReturnCode::POLL_FAILED;
    }

    std::string data;
    char chunk[k_readChunk];
    for (;;) {
        // Reads 80-byte chunks until recv times out; on UDP, each recv is one datagram cut to 80
        // bytes.
        ssize_t n = recv(socket, chunk, sizeof chunk, 0);
        if (n > 0) {
            data.append(chunk, static_cast<size_t>(n));
            // Checked after each chunk, so the limit is passed by less than one chunk before the
            // socket is closed.
            if (data.size() > k_replyMax) {
                TLOG_ERROR << "doRecv: reply from " << ipAddress() << ":" << portOf(socket) << " exceeds "
                           << k_replyMax << " bytes, close the socket";
                closeSocket(socket);
                return ReturnCode::SOCKET_ERROR;
            }
            continue;
        }
        if (n == 0) {
            // On UDP an empty datagram reads the same way.
            TLOG_ERROR << "doRecv: Socket closed, read failed. " << std::strerror(errno);
            closeSocket(socket);
            return ReturnCode::SOCKET_ERROR;
        }
        if (errno == EINTR) {
            continue;
        }
        // An error or time-out before any byte is a receive failure, and the socket stays open;
        // after some bytes, it marks the end of the reply.
        if (data.empty()) {
            TLOG_ERROR << "Error receiving response from: " << ipAddress() << ":" << portOf(socket);
            return ReturnCode::RECEIVE_FAILED;
        }
        // The receive time-out expired: the device has gone quiet.
        break;
    }
    // Only one trailing carriage return is removed; the ones between lines stay for callers to
    // split on.
    if (data.back() == k_lineEnd) {
        data.pop_back();
    }
    reply = data;
    return ReturnCode::OK;
}

ReturnCode SOIP_Connector::recvReplyApart(const std::string &command, std::string &reply, int &socket)
{
    // A device echoes the command word at the start of its answer ("GF" ->
    // "GF C"); its notifications begin otherwise.
    const std::string word = command.substr(0, command.find_first_of(" \r"));
    auto answers = [&](const std::string &line) {
        // A line answers the command when it starts with the word followed by its end or a blank,
        // so "GF C" answers "GF" but "GFX" does not.
        return line.compare(0, word.size(), word) == 0 && (line.size() == word.size() || line[word.size()] == ' ');
    };
    // The answer comes right behind the notifications that got ahead of
    // it, so each text of notifications alone gives it a new wait; a device
    // that keeps talking without answering has the last one.
    for (int round = 0; round < k_notificationRoundsMax; ++round) {
        std::string text;
        // Each round waits 200 ms; a time-out or an error returns at once, so the round limit
        // counts only texts that did arrive.
        ReturnCode rc = doRecv(text, k_replyQuietMs, socket);
        if (rc != ReturnCode::OK) {
            return rc;
        }
        std::string answer;
        bool answered = false;
        bool queued = false;
        size_t start = 0;
        for (;;) {
            size_t end = text.find(k_lineEnd, start);
            std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (answers(line)) {
                // Several answer lines in one text are joined by carriage returns, as a direct
                // reply would carry them.
                answer += answered ? std::string(1, k_lineEnd) + line : line;
                answered = true;
            } else if (!line.empty()) {
                std::lock_guard<std::mutex> lock(mutex_);
                queuedNotifications_.push_back(line);
                queued = true;
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        if (queued) {
            // The wake-up lets the notification thread deliver the queued lines without waiting
            // out its poll.
            wakeNotificationThread();
        }
        if (answered) {
            reply = answer;
            return ReturnCode::OK;
        }
    }
    // Eight texts with no answer line give TIMEOUT.
    return ReturnCode::TIMEOUT;
}

ReturnCode SOIP_Connector::sendCommand(const std::string &command, std::string &reply, uint16_t port)
{
    reply.clear();
    SocketClaim claim(*this);
    // Any port other than the subscription port, 0 included, selects the telemetry link.
    Link link = port != 0 && port == subscriptionPort() ? Link::Subscription : Link::Telemetry;
    // A reference to the slot itself, so a close inside doSend or doRecv clears the connector's
    // descriptor.
    int &socket = slot(link);
    ReturnCode rc = doSend(command, socket);
    if (rc != ReturnCode::OK) {
        return rc;
    }
    // Notifications can mix into a reply only on the link the running notification thread reads,
    // so only there are the lines sorted.
    if (notificationRunning_ && link == notificationLink()) {
        return recvReplyApart(command, reply, socket);
    }
    return doRecv(reply, k_replyQuietMs, socket);
}

// ---------------------------------------------------------------------------
// Telemetry

ReturnCode SOIP_Connector::startTelemetry(TelemetryItemList &items)
{
    if (isLocal()) {
        TLOG_DEBUG << "starting local telemetry";
    } else {
        TLOG_DEBUG << "starting telemetry for " << ipAddress() << ":" << port();
    }
    // A second start must not leave the threads of the first one running
    // over a list that the caller may be about to replace.
    endThreads();
    // On failure, no thread runs and the startup items stay in the list.
    if (connectSocket() != ReturnCode::OK) {
        TLOG_ERROR << "Can't start telemetry, no connection";
        return ReturnCode::NO_CONNECTION;
    }

    // Each startup callback gets the list as its context and runs before any thread starts. The
    // item is erased whatever the callback returns, and i does not move on after an erase.
    for (size_t i = 0; i < items.size();) {
        if (items[i]->isStartup()) {
            if (ItemCallbackFn callback = items[i]->callback()) {
                callback(*items[i], *this, &items);
            }
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }

    // Wake-ups and lines left from the last run must not reach the new one.
    drainWakeups();
    takeQueued();

    size_t subscriptions = 0;
    bool events = false;
    for (const auto &item : items) {
        subscriptions += item->isSubscription() ? 1 : 0;
        events = events || (item->isEvent() && !item->command().empty());
    }
    // The threads keep a pointer to `items`, so the list must live until stopTelemetry or the next
    // start joins them.
    if (subscriptions > 0) {
        TLOG_DEBUG << "Starting notification thread";
        // The flag is set before the thread starts, so the thread's first loop check sees it set.
        notificationRunning_ = true;
        notificationThread_ = std::thread(&SOIP_Connector::checkNotification, this, &items);
    }
    if (events) {
        TLOG_DEBUG << "Starting events thread";
        eventsRunning_ = true;
        eventsThread_ = std::thread(&SOIP_Connector::checkEvents, this, &items);
    }
    return ReturnCode::OK;
}

ReturnCode SOIP_Connector::getTelemetry(TelemetryItemList &items)
{
    // System information is read only for a local connector. It is passed as context to every
    // polled callback, and the others get null.
    struct sysinfo info {};
    bool haveInfo = false;
    if (isLocal()) {
        if (readSystemInfo(info) == 0) {
            haveInfo = true;
        } else {
            TLOG_DEBUG << "sysinfo() failed: " << std::strerror(errno);
        }
    }

    size_t failed = 0;
    for (const auto &item : items) {
        // Subscription and event items take their values from the threads, not from this poll.
        if (item->isSubscription() || item->isEvent()) {
            continue;
        }
        // A "sysinfo" item counts as failed without its callback being run when no information
        // could be read.
        if (item->command() == "sysinfo" && !haveInfo) {
            ++failed;
            continue;
        }
        ItemCallbackFn callback = item->callback();
        // An item without a callback counts as failed.
        if (!callback || callback(*item, *this, haveInfo ? &info : nullptr) != ReturnCode::OK) {
            ++failed;
        }
    }
    if (failed == 0) {
        return ReturnCode::OK;
    }
    if (failed == items.size()) {
        TLOG_ERROR << "getTelemetry: ALL " << items.size() << " items failed";
    } else {
        TLOG_ERROR << "getTelemetry: " << failed << "/" << items.size() << " items failed";
    }
    // Any failure gives ITEMS_FAILED; the items that did succeed keep the values their callbacks
    // set.
    return ReturnCode::ITEMS_FAILED;
}

void SOIP_Connector::commitTelemetry(TelemetryItemList &items)
{
    for (const auto &item : items) {
        // Every item is committed, subscription and event items included.
        item->commit();
    }
}

void SOIP_Connector::wakeNotificationThread()
{
    if (wakeFd_ >= 0) {
        // Adds one to the eventfd counter; the write's result is discarded.
        uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }
}

void SOIP_Connector::drainWakeups()
{
    uint64_t drained;
    // Reads until the counter is empty; because the descriptor is non-blocking, the loop ends
    // instead of waiting.
    while (wakeFd_ >= 0 && read(wakeFd_, &drained, sizeof drained) > 0) {
    }
}

void SOIP_Connector::tellThreadsToEnd()
{
    {
        // The flags change under mutex_, so a waiter on changed_ cannot miss the change between
        // its check and its sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        notificationRunning_ = false;
        eventsRunning_ = false;
    }
    changed_.notify_all();
    // The wake-up also ends a poll in awaitNotification, which does not wait on changed_.
    wakeNotificationThread();
}

void SOIP_Connector::endThreads()
{
    tellThreadsToEnd();
    // The joinable checks make repeated calls harmless.
    if (notificationThread_.joinable()) {
        notificationThread_.join();
    }
    if (eventsThread_.joinable()) {
        eventsThread_.join();
    }
}

void SOIP_Connector::stopTelemetry()
{
    TLOG_DEBUG << "Stop telemetry for " << ipAddress();
    // t_threadOf is set by the thread functions, so this is a stop requested from a callback on
    // one of the threads.
    if (t_threadOf == this) {
        // A thread cannot wait for its own end: tell both to end; the owner
        // joins them at its next stop or start.
        tellThreadsToEnd();
    } else {
        endThreads();
    }
    // The sockets close in both cases, even while the threads are still winding down.
    closeSockets();
}

bool SOIP_Connector::sleepWhile(const std::atomic<bool> &flag, int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // True when the full pause passed with the flag still set; false as soon as the flag clears
    // and changed_ is notified.
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !flag.load(); });
    return flag.load();
}

// ---------------------------------------------------------------------------
// Threads

void SOIP_Connector::handleNotification(TelemetryItemList &items, const std::string &text)
{
    // Every line split at carriage returns, empty ones included, goes to the callback.
    EventCallbackFn callback = eventCallback();
    size_t start = 0;
    for (;;) {
        size_t end = text.find(k_lineEnd, start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (callback) {
            callback(items, line, *this);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
}

// The lines are copied out under the lock, so the callbacks later run without holding it.
std::vector<std::string> SOIP_Connector::takeQueued()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines(queuedNotifications_.begin(), queuedNotifications_.end());
    queuedNotifications_.clear();
    return lines;
}

void SOIP_Connector::deliverQueued(TelemetryItemList &items, std::vector<std::string> lines)
{
    EventCallbackFn callback = eventCallback();
    for (const std::string &line : lines) {
        if (callback) {
            callback(items, line, *this);
        }
    }
}

ReturnCode SOIP_Connector::awaitNotification(std::string &text, std::vector<std::string> &early)
{
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a copy of the descriptor is taken; it is checked against the slot again after the
        // poll, in case it was closed or replaced.
        fd = slot(notificationLink());
    }
    // The wait for data owns nothing: commands go ahead meanwhile.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Waits up to 1 s; a wake-up for a close, queued lines or an end request ends the wait early.
    int rc = poll(fds, 2, k_notificationWaitMs);
    if (rc < 0 && errno != EINTR) {
        TLOG_ERROR << "Error: poll() failed: " << std::strerror(errno);
        return ReturnCode::POLL_FAILED;
    }
    // A wake-up wins over data: the counter is drained and TIMEOUT returned, so the loop checks
    // its flag and delivers queued lines first, and data still waiting are seen next round.
    if (rc > 0 && fds[1].revents) {
        drainWakeups();
        return ReturnCode::TIMEOUT;
    }
    // An interrupted poll and a plain time-out both give TIMEOUT.
    if (rc <= 0 || fds[0].revents == 0) {
        return ReturnCode::TIMEOUT;
    }

    // Something arrived. Read it with the sockets to ourselves, so that it
    // cannot interleave with a command's reply; a reply that was behind the
    // wake-up has been taken by its command by then.
    SocketClaim claim(*this, &notificationRunning_);
    if (!claim) {
        return ReturnCode::TIMEOUT;
    }
    int &socket = slot(notificationLink());
    if (socket != fd) {
        return ReturnCode::TIMEOUT; // closed or replaced meanwhile
    }
    // A wait of 0 because poll has just seen data; if a command took them meanwhile, doRecv gives
    // TIMEOUT.
    ReturnCode result = doRecv(text, 0, socket);
    // A connection the device reset reads as a failed poll from now on; it
    // is as gone as a closed one, and waiting on it would only repeat that.
    if (result == ReturnCode::POLL_FAILED && hungUp(socket)) {
        result = ReturnCode::SOCKET_ERROR;
    }
    if (result == ReturnCode::SOCKET_ERROR) {
        TLOG_ERROR << "Socket error detected, stop telemetry for: " << ipAddress() << ":"
                   << (subscriptionPort() != 0 ? subscriptionPort() : port());
        TLOG_DEBUG << "Stop telemetry for " << ipAddress();
        // Sockets first: whoever sees the threads told to end must also
        // see the connection gone, not a descriptor about to be closed.
        closeSocket(telemetrySocket_);
        closeSocket(subscriptionSocket_);
        tellThreadsToEnd();
    }
    // Lines that a command's reply carried came before this text.
    early = takeQueued();
    return result;
}

void SOIP_Connector::checkNotification(SOIP_Connector *connector, TelemetryItemList *items)
{
    t_threadOf = connector;
    TLOG_DEBUG << "checkNotification: thread started";
    while (connector->notificationRunning_) {
        // A stop request ends the pause early and the loop at once.
        if (!connector->sleepWhile(connector->notificationRunning_, k_notificationPauseMs)) {
            break;
        }
        // Lines that commands queued since the last round are delivered before the next wait.
        connector->deliverQueued(*items, connector->takeQueued());
        std::string text;
        std::vector<std::string> early;
        ReturnCode rc = connector->awaitNotification(text, early);
        // The early lines are delivered whatever the result, and always before the new text.
        connector->deliverQueued(*items, std::move(early));
        if (rc == ReturnCode::OK) {
            connector->handleNotification(*items, text);
        }
    }
    TLOG_DEBUG << "checkNotification: thread ending";
    t_threadOf = nullptr;
}

void SOIP_Connector::checkEvents(SOIP_Connector *connector, TelemetryItemList *items)
{
    t_threadOf = connector;
    TLOG_DEBUG << "checkEvents: thread started";
    while (connector->eventsRunning_) {
        if (!connector->sleepWhile(connector->eventsRunning_, k_eventsPeriodMs)) {
            break;
        }
        // Each event item with a command is sent on the telemetry link, and its whole reply goes
        // to the event callback; a failed exchange is skipped.
        for (const auto &item : *items) {
            // Checked for each item, so an end request does not wait for a whole round.
            if (!connector->eventsRunning_) {
                break;
            }
            if (!item->isEvent() || item->command().empty()) {
                continue;
            }
            std::string reply;
            if (connector->sendCommand(item->command(), reply, 0) == ReturnCode::OK) {
                if (EventCallbackFn callback = connector->eventCallback()) {
                    callback(*items, reply, *connector);
                }
            }
        }
    }
    TLOG_DEBUG << "checkEvents: thread ending";
    t_threadOf = nullptr;
}

// ---------------------------------------------------------------------------
// Reply parsing and notification matching

void reportError(const std::string &what, const std::string &itemName, const std::string &data)
{
    TLOG_ERROR << what << " error in reply for '" << itemName << "', data: '" << data << "'";
}

// Sets subscription items whose name starts with `prefix` to the null marker; an empty prefix
// matches every subscription item.
void clearItems(TelemetryItemList &items, const std::string &prefix)
{
    for (const auto &item : items) {
        if (item->isSubscription() && item->name().compare(0, prefix.size(), prefix) == 0) {
            item->setValue(k_nullMarker);
        }
    }
}

// Splits at every comma or blank, so two separators in a row give an empty token, and there is
// always at least one token: "GR 1,W,3,S" gives GR, 1, W, 3, S.
std::vector<std::string> splitTokens(const std::string &text)
{
    std::vector<std::string> tokens;
    size_t start = 0;
    for (;;) {
        size_t end = text.find_first_of(", ", start);
        if (end == std::string::npos) {
            tokens.push_back(text.substr(start));
            return tokens;
        }
        tokens.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

TelemetryItem *findSubscribedItem(TelemetryItemList &items, const std::string &line)
{
    std::vector<std::string> lineTokens = splitTokens(line);
    for (const auto &item : items) {
        if (!item->isSubscription()) {
            continue;
        }
        std::vector<std::string> patternTokens = splitTokens(item->pattern());
        // Token counts must be equal and the first tokens identical; index 0 exists because
        // splitTokens returns at least one token.
        if (patternTokens.size() != lineTokens.size() || patternTokens[0] != lineTokens[0]) {
            continue;
        }
        bool match = true;
        for (size_t i = 1; i < patternTokens.size() && match; ++i) {
            // A "*" in the pattern matches any token in its place: "GR *,W,3,S" matches "GR
            // 2,W,3,S". The first matching item in list order is returned.
            match = patternTokens[i] == "*" || patternTokens[i] == lineTokens[i];
        }
        if (match) {
            return item.get();
        }
    }
    return nullptr;
}

namespace {

// A state reply's value character: `online` gives "online", `other` gives
// `otherState`, any other character leaves the item as it was.
void setStateFromReply(TelemetryItem &item, char value, char online, char other, const char *otherState)
{
    if (value == online) {
        item.setValue("online");
    } else if (value == other) {
        item.setValue(otherState);
    }
}

} // namespace

ReturnCode parseReply(const std::string &reply, TelemetryItem &item)
{
    // "GR c,x,y,z" and friends: a "G", the reply kind, a blank, the value.
    constexpr size_t k_minReply = 4;
    // An alarm reply needs at least eight characters.
    constexpr size_t k_minAlarmReply = 8;
    if (reply.size() < k_minReply || reply[0] != 'G') {
        reportError("parse", item.name(), reply);
        return ReturnCode::PARSE_ERROR;
    }
    // Index 3 is the first character after the blank: "GF C" gives 'C'.
    char value = reply[3];
    switch (reply[1]) {
    case 'R':
        // The alarm's value is that single character; a value that setValue rejects is a parse
        // error.
        if (reply.size() < k_minAlarmReply || item.setValue(std::string(1, value)) != ReturnCode::OK) {
            reportError("parse", item.name(), reply);
            return ReturnCode::PARSE_ERROR;
        }
        break;
    case 'Y':
        // "GY N" gives online and "GY S" standby; below, "GF C" gives online and "GF F" fault.
        setStateFromReply(item, value, 'N', 'S', "standby");
        break;
    case 'F':
        setStateFromReply(item, value, 'C', 'F', "fault");
        break;
    // Other reply kinds leave the item as it is and still return OK.
    default:
        break;
    }
    return ReturnCode::OK;
}

} // namespace vexa::telemetry
