// Link-time fake of the DNS-SD client library (see fake_dnssd.h).

#include "fake_dnssd.h"

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctype.h>

#include <deque>
#include <map>
#include <memory>

namespace {

// The kind picks which callback type ProcessResult casts the stored callback to; a Connection has
// none.
enum class Kind { Connection, Browse, Resolve, Query };

// One queued answer for an operation. With failure set, ProcessResult returns the error and calls
// no callback. Otherwise the fields are handed to the target's callback, and which of them are
// used depends on the target's kind.
struct Reply {
    // Which operation the reply is for; on a shared connection, replies of several operations
    // share one queue.
    DNSServiceRef target = nullptr;
    bool failure = false;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    DNSServiceFlags flags = 0;
    uint32_t interface_index = 0;
    std::string name;
    std::string regtype;
    std::string domain;
    std::string host;
    uint16_t port = 0;
    uint16_t rrtype = 0;
    uint16_t rrclass = 0;
    uint32_t ttl = 0;
    std::vector<uint8_t> data;
};

} // namespace

// A reference handed to the client. It stays allocated until reset(), even after deallocation, so
// a stale pointer can still be looked up and counted as misuse instead of being freed memory.
struct _DNSServiceRef_t {
    Kind kind = Kind::Connection;
    // Cleared by DNSServiceRefDeallocate, and on every shared operation when their connection is
    // deallocated.
    bool live = true;
    // Null for a reference with its own socket.
    _DNSServiceRef_t *parent = nullptr;  // the connection of a shared operation
    int fds[2] = {-1, -1};               // [0] the client's socket, [1] the fake's end
    void *callback = nullptr;
    void *context = nullptr;
    // Replies are queued only on a reference with its own socket; a shared operation's replies go
    // to its parent.
    std::deque<Reply> replies;
};

namespace {

// All of the fake's state, in one function-local static so that reset() can replace it whole.
struct State {
    std::vector<std::unique_ptr<_DNSServiceRef_t>> refs;
    std::vector<fake_dnssd::Call> calls;
    // One scripted error per operation, used up by the next call of that operation; fail_next on
    // the same operation replaces the pending one.
    std::map<fake_dnssd::Op, DNSServiceErrorType> failures;
    bool have_version = false;
    uint32_t version = 0;
    DNSServiceErrorType version_error = kDNSServiceErr_Unknown;
    // Counts uses of null, unknown or deallocated references, and ProcessResult called on a shared
    // operation.
    int misuse = 0;
};

State &state()
{
    static State s;
    return s;
}

// A linear search over every reference made since the last reset, deallocated ones included.
bool known(DNSServiceRef ref)
{
    for (auto &r : state().refs) {
        if (r.get() == ref) {
            return true;
        }
    }
    return false;
}

// A reference that may be used: made here and not yet deallocated.
bool usable(DNSServiceRef ref)
{
    // Each failed check adds one to the misuse count, so a test can assert that none happened.
    if (!ref || !known(ref) || !ref->live) {
        state().misuse++;
        return false;
    }
    return true;
}

// One-shot: returns the scripted error and removes it, so the following call of the same operation
// succeeds.
DNSServiceErrorType take_failure(fake_dnssd::Op op)
{
    auto &failures = state().failures;
    auto it = failures.find(op);
    if (it == failures.end()) {
        return kDNSServiceErr_NoError;
    }
    DNSServiceErrorType error = it->second;
    failures.erase(it);
    return error;
}

// Sets each descriptor to -1 after closing it, so calling this twice does no harm.
void close_fds(_DNSServiceRef_t *ref)
{
    for (int &fd : ref->fds) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

// Only a reference without a parent gets a socket pair. The client's end is set non-blocking so
// that the client can poll it without ever blocking on an empty queue.
_DNSServiceRef_t *make_ref(Kind kind, _DNSServiceRef_t *parent, void *callback, void *context)
{
    auto ref = std::make_unique<_DNSServiceRef_t>();
    ref->kind = kind;
    ref->parent = parent;
    ref->callback = callback;
    ref->context = context;
    if (!parent) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ref->fds) != 0) {
            // Nothing is stored when the socket pair fails, and start() reports NoMemory.
            return nullptr;
        }
        fcntl(ref->fds[0], F_SETFL, O_NONBLOCK);
    }
    state().refs.push_back(std::move(ref));
    // Ownership stays in state().refs; the returned pointer is valid until reset().
    return state().refs.back().get();
}

// Keeps the call for the test to look at and answers its result.
DNSServiceErrorType record(const fake_dnssd::Call &call)
{
    // Every call is recorded, the failed and refused ones too.
    state().calls.push_back(call);
    return call.result;
}

// Starts an operation: on the shared connection in *sdRef when the flag
// asks for it, else on a socket of its own.
DNSServiceErrorType start(fake_dnssd::Call &call, Kind kind, DNSServiceRef *sdRef, DNSServiceFlags flags,
                          void *callback, void *context)
{
    // The flags are recorded even when the call is refused.
    call.flags = flags;
    if (!sdRef) {
        // A null sdRef is refused before the scripted failure is taken, so that failure stays
        // pending for the next call.
        call.result = kDNSServiceErr_BadParam;
    } else if ((call.result = take_failure(call.op)) == kDNSServiceErr_NoError) {
        _DNSServiceRef_t *parent = nullptr;
        if (flags & kDNSServiceFlagsShareConnection) {
            parent = *sdRef;
            // Sharing needs *sdRef to be a live connection of its own; an operation reference or a
            // dead connection gives BadReference and adds to misuse.
            if (!usable(parent) || parent->kind != Kind::Connection || parent->parent) {
                call.result = kDNSServiceErr_BadReference;
            }
        }
        if (call.result == kDNSServiceErr_NoError) {
            _DNSServiceRef_t *ref = make_ref(kind, parent, callback, context);
            if (!ref) {
                call.result = kDNSServiceErr_NoMemory;
            } else {
                // *sdRef is written only on success; every failure path leaves it unchanged.
                call.ref = ref;
                call.shared = parent;
                *sdRef = ref;
            }
        }
    }
    return record(call);
}

// A shared operation's socket and reply queue belong to its connection.
_DNSServiceRef_t *socket_owner(DNSServiceRef ref)
{
    return ref->parent ? ref->parent : ref;
}

void queue(DNSServiceRef target, Reply reply)
{
    // A reply for a dead or unknown reference is dropped and counted as misuse.
    if (!known(target) || !target->live) {
        state().misuse++;
        return;
    }
    _DNSServiceRef_t *owner = socket_owner(target);
    reply.target = target;
    owner->replies.push_back(std::move(reply));
    // One byte is written per queued reply and ProcessResult reads one back, so the client's
    // socket is readable while replies are pending.
    char byte = 1;
    (void)!write(owner->fds[1], &byte, 1);
}

// The fields every reply has.
Reply reply_of(DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error, const std::string &name)
{
    // Fields left unset keep their defaults: no failure, no host, port 0, empty data.
    Reply r;
    r.flags = flags;
    r.interface_index = interface_index;
    r.error = error;
    r.name = name;
    return r;
}

} // namespace

// ---- Control ----

namespace fake_dnssd {

const char *op_name(Op op)
{
    switch (op) {
    case Op::CreateConnection:
        return "CreateConnection";
    case Op::Browse:
        return "Browse";
    case Op::Resolve:
        return "Resolve";
    case Op::QueryRecord:
        return "QueryRecord";
    case Op::ReconfirmRecord:
        return "ReconfirmRecord";
    case Op::GetProperty:
        return "GetProperty";
    case Op::ProcessResult:
        return "ProcessResult";
    case Op::Deallocate:
        return "Deallocate";
    }
    return "?";
}

// Closes every socket and frees every reference, so any DNSServiceRef still held by the client
// dangles; scripted failures, calls, misuse count and version are cleared too.
void reset()
{
    for (auto &ref : state().refs) {
        close_fds(ref.get());
    }
    state() = State();
}

void set_daemon_version(uint32_t version)
{
    // Once set, DaemonVersion queries succeed with this value until set_daemon_version_error or
    // reset.
    state().have_version = true;
    state().version = version;
}

void set_daemon_version_error(DNSServiceErrorType error)
{
    // Also clears any version set earlier, so DaemonVersion queries fail with this error.
    state().have_version = false;
    state().version_error = error;
}

void fail_next(Op op, DNSServiceErrorType error)
{
    state().failures[op] = error;
}

const std::vector<Call> &calls()
{
    return state().calls;
}

size_t count(Op op)
{
    size_t n = 0;
    for (auto &c : state().calls) {
        // Counts the refused and failed calls as well.
        n += c.op == op;
    }
    return n;
}

DNSServiceRef last_ref(Op op)
{
    auto &all = state().calls;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        // Searches newest first and skips failed calls and calls with no reference, so a failed
        // retry does not hide an earlier success.
        if (it->op == op && it->result == kDNSServiceErr_NoError && it->ref) {
            return it->ref;
        }
    }
    return nullptr;
}

void push_browse_reply(DNSServiceRef target, DNSServiceFlags flags, uint32_t interface_index,
                       DNSServiceErrorType error, const std::string &name, const std::string &regtype,
                       const std::string &domain)
{
    Reply r = reply_of(flags, interface_index, error, name);
    r.regtype = regtype;
    r.domain = domain;
    // A reply for a shared operation is queued on its connection's socket.
    queue(target, std::move(r));
}

void push_resolve_reply(DNSServiceRef target, DNSServiceFlags flags, uint32_t interface_index,
                        DNSServiceErrorType error, const std::string &fullname, const std::string &host,
                        uint16_t port, const std::vector<uint8_t> &txt)
{
    Reply r = reply_of(flags, interface_index, error, fullname);
    r.host = host;
    r.port = port;
    r.data = txt;
    queue(target, std::move(r));
}

void push_query_reply(DNSServiceRef target, DNSServiceFlags flags, uint32_t interface_index,
                      DNSServiceErrorType error, const std::string &fullname, uint16_t rrtype, uint16_t rrclass,
                      const std::vector<uint8_t> &rdata, uint32_t ttl)
{
    Reply r = reply_of(flags, interface_index, error, fullname);
    r.rrtype = rrtype;
    r.rrclass = rrclass;
    r.data = rdata;
    r.ttl = ttl;
    queue(target, std::move(r));
}

void push_failure(DNSServiceRef target, DNSServiceErrorType error)
{
    Reply r;
    // A failure reply makes ProcessResult return this error without calling back.
    r.failure = true;
    r.error = error;
    queue(target, std::move(r));
}

size_t pending_replies(DNSServiceRef ref)
{
    // Unknown references give 0 without counting misuse. For a shared operation the count is its
    // connection's whole queue, other operations' replies included.
    if (!known(ref)) {
        return 0;
    }
    return socket_owner(ref)->replies.size();
}

bool is_live(DNSServiceRef ref)
{
    // Unlike usable(), this check never counts misuse.
    return ref && known(ref) && ref->live;
}

size_t live_refs()
{
    size_t n = 0;
    for (auto &r : state().refs) {
        // Shared operations count as well as connections.
        n += r->live;
    }
    return n;
}

int misuse_count()
{
    return state().misuse;
}

} // namespace fake_dnssd

// ---- The library's calls ----

using fake_dnssd::Call;
using fake_dnssd::Op;

// Records the call as CreateConnection, and fail_next(CreateConnection) applies to it.
DNSServiceErrorType DNSSD_API DNSServiceCreateConnection(DNSServiceRef *sdRef)
{
    Call call;
    call.op = Op::CreateConnection;
    // Without the share flag, start() makes a reference with a socket of its own.
    return start(call, Kind::Connection, sdRef, 0, nullptr, nullptr);
}

DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                               const char *regtype, const char *domain,
                                               DNSServiceBrowseReply callBack, void *context)
{
    Call call;
    call.op = Op::Browse;
    call.interface_index = interfaceIndex;
    // Null strings are recorded as empty.
    call.regtype = regtype ? regtype : "";
    call.domain = domain ? domain : "";
    return start(call, Kind::Browse, sdRef, flags, (void *)callBack, context);
}

DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                                const char *name, const char *regtype, const char *domain,
                                                DNSServiceResolveReply callBack, void *context)
{
    Call call;
    call.op = Op::Resolve;
    call.interface_index = interfaceIndex;
    call.name = name ? name : "";
    call.regtype = regtype ? regtype : "";
    call.domain = domain ? domain : "";
    return start(call, Kind::Resolve, sdRef, flags, (void *)callBack, context);
}

DNSServiceErrorType DNSSD_API DNSServiceQueryRecord(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex, const char *fullname, uint16_t rrtype,
                                                    uint16_t rrclass, DNSServiceQueryRecordReply callBack,
                                                    void *context)
{
    Call call;
    call.op = Op::QueryRecord;
    call.interface_index = interfaceIndex;
    call.name = fullname ? fullname : "";
    call.rrtype = rrtype;
    call.rrclass = rrclass;
    return start(call, Kind::Query, sdRef, flags, (void *)callBack, context);
}

DNSServiceErrorType DNSSD_API DNSServiceReconfirmRecord(DNSServiceFlags flags, uint32_t interfaceIndex,
                                                        const char *fullname, uint16_t rrtype, uint16_t rrclass,
                                                        uint16_t rdlen, const void *rdata)
{
    Call call;
    call.op = Op::ReconfirmRecord;
    call.flags = flags;
    call.interface_index = interfaceIndex;
    call.name = fullname ? fullname : "";
    call.rrtype = rrtype;
    call.rrclass = rrclass;
    // rdata is kept only when both the pointer and the length are given.
    if (rdata && rdlen) {
        call.rdata.assign((const uint8_t *)rdata, (const uint8_t *)rdata + rdlen);
    }
    // A null fullname gives BadParam without taking the scripted failure.
    call.result = fullname ? take_failure(call.op) : kDNSServiceErr_BadParam;
    return record(call);
}

DNSServiceErrorType DNSSD_API DNSServiceGetProperty(const char *property, void *result, uint32_t *size)
{
    Call call;
    call.op = Op::GetProperty;
    call.name = property ? property : "";
    // The checks run in order: missing arguments, a scripted failure, an unknown property, no
    // version set, then a buffer smaller than 4 bytes.
    if (!property || !result || !size) {
        call.result = kDNSServiceErr_BadParam;
    } else if ((call.result = take_failure(call.op)) != kDNSServiceErr_NoError) {
        // scripted
    } else if (strcmp(property, kDNSServiceProperty_DaemonVersion) != 0) {
        call.result = kDNSServiceErr_Unsupported;
    } else if (!state().have_version) {
        call.result = state().version_error;
    } else if (*size < sizeof(uint32_t)) {
        call.result = kDNSServiceErr_BadParam;
    } else {
        // On success exactly 4 bytes are written and *size is set to 4.
        memcpy(result, &state().version, sizeof(uint32_t));
        *size = sizeof(uint32_t);
    }
    return record(call);
}

int DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef)
{
    // An unusable reference gives -1 and adds to misuse.
    if (!usable(sdRef)) {
        return -1;
    }
    // A shared operation has no socket of its own.
    return sdRef->parent ? -1 : sdRef->fds[0];
}

DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef)
{
    Call call;
    call.op = Op::ProcessResult;
    call.ref = sdRef;
    // Every outcome is recorded, a misuse included.
    if (!usable(sdRef)) {
        call.result = kDNSServiceErr_BadReference;
        return record(call);
    }
    if (sdRef->parent) {
        // Replies of shared operations are read on the connection.
        state().misuse++;
        call.result = kDNSServiceErr_BadReference;
        return record(call);
    }
    // With nothing queued, the call returns at once and no callback runs; the socket is
    // non-blocking, so nothing waits.
    if (sdRef->replies.empty()) {
        return record(call);
    }
    // The reply is popped and its byte read before any callback runs, so a callback that
    // deallocates or queues more sees a queue that has already moved on.
    Reply reply = std::move(sdRef->replies.front());
    sdRef->replies.pop_front();
    char byte;
    (void)!read(sdRef->fds[0], &byte, 1);
    if (reply.failure) {
        call.result = reply.error;
        return record(call);
    }
    // Recorded before the callback, so calls made inside the callback come after this one in
    // calls().
    record(call);
    DNSServiceRef target = reply.target;
    // A reply whose operation was deallocated after it was queued is used up without a callback.
    if (!target->live) {
        return kDNSServiceErr_NoError;  // the operation was ended meanwhile
    }
    // Each callback gets the reply's data length cast to 16 bits and the context given when the
    // operation started.
    switch (target->kind) {
    case Kind::Browse:
        ((DNSServiceBrowseReply)target->callback)(target, reply.flags, reply.interface_index, reply.error,
                                                  reply.name.c_str(), reply.regtype.c_str(), reply.domain.c_str(),
                                                  target->context);
        break;
    case Kind::Resolve:
        ((DNSServiceResolveReply)target->callback)(target, reply.flags, reply.interface_index, reply.error,
                                                   reply.name.c_str(), reply.host.c_str(), reply.port,
                                                   (uint16_t)reply.data.size(), reply.data.data(), target->context);
        break;
    case Kind::Query:
        ((DNSServiceQueryRecordReply)target->callback)(target, reply.flags, reply.interface_index, reply.error,
                                                       reply.name.c_str(), reply.rrtype, reply.rrclass,
                                                       (uint16_t)reply.data.size(), reply.data.data(), reply.ttl,
                                                       target->context);
        break;
    case Kind::Connection:
        break;
    }
    return kDNSServiceErr_NoError;
}

void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef)
{
    Call call;
    call.op = Op::Deallocate;
    call.ref = sdRef;
    // Recorded before the check, so deallocating a stale or null reference still shows up in
    // calls().
    record(call);
    if (!usable(sdRef)) {
        return;
    }
    // The object stays in state().refs, so later use is caught by usable() rather than touching
    // freed memory.
    sdRef->live = false;
    if (!sdRef->parent) {
        // Closing the sockets also makes the client's descriptor invalid, while any queued replies
        // stay in the queue.
        close_fds(sdRef);
        // Ending the connection ends every operation on it.
        for (auto &r : state().refs) {
            if (r->parent == sdRef) {
                r->live = false;
            }
        }
    }
}

// Appends text to out with '.' and '\' escaped (a service name), or as it
// stands (a type or domain, already escaped).
static bool append(char *out, size_t &pos, const char *text, bool escape)
{
    for (const char *p = text; *p; p++) {
        bool special = escape && (*p == '.' || *p == '\\');
        // At least one byte must be left for the terminator: the check fails when the next one or
        // two bytes would reach kDNSServiceMaxDomainName.
        if (pos + (special ? 2 : 1) >= kDNSServiceMaxDomainName) {
            return false;
        }
        if (special) {
            out[pos++] = '\\';
        }
        out[pos++] = *p;
    }
    return true;
}

int DNSSD_API DNSServiceConstructFullName(char *fullName, const char *service, const char *regtype,
                                          const char *domain)
{
    // A null service is allowed and leaves the service part out.
    if (!fullName || !regtype || !domain) {
        return -1;
    }
    size_t pos = 0;
    if (service && *service) {
        // Example: service "My.Dev", type "_x._udp", domain "local" gives
        // "My\.Dev._x._udp.local."; the dot inside the service is escaped and a final dot is added
        // to both the type and the domain.
        if (!append(fullName, pos, service, true) || !append(fullName, pos, ".", false)) {
            return -1;
        }
    }
    if (!append(fullName, pos, regtype, false)) {
        return -1;
    }
    // No extra dot is added when the type already ends with one.
    if (pos == 0 || fullName[pos - 1] != '.') {
        if (!append(fullName, pos, ".", false)) {
            return -1;
        }
    }
    if (!append(fullName, pos, domain, false)) {
        return -1;
    }
    if (pos == 0 || fullName[pos - 1] != '.') {
        if (!append(fullName, pos, ".", false)) {
            return -1;
        }
    }
    // On the failure paths above, fullName may hold partial text with no terminator.
    fullName[pos] = '\0';
    return 0;
}

// The string of key (compared without case) in TXT rdata, or null.
static const uint8_t *find_key(uint16_t txtLen, const void *txtRecord, const char *key, uint8_t *itemLen)
{
    // The value of the matching item is reached through *itemLen; null is returned when nothing
    // matches.
    if (!txtRecord || !key) {
        return nullptr;
    }
    size_t keyLen = strlen(key);
    const uint8_t *data = (const uint8_t *)txtRecord;
    size_t pos = 0;
    // Items are length-prefixed; an item whose length runs past txtLen ends the search with null,
    // even if a later item would have matched.
    while (pos < txtLen) {
        uint8_t n = data[pos];
        if (pos + 1 + n > txtLen) {
            return nullptr;
        }
        const uint8_t *item = data + pos + 1;
        // An item matches when it is the bare key or the key followed by '='. Example: key "ID"
        // against the item "id=7" (length 4) matches, since item[2] is '=' and the case is
        // ignored.
        if (n >= keyLen && (n == keyLen || item[keyLen] == '=')) {
            bool same = true;
            for (size_t i = 0; i < keyLen && same; i++) {
                same = tolower(item[i]) == tolower((unsigned char)key[i]);
            }
            if (same) {
                *itemLen = n;
                return item;
            }
        }
        pos += 1 + n;
    }
    return nullptr;
}

int DNSSD_API TXTRecordContainsKey(uint16_t txtLen, const void *txtRecord, const char *key)
{
    uint8_t n = 0;
    return find_key(txtLen, txtRecord, key, &n) ? 1 : 0;
}

const void *DNSSD_API TXTRecordGetValuePtr(uint16_t txtLen, const void *txtRecord, const char *key,
                                          uint8_t *valueLen)
{
    uint8_t n = 0;
    const uint8_t *item = find_key(txtLen, txtRecord, key, &n);
    size_t keyLen = key ? strlen(key) : 0;
    // A bare key gives null with length 0, but "id=" gives a non-null pointer at the end of the
    // item with length 0, so an empty value can be told apart from no value.
    if (!item || n == keyLen) {
        // A key without '=' has no value.
        if (valueLen) {
            *valueLen = 0;
        }
        return nullptr;
    }
    if (valueLen) {
        *valueLen = (uint8_t)(n - keyLen - 1);
    }
    // The value starts after the key and its '='; for "id=7" the length is 4 - 2 - 1 = 1.
    return item + keyLen + 1;
}
