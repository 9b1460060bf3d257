// Runs the telemetry client for two passes against the family stand-ins of
// an installation (an RQ and a TQ amplifier, an HQV loudspeaker) and the
// stand-in cloud. Between the passes the RQ amplifier raises a clip alarm
// on its first channel, as a clipping input makes a real one do. Then it
// shows, decoded, what reached the cloud and what the status server answers
// to "query". Run it in a network namespace of its own (sim/run-nimbra.sh
// does): the status server and the RQ notifications take fixed ports.
#include "client_installation.h"
#include "cloud_client.h"
#include "cloud_state.h"
#include "fake_family_peers.h"
#include "status_client.h"
#include "status_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vexa::telemetry;
using nlohmann::json;
using vexa::test::FakeAmplifier;

namespace {

constexpr int k_passes = 2;
// The RQ amplifiers send their notifications from this port.
constexpr uint16_t k_amp_subscription_port = 10088;
// A clip alarm on channel 1, as the RQ amplifier sends it.
const char k_clip_alarm[] = "GR 1,W,C,S";
const char k_clip_event[] = "alarm-clip1";
// How long the alarm may take from the amplifier into the client's queue.
constexpr std::chrono::seconds k_event_patience{5};
constexpr std::chrono::milliseconds k_event_poll{10};

constexpr std::size_t k_shown_readings = 5;

const char k_head_serial[] = "DEMO-0001";
const char k_head_label[] = "Processor";

// One child of the head and the stand-in behind it.
struct Child {
    std::string serial;
    std::string model;
    std::string label;
    std::string address;
    uint16_t port;
};

// The label of the device registered under a cloud id, or the id itself.
std::string labelOf(const std::map<std::string, std::string> &labels, const std::string &id)
{
    auto found = labels.find(id);
    return found == labels.end() ? id : found->second;
}

// The cloud id in a target such as "/reg/<id>/events".
std::string idIn(const std::string &target, const std::string &prefix)
{
    std::string rest = target.substr(prefix.size());
    return rest.substr(0, rest.find('/'));
}

// The readings of a telemetry document as "name=value", the first few only,
// so that a family with many alarms still fits on a line.
std::string readings(const json &telemetries)
{
    std::string text;
    std::size_t shown = 0;
    for (const auto &[name, value] : telemetries.items()) {
        if (shown == k_shown_readings) {
            text += " (+" + std::to_string(telemetries.size() - shown) + " more)";
            break;
        }
        text += (shown++ ? " " : "") + name + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
    }
    return text;
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Waits until the device's connector holds the event; false after the
// patience ran out.
bool awaitEvent(Device &device, const std::string &name)
{
    auto end = std::chrono::steady_clock::now() + k_event_patience;
    while (std::chrono::steady_clock::now() < end) {
        auto events = device.getEvents();
        if (events && events->count(name))
            return true;
        std::this_thread::sleep_for(k_event_poll);
    }
    return false;
}

std::string queryStatus()
{
    testkit::StatusClient client(k_status_server_port);
    if (!client.connected() || !client.message() || !client.send("\"query\""))
        return "";
    return client.message().value_or("");
}

// Prints the requests that show the client at work: the registrations, the
// first telemetry of the head and of the children, and the events.
void showCloud(const vexa::sim::FakeCloud &cloud, const std::map<std::string, std::string> &labels)
{
    const auto requests = cloud.requests();
    std::cout << "What reached the cloud (" << requests.size() << " requests):\n";
    bool headShown = false;
    bool batchShown = false;
    for (const auto &r : requests) {
        if (r.method != "POST")
            continue;
        json body = json::parse(r.body, nullptr, false);
        if (body.is_discarded() || !body.is_object())
            continue;
        if (r.target == "/reg" || (startsWith(r.target, "/reg/") && r.target.find("/children") != std::string::npos)) {
            bool child = r.target != "/reg";
            std::cout << "  registered " << (child ? "child " : "head  ") << body.value("sn", "") << " \""
                      << body.value("name", "") << "\"";
            if (child)
                std::cout << " model " << body.value("model_id", "");
            std::cout << " -> " << r.answeredStatus << "\n";
        } else if (startsWith(r.target, "/reg/") && r.target.find("/events") != std::string::npos) {
            std::cout << "  event      " << labelOf(labels, idIn(r.target, "/reg/")) << ": "
                      << body.value("name", "") << " (" << body.value("category", "") << ", "
                      << body.value("string_key_1", "") << ", raised " << body.value("int_key_2", 0)
                      << " time(s)) -> " << r.answeredStatus << "\n";
        } else if (r.target.find("/children/telemetries") != std::string::npos) {
            if (batchShown)
                continue;
            batchShown = true;
            for (const auto &[id, child] : body.items())
                std::cout << "  telemetry  " << labelOf(labels, id) << ": " << child.value("status", "") << ", "
                          << readings(child.value("telemetries", json::object())) << "\n";
        } else if (r.target.find("/telemetry") != std::string::npos && !headShown) {
            headShown = true;
            std::cout << "  telemetry  " << labelOf(labels, idIn(r.target, "/v1/devices/")) << ": "
                      << body.value("status", "") << ", " << readings(body.value("telemetries", json::object()))
                      << "\n";
        }
    }
}

void showStatus(const std::string &answer)
{
    std::cout << "Status server's answer to \"query\":\n";
    json reply = json::parse(answer, nullptr, false);
    if (reply.is_discarded() || !reply.contains("telemetry")) {
        std::cout << "  (no answer)\n";
        return;
    }
    const json status = reply["telemetry"].value("status", json::object());
    std::string error = status.value("error", "");
    std::cout << "  cloud-id " << status.value("cloud-id", "") << ", "
              << (status.value("registered", false) ? "registered as " + status.value("xyte-id", "")
                                                    : std::string("not registered"))
              << ", " << (status.value("enabled", false) ? "enabled" : "disabled") << ", every "
              << status.value("delay", "") << " s, " << (error.empty() ? "no error" : "error " + error) << "\n";
}

} // namespace

int main()
{
    vexa::sim::ClientInstallation installation;
    if (!getenv("NIMBRA_DEMO_LOG"))
        installation.silenceLog();
    vexa::sim::HeadUnit head;
    head.serial = k_head_serial;
    head.firmwareVersion = "1.4.2";
    head.partnerId = "VX-";
    head.netlist = "demo";
    installation.installHead(head);

    // Each child is its family's stand-in on an address of its own,
    // answering the family's commands.
    FakeAmplifier rq(FakeAmplifier::Family::RQ, "127.0.0.2", 0, k_amp_subscription_port);
    FakeAmplifier tq(FakeAmplifier::Family::TQ, "127.0.0.3");
    vexa::test::FakeSpeaker speaker("127.0.0.4");
    const std::vector<Child> children = {
        {"RQ-0001", "RQ3200K", "Amp 1", "127.0.0.2", rq.port()},
        {"TQ-0001", "TQ640", "Amp 2", "127.0.0.3", tq.port()},
        {"HQV-0001", "HQV30Z", "Speaker 1", "127.0.0.4", speaker.port()},
    };

    std::vector<DevicePtr> *devices = nullptr;
    ClientRun run;
    run.loadDevices = [&](DeviceManager &dm) {
        DevicePtr headDevice =
            Device::create(k_head_serial, head.model, "127.0.0.1", "00:1d:c1:00:00:01", k_head_label, "YES", 0);
        if (!headDevice)
            return -1;
        headDevice->label = k_head_label;
        headDevice->firmwareVersion = head.firmwareVersion;
        dm.devices().push_back(std::move(headDevice));
        int n = 0;
        for (const Child &c : children) {
            DevicePtr child = Device::create(c.serial, c.model, c.address, "00:1d:c1:00:00:1" + std::to_string(++n),
                                             c.label, "NO", c.port);
            if (!child)
                continue;
            child->label = c.label;
            child->child = true;
            child->online = true;
            child->firmwareVersion = "3.1.0";
            dm.devices().push_back(std::move(child));
        }
        devices = &dm.devices();
        return 0;
    };

    std::string status;
    std::map<std::string, std::string> labels; // cloud id -> label
    bool eventRaised = false;
    int pass = 0;
    cloudState().sleep = [](std::chrono::seconds) {};
    run.keepRunning = [&] {
        if (pass == 1 && devices) {
            for (const auto &device : *devices) {
                if (device->serialId == children.front().serial)
                    eventRaised = rq.notify(k_clip_alarm) && awaitEvent(*device, k_clip_event);
            }
        }
        if (pass == k_passes && devices) {
            status = queryStatus();
            for (const auto &device : *devices)
                labels[device->xyteId] = device->label;
        }
        return pass++ < k_passes;
    };
    int exitCode = runClient(run);
    resetCloudState();

    std::cout << "nimbra ran " << k_passes << " passes against " << children.size()
              << " simulated peers (RQ3200K, TQ640, HQV30Z); exit code " << exitCode
              << (exitCode == k_exit_restart ? " (the demo ended the loop: its supervisor would start it again)" : "")
              << "\n";
    std::cout << children.front().label << " raised \"" << k_clip_alarm << "\" between the passes"
              << (eventRaised ? "" : ", but the client did not queue it") << "\n\n";
    showCloud(installation.cloud, labels);
    std::cout << "\n";
    showStatus(status);
    return eventRaised && !status.empty() ? 0 : 1;
}
