#include "fake_family_peers.h"

#include <optional>

namespace vexa::test {

FakeSpeaker::FakeSpeaker(const std::string &address) : peer_(FakePeer::Transport::Udp, address)
{
    // Runs on the peer's thread for every command without a scripted reply. Only these four exact
    // strings get an ACK: with audio level 18 the answer is "ACK AUDIOLEVEL 18\r", while
    // "TEMPERATURE 1 2" or a lowercase command gets "NAK " plus the command.
    peer_.setFallback([this](const std::string &command) -> std::optional<PeerReply> {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string value;
        if (command == "GETSBST") {
            value = standbyCode_;
        } else if (command == "AUDIOLEVEL") {
            value = std::to_string(audioLevel_);
        } else if (command == "TEMPERATURE 1 3") {
            value = std::to_string(temperature_);
        } else if (command == "DRIVERFAULTS 1") {
            value = driverFaults_;
        } else {
            return PeerReply::line("NAK " + command);
        }
        return PeerReply::line("ACK " + command + " " + value);
    });
}

void FakeSpeaker::setStandbyCode(const std::string &code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    standbyCode_ = code;
}

void FakeSpeaker::setAudioLevel(int code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    audioLevel_ = code;
}

void FakeSpeaker::setTemperature(unsigned degrees)
{
    std::lock_guard<std::mutex> lock(mutex_);
    temperature_ = degrees;
}

void FakeSpeaker::setDriverFaults(const std::string &mask)
{
    std::lock_guard<std::mutex> lock(mutex_);
    driverFaults_ = mask;
}

FakeAmplifier::FakeAmplifier(Family family, const std::string &address, uint16_t port, uint16_t subscriptionPort)
    : commands_(FakePeer::Transport::Tcp, address, port)
{
    // Only the RQ gets a second listener, with its "SR O" scripted so a subscription sent there is
    // echoed; the TQ leaves notifications_ null, and notifier() then falls back to the command
    // peer.
    if (family == Family::RQ) {
        notifications_ = std::make_unique<FakePeer>(FakePeer::Transport::Tcp, address, subscriptionPort);
        notifications_->onCommand("SR O", PeerReply::line("SR O"));
    }
    bool tq = family == Family::TQ;
    commands_.setFallback([this, tq](const std::string &command) -> std::optional<PeerReply> {
        std::lock_guard<std::mutex> lock(mutex_);
        if (command == "GF") {
            return PeerReply::line(fault_ ? "GF F" : "GF C");
        }
        if (command == "GY") {
            return PeerReply::line(standby_ ? "GY S" : "GY N");
        }
        if (command == "SR O" || (tq && command == "SF O")) {
            return PeerReply::line(command);
        }
        if (tq && command == "GR") {
            // An empty list is reported as "GR []", never as a bare "GR ".
            return PeerReply::line("GR " + (faultList_.empty() ? std::string("[]") : faultList_));
        }
        // Unknown commands get no answer at all, unlike the speaker's NAK.
        return std::nullopt;
    });
}

void FakeAmplifier::setFault(bool fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = fault;
}

void FakeAmplifier::setStandby(bool standby)
{
    std::lock_guard<std::mutex> lock(mutex_);
    standby_ = standby;
}

void FakeAmplifier::setFaultList(const std::string &entries)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faultList_ = entries;
}

bool FakeAmplifier::notify(const std::string &line)
{
    // On the RQ the line goes to every connection open on the subscription port, on the TQ to
    // every command connection; push reports false when none is open.
    return notifier().push(line + "\r");
}

FakeEndpoint::FakeEndpoint(const std::string &address) : peer_(FakePeer::Transport::Udp, address)
{
    peer_.setFallback([this](const std::string &command) -> std::optional<PeerReply> {
        std::lock_guard<std::mutex> lock(mutex_);
        // Any other command, or an empty answer, leaves the endpoint silent rather than answering
        // NAK.
        if (command != "VERSION" || answer_.empty()) {
            return std::nullopt;
        }
        return PeerReply::line(answer_);
    });
}

void FakeEndpoint::setAnswer(const std::string &answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
}

} // namespace vexa::test
