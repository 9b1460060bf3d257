// The older process-wide logger.

#include "aud_legacy_log.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "aud_interface.h"
#include "aud_socket.h"
#include "aud_utime.h"

// "Dec 11 03:20:09": month, day and time of the ctime text, and its NUL.
static const size_t k_log_timestamp_size = 16;
// Together with the width below, this cuts the month, day and time out of the ctime-style text:
// skip the weekday and its blank (4 characters), then take exactly 15 characters, padded on the
// left if there are fewer.
static const int k_log_timestamp_width = 15;
static const size_t k_log_ctime_offset = 4;

// The three sinks that share console_level; syslog and the network sink are judged apart from
// them.
static const uint32_t k_log_console_flags = LOG_FLAG_STDOUT | LOG_FLAG_STDERR | LOG_FLAG_FILE;
static const uint32_t k_log_all_flags = k_log_console_flags | LOG_FLAG_SYSLOG | LOG_FLAG_NETWORK;

// Indexed by level; every level from 8 up reads the last entry, so the table holds exactly
// LOG_LEVEL_UNDEFINED + 1 names.
static const char *const k_log_txt[LOG_LEVEL_UNDEFINED + 1] = {
    "No error", "Debug", "Info", "Notice", "Warning", "Error", "Critical error", "Fatal error",
    "Undefined error",
};

// Syslog priority per level, in the same order as k_log_txt; an undefined level is sent as an
// error.
static const int k_log_syslog[LOG_LEVEL_UNDEFINED + 1] = {
    LOG_INFO, LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING, LOG_ERR, LOG_CRIT, LOG_ALERT, LOG_ERR,
};

// The logger's whole state. threshold is a lower bound derived from flags and the two levels, and
// every setter of those recomputes it; fd is -1 while the network sink has no socket;
// format_buffer, when set, belongs to the caller.
struct log_state {
    uint32_t flags;
    uint32_t threshold;
    uint32_t console_level;
    uint32_t console_timestamps;
    FILE *file;
    uint32_t network_level;
    uint32_t network_timestamps;
    int fd;
    aud_sockaddr address;
    char interface_name[LOG_INTERFACE_NAME_MAX + 1];
    char *format_buffer;
    size_t format_buffer_size;
    // Set while the network sink sends, so that its own failure message does
    // not loop back into it.
    int sending;
};

// Start-up values: only stderr on, warnings and worse, console time stamps on, no network socket.
static log_state g_log_state = {
    LOG_FLAG_STDERR, // flags
    LOG_LEVEL_WARNING, // threshold
    LOG_LEVEL_WARNING, // console level
    1, // console time stamps
    NULL, // file
    LOG_LEVEL_INFO, // network level
    0, // network time stamps
    -1, // socket
    {}, // address
    "", // interface name
    NULL, // format buffer
    0, // its size
    0, // guard
};

const char *log_level_name(unsigned int level)
{
    // Clamping lets any out-of-range level, however large, read the last entry instead of reading
    // past the table.
    return k_log_txt[level < LOG_LEVEL_UNDEFINED ? level : static_cast<unsigned int>(LOG_LEVEL_UNDEFINED)];
}

static int log_syslog_priority(unsigned int level)
{
    return k_log_syslog[level < LOG_LEVEL_UNDEFINED ? level : static_cast<unsigned int>(LOG_LEVEL_UNDEFINED)];
}

// ---- Configuration ----

void log_update_threshold(void)
{
    log_state *state = &g_log_state;
    // With no sink on, a threshold of 8 makes log_printf and log_dispatch drop every level up to
    // fatal before any formatting.
    if ((state->flags & k_log_all_flags) == 0) {
        state->threshold = LOG_LEVEL_UNDEFINED;
        return;
    }
    // Syslog takes every level, so nothing may be dropped early.
    if ((state->flags & LOG_FLAG_SYSLOG) != 0) {
        state->threshold = LOG_LEVEL_NONE;
        return;
    }
    // Example: console on at warning (4) and network on at info (2) give 2; console alone gives 4.
    // A console level of 8 or more leaves the start value of 8.
    uint32_t threshold = LOG_LEVEL_UNDEFINED;
    if ((state->flags & k_log_console_flags) != 0 && state->console_level < LOG_LEVEL_UNDEFINED) {
        threshold = state->console_level;
    }
    if ((state->flags & LOG_FLAG_NETWORK) != 0 && state->network_level < threshold) {
        threshold = state->network_level;
    }
    state->threshold = threshold;
}

unsigned int log_get_threshold(void)
{
    return g_log_state.threshold;
}

static aud_error log_apply_multicast_interface(void)
{
    log_state *state = &g_log_state;
    // Nothing to do without a socket or without a named interface; the interface is looked up by
    // its name on each call.
    if (state->fd < 0 || state->interface_name[0] == '\0') {
        return AUD_SUCCESS;
    }
    aud_interface iface;
    aud_error error = aud_interface_get_by_name(&iface, state->interface_name);
    if (error != AUD_SUCCESS) {
        return error;
    }
    return aud_socket_set_multicast_if(state->fd, &iface);
}

aud_error log_set_flags(uint32_t flags)
{
    log_state *state = &g_log_state;
    // The flags are stored even when opening the socket fails; the network flag then stays on with
    // fd -1, and log_dispatch skips the network sink.
    state->flags = flags;
    aud_error error = AUD_SUCCESS;
    if ((flags & LOG_FLAG_NETWORK) != 0) {
        // An already open socket is kept as is; the multicast interface is applied only to a
        // socket opened here.
        if (state->fd < 0) {
            error = aud_socket_open_dgram(&state->fd, AF_INET);
            if (error == AUD_SUCCESS) {
                error = log_apply_multicast_interface();
            }
        }
    } else {
        aud_socket_close(&state->fd);
    }
    log_update_threshold();
    return error;
}

uint32_t log_get_flags(void)
{
    return g_log_state.flags;
}

void log_set_console_level(unsigned int level)
{
    g_log_state.console_level = level;
    log_update_threshold();
}

void log_set_network_level(unsigned int level)
{
    g_log_state.network_level = level;
    log_update_threshold();
}

void log_set_file(FILE *stream)
{
    // The stream is neither opened nor closed here; it stays the caller's.
    g_log_state.file = stream;
}

FILE *log_get_stream(void)
{
    const log_state *state = &g_log_state;
    // Order of preference: the file, then stderr, then stdout.
    if ((state->flags & LOG_FLAG_FILE) != 0 && state->file != NULL) {
        return state->file;
    }
    if ((state->flags & LOG_FLAG_STDERR) != 0) {
        return stderr;
    }
    if ((state->flags & LOG_FLAG_STDOUT) != 0) {
        return stdout;
    }
    return NULL;
}

void log_set_network_address(const aud_sockaddr *address)
{
    if (address == NULL) {
        aud_sockaddr_clear(&g_log_state.address);
    } else {
        // A copy, so the caller's address need not outlive this call.
        g_log_state.address = *address;
    }
}

aud_error log_set_multicast_interface(const char *name)
{
    log_state *state = &g_log_state;
    if (name == NULL) {
        state->interface_name[0] = '\0';
        return AUD_SUCCESS;
    }
    // A name cut short could name another interface.
    if (strlen(name) > LOG_INTERFACE_NAME_MAX) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Fits: the length was checked to be at most 62, and the array holds 63 bytes.
    strcpy(state->interface_name, name);
    return AUD_SUCCESS;
}

void log_set_format_buffer(char *buffer, size_t size)
{
    if (buffer == NULL || size == 0) {
        g_log_state.format_buffer = NULL;
        g_log_state.format_buffer_size = 0;
        return;
    }
    g_log_state.format_buffer = buffer;
    g_log_state.format_buffer_size = size;
}

// ---- Sinks ----

aud_error aud_socket_sendto_chunked(int fd, const void *data, size_t *length, const aud_sockaddr *to,
                                    size_t piece_size)
{
    // A piece size of 0 would leave sent at 0 and the loop below would never end.
    if (fd < 0 || data == NULL || length == NULL || to == NULL || piece_size == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    const char *bytes = static_cast<const char *>(data);
    size_t total = *length;
    size_t sent = 0;
    while (sent < total) {
        // Every piece but the last is full size; the last takes what is left.
        size_t piece = total - sent < piece_size ? total - sent : piece_size;
        size_t piece_sent = piece;
        aud_error error = aud_socket_sendto(fd, bytes + sent, &piece_sent, to);
        // Stops at the first failure; *length then counts only the pieces sent before this one.
        if (error != AUD_SUCCESS) {
            *length = sent;
            return error;
        }
        sent += piece;
    }
    *length = sent;
    return AUD_SUCCESS;
}

static void log_socket(unsigned int level, const char *timestamp, const char *text)
{
    log_state *state = &g_log_state;
    // The guard is raised before any send, so the failure notice from log_printf below reaches
    // log_dispatch but skips the network sink instead of sending again.
    state->sending = 1;
    char message[LOG_NETWORK_TEXT_SIZE];
    size_t used = 0;
    // A stamp that does not fit leaves used at 0, so the message goes out without it.
    if (state->network_timestamps && timestamp != NULL) {
        int written = snprintf(message, sizeof message, "%s ", timestamp);
        if (written > 0 && static_cast<size_t>(written) < sizeof message) {
            used = static_cast<size_t>(written);
        }
    }
    // The level shows as its first letter, e.g. "Warning" gives 'W'; the text is cut to fit
    // LOG_NETWORK_TEXT_SIZE with its NUL.
    snprintf(message + used, sizeof message - used, "%c %s", log_level_name(level)[0], text);
    // The receiver gets the text with its NUL.
    size_t length = strlen(message) + 1;
    // Example: 4095 characters plus NUL leave as datagrams of 1458, 1458 and 1180 bytes.
    aud_error error = aud_socket_sendto_chunked(state->fd, message, &length, &state->address,
                                                LOG_NETWORK_PIECE_SIZE);
    if (error != AUD_SUCCESS) {
        const char *description = aud_error_get_description(error);
        // Reported at notice, so it reaches the console sinks only when their level is notice or
        // lower.
        log_printf(LOG_LEVEL_NOTICE, "%s: network logging failed: %s (%d)", "log_socket",
                   description != NULL ? description : "", error);
    }
    state->sending = 0;
}

static void log_write_console(FILE *stream, const char *timestamp, unsigned int level, const char *text)
{
    if (timestamp != NULL) {
        fprintf(stream, "%s ", timestamp);
    }
    fprintf(stream, "%s: %s", log_level_name(level), text);
    // log_dispatch rejects empty text, so strlen(text) - 1 is a valid index.
    if (text[strlen(text) - 1] != '\n') {
        fputc('\n', stream);
    }
    fflush(stream);
}

void log_dispatch(unsigned int level, const char *text)
{
    log_state *state = &g_log_state;
    if (level < state->threshold || text == NULL || text[0] == '\0') {
        return;
    }
    // One stamp, taken once per message, serves both the console sinks and the network sink.
    char timestamp[k_log_timestamp_size] = "";
    if (state->console_timestamps || state->network_timestamps) {
        char ctime_text[AUD_UTIME_TEXT_SIZE] = "";
        aud_utime_to_text(NULL, ctime_text);
        snprintf(timestamp, sizeof timestamp, "%*.*s", k_log_timestamp_width, k_log_timestamp_width,
                 ctime_text + k_log_ctime_offset);
    }
    const char *console_stamp = state->console_timestamps ? timestamp : NULL;
    // The console sinks share one level test; syslog below takes every level that passed the
    // threshold.
    bool console = level >= state->console_level;
    if (console && (state->flags & LOG_FLAG_STDOUT) != 0) {
        log_write_console(stdout, console_stamp, level, text);
    }
    if (console && (state->flags & LOG_FLAG_STDERR) != 0) {
        log_write_console(stderr, console_stamp, level, text);
    }
    if (console && (state->flags & LOG_FLAG_FILE) != 0 && state->file != NULL) {
        log_write_console(state->file, console_stamp, level, text);
    }
    if ((state->flags & LOG_FLAG_SYSLOG) != 0) {
        syslog(log_syslog_priority(level), "%s", text);
    }
    // The network sink needs its flag, a level at or above network_level, an open socket and no
    // send already under way.
    if ((state->flags & LOG_FLAG_NETWORK) != 0 && level >= state->network_level && !state->sending &&
        state->fd >= 0) {
        log_socket(level, timestamp, text);
    }
}

void log_printf(unsigned int level, const char *format, ...)
{
    log_state *state = &g_log_state;
    // The threshold is checked first so that dropped messages are never formatted.
    if (level < state->threshold || format == NULL) {
        return;
    }
    va_list args;
    va_start(args, format);
    // With a caller's buffer the text is cut to its size; without one, vasprintf allocates room
    // for the whole text.
    if (state->format_buffer != NULL) {
        int written = vsnprintf(state->format_buffer, state->format_buffer_size, format, args);
        if (written > 0) {
            log_dispatch(level, state->format_buffer);
        }
    } else {
        char *text = NULL;
        int written = vasprintf(&text, format, args);
        if (written > 0) {
            log_dispatch(level, text);
        }
        // vasprintf leaves text undefined when it fails, so only a successful result, even an
        // empty one, is freed.
        if (written >= 0) {
            free(text);
        }
    }
    va_end(args);
}

void log_chunk_buffer(unsigned int level, aud_chunk_buffer *buffer)
{
    log_state *state = &g_log_state;
    if (level < state->threshold || buffer == NULL) {
        return;
    }
    if (state->format_buffer != NULL) {
        // Copies at most one byte less than the format buffer holds.
        aud_chunk_buffer_copy_out(buffer, state->format_buffer, 0,
                                  static_cast<uint32_t>(state->format_buffer_size - 1));
        log_dispatch(level, state->format_buffer);
        return;
    }
    // Without a format buffer the chunk buffer's own data is dispatched as it is.
    const char *text = aud_chunk_buffer_data(buffer);
    if (text != NULL) {
        log_dispatch(level, text);
    }
}
