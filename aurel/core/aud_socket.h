// Sockets and socket addresses of the Aurel API.
//
// A thin layer over BSD sockets: every operation takes plain descriptors and
// aud_sockaddr records, checks its arguments and answers an aud_error (the
// errno of a failed system call mapped by aud_error_from_errno). All sockets
// of the Aurel API are datagram sockets: UDP for IPv4, unix datagram sockets
// for the local services.
//
// Every function answers AUD_ERR_INVALIDPARAMETER for a null pointer or a
// negative descriptor where one is needed. Nothing here logs.

#ifndef AUD_SOCKET_H
#define AUD_SOCKET_H

#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "aud_error.h"
#include "aud_utime.h"

struct aud_interface;

// Longest unix socket path, without its NUL.
#define AUD_SOCKADDR_UNIX_PATH_MAX 107
// Bytes of a unix address besides the path: the family and the path's NUL.
#define AUD_SOCKADDR_UNIX_OVERHEAD 3
// Length byte of an IPv4 record.
#define AUD_SOCKADDR_INET_LEN 16
// Room of the platform address.
#define AUD_SOCKADDR_STORAGE 112

// Smallest buffer for the dotted text of an IPv4 address with its NUL.
#define AUD_IPV4_STRING_SIZE 16

// A socket address with the number of its bytes in use (16 for IPv4, the
// path length + 3 for a unix path). Family 0 means unset.
typedef struct aud_sockaddr {
    uint8_t len;
    union {
        struct sockaddr sa;
        struct sockaddr_in in;
        struct sockaddr_un un;
        uint8_t raw[AUD_SOCKADDR_STORAGE];
    } addr;
} aud_sockaddr;

// Items of aud_socket_recv_info: wanted on entry, obtained on return.
#define AUD_SOCKET_RECV_SOURCE 0x01u
#define AUD_SOCKET_RECV_DEST 0x02u
#define AUD_SOCKET_RECV_IFINDEX 0x08u
#define AUD_SOCKET_RECV_TTL 0x10u

typedef struct aud_socket_recv_info {
    uint32_t flags;
    aud_sockaddr source;
    // The packet's destination IPv4 address (IP_PKTINFO), port 0.
    aud_sockaddr dest;
    uint8_t reserved[8];
    uint32_t ifindex;
    uint8_t ttl;
} aud_socket_recv_info;

// ---- Sockets ----

// Opens a datagram socket (UDP for AF_INET). *fd must be negative on entry so
// that an open socket is never leaked by being overwritten.
aud_error aud_socket_open_dgram(int *fd, int family);
// A socket of the address's family bound to it; closed again when binding
// fails.
aud_error aud_socket_open_bound(int *fd, const aud_sockaddr *address);
// A unix datagram socket bound to path (null or empty: a fresh temporary
// path in "/tmp"); the address used is copied to out when given.
// AUD_ERR_NOTSUPPORTED unless family is AF_UNIX.
aud_error aud_socket_open_unix(int *fd, int family, const char *path, aud_sockaddr *out);
// A socket connected to the address; closed again when connect fails.
aud_error aud_socket_open_connected(int *fd, const aud_sockaddr *address);
// Closes *fd (nothing for a negative one), unlinks the unix path it was bound
// to, and sets *fd to -1.
aud_error aud_socket_close(int *fd);
int aud_socket_is_valid(int fd);

// A unix path is unlinked before binding, so a stale socket file or the
// placeholder of aud_make_temp_path does not stand in the way.
aud_error aud_socket_bind(int fd, const aud_sockaddr *address);
aud_error aud_socket_connect(int fd, const aud_sockaddr *address);
aud_error aud_socket_get_local_address(int fd, aud_sockaddr *address);
aud_error aud_socket_get_peer_address(int fd, aud_sockaddr *address);

// Non-zero clears O_NONBLOCK, zero sets it.
aud_error aud_socket_set_blocking(int fd, int blocking);
// The option is on when on == 1. ENOPROTOOPT from SO_REUSEPORT answers
// AUD_ERR_NOTSUPPORTED.
aud_error aud_socket_set_reuseaddr(int fd, int on);
aud_error aud_socket_set_reuseport(int fd, int on);
aud_error aud_socket_bind_to_device(int fd, const char *interface_name);
// IP_RECVTTL and IP_PKTINFO, needed by aud_socket_recv_with_info.
aud_error aud_socket_enable_pktinfo(int fd, int on);
// Multicast leaves through the interface with the record's index.
aud_error aud_socket_set_multicast_if(int fd, const struct aud_interface *interface);
// Membership of an IPv4 group (224.x.x.x to 239.x.x.x, else
// AUD_ERR_INVALIDPARAMETER) on the interface with the record's index.
aud_error aud_socket_join_multicast(int fd, const aud_sockaddr *group, const struct aud_interface *interface);
aud_error aud_socket_leave_multicast(int fd, const aud_sockaddr *group, const struct aud_interface *interface);
aud_error aud_socket_set_multicast_loop(int fd, int on);
aud_error aud_socket_set_multicast_ttl(int fd, int ttl);
aud_error aud_socket_set_multicast_all(int fd, int on);
aud_error aud_socket_set_recv_timeout(int fd, const aud_utime *timeout);
aud_error aud_socket_get_recv_buffer(int fd, int *size);
aud_error aud_socket_set_recv_buffer(int fd, int size);
aud_error aud_socket_get_send_buffer(int fd, int *size);
aud_error aud_socket_set_send_buffer(int fd, int size);
aud_error aud_socket_set_tos(int fd, int tos);
aud_error aud_socket_set_broadcast(int fd, int on);

// *length: in the buffer's size, out the bytes received.
aud_error aud_socket_recv(int fd, void *buffer, size_t *length);
// Looks at the next datagram without taking it and without waiting.
aud_error aud_socket_peek(int fd, void *buffer, size_t *length);
// The sender's address is filled when from is given.
aud_error aud_socket_recvfrom(int fd, void *buffer, size_t *length, aud_sockaddr *from);
// Receives with the items that info->flags asks for (source, destination
// address, interface index, TTL); info->flags then holds those obtained.
aud_error aud_socket_recv_with_info(int fd, void *buffer, size_t *length, aud_socket_recv_info *info);

// *length: in the bytes to send, out the bytes sent.
aud_error aud_socket_send(int fd, const void *buffer, size_t *length);
aud_error aud_socket_send_nowait(int fd, const void *buffer, size_t *length);
aud_error aud_socket_sendto(int fd, const void *buffer, size_t *length, const aud_sockaddr *to);

// Waits until one of the descriptors is readable (timeout null: for ever).
// AUD_ERR_TIMEDOUT when none became readable. Every descriptor that is not
// readable is replaced by -1; negative entries are passed over, and a
// descriptor beyond select()'s range (FD_SETSIZE) or an array without any
// descriptor is refused with AUD_ERR_INVALIDPARAMETER.
aud_error aud_socket_wait_readable(int *fds, unsigned int count, const aud_utime *timeout);
aud_error aud_socket_wait_readable_one(int fd, const aud_utime *timeout);

// A connected pair of unix stream sockets.
aud_error aud_socket_pair(int fds[2]);

// The calling thread's errno, mapped.
aud_error aud_socket_last_error(void);

// ---- Addresses ----

void aud_sockaddr_clear(aud_sockaddr *address);
// IPv4 in network order, port in host order.
aud_error aud_sockaddr_set_inet(aud_sockaddr *address, uint32_t ipv4, uint16_t port);
aud_error aud_sockaddr_set_inet_ptr(aud_sockaddr *address, const void *ipv4, uint16_t port);
// 0.0.0.0: AUD_ERR_INVALIDPARAMETER for family 0, AUD_ERR_NOTSUPPORTED for
// a family other than AF_INET.
aud_error aud_sockaddr_set_inet_any(aud_sockaddr *address, int family, uint16_t port);
aud_error aud_sockaddr_set_inet_loopback(aud_sockaddr *address, int family, uint16_t port);
aud_error aud_sockaddr_set_inet_string(aud_sockaddr *address, int family, const char *text, uint16_t port);
// A unix address for path: null or empty makes a fresh temporary path in
// "/tmp"; a relative path is made absolute against the working directory.
// AUD_ERR_TRUNCATED when the result is longer than 107 characters.
aud_error aud_sockaddr_set_unix(aud_sockaddr *address, const char *path);
// The same on a record that already has family AF_UNIX.
aud_error aud_sockaddr_set_unix_path(aud_sockaddr *address, const char *path);
aud_error aud_sockaddr_from_platform(aud_sockaddr *address, const struct sockaddr *platform);
// AUD_ERR_AFNOSUPPORT unless the record is AF_INET.
aud_error aud_sockaddr_set_port(aud_sockaddr *address, uint16_t port);
// Host order; 0 unless AF_INET.
uint16_t aud_sockaddr_get_port(const aud_sockaddr *address);
// As stored (network order).
uint16_t aud_sockaddr_get_port_raw(const aud_sockaddr *address);
// The path of an AF_UNIX record, else null.
const char *aud_sockaddr_get_unix_path(const aud_sockaddr *address);
int aud_sockaddr_is_multicast(const aud_sockaddr *address);
// Unset, or AF_INET 0.0.0.0.
int aud_sockaddr_is_any(const aud_sockaddr *address);
int aud_sockaddr_is_loopback(const aud_sockaddr *address);
// AF_UNIX, or AF_INET 127.0.0.1.
int aud_sockaddr_is_local(const aud_sockaddr *address);
// False when either is null or unset; unix records compare their paths,
// others their platform bytes.
int aud_sockaddr_equals(const aud_sockaddr *a, const aud_sockaddr *b);
// Both AF_INET with the same address; ports ignored.
int aud_sockaddr_address_equals(const aud_sockaddr *a, const aud_sockaddr *b);
// The unix path or dotted IPv4 address ("" otherwise); returns buffer.
char *aud_sockaddr_to_address_string(const aud_sockaddr *address, char *buffer, size_t size);
// As above, an IPv4 address followed by ":<port> (len=<length byte>)".
char *aud_sockaddr_to_string(const aud_sockaddr *address, char *buffer, size_t size);

int aud_ipv4_is_multicast(uint32_t ipv4);
// inet_aton; AUD_ERR_INVALIDPARAMETER when the text is not an address.
aud_error aud_ipv4_from_string(const char *text, uint32_t *ipv4);
// The dotted quad; null when size < AUD_IPV4_STRING_SIZE.
char *aud_ipv4_to_string(uint32_t ipv4, char *buffer, size_t size);

// A unique path "<directory>/sXXXXXX" made by mkstemp; the placeholder file
// stays until a socket is bound there. AUD_ERR_INVALIDPARAMETER for an empty
// directory, AUD_ERR_NOBUFS when size < directory length + 9, AUD_ERR_NODATA
// when mkstemp fails.
aud_error aud_make_temp_path(const char *directory, char *buffer, size_t size);
aud_error aud_make_temp_path_tmp(char *buffer, size_t size);

#endif
