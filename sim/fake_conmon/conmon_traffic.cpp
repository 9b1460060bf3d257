/*
 * Reads what a Server recorded, decoding each datagram with the conmon_ipc parsers and skipping
 * any that fail. It can find the metering port a client registered and the control messages a
 * client asked to send. sendChannelMessage goes the other way: it builds a message head plus body
 * and sends it as one UDP datagram to a loopback port.
 */
#include "conmon_traffic.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace fake_conmon {

std::optional<uint16_t> registeredMeteringPort(const Server &server)
{
    std::optional<uint16_t> port;
    for (const Received &r : server.received()) {
        uint16_t channel_type = 0;
        uint16_t direction = 0;
        uint16_t registered = 0;
        if (r.opcode == CONMON_IPC_OPCODE_REGISTER &&
            conmon_ipc_register_get(r.bytes.data(), r.bytes.size(), &channel_type, &direction, &registered) ==
                AUD_SUCCESS &&
            channel_type == CONMON_CHANNEL_TYPE_METERING) {
            // Later Register records overwrite earlier ones, so the last metering registration
            // wins. Deregistrations are not looked at.
            port = registered;
        }
    }
    return port;
}

std::vector<SentControl> sentControls(const Server &server)
{
    std::vector<SentControl> sent;
    for (const Received &r : server.received()) {
        uint16_t channel_type = 0;
        // One byte beyond the name size keeps the target NUL-terminated for the std::string copy.
        char target[CONMON_DEVICE_NAME_SIZE + 1] = {0};
        const conmon_message_head *head = nullptr;
        const uint8_t *body = nullptr;
        uint16_t body_size = 0;
        // Records of another opcode, ones the parser rejects, and ones on other channel types are
        // all skipped.
        if (r.opcode != CONMON_IPC_OPCODE_SEND_MESSAGE ||
            conmon_ipc_send_message_get(r.bytes.data(), r.bytes.size(), &channel_type, target, &head, &body,
                                        &body_size) != AUD_SUCCESS ||
            channel_type != CONMON_CHANNEL_TYPE_CONTROL) {
            continue;
        }
        SentControl control;
        control.target = target;
        control.message_class = conmon_message_head_get_class(head);
        const uint8_t *vendor = conmon_message_head_get_vendor_id(head);
        // The vendor id is copied as exactly CONMON_VENDOR_ID_SIZE bytes from the head.
        control.vendor_id.assign(vendor, vendor + CONMON_VENDOR_ID_SIZE);
        control.body.assign(body, body + body_size);
        sent.push_back(control);
    }
    return sent;
}

int sendChannelMessage(uint16_t port, const conmon_instance_id &id, uint16_t seqnum, const uint8_t *vendor_id,
                       const std::vector<uint8_t> &body)
{
    // An oversized body is refused before any socket is opened.
    if (body.size() > CONMON_MESSAGE_MAX_BODY_SIZE)
        return -1;
    std::vector<uint8_t> datagram(CONMON_MESSAGE_HEAD_SIZE + body.size());
    conmon_message_head *head = (conmon_message_head *)datagram.data();
    conmon_message_head_set_class(head, 0);
    // The total size counts head plus body, so a 10-byte body gives CONMON_MESSAGE_HEAD_SIZE + 10.
    conmon_message_head_set_total_size(head, (uint16_t)datagram.size());
    conmon_message_head_set_seqnum(head, seqnum);
    conmon_message_head_set_instance_id(head, &id);
    conmon_message_head_set_vendor_id(head, vendor_id);
    if (!body.empty())
        memcpy(datagram.data() + CONMON_MESSAGE_HEAD_SIZE, body.data(), body.size());
    // Opens a fresh socket for each call and closes it before returning, whether or not the send
    // succeeded.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t sent = sendto(fd, datagram.data(), datagram.size(), 0, (const sockaddr *)&to, sizeof(to));
    close(fd);
    return sent == (ssize_t)datagram.size() ? 0 : -1;
}

} // namespace fake_conmon
