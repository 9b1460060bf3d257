// Logger: one message, formatted once, written by up to six sinks.

#include "aud_log.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include "aud_interface.h"
#include "aud_socket.h"
#include "aud_utime.h"

// Time-stamp flag bits; syslog and the callback share the last one.
static const unsigned int k_log_ts_stdout = 0x02;
static const unsigned int k_log_ts_stderr = 0x04;
static const unsigned int k_log_ts_file = 0x08;
static const unsigned int k_log_ts_syslog_callback = 0x10;
// New logs stamp the stdout, stderr and file sinks, and not the network sink, syslog or the
// callback.
static const unsigned int k_log_ts_default = k_log_ts_stdout | k_log_ts_stderr | k_log_ts_file;
static const unsigned int k_log_ts_all = 0x3F;

// Room of the identity text, with its NUL.
static const size_t k_log_ident_size = 128;
// "Dec 11 03:20:09": month, day and time of the ctime text, and its NUL.
static const size_t k_log_timestamp_size = 16;
static const int k_log_timestamp_width = 15;
static const size_t k_log_ctime_offset = 4;
// Longest address text in a network failure message.
static const size_t k_log_address_text_size = 50;
// Room for the logger's own failure messages; kept apart from the format
// buffer, which may still hold the message whose sending failed.
static const size_t k_log_error_text_size = 256;

// One network destination; each has its own socket, so a failing address is dealt with without
// closing the others.
struct aud_log_destination {
    aud_sockaddr address;
    aud_interface multicast_if; // unset while its name is empty
    int fd;                     // -1 while closed
};

// max_level holds the highest entry of levels so that aud_log_dropped can reject a message before
// formatting; every level setter refreshes it. buffer is freed by the log only while
// buffer_is_callers is 0.
struct aud_log {
    char ident[k_log_ident_size];
    unsigned int max_level;
    unsigned int levels[AUD_LOG_SINK_COUNT];
    unsigned int timestamp_flags;
    FILE *file;
    aud_log_destination destinations[AUD_LOG_NETWORK_DESTINATIONS];
    aud_log_callback callback;
    void *callback_context;
    char *buffer;
    size_t buffer_size;
    int buffer_is_callers;
};

// Indexed by level, lower numbers more severe; aud_log_level_parse matches these names and
// aud_log_level_name returns them.
const char *const AUD_LOGLEVEL_STRINGS[AUD_LOG_UNDEF + 1] = {
    "None", "Critical", "Error", "Warning", "Notice", "Info", "Debug", "Verbose", "Undef",
};

static unsigned int aud_log_timestamp_bit(unsigned int sink)
{
    // Sinks below syslog each get their own bit, 1 shifted by the sink number; syslog and every
    // sink after it share one bit, so turning one's stamp on or off turns the other's too.
    return sink >= AUD_LOG_SINK_SYSLOG ? k_log_ts_syslog_callback : 1u << sink;
}

// A sink at level 0 ("None") is off; otherwise it takes every message at or
// below its level.
static bool aud_log_sink_wants(const aud_log *log, unsigned int sink, unsigned int level)
{
    // Example: a sink at warning takes critical, error and warning and refuses notice.
    return log->levels[sink] != AUD_LOG_NONE && level <= log->levels[sink];
}

static bool aud_log_dropped(const aud_log *log, unsigned int level)
{
    // Higher numbers are less severe, so a message above max_level is wanted by no sink; a
    // max_level of 0 means every sink is off.
    return log == NULL || level > log->max_level || log->max_level == AUD_LOG_NONE;
}

static void aud_log_update_max_level(aud_log *log)
{
    // Starting at 0 gives a log whose sinks are all at None a max_level of 0, which drops
    // everything.
    unsigned int max = 0;
    for (unsigned int sink = 0; sink < AUD_LOG_SINK_COUNT; sink++) {
        if (log->levels[sink] > max) {
            max = log->levels[sink];
        }
    }
    log->max_level = max;
}

aud_log *aud_log_new(void)
{
    aud_log *log = static_cast<aud_log *>(calloc(1, sizeof(aud_log)));
    if (log == NULL) {
        return NULL;
    }
    // calloc leaves every sink at level 0, so nothing is written until a level is set; file,
    // callback and buffer start null.
    log->timestamp_flags = k_log_ts_default;
    // Sockets are marked closed explicitly: calloc's zero would make fd 0 look open.
    for (auto &dest : log->destinations) {
        aud_sockaddr_clear(&dest.address);
        dest.fd = -1;
    }
    return log;
}

void aud_log_free(aud_log *log)
{
    if (log == NULL) {
        return;
    }
    for (auto &dest : log->destinations) {
        aud_socket_close(&dest.fd);
    }
    // A caller's buffer stays the caller's.
    if (!log->buffer_is_callers) {
        free(log->buffer);
    }
    free(log);
}

// ---- Formatting ----

void aud_log_printf(aud_log *log, unsigned int level, const char *format, ...)
{
    if (aud_log_dropped(log, level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    // No time is passed; aud_log_emit hands the null time on to aud_utime_to_text.
    aud_log_vprintf(log, level, NULL, format, args);
    va_end(args);
}

void aud_log_vprintf(aud_log *log, unsigned int level, const aud_utime *time, const char *format,
                     va_list args)
{
    if (aud_log_dropped(log, level) || format == NULL) {
        return;
    }
    // The buffer is allocated at the default size on first use; if that fails the message is
    // silently lost.
    if (log->buffer == NULL && aud_log_set_buffer_size(log, AUD_LOG_DEFAULT_BUFFER_SIZE) != AUD_SUCCESS) {
        return;
    }
    int written = vsnprintf(log->buffer, log->buffer_size, format, args);
    if (written <= 0) {
        return;
    }
    size_t length = static_cast<size_t>(written);
    // vsnprintf returns the untruncated length: 300 characters into a 256-byte buffer report 300,
    // but only 255 are there, so length becomes 255.
    if (length >= log->buffer_size) {
        length = log->buffer_size - 1;
    }
    aud_log_emit(log, level, time, log->buffer, length);
}

void aud_log_printf_with_time(aud_log *log, unsigned int level, const aud_utime *time,
                              const char *format, ...)
{
    if (aud_log_dropped(log, level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    aud_log_vprintf(log, level, time, format, args);
    va_end(args);
}

void aud_log_vprintf_with_time(aud_log *log, unsigned int level, const aud_utime *time,
                               const char *format, va_list args)
{
    aud_log_vprintf(log, level, time, format, args);
}

void aud_log_write(aud_log *log, unsigned int level, const char *text)
{
    // Unformatted text bypasses the format buffer and reaches the sinks with its own length.
    if (aud_log_dropped(log, level) || text == NULL || text[0] == '\0') {
        return;
    }
    aud_log_emit(log, level, NULL, text, strlen(text));
}

// ---- Sinks ----

static void aud_log_write_stream(FILE *stream, const char *timestamp, unsigned int level,
                                 const char *text, size_t length)
{
    if (timestamp != NULL) {
        fprintf(stream, "%s ", timestamp);
    }
    fprintf(stream, "%s ", aud_log_level_name(level));
    fwrite(text, 1, length, stream);
    // The text need not end in a NUL: fwrite writes exactly length bytes, and a newline is added
    // unless the text already ends with one.
    if (length == 0 || text[length - 1] != '\n') {
        fputc('\n', stream);
    }
    fflush(stream);
}

static int aud_log_syslog_priority(unsigned int level)
{
    static const int k_priorities[] = {LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};
    // Critical through debug map onto syslog priorities in order; None, Verbose and any other
    // value are sent as errors.
    if (level >= AUD_LOG_CRITICAL && level <= AUD_LOG_DEBUG) {
        return k_priorities[level - AUD_LOG_CRITICAL];
    }
    return LOG_ERR;
}

// Formats one of the logger's own failure messages into its own buffer and
// emits it. The format buffer is left alone: it may hold the very message
// whose sending failed, which the remaining sinks have still to write.
static void aud_log_report(aud_log *log, unsigned int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

static void aud_log_report(aud_log *log, unsigned int level, const char *format, ...)
{
    // The report passes the same level filter as any message, so it is silent when no sink takes
    // its level.
    if (aud_log_dropped(log, level)) {
        return;
    }
    // A 256-byte stack buffer; a longer report is cut, e.g. 300 characters keep 255.
    char text[k_log_error_text_size];
    va_list args;
    va_start(args, format);
    int written = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (written <= 0) {
        return;
    }
    size_t length = static_cast<size_t>(written);
    if (length >= sizeof text) {
        length = sizeof text - 1;
    }
    aud_log_emit(log, level, NULL, text, length);
}

static void aud_log_network_error(aud_log *log, aud_error error, unsigned int index)
{
    aud_log_destination *dest = &log->destinations[index];
    const char *name = aud_error_get_name(error);
    if (name == NULL) {
        name = "";
    }
    int fd = dest->fd;
    // A handle that is not a socket cannot recover: the destination is cleared and closed before
    // the report goes out, so the report never tries it.
    if (error == AUD_ERR_NOTSOCK) {
        aud_sockaddr_clear(&dest->address);
        aud_socket_close(&dest->fd);
        aud_log_report(log, AUD_LOG_ERROR,
                       "aud_log: bad network logging socket %d - network logging disabled: %s (%d)",
                       fd, name, error);
        return;
    }
    char address[k_log_address_text_size];
    aud_sockaddr_to_address_string(&dest->address, address, sizeof address);
    // The message about a failing destination is not sent to it.
    dest->fd = -1;
    aud_log_report(log, AUD_LOG_NOTICE, "aud_log: network logging to %s (fd %d) failed: %s (%d)",
                   address, fd, name, error);
    dest->fd = fd;
}

static bool aud_log_any_destination_open(const aud_log *log)
{
    // Lets aud_log_send_network stop once errors have closed every destination.
    for (const auto &dest : log->destinations) {
        if (dest.fd >= 0) {
            return true;
        }
    }
    return false;
}

// Sends one datagram of header and body to every open destination.
static void aud_log_send_datagram(aud_log *log, const char *datagram, size_t length,
                                  size_t header_length)
{
    for (unsigned int index = 0; index < AUD_LOG_NETWORK_DESTINATIONS; index++) {
        aud_log_destination *dest = &log->destinations[index];
        if (dest->fd < 0) {
            continue;
        }
        size_t sent = length;
        aud_error error = aud_socket_sendto(dest->fd, datagram, &sent, &dest->address);
        // A send that carried no more than the header delivered none of the text and counts as a
        // failure; for the later pieces header_length is 0, so only an empty send fails.
        if (error == AUD_SUCCESS && sent <= header_length) {
            error = AUD_ERR_FAULT;
        }
        if (error != AUD_SUCCESS) {
            aud_log_network_error(log, error, index);
        }
    }
}

// The first datagram carries the header (time stamp, blank, the level's
// first letter, blank) and the start of the text; the rest of the text
// follows in datagrams without a header. A send failure does not stop the
// message from reaching the other destination; sending ends only when no
// destination is left open.
static void aud_log_send_network(aud_log *log, unsigned int level, const char *timestamp,
                                 const char *text, size_t length)
{
    char datagram[AUD_LOG_NETWORK_DATAGRAM_SIZE];
    // Example: a warning with a stamp gets the header "Dec 11 03:20:09 W " (18 characters);
    // without a stamp it is " W ".
    int header = snprintf(datagram, sizeof datagram, "%s %c ", timestamp != NULL ? timestamp : "",
                          aud_log_level_name(level)[0]);
    size_t header_length = header > 0 ? static_cast<size_t>(header) : 0;
    // The first datagram holds what text the header leaves room for; later ones are text only.
    size_t room = sizeof datagram - header_length;
    size_t chunk = length < room ? length : room;
    memcpy(datagram + header_length, text, chunk);
    aud_log_send_datagram(log, datagram, header_length + chunk, header_length);
    size_t offset = chunk;
    // The rest of the text goes in full-size datagrams, the last one carrying what remains.
    while (offset < length && aud_log_any_destination_open(log)) {
        chunk = length - offset;
        if (chunk > sizeof datagram) {
            chunk = sizeof datagram;
        }
        aud_log_send_datagram(log, text + offset, chunk, 0);
        offset += chunk;
    }
}

void aud_log_emit(aud_log *log, unsigned int level, const aud_utime *time, const char *text,
                  size_t length)
{
    if (aud_log_dropped(log, level) || text == NULL) {
        return;
    }
    char timestamp[k_log_timestamp_size] = "";
    // The stamp is formatted once when any sink has its bit set; each sink then gets it or NULL by
    // its own bit.
    if ((log->timestamp_flags & k_log_ts_all) != 0) {
        char ctime_text[AUD_UTIME_TEXT_SIZE] = "";
        aud_utime_to_text(time, ctime_text);
        snprintf(timestamp, sizeof timestamp, "%*.*s", k_log_timestamp_width,
                 k_log_timestamp_width, ctime_text + k_log_ctime_offset);
    }
    auto stamp_for = [&](unsigned int sink) -> const char * {
        return (log->timestamp_flags & aud_log_timestamp_bit(sink)) != 0 ? timestamp : NULL;
    };

    if (aud_log_sink_wants(log, AUD_LOG_SINK_STDOUT, level)) {
        aud_log_write_stream(stdout, stamp_for(AUD_LOG_SINK_STDOUT), level, text, length);
    }
    if (aud_log_sink_wants(log, AUD_LOG_SINK_STDERR, level)) {
        aud_log_write_stream(stderr, stamp_for(AUD_LOG_SINK_STDERR), level, text, length);
    }
    // A file level is not enough: the stream must also be set.
    if (log->file != NULL && aud_log_sink_wants(log, AUD_LOG_SINK_FILE, level)) {
        aud_log_write_stream(log->file, stamp_for(AUD_LOG_SINK_FILE), level, text, length);
    }
    if (aud_log_sink_wants(log, AUD_LOG_SINK_NETWORK, level)) {
        aud_log_send_network(log, level, stamp_for(AUD_LOG_SINK_NETWORK), text, length);
    }
    if (aud_log_sink_wants(log, AUD_LOG_SINK_SYSLOG, level)) {
        // The precision bounds the text by length, since it need not end in a NUL; the level name
        // comes first.
        syslog(aud_log_syslog_priority(level), "%s %.*s", aud_log_level_name(level),
               static_cast<int>(length), text);
    }
    if (log->callback != NULL && aud_log_sink_wants(log, AUD_LOG_SINK_CALLBACK, level)) {
        // The callback gets the same text, length and stamp choice as the stream sinks.
        log->callback(log, stamp_for(AUD_LOG_SINK_CALLBACK), level, text, length);
    }
}

// ---- Configuration ----

void aud_log_set_level(aud_log *log, unsigned int sink, unsigned int level)
{
    if (log == NULL || sink >= AUD_LOG_SINK_COUNT) {
        return;
    }
    // Any value is stored; max_level is recomputed from all sinks, so lowering this one can lower
    // it too.
    log->levels[sink] = level;
    aud_log_update_max_level(log);
}

void aud_log_set_all_levels(aud_log *log, unsigned int level)
{
    if (log == NULL) {
        return;
    }
    for (auto &sink_level : log->levels) {
        sink_level = level;
    }
    aud_log_update_max_level(log);
}

unsigned int aud_log_get_level(const aud_log *log, unsigned int sink)
{
    if (log == NULL || sink >= AUD_LOG_SINK_COUNT) {
        return AUD_LOG_NONE;
    }
    return log->levels[sink];
}

void aud_log_set_timestamp(aud_log *log, unsigned int sink, int on)
{
    if (log == NULL || sink >= AUD_LOG_SINK_COUNT) {
        return;
    }
    if (on) {
        log->timestamp_flags |= aud_log_timestamp_bit(sink);
    } else {
        // For syslog or the callback this also clears the other's stamp, as they share a bit.
        log->timestamp_flags &= ~aud_log_timestamp_bit(sink);
    }
}

void aud_log_set_timestamps(aud_log *log, int on)
{
    if (log != NULL) {
        // On sets every bit of k_log_ts_all; off clears every bit.
        log->timestamp_flags = on ? k_log_ts_all : 0;
    }
}

void aud_log_set_file(aud_log *log, FILE *stream)
{
    if (log != NULL) {
        log->file = stream;
    }
}

void aud_log_set_callback(aud_log *log, aud_log_callback callback)
{
    if (log != NULL) {
        log->callback = callback;
    }
}

void aud_log_set_callback_context(aud_log *log, void *context)
{
    if (log != NULL) {
        log->callback_context = context;
    }
}

void *aud_log_get_callback_context(const aud_log *log)
{
    return log != NULL ? log->callback_context : NULL;
}

size_t aud_log_set_ident(aud_log *log, const char *ident)
{
    if (log == NULL) {
        return 0;
    }
    if (ident == NULL) {
        log->ident[0] = '\0';
        return 0;
    }
    // Cut to 127 characters; the full length of ident is returned, so a result above 127 tells the
    // caller it was cut.
    snprintf(log->ident, sizeof log->ident, "%s", ident);
    return strlen(ident);
}

static aud_error aud_log_apply_multicast_if(aud_log_destination *dest)
{
    // Applied only to an open socket and only when an interface is named; a cleared interface is
    // zeroed and so has an empty name.
    if (dest->fd < 0 || dest->multicast_if.name[0] == '\0') {
        return AUD_SUCCESS;
    }
    return aud_socket_set_multicast_if(dest->fd, &dest->multicast_if);
}

// The destination of an index; null for a null log or a bad index.
static aud_log_destination *aud_log_destination_at(aud_log *log, unsigned int index)
{
    if (log == NULL || index >= AUD_LOG_NETWORK_DESTINATIONS) {
        return NULL;
    }
    return &log->destinations[index];
}

aud_error aud_log_set_network_destination(aud_log *log, const aud_sockaddr *address,
                                          unsigned int index)
{
    aud_log_destination *dest = aud_log_destination_at(log, index);
    if (dest == NULL) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (address == NULL) {
        aud_sockaddr_clear(&dest->address);
        // A null address turns the destination off and closes its socket.
        aud_socket_close(&dest->fd);
        return AUD_SUCCESS;
    }
    dest->address = *address;
    // An open socket is reused for the new address; the multicast interface is not applied again.
    if (dest->fd >= 0) {
        return AUD_SUCCESS;
    }
    aud_error error = aud_socket_open_dgram(&dest->fd, AF_INET);
    if (error != AUD_SUCCESS) {
        return error;
    }
    // If applying the interface fails, the new socket stays open and the address stays stored.
    return aud_log_apply_multicast_if(dest);
}

aud_error aud_log_set_multicast_interface(aud_log *log, const aud_interface *iface,
                                          unsigned int index)
{
    aud_log_destination *dest = aud_log_destination_at(log, index);
    if (dest == NULL) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (iface == NULL) {
        // Clearing leaves an already open socket as it is; it only stops the interface being
        // applied to a socket opened later.
        memset(&dest->multicast_if, 0, sizeof dest->multicast_if);
        return AUD_SUCCESS;
    }
    // Applied now when the socket is open, otherwise when aud_log_set_network_destination opens
    // one.
    dest->multicast_if = *iface;
    return aud_log_apply_multicast_if(dest);
}

const aud_sockaddr *aud_log_get_network_destination(const aud_log *log, unsigned int index)
{
    const aud_log_destination *dest = aud_log_destination_at(const_cast<aud_log *>(log), index);
    if (dest == NULL) {
        return NULL;
    }
    // A cleared address has family 0 and reads as no destination.
    return dest->address.addr.sa.sa_family != 0 ? &dest->address : NULL;
}

aud_error aud_log_set_buffer(aud_log *log, char *buffer, size_t size)
{
    if (log == NULL) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (buffer != NULL) {
        // A caller's buffer of size 0 could hold nothing, not even a NUL.
        if (size == 0) {
            return AUD_ERR_INVALIDPARAMETER;
        }
        // An owned buffer is freed before the caller's replaces it.
        if (!log->buffer_is_callers) {
            free(log->buffer);
        }
        log->buffer = buffer;
        log->buffer_size = size;
        log->buffer_is_callers = 1;
        return AUD_SUCCESS;
    }
    if (size == 0) {
        // A caller's buffer is only let go of; it stays the caller's.
        if (!log->buffer_is_callers) {
            free(log->buffer);
        }
        log->buffer = NULL;
        log->buffer_size = 0;
        log->buffer_is_callers = 0;
        return AUD_SUCCESS;
    }
    // A caller's buffer cannot be resized; let go of it first with size 0.
    if (log->buffer_is_callers) {
        return AUD_ERR_INVALIDSTATE;
    }
    // Shrinking keeps the allocation and only lowers the size in use: 1024 then 512 keeps the
    // block, and 1024 again reallocates because it exceeds the stored 512.
    if (log->buffer != NULL && size <= log->buffer_size) {
        log->buffer_size = size;
        return AUD_SUCCESS;
    }
    // realloc of a null buffer allocates; on failure the old buffer and size stay in place.
    char *grown = static_cast<char *>(realloc(log->buffer, size));
    if (grown == NULL) {
        return AUD_ERR_NOMEMORY;
    }
    log->buffer = grown;
    log->buffer_size = size;
    return AUD_SUCCESS;
}

aud_error aud_log_set_buffer_size(aud_log *log, size_t size)
{
    // A null buffer means the log's own allocation, sized or freed by size.
    return aud_log_set_buffer(log, NULL, size);
}

aud_error aud_log_use_buffer(aud_log *log, char *buffer, size_t size)
{
    if (buffer == NULL) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Rejected here because aud_log_set_buffer would take a null buffer as a resize of its own.
    return aud_log_set_buffer(log, buffer, size);
}

// ---- Level names ----

unsigned int aud_log_level_parse(const char *text)
{
    if (text == NULL || text[0] == '\0') {
        return AUD_LOG_UNDEF;
    }
    // A string starting with a digit is read as a number and must be digits throughout, e.g. "5"
    // gives 5 and "5x" is undefined.
    if (isdigit(static_cast<unsigned char>(text[0]))) {
        unsigned int value = 0;
        for (const char *p = text; *p != '\0'; p++) {
            if (!isdigit(static_cast<unsigned char>(*p))) {
                return AUD_LOG_UNDEF;
            }
            value = value * 10 + static_cast<unsigned int>(*p - '0');
            // Each digit is checked as it is added, so "12" fails at 12 when that is above
            // verbose, long before the value could wrap.
            if (value > AUD_LOG_VERBOSE) {
                // Stop before a long digit string can overflow.
                return AUD_LOG_UNDEF;
            }
        }
        return value;
    }
    // Names compare without regard to case, so "warning" and "WARNING" both match; "Undef" itself
    // parses to the undefined level.
    for (unsigned int level = 0; level <= AUD_LOG_UNDEF; level++) {
        if (strcasecmp(text, AUD_LOGLEVEL_STRINGS[level]) == 0) {
            return level;
        }
    }
    return AUD_LOG_UNDEF;
}

const char *aud_log_level_name(unsigned int level)
{
    // Every level above verbose, however large, reads "Undef".
    return AUD_LOGLEVEL_STRINGS[level > AUD_LOG_VERBOSE ? static_cast<unsigned int>(AUD_LOG_UNDEF) : level];
}
