/*
 * Stands in for the Millau proxy on a Unix datagram socket. A thread receives DDP packets, records
 * a decoded ProxyPacket for each, and answers from scripted state. Proxy-flagged hello requests
 * get a hello response and possibly an update; policy-register, device-lookup and ARCP-relay
 * requests get scripted replies; anything else is only recorded. The client's path is taken from
 * each named sender, and replies go there. Setters, actions and observers share mutex_ with the
 * thread; only the pause flag is handed over through atomics and a wake-pipe byte.
 */
#include "fake_millau_proxy.h"

#include "ddp.h"
#include "ddp_ddm_messages.h"
#include "ddp_domain_messages.h"
#include "ddp_lookup_messages.h"
#include "millau_messages.h"
#include "txt_record.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>

#include <cstring>
#include <stdexcept>

namespace vexa::test {

namespace {

// Size of the receive buffer and of every packet this proxy builds.
constexpr size_t kBufferSize = 1500;
// Component id that requests from the DDM carry, set in startRequestFromDdm.
constexpr uint16_t kDdmComponent = 2;
// A device record whose details carry an IPv4 address.
constexpr uint8_t kAddressKindIpv4 = 1;
// TXT record of an ARCP service: two short entries and the end byte.
constexpr size_t kTxtSize = 128;

// Copying at most size-1 bytes into a zeroed struct keeps sun_path terminated; a longer path is
// cut short.
sockaddr_un unixAddress(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// Fills in only as much as parses. Bytes and time are always set; kind and proxy flag once the
// reader opens; ids only when address extensions are present; opcode, request id and status only
// when the first message opens; keepalive only for a hello request. Fields that are not reached
// keep their defaults.
ProxyPacket describe(const uint8_t *bytes, size_t length)
{
    ProxyPacket packet;
    packet.bytes.assign(bytes, bytes + length);
    packet.at = std::chrono::steady_clock::now();
    ddp_reader reader;
    if (ddp_reader_init(&reader, bytes, length) != AUD_SUCCESS) {
        return packet;
    }
    packet.kind = ddp_reader_get_kind(&reader);
    packet.proxyFlag = (ddp_reader_get_flags(&reader) & k_ddp_flags_proxy) != 0;
    ddp_address_extensions addresses;
    if (ddp_read_address_extensions(&reader, &addresses) == AUD_SUCCESS) {
        packet.hasAddresses = true;
        packet.destinationId = addresses.destination_id;
        packet.sourceId = addresses.source_id;
    }
    ddp_message message;
    if (ddp_reader_open_message(&reader, &message, 0) == AUD_SUCCESS) {
        packet.opcode = message.opcode;
        packet.requestId = ddp_message_get_request_id(&message);
        packet.status = ddp_message_get_status(&message);
        if (message.opcode == k_millau_opcode_hello && packet.kind == DDP_PACKET_KIND_REQUEST) {
            millau_hello_request hello;
            if (millau_msg_read_hello_request(&message, nullptr, &hello) == AUD_SUCCESS) {
                packet.keepalive = hello.keepalive;
            }
        }
    }
    return packet;
}

// An answer without body: the request's opcode and id with status.
bool answerWithStatus(ddp_packet &response, const ddp_message &request, uint16_t status)
{
    ddp_message_writer writer;
    // The response has an empty payload, so it carries only the opcode, request id and status.
    return ddp_message_init_response_with_payload(&response, &writer, request.opcode,
                                                  ddp_message_get_request_id(&request), status, 0) == AUD_SUCCESS;
}

// A request from the DDM to a component of the client.
bool startRequestFromDdm(ddp_packet &packet, ddp_message_writer &writer, uint16_t destinationId, uint16_t opcode,
                         uint16_t requestId)
{
    // Relies on sendPacket having set the packet's buffer and capacity. The three steps stop at
    // the first failure.
    return ddp_packet_init_with_addresses(&packet, packet.buffer, packet.capacity, 0) == AUD_SUCCESS &&
           ddp_packet_add_addresses(&packet, 0, destinationId, 0, kDdmComponent) == AUD_SUCCESS &&
           ddp_message_init_request(&packet, &writer, opcode, requestId) == AUD_SUCCESS;
}

} // namespace

FakeMillauProxy::FakeMillauProxy(std::string path) : path_(std::move(path))
{
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error("fake millau proxy: socket failed");
    }
    // A socket file left from an earlier run is removed so that bind does not fail on an existing
    // path.
    unlink(path_.c_str());
    sockaddr_un address = unixAddress(path_);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd_);
        throw std::runtime_error("fake millau proxy: cannot bind " + path_);
    }
    int pipeFds[2];
    // The non-blocking read end lets run() drain the pipe without blocking. On failure the bound
    // path is removed as well as the socket being closed.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(fd_);
        unlink(path_.c_str());
        throw std::runtime_error("fake millau proxy: pipe failed");
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // The thread starts only once every descriptor it uses is set.
    thread_ = std::thread([this] { run(); });
}

FakeMillauProxy::~FakeMillauProxy()
{
    // A byte of 1 tells run() to return; setPaused writes 0 instead. The thread is joined before
    // any descriptor is closed, and the socket file is removed last.
    char stop = 1;
    (void)!write(wakeWrite_, &stop, 1);
    thread_.join();
    close(wakeRead_);
    close(wakeWrite_);
    close(fd_);
    unlink(path_.c_str());
}

void FakeMillauProxy::run()
{
    uint8_t buffer[kBufferSize];
    for (;;) {
        // The wake pipe comes first, so a stop or a nudge is handled before any datagram.
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {fd_, POLLIN, 0}};
        bool paused = paused_.load();
        // Publishes the pause state this pass uses, which setPaused waits for. While paused, only
        // the pipe is polled, so datagrams stay queued in the socket.
        pausedSeen_ = paused;
        if (poll(fds, paused ? 1 : 2, -1) < 0) {
            continue;
        }
        if (fds[0].revents) {
            // Bytes of the wake pipe: 1 stops the thread, 0 only makes it
            // look at its pause flag again.
            char wake[16];
            // Several nudges can arrive in one read of up to 16 bytes; a 1 anywhere among them
            // stops the thread. Afterwards the loop starts again and rereads the pause flag.
            ssize_t n = read(wakeRead_, wake, sizeof(wake));
            for (ssize_t i = 0; i < n; ++i) {
                if (wake[i] == 1) {
                    return;
                }
            }
            continue;
        }
        if (paused || !(fds[1].revents & POLLIN)) {
            continue;
        }
        sockaddr_un from{};
        socklen_t fromLength = sizeof(from);
        ssize_t length = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        // An empty datagram or a failed receive is skipped.
        if (length <= 0) {
            continue;
        }
        // The lock is held across handle(), so every *Locked method runs with mutex_ held.
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a sender with a named path updates clientPath_. An unnamed sender, or one whose
        // path starts with a zero byte, keeps the previous path.
        if (fromLength > offsetof(sockaddr_un, sun_path) && from.sun_path[0]) {
            clientPath_ = from.sun_path;
        }
        handle(buffer, static_cast<size_t>(length));
    }
}

void FakeMillauProxy::handle(const uint8_t *bytes, size_t length)
{
    // Every datagram is recorded, even one that fails to parse; the bytes are then parsed again to
    // reach the message.
    ProxyPacket packet = describe(bytes, length);
    received_.push_back(packet);
    ddp_reader reader;
    ddp_message message;
    if (ddp_reader_init(&reader, bytes, length) != AUD_SUCCESS ||
        ddp_reader_open_message(&reader, &message, 0) != AUD_SUCCESS) {
        return;
    }
    // Only a hello request with the proxy flag is answered here. A hello without it matches no
    // case in the switch and gets no reply.
    if (packet.proxyFlag && packet.kind == DDP_PACKET_KIND_REQUEST && packet.opcode == k_millau_opcode_hello) {
        millau_hello_request hello;
        if (millau_msg_read_hello_request(&message, nullptr, &hello) != AUD_SUCCESS) {
            return;
        }
        // Only the first hello, not a keepalive, sets the requested id count and client name; a
        // null name is stored as empty.
        if (!hello.keepalive) {
            requestedIdCount_ = hello.id_count;
            clientName_ = hello.name ? hello.name : "";
        }
        answerHelloLocked(packet, hello.component_id, hello.custom, hello.keepalive);
        return;
    }
    if (packet.kind != DDP_PACKET_KIND_REQUEST) {
        return;
    }
    switch (packet.opcode) {
    case k_aurel_domain_opcode_policy_register:
        answerPolicyRegisterLocked(bytes, length);
        break;
    case k_ddm_opcode_device_lookup:
        answerLookupLocked(bytes, length);
        break;
    case k_ddm_opcode_arcp_relay:
        answerArcpRelayLocked(bytes, length);
        break;
    default:
        break;
    }
}

void FakeMillauProxy::answerHelloLocked(const ProxyPacket &packet, uint16_t componentId, bool custom, bool keepalive)
{
    // Hello and keepalive answering are scripted separately, and either one switched off means no
    // reply at all.
    if (keepalive ? !answerKeepalives_ : !answerHello_) {
        return;
    }
    uint8_t buffer[kBufferSize] = {};
    ddp_packet response;
    ddp_packet_init_with_addresses(&response, buffer, sizeof(buffer), 0);
    ddp_packet_set_proxy_flag(&response);
    millau_hello_response hello{};
    hello.custom = custom;
    hello.keepalive = keepalive;
    if (custom) {
        // A custom first hello is granted dynamicId_, while a custom keepalive echoes its own id.
        // The granted count is grantCount_ if scripted, otherwise the count requested; for
        // example, a client asking for 4 with no grant set is granted 4.
        hello.component_id = keepalive ? componentId : dynamicId_;
        hello.present = MILLAU_HELLO_RESPONSE_HAS_GRANTED_COUNT;
        hello.granted_count = grantCount_ ? *grantCount_ : requestedIdCount_;
    } else {
        hello.component_id = componentId;
    }
    if (millau_msg_add_hello_response(&response, packet.requestId, helloStatus_, &hello) != AUD_SUCCESS) {
        return;
    }
    // An update is sent only after the hello response reached the client.
    if (!sendLocked(response.buffer, response.length)) {
        return;
    }
    // Only a first hello answered with status 0 triggers the update. A held update stores the
    // client path of that moment, so releasing it later still goes to that path even if the client
    // changed.
    if (!keepalive && helloStatus_ == 0 && updateOnConnect_) {
        if (holdUpdateOnConnect_) {
            heldUpdates_.emplace_back(clientPath_, *updateOnConnect_);
        } else {
            sendUpdateLocked(*updateOnConnect_, clientPath_);
        }
    }
}

bool FakeMillauProxy::sendUpdateLocked(const ProxyUpdate &wanted, const std::string &path)
{
    uint8_t buffer[kBufferSize] = {};
    ddp_packet packet;
    ddp_packet_init_with_addresses(&packet, buffer, sizeof(buffer), 0);
    ddp_packet_set_proxy_flag(&packet);
    millau_update update{};
    // With no componentId scripted, the update uses dynamicId_ as it is when the update is sent.
    update.component_id = wanted.componentId ? *wanted.componentId : dynamicId_;
    update.state = static_cast<uint8_t>((wanted.enrolled ? MILLAU_UPDATE_STATE_ENROLLED : 0) |
                                        (wanted.ddmConnected ? MILLAU_UPDATE_STATE_DDM_CONNECTED : 0));
    update.generation = wanted.generation;
    update.access_present = wanted.accessPresent;
    update.local_access_policy = wanted.localAccessPolicy;
    update.remote_access_level = wanted.remoteAccessLevel;
    update.update_flags = wanted.updateFlags;
    // Every flag bit is marked as meant, so updateFlags is taken whole; the interface policy mask
    // comes from the script.
    update.update_flags_mask = 0xffffffff;
    update.interface_policy = wanted.interfacePolicy;
    update.interface_policy_mask = wanted.interfacePolicyMask;
    // These pointers refer into `wanted`, which stays alive through the add call.
    update.domain_id = wanted.domainId ? wanted.domainId->data() : nullptr;
    update.domain_name = wanted.domainName ? wanted.domainName->c_str() : nullptr;
    update.peer_group_id = wanted.peerGroupId ? wanted.peerGroupId->data() : nullptr;
    // Each update takes the next request id.
    if (millau_msg_add_update_request(&packet, nextRequestId_++, &update) != AUD_SUCCESS) {
        return false;
    }
    return sendToLocked(path, packet.buffer, packet.length);
}

// The response gets its addresses from the request's through init_response_to, and `build` writes
// the message. A request without address extensions, or a `build` that returns false, gets no
// reply.
void FakeMillauProxy::answerLocked(const uint8_t *bytes, size_t length,
                                   const std::function<bool(const ddp_message &, ddp_packet &)> &build)
{
    ddp_reader reader;
    ddp_message request;
    ddp_address_extensions addresses;
    if (ddp_reader_init(&reader, bytes, length) != AUD_SUCCESS ||
        ddp_read_address_extensions(&reader, &addresses) != AUD_SUCCESS ||
        ddp_reader_open_message(&reader, &request, 0) != AUD_SUCCESS) {
        return;
    }
    uint8_t buffer[kBufferSize] = {};
    ddp_packet response;
    ddp_packet_init_response_to(&response, buffer, sizeof(buffer), 0, &addresses);
    if (build(request, response)) {
        sendLocked(response.buffer, response.length);
    }
}

void FakeMillauProxy::answerPolicyRegisterLocked(const uint8_t *bytes, size_t length)
{
    // Silent means no reply at all, even to a malformed request.
    if (policyReply_ == PolicyReply::Silent) {
        return;
    }
    answerLocked(bytes, length, [this](const ddp_message &request, ddp_packet &response) {
        aurel_domain_policy registered;
        if (aurel_domain_msg_read_policy_register_body(&request, &registered) != AUD_SUCCESS) {
            return false;
        }
        if (policyReply_ != PolicyReply::Grant) {
            // Refuse answers with status 2, and any other reply that is not Grant answers with 5.
            return answerWithStatus(response, request, policyReply_ == PolicyReply::Refuse ? 2 : 5);
        }
        ddp_message_writer writer;
        aurel_domain_policy policy{};
        policy.present = AUREL_DOMAIN_POLICY_HAS_DOMAIN_ID | AUREL_DOMAIN_POLICY_HAS_DOMAIN_POLICY |
                         AUREL_DOMAIN_POLICY_HAS_ACCESS_MASK;
        // The granted policy echoes the domain id from the registration.
        std::memcpy(policy.domain_id, registered.domain_id, sizeof(policy.domain_id));
        policy.domain_policy = domainPolicy_;
        policy.access_mask = accessMask_;
        return ddp_message_init_response(&response, &writer, request.opcode, ddp_message_get_request_id(&request)) ==
                   AUD_SUCCESS &&
               aurel_domain_msg_add_policy_body(&writer, &policy) == AUD_SUCCESS;
    });
}

void FakeMillauProxy::answerLookupLocked(const uint8_t *bytes, size_t length)
{
    // Silent means no reply at all, even to a malformed lookup.
    if (lookupReply_ == LookupReply::Silent) {
        return;
    }
    answerLocked(bytes, length, [this](const ddp_message &request, ddp_packet &response) {
        ddm_device_lookup_request lookup;
        if (ddm_msg_read_device_lookup_body(&request, &lookup) != AUD_SUCCESS) {
            return false;
        }
        if (lookupReply_ == LookupReply::Refuse) {
            return answerWithStatus(response, request, lookupRefuseStatus_);
        }
        ddp_message_writer writer;
        if (ddp_message_init_response(&response, &writer, request.opcode, ddp_message_get_request_id(&request)) !=
                AUD_SUCCESS ||
            ddm_msg_add_device_lookup_update_body(&writer, lookup.domain_id, lookup.lookup_id, true) != AUD_SUCCESS) {
            return false;
        }
        // The replies left that are not Found end here with a final update carrying no record.
        if (lookupReply_ != LookupReply::Found) {
            return true;
        }
        ddm_device_record record{};
        // A device is matched only when the lookup is by name. With no match, the record carries
        // only the scripted lookup name and no details.
        const ProxyArcpDevice *arcp =
            (lookup.field_flags & DDM_DEVICE_LOOKUP_BY_NAME) ? arcpDeviceNamedLocked(lookup.name) : nullptr;
        if (!arcp) {
            std::strncpy(record.name, lookupDeviceName_.c_str(), sizeof(record.name) - 1);
            return ddm_msg_add_device_record(&writer, &record) == AUD_SUCCESS;
        }
        std::strncpy(record.name, arcp->name.c_str(), sizeof(record.name) - 1);
        record.details_present = true;
        record.address_kind = kAddressKindIpv4;
        record.ipv4_address = arcp->address;
        // The device id is carried both as the port and as the ARC value.
        record.port = arcp->id;
        record.services = DDM_SERVICE_ARC;
        std::string arcpVersion = "arcp_vers=" + arcp->arcpVersion;
        std::string routerVersion = "router_vers=" + arcp->routerVersion;
        const char *const entries[] = {arcpVersion.c_str(), routerVersion.c_str()};
        uint8_t txt[kTxtSize];
        // Builds the TXT from two key=value entries into a 128-byte buffer; a result of zero or
        // less drops the reply.
        int txtLength = txt_build_from_strings(entries, sizeof(entries) / sizeof(entries[0]), txt, sizeof(txt));
        if (txtLength <= 0) {
            return false;
        }
        record.arc.data = txt;
        record.arc.data_length = static_cast<uint16_t>(txtLength);
        record.arc.value = arcp->id;
        return ddm_msg_add_device_record(&writer, &record) == AUD_SUCCESS;
    });
}

const ProxyArcpDevice *FakeMillauProxy::arcpDeviceNamedLocked(const char *name) const
{
    // Device names are matched as the domain manager does: without regard
    // to case.
    for (const ProxyArcpDevice &device : arcpDevices_) {
        // The first match wins. addArcpDevice compares names exactly, so two names that differ
        // only in case can both be stored, and this returns the earlier one.
        if (strcasecmp(device.name.c_str(), name) == 0) {
            return &device;
        }
    }
    return nullptr;
}

void FakeMillauProxy::answerArcpRelayLocked(const uint8_t *bytes, size_t length)
{
    ddp_reader reader;
    ddp_address_extensions addresses;
    ddp_message request;
    ddm_relay relay;
    if (ddp_reader_init(&reader, bytes, length) != AUD_SUCCESS ||
        ddp_read_address_extensions(&reader, &addresses) != AUD_SUCCESS ||
        ddp_reader_open_message(&reader, &request, 0) != AUD_SUCCESS ||
        ddm_read_relay_message(&request, k_ddm_opcode_arcp_relay, nullptr, &relay) != AUD_SUCCESS) {
        return;
    }
    // A scripted status applies to the next relayStatusCount_ relays, then stops. For example,
    // scriptRelayStatus(7, 2) answers the next two relays with 7.
    uint16_t status = 0;
    if (relayStatusCount_) {
        --relayStatusCount_;
        status = relayStatus_;
    }
    const ProxyArcpDevice *target = nullptr;
    for (const ProxyArcpDevice &device : arcpDevices_) {
        // A device matches on both destination address and destination id; if several match, the
        // last one wins.
        if (device.address == addresses.destination_address && device.id == addresses.destination_id) {
            target = &device;
        }
    }
    // A scripted status takes precedence over the status for an unknown target.
    if (!status && (!target || !target->relay)) {
        status = relayUnknownStatus_;
    }
    if (status) {
        answerLocked(bytes, length, [status](const ddp_message &message, ddp_packet &response) {
            return answerWithStatus(response, message, status);
        });
        return;
    }
    // A device that stays silent leaves the relay without reply, as the
    // domain manager forwards only what the device sends.
    for (const std::vector<uint8_t> &answer : target->relay(relay.data, relay.length)) {
        // Each answer becomes its own response carrying the same request id, so one relay can
        // bring several replies.
        answerLocked(bytes, length, [&answer](const ddp_message &message, ddp_packet &response) {
            ddp_message_writer writer;
            return ddp_message_init_response(&response, &writer, message.opcode,
                                             ddp_message_get_request_id(&message)) == AUD_SUCCESS &&
                   ddm_write_arcp_relay(&writer, answer.data(), answer.size()) == AUD_SUCCESS;
        });
    }
}

bool FakeMillauProxy::sendLocked(const uint8_t *bytes, size_t length)
{
    return sendToLocked(clientPath_, bytes, length);
}

bool FakeMillauProxy::sendToLocked(const std::string &path, const uint8_t *bytes, size_t length)
{
    // With no client known yet, nothing is sent and the result is false.
    if (path.empty()) {
        return false;
    }
    sockaddr_un address = unixAddress(path);
    // MSG_DONTWAIT makes a full client queue fail the send instead of blocking the thread while it
    // holds mutex_.
    ssize_t sent = sendto(fd_, bytes, length, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    return sent == static_cast<ssize_t>(length);
}

// ---- Script ----

void FakeMillauProxy::setAnswerHello(bool on)
{
    setLocked(answerHello_, on);
}

void FakeMillauProxy::setAnswerKeepalives(bool on)
{
    setLocked(answerKeepalives_, on);
}

void FakeMillauProxy::setHelloStatus(uint16_t status)
{
    setLocked(helloStatus_, status);
}

void FakeMillauProxy::setDynamicId(uint16_t id)
{
    setLocked(dynamicId_, id);
}

void FakeMillauProxy::setGrantCount(std::optional<uint16_t> count)
{
    setLocked(grantCount_, count);
}

void FakeMillauProxy::setUpdateOnConnect(std::optional<ProxyUpdate> update)
{
    setLocked(updateOnConnect_, std::move(update));
}

void FakeMillauProxy::setHoldUpdateOnConnect(bool on)
{
    setLocked(holdUpdateOnConnect_, on);
}

size_t FakeMillauProxy::releaseHeldUpdates()
{
    // Each held update goes to the path stored with it, and only successful sends are counted. All
    // held updates are dropped, whether they were sent or not.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t sent = 0;
    for (const auto &held : heldUpdates_) {
        if (sendUpdateLocked(held.second, held.first)) {
            sent++;
        }
    }
    heldUpdates_.clear();
    return sent;
}

void FakeMillauProxy::setPolicyReply(PolicyReply reply)
{
    setLocked(policyReply_, reply);
}

void FakeMillauProxy::setPolicy(uint32_t domainPolicy, uint32_t accessMask)
{
    std::lock_guard<std::mutex> lock(mutex_);
    domainPolicy_ = domainPolicy;
    accessMask_ = accessMask;
}

void FakeMillauProxy::setLookupReply(LookupReply reply)
{
    setLocked(lookupReply_, reply);
}

void FakeMillauProxy::setLookupRefuseStatus(uint16_t status)
{
    setLocked(lookupRefuseStatus_, status);
}

void FakeMillauProxy::setLookupDeviceName(std::string name)
{
    setLocked(lookupDeviceName_, std::move(name));
}

void FakeMillauProxy::addArcpDevice(ProxyArcpDevice device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (ProxyArcpDevice &existing : arcpDevices_) {
        // A device with the same exact name is replaced in place, keeping its position.
        if (existing.name == device.name) {
            existing = std::move(device);
            return;
        }
    }
    arcpDevices_.push_back(std::move(device));
}

void FakeMillauProxy::removeArcpDevices()
{
    std::lock_guard<std::mutex> lock(mutex_);
    arcpDevices_.clear();
}

void FakeMillauProxy::scriptRelayStatus(uint16_t status, unsigned int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    relayStatus_ = status;
    // A count of 0 turns the scripted status off.
    relayStatusCount_ = count;
}

void FakeMillauProxy::setRelayUnknownStatus(uint16_t status)
{
    setLocked(relayUnknownStatus_, status);
}

void FakeMillauProxy::setPaused(bool paused)
{
    // The flag is set before the nudge, so the thread reads the new value when it wakes.
    paused_ = paused;
    char nudge = 0;
    (void)!write(wakeWrite_, &nudge, 1);
    // Once the thread has seen the flag it reads nothing more (or reads
    // again), so the caller can rely on the queue from here on.
    while (pausedSeen_.load() != paused) {
        // Waits in 1 ms steps for the thread's next loop to publish the flag. This must not be
        // called from the serving thread, such as from inside a relay callback, because that
        // thread could never reach the top of its loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---- Actions ----

bool FakeMillauProxy::sendUpdate(const ProxyUpdate &update)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The update goes to the current client; with none, the result is false.
    return sendUpdateLocked(update, clientPath_);
}

bool FakeMillauProxy::sendRaw(const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sendLocked(bytes.data(), bytes.size());
}

bool FakeMillauProxy::sendPacket(const std::function<bool(ddp_packet &)> &build)
{
    // The packet is zeroed, and `build` must write within the given buffer and capacity. It runs
    // without the lock, which is taken only for the send.
    uint8_t buffer[kBufferSize] = {};
    ddp_packet packet{};
    packet.buffer = buffer;
    packet.capacity = sizeof(buffer);
    if (!build(packet)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return sendLocked(packet.buffer, packet.length);
}

bool FakeMillauProxy::sendLookupUpdate(uint16_t destinationId, uint32_t lookupId, bool withRecord, bool final,
                                       uint16_t requestId)
{
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The name is copied under the lock because sendPacket's builder runs without it.
        name = lookupDeviceName_;
    }
    return sendPacket([&](ddp_packet &packet) {
        ddp_message_writer writer;
        DomainId domain{};
        if (!startRequestFromDdm(packet, writer, destinationId, k_ddm_opcode_device_lookup_update, requestId) ||
            ddm_msg_add_device_lookup_update_body(&writer, domain.data(), lookupId, final) != AUD_SUCCESS) {
            return false;
        }
        if (withRecord) {
            ddm_device_record record{};
            std::strncpy(record.name, name.c_str(), sizeof(record.name) - 1);
            return ddm_msg_add_device_record(&writer, &record) == AUD_SUCCESS;
        }
        return true;
    });
}

bool FakeMillauProxy::sendPolicyUpdate(uint16_t destinationId, const DomainId &domainId, uint32_t domainPolicy,
                                       uint32_t accessMask, uint16_t requestId)
{
    return sendPacket([&](ddp_packet &packet) {
        ddp_message_writer writer;
        aurel_domain_policy policy{};
        policy.present = AUREL_DOMAIN_POLICY_HAS_DOMAIN_ID | AUREL_DOMAIN_POLICY_HAS_DOMAIN_POLICY |
                         AUREL_DOMAIN_POLICY_HAS_ACCESS_MASK;
        // The whole domain id is copied at the size of policy.domain_id.
        std::memcpy(policy.domain_id, domainId.data(), sizeof(policy.domain_id));
        policy.domain_policy = domainPolicy;
        policy.access_mask = accessMask;
        return startRequestFromDdm(packet, writer, destinationId, k_aurel_domain_opcode_policy_update, requestId) &&
               aurel_domain_msg_add_policy_body(&writer, &policy) == AUD_SUCCESS;
    });
}

// ---- Observation ----

std::vector<ProxyPacket> FakeMillauProxy::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can inspect it without holding the lock.
    return received_;
}

std::vector<ProxyPacket> FakeMillauProxy::received(const std::function<bool(const ProxyPacket &)> &match) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ProxyPacket> out;
    for (const ProxyPacket &packet : received_) {
        if (match(packet)) {
            out.push_back(packet);
        }
    }
    return out;
}

size_t FakeMillauProxy::count(const std::function<bool(const ProxyPacket &)> &match) const
{
    // `match` runs under mutex_, so it must not call back into the proxy.
    return received(match).size();
}

size_t FakeMillauProxy::countOpcode(uint16_t opcode, uint8_t kind) const
{
    return count([&](const ProxyPacket &p) { return p.opcode == opcode && p.kind == kind; });
}

void FakeMillauProxy::clearReceived()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the packet log is cleared; the requested id count, client name and client path remain.
    received_.clear();
}

uint16_t FakeMillauProxy::requestedIdCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requestedIdCount_;
}

std::string FakeMillauProxy::clientName() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return clientName_;
}

bool FakeMillauProxy::hasClient() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // True once any named sender has been seen; clientPath_ is never reset.
    return !clientPath_.empty();
}

} // namespace vexa::test
