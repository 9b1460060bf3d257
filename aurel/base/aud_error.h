// Result codes of the Aurel API.
//
// Every operation answers an aud_error: 0 for success, otherwise one of the
// codes below. The table in aud_error.cpp is the single source of the names
// and descriptions; nothing else repeats them. Routing and browsing define
// their own codes from 256 and 512 with their own texts.

#ifndef AUD_ERROR_H
#define AUD_ERROR_H

#include <stddef.h>

typedef int aud_error;

enum aud_error_code {
    AUD_SUCCESS = 0,
    AUD_ERR_DONE = 1,
    AUD_ERR_SYSTEM = 2,
    AUD_ERR_INVALIDPARAMETER = 3,
    AUD_ERR_INVALIDDATA = 4,
    AUD_ERR_INVALIDSTATE = 5,
    AUD_ERR_NOMEMORY = 6,
    AUD_ERR_INTERRUPTED = 7,
    AUD_ERR_TRUNCATED = 8,
    AUD_ERR_NOTSUPPORTED = 9,
    AUD_ERR_TIMEDOUT = 10,
    AUD_ERR_NOTFOUND = 11,
    AUD_ERR_DNSSDFAIL = 12,
    AUD_ERR_RANGE = 13,
    AUD_ERR_POLICY = 14,
    AUD_ERR_VERSION = 15,
    AUD_ERR_CANCELLED = 16,
    AUD_ERR_CLOSING = 17,
    AUD_ERR_ACCES = 18,
    AUD_ERR_ADDRINUSE = 19,
    AUD_ERR_ADDRNOTAVAIL = 20,
    AUD_ERR_AFNOSUPPORT = 21,
    AUD_ERR_ALREADY = 22,
    AUD_ERR_BADF = 23,
    AUD_ERR_CONNABORTED = 24,
    AUD_ERR_CONNREFUSED = 25,
    AUD_ERR_CONNRESET = 26,
    AUD_ERR_DESTADDRREQ = 27,
    AUD_ERR_FAULT = 28,
    AUD_ERR_HOSTUNREACH = 29,
    AUD_ERR_INPROGRESS = 30,
    AUD_ERR_ISCONN = 31,
    AUD_ERR_MFILE = 32,
    AUD_ERR_MSGSIZE = 33,
    AUD_ERR_NETDOWN = 34,
    AUD_ERR_NETRESET = 35,
    AUD_ERR_NETUNREACH = 36,
    AUD_ERR_NOBUFS = 37,
    AUD_ERR_NODATA = 38,
    AUD_ERR_NODEV = 39,
    AUD_ERR_NOPROTOOPT = 40,
    AUD_ERR_NORECOVERY = 41,
    AUD_ERR_NOTCONN = 42,
    AUD_ERR_NOTINITIALISED = 43,
    AUD_ERR_NOTSOCK = 44,
    AUD_ERR_PROTONOSUPPORT = 45,
    AUD_ERR_PROTOTYPE = 46,
    AUD_ERR_SHUTDOWN = 47,
    AUD_ERR_SOCKTNOSUPPORT = 48,
    AUD_ERR_TRYAGAIN = 49,
    AUD_ERR_NOTRUNNING = 50,
    AUD_ERR_BANDWIDTH_EXCEEDED = 51,
    // One past the last code of the table.
    AUD_ERR_TABLE_END = 52
};

// Size of the buffer aud_error_message fills; callers keep one per module.
#define AUD_ERROR_MESSAGE_SIZE 513

// Code for an errno value: 0 for 0, AUD_ERR_SYSTEM for any errno the table
// does not list. EAGAIN (EWOULDBLOCK) reads as AUD_ERR_TIMEDOUT.
aud_error aud_error_from_errno(int err);

// The calling thread's errno, and strerror's text for an errno value.
int aud_errno(void);
const char *aud_strerror(int err);

// Short name ("SUCCESS") and description ("success") of a code; null for a
// code outside the table.
const char *aud_error_get_name(aud_error code);
const char *aud_error_get_description(aud_error code);

// Fills buffer (AUD_ERROR_MESSAGE_SIZE bytes) with a readable message and
// returns it. For AUD_ERR_SYSTEM the message carries the current errno, so
// call this before anything else can change errno.
char *aud_error_message(aud_error code, char *buffer);

#endif
