// Result-code table, errno map and message texts.

#include "aud_error.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

// One row of the result table: the numeric code, a short upper-case name and a lower-case
// description. The closing row holds AUD_ERR_TABLE_END with null texts.
struct aud_error_row {
    int code;
    const char *name;
    const char *description;
};

// Rows in code order, so a valid code indexes its own row.
const aud_error_row k_aud_error_table[] = {
    {AUD_SUCCESS, "SUCCESS", "success"},
    {AUD_ERR_DONE, "DONE", "operation done"},
    {AUD_ERR_SYSTEM, "SYSTEM", "system-specific error"},
    {AUD_ERR_INVALIDPARAMETER, "INVALIDPARAMETER", "invalid parameter"},
    {AUD_ERR_INVALIDDATA, "INVALIDDATA", "invalid data"},
    {AUD_ERR_INVALIDSTATE, "INVALIDSTATE", "invalid state"},
    {AUD_ERR_NOMEMORY, "NOMEMORY", "out of memory"},
    {AUD_ERR_INTERRUPTED, "INTERRUPTED", "interrupted"},
    {AUD_ERR_TRUNCATED, "TRUNCATED", "message truncated"},
    {AUD_ERR_NOTSUPPORTED, "NOTSUPPORTED", "operation not supported"},
    {AUD_ERR_TIMEDOUT, "TIMEDOUT", "operation timed out"},
    {AUD_ERR_NOTFOUND, "NOTFOUND", "object or item not found"},
    {AUD_ERR_DNSSDFAIL, "DNSSDFAIL", "DNS-SD system failed"},
    {AUD_ERR_RANGE, "RANGE", "data out of range"},
    {AUD_ERR_POLICY, "POLICY", "administrative policy violation"},
    {AUD_ERR_VERSION, "VERSION", "unsupported version"},
    {AUD_ERR_CANCELLED, "CANCELLED", "operation was cancelled"},
    {AUD_ERR_CLOSING, "CLOSING", "resource is closing"},
    {AUD_ERR_ACCES, "ACCES", "access"},
    {AUD_ERR_ADDRINUSE, "ADDRINUSE", "address in use"},
    {AUD_ERR_ADDRNOTAVAIL, "ADDRNOTAVAIL", "address not available"},
    {AUD_ERR_AFNOSUPPORT, "AFNOSUPPORT", "address family not supported"},
    {AUD_ERR_ALREADY, "ALREADY", "operation already in progress"},
    {AUD_ERR_BADF, "BADF", "bad file"},
    {AUD_ERR_CONNABORTED, "CONNABORTED", "connection aborted"},
    {AUD_ERR_CONNREFUSED, "CONNREFUSED", "connection refused"},
    {AUD_ERR_CONNRESET, "CONNRESET", "connection reset"},
    {AUD_ERR_DESTADDRREQ, "DESTADDRREQ", "destination address required"},
    {AUD_ERR_FAULT, "FAULT", "fault"},
    {AUD_ERR_HOSTUNREACH, "HOSTUNREACH", "host unreachable"},
    {AUD_ERR_INPROGRESS, "INPROGRESS", "operation in progress"},
    {AUD_ERR_ISCONN, "ISCONN", "socket already connected"},
    {AUD_ERR_MFILE, "MFILE", "too many open files"},
    {AUD_ERR_MSGSIZE, "MSGSIZE", "message too long"},
    {AUD_ERR_NETDOWN, "NETDOWN", "network down"},
    {AUD_ERR_NETRESET, "NETRESET", "network reset"},
    {AUD_ERR_NETUNREACH, "NETUNREACH", "network unreachable"},
    {AUD_ERR_NOBUFS, "NOBUFS", "no buffers"},
    {AUD_ERR_NODATA, "NODATA", "no data"},
    {AUD_ERR_NODEV, "NODEV", "no such device"},
    {AUD_ERR_NOPROTOOPT, "NOPROTOOPT", "protocol not available"},
    {AUD_ERR_NORECOVERY, "NORECOVERY", "non-recoverable error"},
    {AUD_ERR_NOTCONN, "NOTCONN", "not connected"},
    {AUD_ERR_NOTINITIALISED, "NOTINITIALISED", "not initialised"},
    {AUD_ERR_NOTSOCK, "NOTSOCK", "not a socket"},
    {AUD_ERR_PROTONOSUPPORT, "PROTONOSUPPORT", "unsupported protocol"},
    {AUD_ERR_PROTOTYPE, "PROTOTYPE", "wrong protocol type for socket"},
    {AUD_ERR_SHUTDOWN, "SHUTDOWN", "socket has shut down"},
    {AUD_ERR_SOCKTNOSUPPORT, "SOCKTNOSUPPORT", "socket type not supported"},
    {AUD_ERR_TRYAGAIN, "TRYAGAIN", "try again"},
    {AUD_ERR_NOTRUNNING, "NOTRUNNING", "not running"},
    {AUD_ERR_BANDWIDTH_EXCEEDED, "BANDWIDTH_EXCEEDED", "bandwidth exceeded"},
    {AUD_ERR_TABLE_END, nullptr, nullptr},
};

// Pairs a result code with one errno value. A code may appear in several rows, as AUD_ERR_ACCES
// does for EPERM and EACCES, so the map only works in one direction, from errno to code.
struct aud_errno_row {
    aud_error code;
    int err;
};

// Searched from the first row; the first matching errno wins.
const aud_errno_row k_aud_errno_map[] = {
    {AUD_ERR_INVALIDPARAMETER, EINVAL},
    {AUD_ERR_NOMEMORY, ENOMEM},
    {AUD_ERR_INTERRUPTED, EINTR},
    {AUD_ERR_NOTSUPPORTED, EOPNOTSUPP},
    {AUD_ERR_TIMEDOUT, ETIMEDOUT},
    {AUD_ERR_TIMEDOUT, EAGAIN},
    {AUD_ERR_NOTFOUND, ENOENT},
    {AUD_ERR_RANGE, ERANGE},
    {AUD_ERR_ACCES, EPERM},
    {AUD_ERR_ACCES, EACCES},
    {AUD_ERR_ADDRINUSE, EADDRINUSE},
    {AUD_ERR_ADDRNOTAVAIL, EADDRNOTAVAIL},
    {AUD_ERR_AFNOSUPPORT, EAFNOSUPPORT},
    {AUD_ERR_ALREADY, EALREADY},
    {AUD_ERR_ALREADY, EEXIST},
    {AUD_ERR_BADF, EBADF},
    {AUD_ERR_CONNABORTED, ECONNABORTED},
    {AUD_ERR_CONNREFUSED, ECONNREFUSED},
    {AUD_ERR_CONNRESET, ECONNRESET},
    {AUD_ERR_DESTADDRREQ, EDESTADDRREQ},
    {AUD_ERR_FAULT, EFAULT},
    {AUD_ERR_HOSTUNREACH, EHOSTUNREACH},
    {AUD_ERR_INPROGRESS, EINPROGRESS},
    {AUD_ERR_ISCONN, EISCONN},
    {AUD_ERR_MFILE, EMFILE},
    {AUD_ERR_MSGSIZE, EMSGSIZE},
    {AUD_ERR_NETDOWN, ENETDOWN},
    {AUD_ERR_NETRESET, ENETRESET},
    {AUD_ERR_NETUNREACH, ENETUNREACH},
    {AUD_ERR_NOBUFS, ENOBUFS},
    {AUD_ERR_NODATA, ENODATA},
    {AUD_ERR_NODEV, ENODEV},
    {AUD_ERR_NOPROTOOPT, ENOPROTOOPT},
    {AUD_ERR_NOTCONN, ENOTCONN},
    {AUD_ERR_NOTSOCK, ENOTSOCK},
    {AUD_ERR_PROTONOSUPPORT, EPROTONOSUPPORT},
    {AUD_ERR_PROTOTYPE, EPROTOTYPE},
    {AUD_ERR_SHUTDOWN, ESHUTDOWN},
    {AUD_ERR_SOCKTNOSUPPORT, ESOCKTNOSUPPORT},
};

// Stand-ins printed for a code the table does not know (a routing or
// browsing code handed to the common formatter, or garbage): printf must
// never see a null text.
const char k_aud_error_unknown_description[] = "unknown error";
const char k_aud_error_unknown_name[] = "UNKNOWN";

// Finds a row by indexing, not by searching, which is correct only while each row's code equals
// its position in the table. Negative values, AUD_ERR_TABLE_END itself and the routing and
// browsing codes above it all give null.
const aud_error_row *aud_error_find_row(aud_error code)
{
    // For example, code 52 (the end marker) and code 256 both fail this test, so the closing row
    // with its null texts is never returned.
    if (code < AUD_SUCCESS || code >= AUD_ERR_TABLE_END) {
        return nullptr;
    }
    return &k_aud_error_table[code];
}

} // namespace

// Scans the errno map in order and returns the code of the first row holding err. Zero maps to
// success before the scan. Any errno the map lacks, ENOSPC for example, collapses into
// AUD_ERR_SYSTEM, and the returned code no longer tells which errno it was.
aud_error aud_error_from_errno(int err)
{
    if (err == 0) {
        return AUD_SUCCESS;
    }
    for (const aud_errno_row &row : k_aud_errno_map) {
        if (row.err == err) {
            return row.code;
        }
    }
    return AUD_ERR_SYSTEM;
}

// Reads errno at the moment of the call, so any library call made between the failure and this
// call can replace the value.
int aud_errno(void)
{
    return errno;
}

// Passes straight through to strerror. The text belongs to the C library and may be overwritten by
// a later strerror call, so copy it before calling again.
const char *aud_strerror(int err)
{
    return strerror(err);
}

// aud_error_message prints "UNKNOWN" where this returns null.
const char *aud_error_get_name(aud_error code)
{
    const aud_error_row *row = aud_error_find_row(code);
    return row ? row->name : nullptr;
}

const char *aud_error_get_description(aud_error code)
{
    const aud_error_row *row = aud_error_find_row(code);
    return row ? row->description : nullptr;
}

// Writes at most AUD_ERROR_MESSAGE_SIZE bytes, so the caller's buffer must be at least that long;
// snprintf cuts longer text and always ends it with a NUL. There are three shapes: success gets
// its bare description, AUD_ERR_SYSTEM gets strerror of the current errno, and every other code
// gets its description, the code in hex and its name.
char *aud_error_message(aud_error code, char *buffer)
{
    if (!buffer) {
        return nullptr;
    }
    // Success prints only "success", without the hex suffix the other codes carry.
    if (code == AUD_SUCCESS) {
        snprintf(buffer, AUD_ERROR_MESSAGE_SIZE, "%s", k_aud_error_table[AUD_SUCCESS].description);
        return buffer;
    }
    if (code == AUD_ERR_SYSTEM) {
        // errno is copied once so that the text and the hex field report the same value. For
        // example, ENOENT (2 on Linux) gives "System error: No such file or directory: (0x0002)".
        int err = errno;
        snprintf(buffer, AUD_ERROR_MESSAGE_SIZE, "System error: %s: (0x%04x)", strerror(err), err);
        return buffer;
    }
    const char *description = aud_error_get_description(code);
    const char *name = aud_error_get_name(code);
    // For example, code 11 prints "object or item not found: (0x000b=NOTFOUND)". A routing code
    // such as 300, which is outside the table, prints "unknown error: (0x012c=UNKNOWN)".
    snprintf(buffer, AUD_ERROR_MESSAGE_SIZE, "%s: (0x%04x=%s)",
             description ? description : k_aud_error_unknown_description, (unsigned)code,
             name ? name : k_aud_error_unknown_name);
    return buffer;
}
