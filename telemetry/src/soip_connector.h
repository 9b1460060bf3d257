// The connector that speaks the devices' text command protocol over TCP or
// UDP, or reads the local unit without any socket.
//
// Wire protocol: a command is one text line sent in one call, ended by a
// carriage return; a reply is every byte that arrives until the socket stays
// quiet for its 200 ms receive time-out, less one trailing carriage return.
// On UDP each read takes one datagram, cut to 80 bytes.
//
// Threads: besides the caller's (main) thread, a started connector runs a
// notification thread when its items include subscription items (it reads
// the notification connection and hands each line to the family event
// callback) and an events thread when its items include event items with a
// command (it sends those commands every 200 ms and hands the replies to the
// same callback). stopTelemetry() (and a new startTelemetry(), and the
// destructor) wait for both threads to end, so the item list may be replaced
// or freed as soon as it returns.
//
// Locking: one exchange at a time owns the sockets (a command and its reply,
// or the reading of one notification); the others wait their turn. The
// mutex guards only the connector's shared state and is never held across a
// send, a wait for data or a callback, so a callback may send commands and a
// poll waits at most for the exchange in progress, never for the notification
// thread's idle wait. Where notifications share the command connection, a
// line of a reply that does not answer the command is a notification that
// arrived meanwhile: it goes to the notification thread, not into the reply.
#pragma once

#include "connector.h"
#include "telemetry_item.h"
#include "telemetry_util.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::telemetry {

class SOIP_Connector : public Connector {
public:
    SOIP_Connector(ConnectorType type, const std::string &ipAddress, uint16_t port, uint16_t subscriptionPort);
    ~SOIP_Connector() override;

    ReturnCode sendCommand(const std::string &command, std::string &reply, uint16_t port = 0) override;
    // Polls every item that is neither a subscription nor an event item
    // through its value callback; ITEMS_FAILED when any of them failed.
    ReturnCode getTelemetry(TelemetryItemList &items) override;
    bool isConnected() override;
    // Connects, runs and removes the "@startup" items, then starts the
    // threads the items need. Threads of an earlier start are ended first.
    ReturnCode startTelemetry(TelemetryItemList &items) override;
    // Called from outside the connector's threads it waits for them; called
    // from one of them (a callback) it tells both to end without waiting.
    void stopTelemetry() override;
    void commitTelemetry(TelemetryItemList &items) override;

    // Opens the command connection and, with a subscription port, the
    // notification connection. A local connector opens nothing.
    ReturnCode connectSocket();
    // Cuts a notification text at every carriage return and hands each line
    // to the event callback.
    void handleNotification(TelemetryItemList &items, const std::string &text);

    // Thread bodies.
    static void checkNotification(SOIP_Connector *connector, TelemetryItemList *items);
    static void checkEvents(SOIP_Connector *connector, TelemetryItemList *items);

    // The descriptors, for tests and log lines; -1 when closed.
    int telemetrySocket();
    int subscriptionSocket();
    bool notificationThreadRunning() const { return notificationRunning_.load(); }
    bool eventsThreadRunning() const { return eventsRunning_.load(); }

private:
    // The two connections; a slot's descriptor is -1 when closed.
    enum class Link { Telemetry, Subscription };
    class SocketClaim;

    int &slot(Link link) { return link == Link::Subscription ? subscriptionSocket_ : telemetrySocket_; }
    // The connection notifications arrive on.
    Link notificationLink() const { return subscriptionPort() != 0 ? Link::Subscription : Link::Telemetry; }

    // Waits until no other exchange owns the sockets and takes them; with a
    // run flag, gives up (false) when the flag is cleared meanwhile.
    bool claimSockets(const std::atomic<bool> *runFlag);
    void releaseSockets();

    // The exchanges below need the sockets claimed. `socket` is a slot; when
    // the exchange closes it, it becomes -1.
    ReturnCode doSend(const std::string &command, int &socket);
    ReturnCode doRecv(std::string &reply, int waitMs, int &socket);
    // Reads the reply to `command` from a connection that also carries
    // notifications: lines that do not answer the command are queued for the
    // notification thread, and the wait goes on while only such lines came.
    ReturnCode recvReplyApart(const std::string &command, std::string &reply, int &socket);
    ReturnCode openSocket(int &socket, uint16_t port, const char *what);
    uint16_t portOf(int socket) const;
    // Closes a slot's descriptor and wakes the notification thread, which
    // may be waiting on it.
    void closeSocket(int &socket);
    void closeSockets();

    // The notification thread's wait for one notification text; OK with the
    // text, with `early` holding the queued lines that arrived before it.
    ReturnCode awaitNotification(std::string &text, std::vector<std::string> &early);
    // Hands each queued notification line, in order, to the event callback.
    void deliverQueued(TelemetryItemList &items, std::vector<std::string> lines);
    std::vector<std::string> takeQueued();

    // Clears both run flags and cuts the threads' waits short.
    void tellThreadsToEnd();
    // Tells both threads to end and waits for them.
    void endThreads();
    void wakeNotificationThread();
    void drainWakeups();
    // Sleeps `ms` unless `flag` is cleared meanwhile; false when it was.
    bool sleepWhile(const std::atomic<bool> &flag, int ms);

    // Written under mutex_ by the holder of the sockets; read by the holder,
    // or by anyone under mutex_.
    int telemetrySocket_ = -1;
    int subscriptionSocket_ = -1;

    // Guards the slots' values, the claim, the queue of notification lines
    // and the threads' sleeps; never held across a blocking call.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool socketsClaimed_ = false;
    std::deque<std::string> queuedNotifications_;

    std::atomic<bool> notificationRunning_{false};
    std::atomic<bool> eventsRunning_{false};

    // Owned by the thread that starts and stops the connector.
    std::thread notificationThread_;
    std::thread eventsThread_;
    // Wakes the notification thread from its one-second wait for data: on
    // stop, on a closed socket and on queued notification lines.
    int wakeFd_ = -1;
};

// ERROR line: what + " error in reply for '" + item name + "', data: '" + data + "'".
void reportError(const std::string &what, const std::string &itemName, const std::string &data);

// Every subscription item whose name begins with `prefix` becomes null.
void clearItems(TelemetryItemList &items, const std::string &prefix);

// Cuts at every comma and every blank; two separators in a row give an empty
// token, and the text after the last separator is the last token.
std::vector<std::string> splitTokens(const std::string &text);

// The first subscription item whose pattern matches the line token by token:
// same token count, same first token, and every further pattern token "*" or
// equal to the line's. Null when none matches.
TelemetryItem *findSubscribedItem(TelemetryItemList &items, const std::string &line);

// Reads an amplifier reply into the item: "GR" gives the fourth character,
// "GY" N/S gives "online"/"standby", "GF" C/F gives "online"/"fault".
// PARSE_ERROR (with its ERROR line) for a reply that does not parse.
ReturnCode parseReply(const std::string &reply, TelemetryItem &item);

} // namespace vexa::telemetry
