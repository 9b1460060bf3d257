// Sockets and socket addresses of the Aurel API.

#include "aud_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include "aud_interface.h"
#include "aud_text.h"

// Room for the control messages of one datagram (IP_PKTINFO and the TTL).
static const size_t k_socket_control_size = 1024;
// Template that mkstemp fills in, appended to the directory.
static const char k_socket_temp_name[] = "/sXXXXXX";
// Directory used by aud_make_temp_path_tmp, which names a unix socket when no path is given.
static const char k_socket_temp_directory[] = "/tmp";
static const uint32_t k_ipv4_loopback = 0x7f000001u;

// Capacity of sun_path, including the terminating NUL.
static const size_t k_sockaddr_unix_path_size = sizeof(((struct sockaddr_un *)0)->sun_path);

// Must run right after the failing call, before anything else can overwrite errno.
static aud_error aud_socket_errno(void)
{
    return aud_error_from_errno(errno);
}

// A negative descriptor is refused without reaching setsockopt.
static aud_error aud_socket_setopt(int fd, int level, int name, const void *value, socklen_t size)
{
    if (fd < 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (setsockopt(fd, level, name, value, size) < 0) {
        return aud_socket_errno();
    }
    return AUD_SUCCESS;
}

static aud_error aud_socket_setopt_int(int fd, int level, int name, int value)
{
    // The option value is an int copied to this frame; its address is what setsockopt reads.
    return aud_socket_setopt(fd, level, name, &value, sizeof(value));
}

static aud_error aud_socket_getopt_int(int fd, int level, int name, int *value)
{
    if (fd < 0 || !value) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // size is in/out for getsockopt; only the int it fills is answered.
    socklen_t size = sizeof(*value);
    if (getsockopt(fd, level, name, value, &size) < 0) {
        return aud_socket_errno();
    }
    return AUD_SUCCESS;
}

// A record's length byte may come from anywhere; never let it reach past the
// platform address it describes.
static socklen_t aud_sockaddr_platform_len(const aud_sockaddr *address)
{
    // A length byte larger than the platform union is clipped to the union's size, so bind,
    // connect, sendto and memcmp never read past the record.
    size_t len = address->len;
    return (socklen_t)(len > sizeof(address->addr) ? sizeof(address->addr) : len);
}

static uint8_t aud_sockaddr_len_from(socklen_t len)
{
    // Kernel lengths are clipped the same way so they fit the one-byte len field.
    return (uint8_t)(len > sizeof(((aud_sockaddr *)0)->addr) ? sizeof(((aud_sockaddr *)0)->addr) : len);
}

// ---- Sockets ----

aud_error aud_socket_open_dgram(int *fd, int family)
{
    // *fd must be negative on entry, so an open descriptor is never overwritten. Callers start
    // from -1.
    if (!fd || *fd >= 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Unix sockets take protocol 0; every other family is asked for UDP.
    int s = socket(family, SOCK_DGRAM, family == AF_UNIX ? 0 : IPPROTO_UDP);
    if (s < 0) {
        return aud_socket_errno();
    }
    *fd = s;
    return AUD_SUCCESS;
}

// Opens a socket of the address's family and applies attach (bind or
// connect) to it; a socket that cannot be attached is closed again, so no
// half-made socket is left open.
static aud_error aud_socket_open_attached(int *fd, const aud_sockaddr *address,
                                          aud_error (*attach)(int, const aud_sockaddr *))
{
    if (!fd || !address) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The socket's family comes from the address, so the address must be filled before this call.
    aud_error result = aud_socket_open_dgram(fd, address->addr.sa.sa_family);
    if (result != AUD_SUCCESS) {
        return result;
    }
    result = attach(*fd, address);
    if (result != AUD_SUCCESS) {
        // aud_socket_close also resets *fd to -1, so a failed attach leaves the caller with no
        // descriptor.
        aud_socket_close(fd);
    }
    return result;
}

aud_error aud_socket_open_bound(int *fd, const aud_sockaddr *address)
{
    return aud_socket_open_attached(fd, address, aud_socket_bind);
}

aud_error aud_socket_open_unix(int *fd, int family, const char *path, aud_sockaddr *out)
{
    if (!fd) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Only AF_UNIX is accepted here; every other family gets AUD_ERR_NOTSUPPORTED.
    if (family != AF_UNIX) {
        return AUD_ERR_NOTSUPPORTED;
    }
    aud_sockaddr address;
    // A null or empty path makes aud_sockaddr_set_unix choose a fresh temporary path.
    aud_error result = aud_sockaddr_set_unix(&address, path);
    if (result != AUD_SUCCESS) {
        return result;
    }
    result = aud_socket_open_bound(fd, &address);
    // out receives the bound address only on success, which lets callers learn a generated path.
    if (result == AUD_SUCCESS && out) {
        *out = address;
    }
    return result;
}

aud_error aud_socket_open_connected(int *fd, const aud_sockaddr *address)
{
    return aud_socket_open_attached(fd, address, aud_socket_connect);
}

aud_error aud_socket_close(int *fd)
{
    if (!fd) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (*fd < 0) {
        // An already closed descriptor succeeds, so closing twice is harmless.
        return AUD_SUCCESS;
    }
    // The socket file of a unix socket outlives the socket; remove it so
    // that paths in shared directories do not pile up.
    aud_sockaddr local;
    memset(&local, 0, sizeof(local));
    // The file is removed only for a unix socket whose length reaches past the family field and
    // whose path starts with a non-NUL byte, so unnamed sockets are skipped.
    if (aud_socket_get_local_address(*fd, &local) == AUD_SUCCESS && local.addr.sa.sa_family == AF_UNIX &&
        local.len > sizeof(sa_family_t) && local.addr.un.sun_path[0] != '\0') {
        unlink(local.addr.un.sun_path);
    }
    // *fd becomes -1 even when close fails, so the descriptor is never closed twice.
    int result = close(*fd);
    *fd = -1;
    return result < 0 ? aud_socket_errno() : AUD_SUCCESS;
}

int aud_socket_is_valid(int fd)
{
    // Only the sign is checked; the descriptor itself is not queried.
    return fd >= 0;
}

aud_error aud_socket_bind(int fd, const aud_sockaddr *address)
{
    if (fd < 0 || !address) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    const char *path = aud_sockaddr_get_unix_path(address);
    // A leftover file at the path would make bind fail. This unlink also removes the placeholder
    // file that aud_make_temp_path created for a generated path.
    if (path && path[0] != '\0') {
        unlink(path);
    }
    if (bind(fd, &address->addr.sa, aud_sockaddr_platform_len(address)) < 0) {
        return aud_socket_errno();
    }
    return AUD_SUCCESS;
}

aud_error aud_socket_connect(int fd, const aud_sockaddr *address)
{
    if (fd < 0 || !address) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (connect(fd, &address->addr.sa, aud_sockaddr_platform_len(address)) < 0) {
        return aud_socket_errno();
    }
    return AUD_SUCCESS;
}

// One end's address (getsockname or getpeername) with its length byte.
static aud_error aud_socket_get_address(int fd, aud_sockaddr *address,
                                        int (*get)(int, struct sockaddr *, socklen_t *))
{
    if (fd < 0 || !address) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // len enters as the union's size and returns the kernel's length, which is then clipped.
    socklen_t len = sizeof(address->addr);
    if (get(fd, &address->addr.sa, &len) < 0) {
        return aud_socket_errno();
    }
    address->len = aud_sockaddr_len_from(len);
    return AUD_SUCCESS;
}

aud_error aud_socket_get_local_address(int fd, aud_sockaddr *address)
{
    return aud_socket_get_address(fd, address, getsockname);
}

aud_error aud_socket_get_peer_address(int fd, aud_sockaddr *address)
{
    return aud_socket_get_address(fd, address, getpeername);
}

aud_error aud_socket_set_blocking(int fd, int blocking)
{
    if (fd < 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Flags are read first so that only O_NONBLOCK changes.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return aud_socket_errno();
    }
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0) {
        return aud_socket_errno();
    }
    return AUD_SUCCESS;
}

aud_error aud_socket_set_reuseaddr(int fd, int on)
{
    // Only on == 1 enables the option; 2, for example, sends 0 and turns it off.
    return aud_socket_setopt_int(fd, SOL_SOCKET, SO_REUSEADDR, on == 1);
}

aud_error aud_socket_set_reuseport(int fd, int on)
{
    aud_error result = aud_socket_setopt_int(fd, SOL_SOCKET, SO_REUSEPORT, on == 1);
    // A platform without the option reports AUD_ERR_NOTSUPPORTED rather than AUD_ERR_NOPROTOOPT.
    return result == AUD_ERR_NOPROTOOPT ? AUD_ERR_NOTSUPPORTED : result;
}

aud_error aud_socket_bind_to_device(int fd, const char *interface_name)
{
    if (!interface_name) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The length passed counts the terminating NUL.
    return aud_socket_setopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface_name,
                             (socklen_t)(strlen(interface_name) + 1));
}

aud_error aud_socket_enable_pktinfo(int fd, int on)
{
    // The TTL option is set first. If it fails, IP_PKTINFO is left unchanged. Any non-zero on
    // enables both.
    aud_error result = aud_socket_setopt_int(fd, IPPROTO_IP, IP_RECVTTL, on != 0);
    if (result != AUD_SUCCESS) {
        return result;
    }
    return aud_socket_setopt_int(fd, IPPROTO_IP, IP_PKTINFO, on != 0);
}

aud_error aud_socket_set_multicast_if(int fd, const aud_interface *interface)
{
    if (!interface) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    struct ip_mreqn request;
    memset(&request, 0, sizeof(request));
    // Only the interface index is given; the local address stays zero.
    request.imr_ifindex = (int)interface->index;
    return aud_socket_setopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof(request));
}

static aud_error aud_socket_membership(int fd, const aud_sockaddr *group, const aud_interface *interface, int option)
{
    if (!group || !interface || group->addr.sa.sa_family != AF_INET ||
        !aud_ipv4_is_multicast(group->addr.in.sin_addr.s_addr)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    struct ip_mreqn request;
    memset(&request, 0, sizeof(request));
    request.imr_multiaddr = group->addr.in.sin_addr;
    // With the address left as any, the kernel picks the interface by index alone.
    request.imr_address.s_addr = htonl(INADDR_ANY);
    request.imr_ifindex = (int)interface->index;
    return aud_socket_setopt(fd, IPPROTO_IP, option, &request, sizeof(request));
}

aud_error aud_socket_join_multicast(int fd, const aud_sockaddr *group, const aud_interface *interface)
{
    return aud_socket_membership(fd, group, interface, IP_ADD_MEMBERSHIP);
}

aud_error aud_socket_leave_multicast(int fd, const aud_sockaddr *group, const aud_interface *interface)
{
    return aud_socket_membership(fd, group, interface, IP_DROP_MEMBERSHIP);
}

aud_error aud_socket_set_multicast_loop(int fd, int on)
{
    // IP_MULTICAST_LOOP is given a single byte here, and only on == 1 turns it on.
    unsigned char value = on == 1;
    return aud_socket_setopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof(value));
}

aud_error aud_socket_set_multicast_ttl(int fd, int ttl)
{
    return aud_socket_setopt_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

aud_error aud_socket_set_multicast_all(int fd, int on)
{
    return aud_socket_setopt_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, on);
}

aud_error aud_socket_set_recv_timeout(int fd, const aud_utime *timeout)
{
    if (!timeout) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // A normalised copy is used, so the caller's value is left unchanged.
    aud_utime normal = *timeout;
    aud_utime_normalise(&normal);
    struct timeval value;
    value.tv_sec = normal.secs;
    value.tv_usec = normal.usecs;
    return aud_socket_setopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
}

aud_error aud_socket_get_recv_buffer(int fd, int *size)
{
    return aud_socket_getopt_int(fd, SOL_SOCKET, SO_RCVBUF, size);
}

aud_error aud_socket_set_recv_buffer(int fd, int size)
{
    return aud_socket_setopt_int(fd, SOL_SOCKET, SO_RCVBUF, size);
}

aud_error aud_socket_get_send_buffer(int fd, int *size)
{
    return aud_socket_getopt_int(fd, SOL_SOCKET, SO_SNDBUF, size);
}

aud_error aud_socket_set_send_buffer(int fd, int size)
{
    return aud_socket_setopt_int(fd, SOL_SOCKET, SO_SNDBUF, size);
}

aud_error aud_socket_set_tos(int fd, int tos)
{
    return aud_socket_setopt_int(fd, IPPROTO_IP, IP_TOS, tos);
}

aud_error aud_socket_set_broadcast(int fd, int on)
{
    return aud_socket_setopt_int(fd, SOL_SOCKET, SO_BROADCAST, on);
}

static aud_error aud_socket_recv_flags(int fd, void *buffer, size_t *length, int flags)
{
    if (fd < 0 || !buffer || !length) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // *length enters as the buffer's capacity and leaves as the bytes received, or 0 on error.
    ssize_t received = recv(fd, buffer, *length, flags);
    if (received < 0) {
        aud_error result = aud_socket_errno();
        *length = 0;
        return result;
    }
    *length = (size_t)received;
    return AUD_SUCCESS;
}

aud_error aud_socket_recv(int fd, void *buffer, size_t *length)
{
    return aud_socket_recv_flags(fd, buffer, length, 0);
}

aud_error aud_socket_peek(int fd, void *buffer, size_t *length)
{
    // The datagram stays queued, and the call returns at once when nothing is waiting.
    return aud_socket_recv_flags(fd, buffer, length, MSG_PEEK | MSG_DONTWAIT);
}

aud_error aud_socket_recvfrom(int fd, void *buffer, size_t *length, aud_sockaddr *from)
{
    if (fd < 0 || !buffer || !length) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Without from, both address arguments are null and the length stays 0.
    socklen_t from_len = from ? sizeof(from->addr) : 0;
    ssize_t received = recvfrom(fd, buffer, *length, 0, from ? &from->addr.sa : NULL, from ? &from_len : NULL);
    if (received < 0) {
        aud_error result = aud_socket_errno();
        *length = 0;
        return result;
    }
    *length = (size_t)received;
    if (from) {
        from->len = aud_sockaddr_len_from(from_len);
    }
    return AUD_SUCCESS;
}

// Takes the items asked for from the IPPROTO_IP control messages. Each
// message's length is checked against the control data received and against
// the payload it must carry, so a short or malformed message is never read
// past its end.
static void aud_socket_read_control(const struct msghdr *message, uint32_t wanted, aud_socket_recv_info *info)
{
    const uint8_t *base = (const uint8_t *)message->msg_control;
    size_t total = message->msg_controllen;
    size_t offset = 0;
    // The walk continues only while a whole header still fits in the control data that remains.
    while (offset + sizeof(struct cmsghdr) <= total) {
        const struct cmsghdr *header = (const struct cmsghdr *)(base + offset);
        size_t len = header->cmsg_len;
        // A length below a header or past the received data ends the walk; items already taken are
        // kept.
        if (len < sizeof(struct cmsghdr) || len > total - offset) {
            break;
        }
        // Payload is the length minus the aligned header, so the size checks below compare only
        // data bytes.
        size_t payload = len - CMSG_LEN(0);
        if (header->cmsg_level == IPPROTO_IP) {
            if (header->cmsg_type == IP_PKTINFO && payload >= sizeof(struct in_pktinfo)) {
                struct in_pktinfo pktinfo;
                memcpy(&pktinfo, CMSG_DATA(header), sizeof(pktinfo));
                if (wanted & AUD_SOCKET_RECV_DEST) {
                    // The destination is stored with port 0; only its address is known from the
                    // message.
                    aud_sockaddr_set_inet(&info->dest, pktinfo.ipi_addr.s_addr, 0);
                    info->flags |= AUD_SOCKET_RECV_DEST;
                }
                if (wanted & AUD_SOCKET_RECV_IFINDEX) {
                    info->ifindex = (uint32_t)pktinfo.ipi_ifindex;
                    info->flags |= AUD_SOCKET_RECV_IFINDEX;
                }
            } else if ((header->cmsg_type == IP_TTL || header->cmsg_type == IP_RECVTTL) &&
                       (wanted & AUD_SOCKET_RECV_TTL) && payload >= 1) {
                // The kernel passes the TTL as an int; a single byte is
                // accepted from senders that pack it.
                int ttl = 0;
                if (payload >= sizeof(int)) {
                    memcpy(&ttl, CMSG_DATA(header), sizeof(ttl));
                } else {
                    // A one- to three-byte payload is read as its first byte only.
                    ttl = *CMSG_DATA(header);
                }
                info->ttl = (uint8_t)ttl;
                info->flags |= AUD_SOCKET_RECV_TTL;
            }
        }
        // The next message starts at the aligned length. For example, a 17-byte message with
        // 8-byte alignment is followed by the next at offset 24.
        offset += CMSG_ALIGN(len);
    }
}

aud_error aud_socket_recv_with_info(int fd, void *buffer, size_t *length, aud_socket_recv_info *info)
{
    if (fd < 0 || !buffer || !length || !info) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // info->flags enters as the mask of items wanted and leaves as the items actually filled. For
    // example, SOURCE | TTL with no TTL message gives SOURCE alone.
    uint32_t wanted = info->flags;
    info->flags = 0;

    // The union gives the byte buffer the alignment of cmsghdr, so headers inside it can be read
    // in place.
    union {
        uint8_t bytes[k_socket_control_size];
        struct cmsghdr align;
    } control;
    struct iovec vector;
    vector.iov_base = buffer;
    vector.iov_len = *length;
    struct msghdr message;
    memset(&message, 0, sizeof(message));
    // The source is written straight into info, and only when it is asked for.
    if (wanted & AUD_SOCKET_RECV_SOURCE) {
        message.msg_name = &info->source.addr;
        message.msg_namelen = sizeof(info->source.addr);
    }
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);

    ssize_t received = recvmsg(fd, &message, 0);
    if (received < 0) {
        aud_error result = aud_socket_errno();
        *length = 0;
        return result;
    }
    *length = (size_t)received;
    if (wanted & AUD_SOCKET_RECV_SOURCE) {
        info->source.len = aud_sockaddr_len_from(message.msg_namelen);
        info->flags |= AUD_SOCKET_RECV_SOURCE;
    }
    // Truncated control data is skipped as a whole, so a partial list is never parsed; only the
    // source, if wanted, is reported then.
    if (message.msg_controllen >= sizeof(struct cmsghdr) && !(message.msg_flags & MSG_CTRUNC)) {
        aud_socket_read_control(&message, wanted, info);
    }
    return AUD_SUCCESS;
}

static aud_error aud_socket_send_flags(int fd, const void *buffer, size_t *length, int flags)
{
    if (fd < 0 || !buffer || !length) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // MSG_NOSIGNAL makes a write to a closed stream peer return an error instead of raising
    // SIGPIPE.
    ssize_t sent = send(fd, buffer, *length, flags | MSG_NOSIGNAL);
    if (sent < 0) {
        aud_error result = aud_socket_errno();
        *length = 0;
        return result;
    }
    *length = (size_t)sent;
    return AUD_SUCCESS;
}

aud_error aud_socket_send(int fd, const void *buffer, size_t *length)
{
    return aud_socket_send_flags(fd, buffer, length, 0);
}

aud_error aud_socket_send_nowait(int fd, const void *buffer, size_t *length)
{
    return aud_socket_send_flags(fd, buffer, length, MSG_DONTWAIT);
}

aud_error aud_socket_sendto(int fd, const void *buffer, size_t *length, const aud_sockaddr *to)
{
    if (fd < 0 || !buffer || !length || !to) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The destination length is clipped like any record's length.
    ssize_t sent = sendto(fd, buffer, *length, MSG_NOSIGNAL, &to->addr.sa, aud_sockaddr_platform_len(to));
    if (sent < 0) {
        aud_error result = aud_socket_errno();
        *length = 0;
        return result;
    }
    *length = (size_t)sent;
    return AUD_SUCCESS;
}

aud_error aud_socket_wait_readable(int *fds, unsigned int count, const aud_utime *timeout)
{
    if (!fds || count == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    fd_set readable;
    FD_ZERO(&readable);
    int nfds = 0;
    for (unsigned int i = 0; i < count; i++) {
        // select() cannot watch a descriptor beyond its fixed bit array.
        if (fds[i] >= FD_SETSIZE) {
            return AUD_ERR_INVALIDPARAMETER;
        }
        // Negative entries are skipped, so a list may carry empty slots of -1.
        if (fds[i] >= 0) {
            FD_SET(fds[i], &readable);
            if (fds[i] + 1 > nfds) {
                nfds = fds[i] + 1;
            }
        }
    }
    // With nothing to watch select() would only sleep, or without a timeout
    // never return.
    if (nfds == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    struct timeval wait;
    struct timeval *wait_ptr = NULL;
    if (timeout) {
        aud_utime normal = *timeout;
        aud_utime_normalise(&normal);
        // A duration still negative after normalising is refused rather than handed to select().
        if (normal.secs < 0 || normal.usecs < 0) {
            return AUD_ERR_INVALIDPARAMETER;
        }
        wait.tv_sec = normal.secs;
        wait.tv_usec = normal.usecs;
        wait_ptr = &wait;
    }
    int ready = select(nfds, &readable, NULL, NULL, wait_ptr);
    if (ready < 0) {
        return aud_socket_errno();
    }
    // On return each entry that is not readable becomes -1. For example, {5, 7, -1} with only 7
    // ready gives {-1, 7, -1}; a timeout clears them all.
    for (unsigned int i = 0; i < count; i++) {
        if (fds[i] >= 0 && !FD_ISSET(fds[i], &readable)) {
            fds[i] = -1;
        }
    }
    // The answer is AUD_ERR_TIMEDOUT when no descriptor became readable.
    return ready == 0 ? AUD_ERR_TIMEDOUT : AUD_SUCCESS;
}

aud_error aud_socket_wait_readable_one(int fd, const aud_utime *timeout)
{
    if (fd < 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The address of the parameter copy is passed, so the -1 written on a timeout stays local.
    return aud_socket_wait_readable(&fd, 1, timeout);
}

aud_error aud_socket_pair(int fds[2])
{
    if (!fds) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // A connected pair of unix stream sockets; fds[0] and fds[1] are both usable ends.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) {
        return aud_socket_errno();
    }
    return AUD_SUCCESS;
}

aud_error aud_socket_last_error(void)
{
    return aud_socket_errno();
}

// ---- Addresses ----

void aud_sockaddr_clear(aud_sockaddr *address)
{
    if (address) {
        memset(address, 0, sizeof(*address));
    }
}

aud_error aud_sockaddr_set_inet(aud_sockaddr *address, uint32_t ipv4, uint16_t port)
{
    if (!address) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The whole record is zeroed so that padding and sin_zero compare equal in
    // aud_sockaddr_equals.
    memset(address, 0, sizeof(*address));
    address->addr.in.sin_family = AF_INET;
    // The port is given in host order and stored in network order. ipv4 is taken already in
    // network order.
    address->addr.in.sin_port = htons(port);
    address->addr.in.sin_addr.s_addr = ipv4;
    address->len = AUD_SOCKADDR_INET_LEN;
    return AUD_SUCCESS;
}

aud_error aud_sockaddr_set_inet_ptr(aud_sockaddr *address, const void *ipv4, uint16_t port)
{
    if (!ipv4) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    uint32_t value;
    // memcpy reads the four bytes without any alignment need and keeps them in network order.
    memcpy(&value, ipv4, sizeof(value));
    return aud_sockaddr_set_inet(address, value, port);
}

static aud_error aud_sockaddr_check_inet_family(int family)
{
    // Family 0 is an invalid parameter; any other family than AF_INET is unsupported.
    if (family == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    return family == AF_INET ? AUD_SUCCESS : AUD_ERR_NOTSUPPORTED;
}

aud_error aud_sockaddr_set_inet_any(aud_sockaddr *address, int family, uint16_t port)
{
    aud_error result = aud_sockaddr_check_inet_family(family);
    if (result != AUD_SUCCESS) {
        return result;
    }
    return aud_sockaddr_set_inet(address, htonl(INADDR_ANY), port);
}

aud_error aud_sockaddr_set_inet_loopback(aud_sockaddr *address, int family, uint16_t port)
{
    // Unlike aud_sockaddr_set_inet_any, family 0 gives AUD_ERR_NOTSUPPORTED here.
    if (family != AF_INET) {
        return AUD_ERR_NOTSUPPORTED;
    }
    return aud_sockaddr_set_inet(address, htonl(k_ipv4_loopback), port);
}

aud_error aud_sockaddr_set_inet_string(aud_sockaddr *address, int family, const char *text, uint16_t port)
{
    if (!address) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_error result = aud_sockaddr_check_inet_family(family);
    if (result != AUD_SUCCESS) {
        return result;
    }
    uint32_t ipv4 = 0;
    result = aud_ipv4_from_string(text, &ipv4);
    if (result != AUD_SUCCESS) {
        return result;
    }
    return aud_sockaddr_set_inet(address, ipv4, port);
}

aud_error aud_sockaddr_set_unix(aud_sockaddr *address, const char *path)
{
    if (!address) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    memset(address, 0, sizeof(*address));
    address->addr.un.sun_family = AF_UNIX;
    return aud_sockaddr_set_unix_path(address, path);
}

aud_error aud_sockaddr_set_unix_path(aud_sockaddr *address, const char *path)
{
    // The record must already be AF_UNIX, as aud_sockaddr_set_unix makes it.
    if (!address || address->addr.sa.sa_family != AF_UNIX) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    char *target = address->addr.un.sun_path;
    size_t needed = 0;
    // The length and path stay cleared until a complete path is in place.
    address->len = 0;
    memset(target, 0, k_sockaddr_unix_path_size);

    if (!path || path[0] == '\0') {
        // The generated name already exists as a regular file; aud_socket_bind unlinks it before
        // binding.
        aud_error result = aud_make_temp_path_tmp(target, k_sockaddr_unix_path_size);
        if (result != AUD_SUCCESS) {
            target[0] = '\0';
            return result;
        }
        needed = strlen(target);
    } else if (path[0] == '/') {
        // aud_strlcpy answers the full length wanted, which can exceed what fitted; the check
        // below uses it.
        needed = aud_strlcpy(target, path, k_sockaddr_unix_path_size);
    } else {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd))) {
            return aud_socket_errno();
        }
        // A relative path is joined to the working directory. For example, cwd "/run/app" and path
        // "s" give "/run/app/s".
        needed = aud_strlcat_many(target, k_sockaddr_unix_path_size, cwd, "/", path, (const char *)NULL);
    }
    if (needed > AUD_SOCKADDR_UNIX_PATH_MAX) {
        // A cut path would name some other socket; leave none at all.
        memset(target, 0, k_sockaddr_unix_path_size);
        return AUD_ERR_TRUNCATED;
    }
    // The length is the path without its NUL plus AUD_SOCKADDR_UNIX_OVERHEAD.
    address->len = (uint8_t)(needed + AUD_SOCKADDR_UNIX_OVERHEAD);
    return AUD_SUCCESS;
}

aud_error aud_sockaddr_from_platform(aud_sockaddr *address, const struct sockaddr *platform)
{
    if (!address || !platform) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    size_t size;
    // The copy size comes from the family. AF_UNSPEC is copied with the size of sockaddr_in, and
    // any other family is unsupported.
    switch (platform->sa_family) {
    case AF_UNIX:
        size = sizeof(struct sockaddr_un);
        break;
    case AF_INET:
    case AF_UNSPEC:
        size = sizeof(struct sockaddr_in);
        break;
    default:
        return AUD_ERR_NOTSUPPORTED;
    }
    memset(address, 0, sizeof(*address));
    // Exactly size bytes are read from platform, so the caller's structure must be at least that
    // large for its family.
    memcpy(&address->addr, platform, size);
    address->len = (uint8_t)size;
    return AUD_SUCCESS;
}

aud_error aud_sockaddr_set_port(aud_sockaddr *address, uint16_t port)
{
    if (!address) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Only IPv4 addresses carry a port here; others get AUD_ERR_AFNOSUPPORT.
    if (address->addr.sa.sa_family != AF_INET) {
        return AUD_ERR_AFNOSUPPORT;
    }
    address->addr.in.sin_port = htons(port);
    return AUD_SUCCESS;
}

uint16_t aud_sockaddr_get_port(const aud_sockaddr *address)
{
    if (!address || address->addr.sa.sa_family != AF_INET) {
        return 0;
    }
    // Host order. aud_sockaddr_get_port_raw answers the same field in network order.
    return ntohs(address->addr.in.sin_port);
}

uint16_t aud_sockaddr_get_port_raw(const aud_sockaddr *address)
{
    if (!address || address->addr.sa.sa_family != AF_INET) {
        return 0;
    }
    return address->addr.in.sin_port;
}

const char *aud_sockaddr_get_unix_path(const aud_sockaddr *address)
{
    if (!address || address->addr.sa.sa_family != AF_UNIX) {
        return NULL;
    }
    // The pointer points into the record and lives as long as the record does.
    return address->addr.un.sun_path;
}

static int aud_sockaddr_is_inet(const aud_sockaddr *address)
{
    return address && address->addr.sa.sa_family == AF_INET;
}

int aud_sockaddr_is_multicast(const aud_sockaddr *address)
{
    return aud_sockaddr_is_inet(address) && aud_ipv4_is_multicast(address->addr.in.sin_addr.s_addr);
}

int aud_sockaddr_is_any(const aud_sockaddr *address)
{
    if (!address) {
        return 0;
    }
    // An AF_UNSPEC record also counts as any.
    return address->addr.sa.sa_family == AF_UNSPEC ||
           (aud_sockaddr_is_inet(address) && address->addr.in.sin_addr.s_addr == htonl(INADDR_ANY));
}

int aud_sockaddr_is_loopback(const aud_sockaddr *address)
{
    return aud_sockaddr_is_inet(address) && address->addr.in.sin_addr.s_addr == htonl(k_ipv4_loopback);
}

int aud_sockaddr_is_local(const aud_sockaddr *address)
{
    return (address && address->addr.sa.sa_family == AF_UNIX) || aud_sockaddr_is_loopback(address);
}

int aud_sockaddr_equals(const aud_sockaddr *a, const aud_sockaddr *b)
{
    // AF_UNSPEC never equals anything, not even another AF_UNSPEC record.
    if (!a || !b || a->addr.sa.sa_family == AF_UNSPEC || b->addr.sa.sa_family == AF_UNSPEC) {
        return 0;
    }
    if (a->addr.sa.sa_family == AF_UNIX && b->addr.sa.sa_family == AF_UNIX) {
        // Unix addresses compare by path text only.
        return strncmp(a->addr.un.sun_path, b->addr.un.sun_path, k_sockaddr_unix_path_size) == 0;
    }
    // Other records compare byte by byte up to a's clipped length.
    return memcmp(&a->addr, &b->addr, aud_sockaddr_platform_len(a)) == 0;
}

int aud_sockaddr_address_equals(const aud_sockaddr *a, const aud_sockaddr *b)
{
    return aud_sockaddr_is_inet(a) && aud_sockaddr_is_inet(b) &&
           a->addr.in.sin_addr.s_addr == b->addr.in.sin_addr.s_addr;
}

char *aud_sockaddr_to_address_string(const aud_sockaddr *address, char *buffer, size_t size)
{
    if (!buffer || size == 0) {
        return buffer;
    }
    buffer[0] = '\0';
    if (!address) {
        return buffer;
    }
    if (address->addr.sa.sa_family == AF_UNIX) {
        // One extra byte keeps the copy NUL-terminated even when sun_path is full.
        char path[sizeof(address->addr.un.sun_path) + 1];
        memcpy(path, address->addr.un.sun_path, sizeof(address->addr.un.sun_path));
        path[sizeof(path) - 1] = '\0';
        aud_strlcpy(buffer, path, size);
    } else if (address->addr.sa.sa_family == AF_INET) {
        char text[AUD_IPV4_STRING_SIZE];
        // The scratch buffer has exactly the size aud_ipv4_to_string requires, so it returns text
        // rather than null.
        aud_strlcpy(buffer, aud_ipv4_to_string(address->addr.in.sin_addr.s_addr, text, sizeof(text)), size);
    }
    return buffer;
}

char *aud_sockaddr_to_string(const aud_sockaddr *address, char *buffer, size_t size)
{
    // A null buffer or zero size returns what the caller gave without writing.
    if (!aud_sockaddr_to_address_string(address, buffer, size) || size == 0) {
        return buffer;
    }
    if (aud_sockaddr_is_inet(address)) {
        size_t used = strlen(buffer);
        snprintf(buffer + used, size - used, ":%u (len=%u)", (unsigned)aud_sockaddr_get_port(address),
                 (unsigned)address->len);
    }
    return buffer;
}

int aud_ipv4_is_multicast(uint32_t ipv4)
{
    // The top octet decides: 224 through 239 is multicast.
    uint32_t first = ntohl(ipv4) >> 24;
    return first >= 224 && first <= 239;
}

aud_error aud_ipv4_from_string(const char *text, uint32_t *ipv4)
{
    if (!text || !ipv4) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    struct in_addr parsed;
    // inet_aton also accepts shortened forms such as "10.1".
    if (inet_aton(text, &parsed) == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *ipv4 = parsed.s_addr;
    return AUD_SUCCESS;
}

char *aud_ipv4_to_string(uint32_t ipv4, char *buffer, size_t size)
{
    // A buffer below AUD_IPV4_STRING_SIZE gives null rather than cut text.
    if (!buffer || size < AUD_IPV4_STRING_SIZE) {
        return NULL;
    }
    uint32_t host = ntohl(ipv4);
    // The octets are printed from host order, most significant first.
    snprintf(buffer, size, "%u.%u.%u.%u", (unsigned)(host >> 24) & 0xffu, (unsigned)(host >> 16) & 0xffu,
             (unsigned)(host >> 8) & 0xffu, (unsigned)host & 0xffu);
    return buffer;
}

aud_error aud_make_temp_path(const char *directory, char *buffer, size_t size)
{
    if (!directory || directory[0] == '\0' || !buffer) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    size_t directory_len = strlen(directory);
    // The template's size counts its NUL. For example, "/tmp" needs 4 + 9 = 13 bytes.
    if (size < directory_len + sizeof(k_socket_temp_name)) {
        return AUD_ERR_NOBUFS;
    }
    snprintf(buffer, size, "%s%s", directory, k_socket_temp_name);
    // mkstemp replaces the X's and creates the file, which is closed but kept so the name stays
    // reserved.
    int fd = mkstemp(buffer);
    if (fd < 0) {
        // Every mkstemp failure becomes AUD_ERR_NODATA.
        return AUD_ERR_NODATA;
    }
    close(fd);
    return AUD_SUCCESS;
}

aud_error aud_make_temp_path_tmp(char *buffer, size_t size)
{
    // The result is under "/tmp", with the same size rule as aud_make_temp_path.
    return aud_make_temp_path(k_socket_temp_directory, buffer, size);
}
