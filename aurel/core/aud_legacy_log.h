// The older process-wide logger, still written to by the DNS-SD wrapper and
// the dgcp packet core.
//
// One global state, not guarded: use it from one thread. Its sinks are
// stdout, stderr, a FILE, syslog and UDP datagrams to one address. As the
// process starts, warnings and worse go to stderr with a time stamp.
//
// Its levels run the other way round from the environment logger's: higher
// is more severe, and a message is dropped when its level is below a sink's
// level.

#ifndef AUD_LEGACY_LOG_H
#define AUD_LEGACY_LOG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "aud_chunk_buffer.h"
#include "aud_error.h"

struct aud_sockaddr;

enum log_level {
    LOG_LEVEL_NONE = 0,
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_NOTICE = 3,
    LOG_LEVEL_WARNING = 4,
    LOG_LEVEL_ERROR = 5,
    LOG_LEVEL_CRITICAL = 6,
    LOG_LEVEL_FATAL = 7,
    // Name of this level and of every level above it.
    LOG_LEVEL_UNDEFINED = 8
};

// Sink flags.
#define LOG_FLAG_STDOUT 0x01u
#define LOG_FLAG_STDERR 0x02u
#define LOG_FLAG_SYSLOG 0x04u
#define LOG_FLAG_NETWORK 0x10u
#define LOG_FLAG_FILE 0x20u

// Largest datagram of the network sink, and the longest network message
// (time stamp, level letter and text) before it is cut.
#define LOG_NETWORK_PIECE_SIZE 1458u
#define LOG_NETWORK_TEXT_SIZE 4096u

// Longest multicast interface name.
#define LOG_INTERFACE_NAME_MAX 62u

// Formats the message and hands it to log_dispatch; nothing when the level
// is below the threshold or the text comes out empty.
void log_printf(unsigned int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes an already formatted text to every sink that takes its level.
void log_dispatch(unsigned int level, const char *text);

// Dispatches the text held in a chunked buffer.
void log_chunk_buffer(unsigned int level, aud_chunk_buffer *buffer);

// Stores the sink flags. With LOG_FLAG_NETWORK a UDP socket is opened when
// none is and the multicast interface, when named, is applied to it; without
// it an open socket is closed. Answers the socket error, if any.
aud_error log_set_flags(uint32_t flags);
uint32_t log_get_flags(void);

// Minimum levels of the console sinks (stdout, stderr, file) and of the
// network sink.
void log_set_console_level(unsigned int level);
void log_set_network_level(unsigned int level);

// Recomputes the threshold below which messages are dropped at once: 8 with
// no sink on, 0 with syslog on, else the lowest level of the sinks that are
// on. The setters call it.
void log_update_threshold(void);
unsigned int log_get_threshold(void);

// The file sink's stream (stays the caller's; null: none).
void log_set_file(FILE *stream);
// The file when the file sink is on and set, else stderr, else stdout when
// their sinks are on; null when none is.
FILE *log_get_stream(void);

// Destination of the network sink (copied; null clears it).
void log_set_network_address(const struct aud_sockaddr *address);
// Interface whose address multicast datagrams leave from; null or an empty
// name clears it. INVALIDPARAMETER for a name longer than 62 characters.
aud_error log_set_multicast_interface(const char *name);

// A caller's buffer to format into instead of an allocation per message
// (null or size 0: allocate again). It stays the caller's.
void log_set_format_buffer(char *buffer, size_t size);

// "No error", "Debug" ... "Fatal error"; "Undefined error" from 8 up.
const char *log_level_name(unsigned int level);

// Sends length bytes in consecutive datagrams of at most piece_size bytes.
// On the first error *length holds the bytes sent before it and the error is
// answered.
aud_error aud_socket_sendto_chunked(int fd, const void *data, size_t *length,
                                    const struct aud_sockaddr *to, size_t piece_size);

#endif
