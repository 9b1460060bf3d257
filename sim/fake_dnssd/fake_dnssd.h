// Control of the link-time fake of the DNS-SD client library.
//
// Tests link the library `fake_dnssd` in place of the real client library:
// it implements the dns_sd.h calls the Aurel API makes, with the real
// signatures, and talks to no daemon. Every operation reference has a socket
// that select() can watch; a scripted reply makes it readable and
// DNSServiceProcessResult then delivers exactly one reply to its callback.
// Operations started with kDNSServiceFlagsShareConnection on a connection
// made by DNSServiceCreateConnection share that connection's socket, and
// deallocating the connection ends them too, as with the real library.
//
// Deallocated references are kept (marked dead) until reset(), so a use
// after deallocation is counted by misuse_count() instead of crashing.
//
// Single-threaded, like the code under test.
#pragma once

#include "aurel_dnssd_compat.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fake_dnssd {

enum class Op {
    CreateConnection,
    Browse,
    Resolve,
    QueryRecord,
    ReconfirmRecord,
    GetProperty,
    ProcessResult,
    Deallocate,
};

const char *op_name(Op op);

// The arguments of one call, as the fake received them.
struct Call {
    Op op;
    DNSServiceRef ref = nullptr;     // the reference made or used
    DNSServiceRef shared = nullptr;  // the connection it was started on, if shared
    DNSServiceFlags flags = 0;
    uint32_t interface_index = 0;
    std::string name;     // service name, full name, or the property asked for
    std::string regtype;
    std::string domain;
    uint16_t rrtype = 0;
    uint16_t rrclass = 0;
    std::vector<uint8_t> rdata;
    DNSServiceErrorType result = kDNSServiceErr_NoError;
};

// Forgets every reference (closing their sockets), call, script and reply.
void reset();

// The "DaemonVersion" property; until one is set, DNSServiceGetProperty
// answers kDNSServiceErr_Unknown, as when no daemon runs.
void set_daemon_version(uint32_t version);
void set_daemon_version_error(DNSServiceErrorType error);

// The next call of op answers error (and makes no reference).
void fail_next(Op op, DNSServiceErrorType error);

const std::vector<Call> &calls();
size_t count(Op op);
// The reference made by the last successful call of op; null when none.
DNSServiceRef last_ref(Op op);

// Replies delivered by DNSServiceProcessResult on target's socket (the
// connection's socket for a shared operation), one per call.
void push_browse_reply(DNSServiceRef target, DNSServiceFlags flags, uint32_t interface_index,
                       DNSServiceErrorType error, const std::string &name, const std::string &regtype,
                       const std::string &domain);
// port in network byte order, as the library hands it on.
void push_resolve_reply(DNSServiceRef target, DNSServiceFlags flags, uint32_t interface_index,
                        DNSServiceErrorType error, const std::string &fullname, const std::string &host,
                        uint16_t port, const std::vector<uint8_t> &txt);
void push_query_reply(DNSServiceRef target, DNSServiceFlags flags, uint32_t interface_index,
                      DNSServiceErrorType error, const std::string &fullname, uint16_t rrtype, uint16_t rrclass,
                      const std::vector<uint8_t> &rdata, uint32_t ttl);
// The next DNSServiceProcessResult on target's socket fails with error
// without calling back (the daemon went away).
void push_failure(DNSServiceRef target, DNSServiceErrorType error);

// Replies still queued on the socket of ref.
size_t pending_replies(DNSServiceRef ref);
bool is_live(DNSServiceRef ref);
size_t live_refs();
// Calls made with a reference that had already been deallocated, or
// DNSServiceProcessResult on a shared operation's reference.
int misuse_count();

} // namespace fake_dnssd
