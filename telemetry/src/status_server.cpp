/*
 * Runs a TCP status server on one poll() thread. Entry 0 of the poll list accepts clients, entry 1
 * is an eventfd that the setters and stop() write to, and the entries after them are client
 * sockets. A setter changes the record under the mutex, then signalUpdate rebuilds the cached JSON
 * text and bumps the eventfd, and the woken thread sends that text to every client. init() must
 * create the sockets before runServer binds and listens on them. Clients removed during a pass are
 * marked with fd -1 and erased after it.
 */
#include "status_server.h"

#include "logging.h"
#include "status_command.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace vexa::telemetry {

namespace {

// The status document's budget, as the main unit's peers expect it.
constexpr std::size_t k_status_doc_capacity = 296;
// Written as the document's "protocol" field.
constexpr int k_status_protocol = 1;
// Pending connections the kernel may queue before accept() takes them.
constexpr int k_listen_backlog = 10;
// The listening socket and the eventfd come before the clients.
constexpr std::size_t k_first_client = 2;
// Two fixed entries plus ten clients, so at most 12 poll entries.
constexpr std::size_t k_max_poll_entries = k_first_client + k_status_max_clients;
// Bytes taken from a client socket per recv().
constexpr std::size_t k_recv_chunk = 200;

// The error text that setRegistered clears once registration succeeds.
const char k_already_registered[] = "already-registered";

// Reads the descriptor's flags and adds O_NONBLOCK; false when either fcntl call fails.
bool setNonBlocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

// Only fills the record; no socket opens and no status text is built until init().
StatusServer::StatusServer(int port, const std::string &cloudId, const std::string &xyteId, const std::string &delay)
    : port(port), statusDoc(k_status_doc_capacity)
{
    record.cloudId = cloudId;
    record.xyteId = xyteId;
    record.delay = delay;
}

StatusServer::~StatusServer()
{
    TLOG_DEBUG << "Destructor";
    stop();
    // A server that was initialised but never served still holds its sockets.
    closeSockets();
}

void StatusServer::setCommandHandler(StatusCommandHandler handler, void *user)
{
    commandHandler = handler;
    handlerUser = user;
}

void StatusServer::closeSockets()
{
    // Locked because signalUpdate and stop read updateReadyFd from other threads; each descriptor
    // becomes -1, so a second call does nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    if (updateReadyFd >= 0) {
        ::close(updateReadyFd);
        updateReadyFd = -1;
    }
    if (serverSock >= 0) {
        ::close(serverSock);
        serverSock = -1;
    }
}

ReturnCode StatusServer::init()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A complete set of sockets is kept as it is, so a second init() leaves the descriptors
        // the thread polls alone; a partial set is closed and made anew.
        if (serverSock >= 0 && updateReadyFd >= 0)
            return ReturnCode::OK;
    }
    closeSockets();

    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        TLOG_ERROR << "socket() failed: " << std::strerror(errno);
        return ReturnCode::SOCKET_ERROR;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored at once so that closeSockets on a later failure also closes it.
        serverSock = sock;
    }
    int on = 1;
    if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        TLOG_ERROR << "setsockopt() failed" << std::strerror(errno);
        stop();
    }
    if (!setNonBlocking(sock)) {
        TLOG_ERROR << "serverSock fcntl|O_NONBLOCK failed" << std::strerror(errno);
        stop();
        closeSockets();
        return ReturnCode::SOCKET_ERROR;
    }
    // With EFD_NONBLOCK a read of a zero counter returns EAGAIN instead of blocking.
    int efd = ::eventfd(0, EFD_NONBLOCK);
    if (efd < 0) {
        TLOG_ERROR << "eventfd() failed: " << std::strerror(errno);
        stop();
        closeSockets();
        return ReturnCode::SOCKET_ERROR;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    updateReadyFd = efd;
    // Builds the first status text, which also checks that the record fits the 296-byte document.
    if (!buildStatusLocked()) {
        TLOG_ERROR << "JsonDocument overflowed!";
        TLOG_ERROR << "JsonDocument capacity: " << statusDoc.capacity() << ", memoryUsage: " << statusDoc.memoryUsage();
        return ReturnCode::JSON_OVERFLOW;
    }
    return ReturnCode::OK;
}

bool StatusServer::buildStatusLocked()
{
    // Cleared first so nothing of an earlier build remains; the result is cached in statusText,
    // which every send copies.
    statusDoc.clear();
    statusDoc["protocol"] = k_status_protocol;
    JsonValue status = statusDoc["telemetry"]["status"];
    status["cloud-id"] = record.cloudId;
    status["xyte-id"] = record.xyteId;
    status["enabled"] = record.enabled;
    status["registered"] = record.registered;
    status["error"] = record.error;
    status["delay"] = record.delay;
    statusText = statusDoc.serialize();
    return !statusDoc.overflowed();
}

ReturnCode StatusServer::start()
{
    ReturnCode rc = init();
    if (rc != ReturnCode::OK) {
        TLOG_ERROR << "init() failed. Giving up!";
        return rc;
    }
    // stop() resets the thread pointer, so start() after stop() creates a new thread, while
    // start() on a running server only re-runs init().
    if (!thread)
        thread = std::make_unique<std::thread>(runServer, this);
    return ReturnCode::OK;
}

void StatusServer::stop()
{
    // The exchange makes a second or concurrent call return at once instead of joining the thread
    // twice.
    if (stopping.exchange(true)) {
        TLOG_DEBUG << "already stopping";
        return;
    }
    int efd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        efd = updateReadyFd;
    }
    TLOG_DEBUG << "stop: begin, isRunning: " << (isRunning ? 1 : 0) << ", updateReadyFd: " << efd;
    // Only a running thread is woken; one that has not yet set isRunning sees stopping itself in
    // runServer.
    if (isRunning && efd >= 0) {
        TLOG_DEBUG << "stop: send TELEM_EXIT";
        signalUpdate(TELEM_EXIT);
    }
    if (thread) {
        if (thread->joinable())
            thread->join();
        thread.reset();
    }
    TLOG_DEBUG << "stop: end";
    // Cleared after the join so the server can be started again.
    stopping = false;
}

void StatusServer::shutdown()
{
    TLOG_WARNING << "shutdown: begin";
    closeSockets();
    // Each client gets SHUT_WR so it sees the end of the stream, then its unread input is
    // discarded without blocking before the descriptor closes.
    for (std::size_t i = k_first_client; i < pollList.size(); ++i) {
        int fd = pollList[i].fd;
        if (fd < 0)
            continue;
        ::shutdown(fd, SHUT_WR);
        char drain[k_recv_chunk];
        while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        ::close(fd);
    }
    pollList.clear();
    TLOG_DEBUG << "shutdown: end";
}

void StatusServer::signalUpdate(int64_t code)
{
    // Without a running thread nothing is rebuilt or written, and the record alone holds the
    // change.
    if (!isRunning)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Rebuilt before the thread is woken, so the send it triggers already carries the new values.
    buildStatusLocked();
    if (updateReadyFd < 0) {
        TLOG_WARNING << "signalUpdate: updateReadyFd is invalid" << updateReadyFd;
        return;
    }
    TLOG_DEBUG << "signalUpdate: " << code;
    // An eventfd write adds the value to its counter; the thread reads and discards the sum, so
    // the code shows only in the log and exit is recognised by the stopping flag.
    uint64_t value = static_cast<uint64_t>(code);
    if (::write(updateReadyFd, &value, sizeof value) != static_cast<ssize_t>(sizeof value))
        TLOG_ERROR << "failed to write '" << code << "' to updateReady";
}

bool StatusServer::addSocket(int fd, short events)
{
    if (pollList.size() >= k_max_poll_entries)
        return false;
    pollList.push_back(pollfd{fd, events, 0});
    return true;
}

bool StatusServer::sendStatusUpdate(int fd)
{
    // With only the two fixed entries there is no client, and nothing can fail.
    if (pollList.size() <= k_first_client)
        return true;
    auto clients = pollList.begin() + k_first_client;
    if (fd == INT_MAX)
        return sendStatusUpdate(clients, pollList.end());
    for (auto it = clients; it != pollList.end(); ++it) {
        if (it->fd == fd)
            return sendStatusUpdate(it, it + 1);
    }
    TLOG_ERROR << "sendStatusUpdate: Client fd not found: " << fd;
    return false;
}

bool StatusServer::sendStatusUpdate(std::vector<pollfd>::iterator first, std::vector<pollfd>::iterator last)
{
    TLOG_DEBUG << "sendStatusUpdate to " << (last - first) << " clients";
    std::string message;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the mutex so the sends run without holding it while setters rebuild the
        // text.
        message = statusText;
    }
    // The NUL separates messages on the client's stream.
    message.push_back('\0');

    bool ok = true;
    // Clients whose socket buffer was full get one more try after the others; a second EAGAIN
    // leaves the client open without this message.
    std::vector<pollfd *> retry;
    for (auto it = first; it != last; ++it) {
        if (it->fd < 0)
            continue;
        ssize_t sent = ::send(it->fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(message.size()))
            continue;
        TLOG_ERROR << "sendStatusUpdate send() failed, remove client: " << it->fd;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            retry.push_back(&*it);
        } else {
            // A short send leaves the client's stream cut in the middle of a
            // message: it cannot be resumed, so the client goes.
            ::close(it->fd);
            it->fd = -1;
            ok = false;
        }
    }
    for (pollfd *entry : retry) {
        ssize_t sent = ::send(entry->fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(message.size()))
            continue;
        TLOG_ERROR << "sendStatusUpdate retry send() failed, remove client: " << entry->fd;
        if (!(sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            ::close(entry->fd);
            entry->fd = -1;
            ok = false;
        }
    }
    return ok;
}

void StatusServer::handleCommand(const std::string &text, int fd)
{
    // A query answers only the asking client; enable and disable reach the handler with the whole
    // text, on the server's thread.
    switch (parseStatusCommand(text)) {
    case StatusCommand::Query:
        TLOG_DEBUG << "handleCommand: " << text;
        sendStatusUpdate(fd);
        return;
    case StatusCommand::Invalid:
        TLOG_ERROR << "Invalid command: " << text;
        return;
    case StatusCommand::Enable:
    case StatusCommand::Disable:
        break;
    }
    TLOG_DEBUG << "handleCommand (external): " << text;
    if (!commandHandler) {
        TLOG_ERROR << "No external command handler defined. Can't handle: " << text;
        return;
    }
    commandHandler(text.c_str(), handlerUser);
}

void StatusServer::closeClient(std::size_t index)
{
    ::close(pollList[index].fd);
    // The entry keeps its place with fd -1, which poll() ignores, until dropRemovedClients erases
    // it after the pass.
    pollList[index].fd = -1;
}

void StatusServer::dropRemovedClients()
{
    // Walks backwards so an erase shifts only entries already visited: with entries 2 to 4 and fds
    // at 2 and 4 removed, 4 goes first, then 2, and 3 moves to index 2.
    for (std::size_t i = pollList.size(); i > k_first_client; --i) {
        if (pollList[i - 1].fd < 0)
            pollList.erase(pollList.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
}

void StatusServer::acceptClients()
{
    // Remembers where new clients start, so only they get the first status message below.
    std::size_t before = pollList.size();
    // The listening socket is non-blocking, so accepting repeats until EAGAIN and one readiness
    // takes every pending connection.
    for (;;) {
        int fd = ::accept(serverSock, nullptr, nullptr);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                TLOG_ERROR << "accept() failed (" << std::strerror(errno) << ") can't establish new connection";
            break;
        }
        if (!setNonBlocking(fd)) {
            TLOG_ERROR << "newConnectionFd (" << fd << ") fcntl|O_NONBLOCK failed" << std::strerror(errno);
            ::close(fd);
            break;
        }
        TLOG_DEBUG << "New connection, fd: " << fd;
        // A refused client is never appended, so the range sent below holds only accepted ones.
        if (!addSocket(fd, POLLIN)) {
            TLOG_ERROR << "Reached maximum connections (" << k_status_max_clients
                       << ") new connection denied for fd: " << fd;
            ::close(fd);
        }
    }
    sendStatusUpdate(pollList.begin() + static_cast<std::ptrdiff_t>(before), pollList.end());
}

void StatusServer::readClient(std::size_t index)
{
    int fd = pollList[index].fd;
    short revents = pollList[index].revents;
    // Error or hang-up flags close the client without reading from it.
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
        TLOG_INFO << "client fd: " << fd << " got HUP, ERR or NVAL, close connection. revents: " << revents;
        closeClient(index);
        return;
    }
    std::string text;
    char chunk[k_recv_chunk];
    // Reads until EAGAIN so all bytes of one readiness form one command text; an oversized chunk
    // is dropped, but reading goes on to empty the socket.
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            if (!appendStatusInput(text, chunk, static_cast<std::size_t>(n)))
                TLOG_ERROR << "Input data too large";
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Handled even when empty; an empty text parses as Invalid and is only logged.
            handleCommand(text, fd);
            return;
        }
        // A zero read means the peer closed; any gathered text is discarded with the client.
        if (n < 0)
            TLOG_ERROR << "recv failed for client fd: " << fd;
        else
            TLOG_DEBUG << "client disconnected, fd: " << fd;
        closeClient(index);
        return;
    }
}

void StatusServer::runServer(StatusServer *server)
{
    StatusServer &s = *server;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(s.port));
    // Binds the socket init() made, so init() must have succeeded before this thread starts.
    if (::bind(s.serverSock, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        TLOG_ERROR << "bind() failed" << std::strerror(errno);
        return;
    }
    if (::listen(s.serverSock, k_listen_backlog) != 0) {
        TLOG_ERROR << "listen() failed" << std::strerror(errno);
        return;
    }
    // Entries 0 and 1 are the fixed ones the loop tells apart by index.
    s.pollList.clear();
    if (!s.addSocket(s.serverSock, POLLIN)) {
        TLOG_ERROR << "addSocket serverSock failed";
        return;
    }
    if (!s.addSocket(s.updateReadyFd, POLLIN)) {
        TLOG_ERROR << "addSocket updateReadyFd failed";
        return;
    }

    s.isRunning = true;
    // stop() may have looked at isRunning before it was set; it sets
    // stopping first, so one of the two sides sees the other.
    if (s.stopping)
        s.isRunning = false;

    while (s.isRunning) {
        // No time-out: only a new connection, client data or an eventfd write wakes the loop.
        int ready = ::poll(s.pollList.data(), static_cast<nfds_t>(s.pollList.size()), -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            TLOG_ERROR << "poll() failed";
            s.isRunning = false;
            s.shutdown();
            return;
        }
        // Entries appended by acceptClients in this pass have revents 0, so they wait for the next
        // poll.
        for (std::size_t i = 0; i < s.pollList.size() && s.isRunning; ++i) {
            if (s.pollList[i].revents == 0 || s.pollList[i].fd < 0)
                continue;
            if (i == 0) {
                s.acceptClients();
            } else if (i == 1) {
                uint64_t counter = 0;
                // Reading resets the eventfd counter to zero, so later writes make it readable
                // again.
                if (::read(s.updateReadyFd, &counter, sizeof counter) < 0)
                    TLOG_ERROR << "server: read eventfd failed: " << std::strerror(errno);
                if (s.stopping) {
                    TLOG_DEBUG << "run: got TELEM_EXIT";
                    s.isRunning = false;
                    break;
                }
                s.sendStatusUpdate(INT_MAX);
            } else {
                s.readClient(i);
            }
        }
        // Removed entries are erased only after the pass, so indices stay stable while it runs.
        s.dropRemovedClients();
    }
    s.shutdown();
}

void StatusServer::setDelay(const std::string &delay)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unchanged value returns early, so clients get no repeated message.
        if (record.delay == delay)
            return;
        record.delay = delay;
    }
    TLOG_DEBUG << "setDelay: " << delay;
    // Called after the lock is released because signalUpdate takes mutex_ itself, and std::mutex
    // is not recursive.
    signalUpdate(k_update_delay);
}

void StatusServer::setError(const std::string &error)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (record.error == error)
            return;
        record.error = error;
    }
    if (error.empty())
        TLOG_DEBUG << "setError: clear error";
    else
        TLOG_DEBUG << "setError: " << error;
    signalUpdate(k_update_error);
}

void StatusServer::setRegistered(bool registered, const std::string &xyteId)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (record.registered == registered && record.xyteId == xyteId)
            return;
        record.registered = registered;
        record.xyteId = xyteId;
        // A successful registration also clears the "already-registered" error, within the same
        // update.
        if (registered && record.error == k_already_registered)
            record.error.clear();
    }
    signalUpdate(k_update_registered);
}

void StatusServer::setEnabled(bool enabled)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (record.enabled == enabled)
            return;
        record.enabled = enabled;
    }
    signalUpdate(k_update_enabled);
}

TelemetryStatus StatusServer::status() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is taken under the lock, so its fields come from one consistent state.
    return record;
}

} // namespace vexa::telemetry
