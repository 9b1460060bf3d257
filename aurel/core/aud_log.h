// The logger every environment carries.
//
// One formatted message goes to up to six sinks, each with its own level:
// the network (UDP datagrams to up to two destinations), stdout, stderr, a
// file, syslog and a callback. A sink writes a message when the message's
// level is at or below the sink's level. A new logger has every sink level at
// 0, so nothing is written until a program raises a sink level.
//
// Ownership: aud_log_new makes the record, aud_log_free frees it together
// with its destination sockets and an owned format buffer. A FILE stream or a
// caller buffer handed in stays the caller's.
//
// Not reentrant: all messages are formatted into one buffer, so a callback
// sink must not log to the logger that called it.

#ifndef AUD_LOG_H
#define AUD_LOG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "aud_error.h"

struct aud_sockaddr;
struct aud_interface;
struct aud_utime;

typedef struct aud_log aud_log;

enum aud_log_level {
    AUD_LOG_NONE = 0,
    AUD_LOG_CRITICAL = 1,
    AUD_LOG_ERROR = 2,
    AUD_LOG_WARNING = 3,
    AUD_LOG_NOTICE = 4,
    AUD_LOG_INFO = 5,
    AUD_LOG_DEBUG = 6,
    AUD_LOG_VERBOSE = 7,
    // Name of every value above AUD_LOG_VERBOSE, and the answer of
    // aud_log_level_parse for a text that names no level.
    AUD_LOG_UNDEF = 8
};

enum aud_log_sink {
    AUD_LOG_SINK_NETWORK = 0,
    AUD_LOG_SINK_STDOUT = 1,
    AUD_LOG_SINK_STDERR = 2,
    AUD_LOG_SINK_FILE = 3,
    AUD_LOG_SINK_SYSLOG = 4,
    AUD_LOG_SINK_CALLBACK = 5,
    AUD_LOG_SINK_COUNT = 6
};

// Level names, indexed by level: "None" ... "Verbose", then "Undef".
extern const char *const AUD_LOGLEVEL_STRINGS[AUD_LOG_UNDEF + 1];

// Size of the format buffer made on the first message.
#define AUD_LOG_DEFAULT_BUFFER_SIZE 16384u

// Largest datagram of the network sink.
#define AUD_LOG_NETWORK_DATAGRAM_SIZE 1458u

// Number of network destinations.
#define AUD_LOG_NETWORK_DESTINATIONS 2

// Callback sink. timestamp is the 15-character time text, or null when the
// callback's time-stamp flag is off; text is length characters and
// NUL-terminated. The text lives only for the call.
typedef void (*aud_log_callback)(aud_log *log, const char *timestamp, unsigned int level,
                                 const char *text, size_t length);

// A logger with every sink level 0, time stamps on stdout, stderr and the
// file, no destinations and no buffer yet; null when out of memory.
aud_log *aud_log_new(void);

// Closes both destination sockets, frees an owned buffer and the logger.
// Null is ignored.
void aud_log_free(aud_log *log);

// Formats and emits a message without a time value of its own (the time
// stamp, where a sink wants one, is taken from now). Nothing happens for a
// null log or a level above every sink's level.
void aud_log_printf(aud_log *log, unsigned int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// As aud_log_printf; when time is given, it is used for the time stamp.
void aud_log_vprintf(aud_log *log, unsigned int level, const struct aud_utime *time,
                     const char *format, va_list args) __attribute__((format(printf, 4, 0)));
void aud_log_printf_with_time(aud_log *log, unsigned int level, const struct aud_utime *time,
                              const char *format, ...) __attribute__((format(printf, 4, 5)));
void aud_log_vprintf_with_time(aud_log *log, unsigned int level, const struct aud_utime *time,
                               const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));

// Emits an already formatted text (nothing for an empty one).
void aud_log_write(aud_log *log, unsigned int level, const char *text);

// Sends length characters of text (NUL-terminated) to every sink whose level
// admits the message. time null means now.
void aud_log_emit(aud_log *log, unsigned int level, const struct aud_utime *time,
                  const char *text, size_t length);

// Sink levels. set_level ignores a sink outside the six; get_level answers 0
// for it and for a null log.
void aud_log_set_level(aud_log *log, unsigned int sink, unsigned int level);
void aud_log_set_all_levels(aud_log *log, unsigned int level);
unsigned int aud_log_get_level(const aud_log *log, unsigned int sink);

// Time-stamp flags: per sink (syslog and callback share one flag, and syslog
// never prints it), or all on / all off.
void aud_log_set_timestamp(aud_log *log, unsigned int sink, int on);
void aud_log_set_timestamps(aud_log *log, int on);

// The file sink's stream (null: no file sink). The stream stays the caller's.
void aud_log_set_file(aud_log *log, FILE *stream);

void aud_log_set_callback(aud_log *log, aud_log_callback callback);
void aud_log_set_callback_context(aud_log *log, void *context);
void *aud_log_get_callback_context(const aud_log *log);

// Stores an identity text (127 characters kept) and answers its length.
size_t aud_log_set_ident(aud_log *log, const char *ident);

// Destination index 0 or 1. A null address clears the destination and closes
// its socket; an address is copied and, when the destination has no socket
// yet, a UDP socket is opened and the destination's multicast interface
// applied to it.
aud_error aud_log_set_network_destination(aud_log *log, const struct aud_sockaddr *address,
                                          unsigned int index);
// Stores the multicast interface of a destination (null or an empty name:
// none) and applies it to an open socket.
aud_error aud_log_set_multicast_interface(aud_log *log, const struct aud_interface *iface,
                                          unsigned int index);
// The destination's address (null for a bad index or a cleared destination).
const struct aud_sockaddr *aud_log_get_network_destination(const aud_log *log,
                                                           unsigned int index);

// Format buffer. With a caller buffer (size must be non-zero) it replaces
// and frees an owned one. With a null buffer and a size, an owned buffer is
// made or grown (a smaller size only lowers the recorded size; INVALIDSTATE
// while the buffer is the caller's). A null buffer with size 0 frees an
// owned buffer. Answers 0, INVALIDPARAMETER, INVALIDSTATE or NOMEMORY.
aud_error aud_log_set_buffer(aud_log *log, char *buffer, size_t size);
aud_error aud_log_set_buffer_size(aud_log *log, size_t size);
aud_error aud_log_use_buffer(aud_log *log, char *buffer, size_t size);

// A decimal digit string as a number (above 7: AUD_LOG_UNDEF), or the index
// of a level name compared without case, else AUD_LOG_UNDEF.
unsigned int aud_log_level_parse(const char *text);

// The level's name; "Undef" above AUD_LOG_VERBOSE.
const char *aud_log_level_name(unsigned int level);

#endif
