// The status server: publishes the unit's telemetry state to local and
// network clients over TCP and lets them switch telemetry on and off.
//
// One thread (runServer) serves up to k_status_max_clients clients with
// poll(). Every client gets the status message when it connects, whenever
// the status changes, and when it sends "query" (with its double quotation
// marks). "enable" and "disable" go to the external command handler, which
// runs on the server's thread. A status message is the status document as
// compact JSON followed by one NUL byte.
//
// The setters may be called from any thread, also before start() and on a
// server that is never started (they then only update the record). stop()
// must not be called from the server's thread (it joins it).
#pragma once

#include "json_document.h"
#include "telemetry_util.h"

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::telemetry {

// The port the server listens on, on all interfaces.
inline constexpr int k_status_server_port = 10066;
// Clients served at once; a further one is closed after a log line.
inline constexpr int k_status_max_clients = 10;

// Update codes written to the wake-up eventfd.
inline constexpr int64_t k_update_enabled = 1;
inline constexpr int64_t k_update_registered = 2;
inline constexpr int64_t k_update_error = 3;
inline constexpr int64_t TELEM_EXIT = 4;
inline constexpr int64_t k_update_delay = 5;

// Handler of "enable" and "disable": the client's whole text and the user
// data given with it.
using StatusCommandHandler = void (*)(const char *text, void *user);

struct TelemetryStatus {
    bool enabled = false;
    bool registered = false;
    std::string cloudId;
    std::string error; // "", "no-connection" or "already-registered"
    std::string xyteId;
    std::string delay; // seconds as decimal text
};

class StatusServer {
public:
    StatusServer(int port, const std::string &cloudId, const std::string &xyteId, const std::string &delay);
    ~StatusServer();
    StatusServer(const StatusServer &) = delete;
    StatusServer &operator=(const StatusServer &) = delete;

    void setCommandHandler(StatusCommandHandler handler, void *user);

    // Creates the listening socket, the eventfd and the status document:
    // OK, SOCKET_ERROR or JSON_OVERFLOW.
    ReturnCode init();
    // init(), then the serving thread.
    ReturnCode start();
    // Ends and joins the thread.
    void stop();
    // Closes the sockets and every client (the thread's way out).
    void shutdown();

    // Serialises the status anew and wakes the thread with `code`.
    void signalUpdate(int64_t code);
    // Appends a poll entry; false when the list is full.
    bool addSocket(int fd, short events);
    // The status message to one client, or to all with INT_MAX. False when a
    // send failed or the client is unknown.
    bool sendStatusUpdate(int fd);
    bool sendStatusUpdate(std::vector<pollfd>::iterator first, std::vector<pollfd>::iterator last);
    // Acts on one gathered client text.
    void handleCommand(const std::string &text, int fd);

    static void runServer(StatusServer *server);

    void setDelay(const std::string &delay);
    void setError(const std::string &error);
    void setRegistered(bool registered, const std::string &xyteId);
    void setEnabled(bool enabled);

    // A copy of the record, for the program and the tests.
    TelemetryStatus status() const;
    bool running() const { return isRunning.load(); }

private:
    // Rebuilds the document from the record and serialises it into the
    // status text; false when the document overflowed. Caller holds mutex_.
    bool buildStatusLocked();
    void acceptClients();
    void readClient(std::size_t index);
    void closeClient(std::size_t index);
    void dropRemovedClients();
    void closeSockets();

    std::atomic<bool> isRunning{false};
    std::atomic<bool> stopping{false};
    int port;
    int serverSock = -1;
    int updateReadyFd = -1;
    StatusCommandHandler commandHandler = nullptr;
    void *handlerUser = nullptr;
    // Entry 0 the listening socket, entry 1 the eventfd, then the clients.
    // Used by the server's thread only (and by init/shutdown while no
    // thread serves). A removed client's entry has fd -1 until the visit ends.
    std::vector<pollfd> pollList;
    std::string statusText;
    std::unique_ptr<std::thread> thread;
    JsonDocument statusDoc;
    TelemetryStatus record;
    // Guards the record, the document, the status text and the eventfd's
    // value against the setters' threads.
    mutable std::mutex mutex_;
};

} // namespace vexa::telemetry
