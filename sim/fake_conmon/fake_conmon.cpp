// Stand-in conmon server and metering sender.

#include "fake_conmon.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fake_conmon {

namespace {

// File name of the server socket inside a directory made by mkdtemp.
const char k_server_name[] = "conmon.server";
// Poll timeout of run(). It bounds how long the destructor waits for the thread to notice stop_.
const int k_poll_ms = 10;
// Device part of the instance id reported in every Connect reply.
const uint8_t k_device_id[CONMON_DEVICE_ID_SIZE] = {0x00, 0x1d, 0xc1, 0xff, 0xfe, 0x12, 0x34, 0x56};

// The memset and the copy of at most sun_path size minus one keep sun_path NUL-terminated. A
// longer path is cut short.
sockaddr_un unixAddress(const std::string &path)
{
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// Builds a reply of just an IPC header. It is used for errors, scripted statuses and scripted
// opcodes.
std::vector<uint8_t> headerOnly(uint16_t version, uint16_t seqnum, uint16_t opcode, uint16_t status)
{
    std::vector<uint8_t> reply(CONMON_IPC_HEADER_SIZE);
    conmon_ipc_header_init(reply.data(), reply.size(), version, seqnum, opcode, status);
    return reply;
}

// The length is read from the message's own header, so only the bytes the encoder wrote are sent,
// not the whole buffer.
std::vector<uint8_t> sized(const uint8_t *message)
{
    return std::vector<uint8_t>(message, message + conmon_ipc_get_size(message));
}

} // namespace

Server::Server(const Options &options)
    : options_(options), device_name_(options.device_name), answering_(options.answering)
{
    // A given socket path is bound where it is, and its directory is created if missing.
    if (!options.socket_path.empty()) {
        path_ = options.socket_path;
        size_t slash = path_.rfind('/');
        // A bare name such as "sock" puts the socket in ".".
        directory_ = slash == std::string::npos ? "." : path_.substr(0, slash);
        own_directory_ = false;
        // Creates every parent directory in turn. For "/a/b" it calls mkdir("/") and mkdir("/a"),
        // and the next line makes "/a/b". mkdir errors for existing directories are ignored.
        for (size_t at = 1; at != std::string::npos && at <= directory_.size(); at = directory_.find('/', at + 1))
            mkdir(directory_.substr(0, at).c_str(), 0755);
        mkdir(directory_.c_str(), 0755);
        // A socket file left behind, for instance by a server killed with SIGKILL, would make bind
        // fail.
        unlink(path_.c_str());
    } else {
        // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the directory.
        char pattern[] = "/tmp/cmXXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("fake conmon: mkdtemp failed");
        directory_ = pattern;
        path_ = directory_ + "/" + k_server_name;
    }
    // Not inherited by the program under test: a copy there would keep the
    // socket alive after the server closed it.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = unixAddress(path_);
    // The thread has not started yet, so a throw here leaves nothing running.
    if (fd_ < 0 || bind(fd_, (const sockaddr *)&address, sizeof(address)) != 0)
        throw std::runtime_error("fake conmon: cannot bind " + path_);

    memcpy(instance_id_.device_id, k_device_id, sizeof(k_device_id));
    // Only the low 16 bits of the pid fit the instance id.
    instance_id_.process_id = (uint16_t)(getpid() & 0xFFFF);
    memset(&networks_, 0, sizeof(networks_));
    networks_.count = (uint16_t)options.network_count;
    for (int i = 0; i < options.network_count && i < CONMON_MAX_NETWORKS; i++) {
        conmon_network &n = networks_.networks[i];
        // Every network is the loopback interface with link up. Network i gets MAC last byte i+1,
        // so the first has 1, and the mask is 255.0.0.0.
        n.interface_index = if_nametoindex("lo");
        n.link_up = 1;
        n.link_speed = 1000;
        n.mac[5] = (uint8_t)(i + 1);
        n.address = htonl(INADDR_LOOPBACK);
        n.netmask = htonl(0xFF000000);
    }
    // The thread starts last, so run() sees every field already set.
    thread_ = std::thread([this] { run(); });
}

Server::~Server()
{
    // run() sees stop_ within one k_poll_ms poll. The socket is closed only after the join, so the
    // thread never uses a closed descriptor.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
    unlink(path_.c_str());
    if (!own_directory_)
        return;
    // Other entries, such as client sockets bound in the same directory, are unlinked first,
    // because rmdir needs an empty directory.
    for (const std::string &entry : otherEntries())
        unlink((directory_ + "/" + entry).c_str());
    rmdir(directory_.c_str());
}

// Takes effect from the next datagram run() handles. Every datagram is recorded whether or not it
// is answered.
void Server::setAnswering(bool answering)
{
    answering_ = answering;
}

// One-shot: only the next valid request with this opcode gets a header-only reply with this
// status. A second call before then replaces the first. This is checked before scriptReplyOpcode.
void Server::scriptStatus(uint16_t opcode, uint16_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripted_[opcode] = status;
}

// One-shot: the next valid request with this opcode is answered with reply_opcode in the header,
// as a normal response.
void Server::scriptReplyOpcode(uint16_t opcode, uint16_t reply_opcode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripted_opcodes_[opcode] = reply_opcode;
}

void Server::pushEvent(const std::vector<uint8_t> &message)
{
    // The client set is copied under the lock, so the sends run without holding mutex_. The
    // clients are the addresses Connect recorded, minus those that sent Disconnect.
    std::set<std::string> clients;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients = clients_;
    }
    for (const std::string &client : clients)
        send(message, client);
}

std::vector<Received> Server::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t Server::count(uint16_t opcode) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = counts_.find(opcode);
    return found == counts_.end() ? 0 : found->second;
}

// Woken by run() after each datagram. The predicate is checked first, so a count already reached
// returns at once.
bool Server::waitFor(uint16_t opcode, size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        auto found = counts_.find(opcode);
        return found != counts_.end() && found->second >= n;
    });
}

std::vector<std::string> Server::otherEntries() const
{
    std::vector<std::string> entries;
    DIR *dir = opendir(directory_.c_str());
    if (!dir)
        return entries;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        // The server's own socket file is excluded by its name after the last slash.
        if (name != "." && name != ".." && name != path_.substr(path_.rfind('/') + 1))
            entries.push_back(name);
    }
    closedir(dir);
    return entries;
}

void Server::run()
{
    std::vector<uint8_t> buffer(CONMON_IPC_BUFFER_SIZE);
    while (!stop_) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, k_poll_ms) <= 0)
            continue;
        sockaddr_un from;
        socklen_t from_length = sizeof(from);
        memset(&from, 0, sizeof(from));
        ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, (sockaddr *)&from, &from_length);
        if (n <= 0)
            continue;
        // A sender that never bound a path has an address no longer than the family field. It gets
        // an empty path, and send() then drops any reply to it.
        std::string from_path = from_length > sizeof(sa_family_t) ? from.sun_path : "";
        Received r;
        r.bytes.assign(buffer.begin(), buffer.begin() + n);
        r.from = from_path;
        // A datagram shorter than a header is still recorded and counted, but its header fields
        // keep Received's defaults and it is never answered.
        if (n >= CONMON_IPC_HEADER_SIZE) {
            r.version = conmon_ipc_get_version(buffer.data());
            r.seqnum = conmon_ipc_get_seqnum(buffer.data());
            r.opcode = conmon_ipc_get_opcode(buffer.data());
            r.status = conmon_ipc_get_status(buffer.data());
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(r);
            counts_[r.opcode]++;
            // After Disconnect, pushEvent no longer reaches that client.
            if (r.opcode == CONMON_IPC_OPCODE_DISCONNECT)
                clients_.erase(from_path);
        }
        // Notified after the lock is released, so woken waiters can take the mutex at once.
        changed_.notify_all();
        if (answering_ && n >= CONMON_IPC_HEADER_SIZE)
            answer(buffer.data(), (size_t)n, from_path);
    }
}

void Server::answer(const uint8_t *m, size_t length, const std::string &from)
{
    uint16_t opcode = conmon_ipc_get_opcode(m);
    uint16_t seqnum = conmon_ipc_get_seqnum(m);
    uint16_t status = conmon_ipc_get_status(m);
    uint16_t version = conmon_ipc_get_version(m);
    // Requests flagged for no response, and every Disconnect and Clear Remote, get no reply at
    // all.
    if ((status & CONMON_IPC_STATUS_NO_RESPONSE) == CONMON_IPC_STATUS_NO_RESPONSE ||
        opcode == CONMON_IPC_OPCODE_DISCONNECT || opcode == CONMON_IPC_OPCODE_CLEAR_REMOTE)
        return;
    // Replies use the lower of the client's and the server's versions.
    uint16_t reply_version = version < options_.version ? version : options_.version;
    // A Connect from a client at or above the keepalive version, to a server set below it, is
    // refused with INVALID_SIZE in the server's own version. This comes before validation.
    if (opcode == CONMON_IPC_OPCODE_CONNECT && version >= CONMON_IPC_VERSION_KEEPALIVE &&
        options_.version < CONMON_IPC_VERSION_KEEPALIVE) {
        send(headerOnly(options_.version, seqnum, opcode, CONMON_IPC_STATUS_INVALID_SIZE), from);
        return;
    }
    // A non-zero result of validation becomes the status of a header-only reply, and scripted
    // replies stay unused.
    uint16_t invalid = conmon_ipc_validate(m, length);
    if (invalid) {
        send(headerOnly(reply_version, seqnum, opcode, invalid), from);
        return;
    }
    {
        // The scripted entries are looked up and consumed under the lock, since the script calls
        // change them from the test thread.
        std::lock_guard<std::mutex> lock(mutex_);
        auto scripted = scripted_.find(opcode);
        if (scripted != scripted_.end()) {
            uint16_t error = scripted->second;
            scripted_.erase(scripted);
            send(headerOnly(reply_version, seqnum, opcode, error), from);
            return;
        }
        auto wrong = scripted_opcodes_.find(opcode);
        if (wrong != scripted_opcodes_.end()) {
            uint16_t reply_opcode = wrong->second;
            scripted_opcodes_.erase(wrong);
            send(headerOnly(reply_version, seqnum, reply_opcode, CONMON_IPC_STATUS_RESPONSE), from);
            return;
        }
    }
    uint8_t reply[CONMON_IPC_BUFFER_SIZE];
    switch (opcode) {
    case CONMON_IPC_OPCODE_CONNECT: {
        conmon_connect_data data;
        memset(&data, 0, sizeof(data));
        data.server_flags = options_.server_flags;
        // Every Connect reports this fixed server version and build number.
        data.server_version = {1, 5, 3};
        data.server_build = 42;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            strncpy(data.device_name, device_name_.c_str(), sizeof(data.device_name) - 1);
            // Connect records the sender for pushEvent. The set keeps a reconnecting client from
            // being counted twice.
            clients_.insert(from);
        }
        strncpy(data.dns_domain_name, options_.dns_domain_name.c_str(), sizeof(data.dns_domain_name) - 1);
        data.instance_id = instance_id_;
        data.networks = networks_;
        conmon_ipc_connect_response_init(reply, sizeof(reply), reply_version, seqnum, &data);
        break;
    }
    case CONMON_IPC_OPCODE_SET_DEVICE_NAME: {
        char name[CONMON_DEVICE_NAME_SIZE];
        conmon_ipc_device_name_read(m, length, name);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The new name is kept, so later Connect replies report it.
            device_name_ = name;
        }
        conmon_ipc_device_name_init(reply, sizeof(reply), reply_version, seqnum, opcode, CONMON_IPC_STATUS_RESPONSE,
                                    name);
        break;
    }
    case CONMON_IPC_OPCODE_REGISTER:
    case CONMON_IPC_OPCODE_DEREGISTER:
        // Register and Deregister replies are built from the request itself by
        // conmon_ipc_response_init.
        conmon_ipc_response_init(reply, sizeof(reply), m, length);
        break;
    case CONMON_IPC_OPCODE_SET_REMOTE_CONTROL_ALLOWED: {
        // The answer carries the flag it took, as the request did.
        uint16_t allowed = 0;
        conmon_ipc_remote_control_allowed_get(m, length, &allowed);
        conmon_ipc_remote_control_allowed_init(reply, sizeof(reply), reply_version, seqnum, allowed);
        // The status is set after the init call, which writes the header.
        conmon_ipc_set_status(reply, CONMON_IPC_STATUS_RESPONSE);
        break;
    }
    case CONMON_IPC_OPCODE_NULL:
    case CONMON_IPC_OPCODE_SUBSCRIBE:
    case CONMON_IPC_OPCODE_UNSUBSCRIBE:
    case CONMON_IPC_OPCODE_ENABLE_TX_METERING:
    case CONMON_IPC_OPCODE_DISABLE_TX_METERING:
    case CONMON_IPC_OPCODE_SEND_MESSAGE:
    case CONMON_IPC_OPCODE_SEND_MESSAGE_TO_DDM:
        conmon_ipc_header_init(reply, sizeof(reply), reply_version, seqnum, opcode, CONMON_IPC_STATUS_RESPONSE);
        break;
    // Any other opcode is answered NOT_SUPPORTED.
    default:
        conmon_ipc_header_init(reply, sizeof(reply), reply_version, seqnum, opcode, CONMON_IPC_STATUS_NOT_SUPPORTED);
        break;
    }
    send(sized(reply), from);
}

void Server::send(const std::vector<uint8_t> &reply, const std::string &to)
{
    // An empty address means an unbound sender, which cannot be replied to. The result of sendto
    // is ignored, so a client that went away just misses the reply.
    if (to.empty())
        return;
    sockaddr_un address = unixAddress(to);
    sendto(fd_, reply.data(), reply.size(), 0, (const sockaddr *)&address, sizeof(address));
}

MeteringSender::MeteringSender(const conmon_instance_id &id) : id_(id)
{
    // If the socket cannot be made, fd_ stays negative and every send returns -1.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

MeteringSender::~MeteringSender()
{
    if (fd_ >= 0)
        close(fd_);
}

int MeteringSender::send(uint16_t port, const uint8_t *body, size_t length)
{
    // These checks return before seqnum_ is incremented. A send that fails later at sendto still
    // uses up a sequence number.
    if (fd_ < 0 || length > CONMON_MESSAGE_MAX_BODY_SIZE)
        return -1;
    std::vector<uint8_t> datagram(CONMON_MESSAGE_HEAD_SIZE + length);
    conmon_message_head *head = (conmon_message_head *)datagram.data();
    conmon_message_head_set_class(head, 0);
    conmon_message_head_set_total_size(head, (uint16_t)datagram.size());
    conmon_message_head_set_seqnum(head, ++seqnum_);
    conmon_message_head_set_instance_id(head, &id_);
    // Always uses this one vendor id. sendChannelMessage takes the vendor id as an argument
    // instead.
    conmon_message_head_set_vendor_id(head, CONMON_VENDOR_ID_LUMIVANE);
    if (length)
        memcpy(datagram.data() + CONMON_MESSAGE_HEAD_SIZE, body, length);
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t sent = sendto(fd_, datagram.data(), datagram.size(), 0, (const sockaddr *)&to, sizeof(to));
    return sent == (ssize_t)datagram.size() ? 0 : -1;
}

} // namespace fake_conmon
