// Stand-ins of the installation's peer devices, one per family, built on
// FakePeer: each answers its family's text commands from a state the test
// sets, and pushes the family's notifications. They listen on a loopback
// address (127.0.0.x) on a free port.
#pragma once

#include "fake_peer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vexa::test {

// An HQV loudspeaker (UDP). Answers "ACK " + the command + " " + its value:
// GETSBST, AUDIOLEVEL, TEMPERATURE 1 3 and DRIVERFAULTS 1.
class FakeSpeaker {
public:
    explicit FakeSpeaker(const std::string &address = "127.0.0.1");

    uint16_t port() const { return peer_.port(); }
    FakePeer &peer() { return peer_; }

    // The GETSBST value: "0" online, "1" standby; anything else is a state
    // the speaker should not report.
    void setStandbyCode(const std::string &code);
    // 0 no signal, 1 signal, 18 clip, 19 limit.
    void setAudioLevel(int code);
    void setTemperature(unsigned degrees);
    // "0x00000000" when no driver has a fault.
    void setDriverFaults(const std::string &mask);

private:
    std::mutex mutex_;
    std::string standbyCode_ = "0";
    int audioLevel_ = 1;
    unsigned temperature_ = 40;
    std::string driverFaults_ = "0x00000000";
    FakePeer peer_;
};

// An RQ or TQ amplifier (TCP). Both answer "GF" ("GF C" / "GF F"), "GY"
// ("GY N" / "GY S") and echo "SR O"; the TQ also echoes "SF O" and answers
// "GR" with its fault list. The RQ sends its notifications on a second
// connection, the TQ on the command connection.
class FakeAmplifier {
public:
    enum class Family { RQ, TQ };

    // Port 0 takes a free one for the commands; a test in a private network
    // namespace may give the protocol's own.
    explicit FakeAmplifier(Family family, const std::string &address = "127.0.0.1", uint16_t port = 0,
                           uint16_t subscriptionPort = 0);

    uint16_t port() const { return commands_.port(); }
    // The RQ's notification port; 0 for the TQ.
    uint16_t subscriptionPort() const { return notifications_ ? notifications_->port() : 0; }
    FakePeer &commands() { return commands_; }
    // The peer that carries the notifications.
    FakePeer &notifier() { return notifications_ ? *notifications_ : commands_; }

    void setFault(bool fault);
    void setStandby(bool standby);
    // The TQ's current fault entries, such as "[W,L,2][F,A]"; empty: none.
    void setFaultList(const std::string &entries);
    // Sends one notification line (a carriage return is added). False when
    // no connection is open to send it on.
    bool notify(const std::string &line);

private:
    std::mutex mutex_;
    bool fault_ = false;
    bool standby_ = false;
    std::string faultList_;
    FakePeer commands_;
    std::unique_ptr<FakePeer> notifications_;
};

// A VQ endpoint (UDP): answers "VERSION" with "ACK VERSION " + its version,
// or stays silent.
class FakeEndpoint {
public:
    explicit FakeEndpoint(const std::string &address = "127.0.0.1");

    uint16_t port() const { return peer_.port(); }
    FakePeer &peer() { return peer_; }
    // The whole answer to "VERSION"; empty: no answer at all.
    void setAnswer(const std::string &answer);

private:
    std::mutex mutex_;
    std::string answer_ = "ACK VERSION 2.1.0";
    FakePeer peer_;
};

} // namespace vexa::test
