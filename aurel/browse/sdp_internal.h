// The SDP parser's line reader, its table of line types and the line
// handlers. Not for users of sdp.h.

#ifndef SDP_INTERNAL_H
#define SDP_INTERNAL_H

#include <stddef.h>

#include "sdp.h"

// A walk over writable SDP text; lines are cut in place.
typedef struct sdp_line_reader {
    char *text;
    size_t length;
    size_t position;
} sdp_line_reader;

// Results of sdp_line_reader_next besides AUD_SUCCESS and
// AUD_ERR_INVALIDDATA.
enum { SDP_LINE_END = 1 };

void sdp_line_reader_init(sdp_line_reader *reader, char *text, size_t length);
// The next line: a letter, '=', a value and at least one CR or LF. The first
// line end becomes a NUL and every CR and LF after it is skipped.
// SDP_LINE_END at the end of the text; AUD_ERR_INVALIDDATA for a line of
// another form or one without a line end.
int sdp_line_reader_next(sdp_line_reader *reader, char *letter, char **value);

// What the handlers share while one text is parsed.
typedef struct sdp_parse_state {
    sdp_session *session;
    // media[0] before the first m= line, else the latest media description.
    sdp_media *media;
    // Inside a media description (the open group is an m= line's).
    int in_media;
    int time_seen;
    int rtpmap_seen;
    int ptime_seen;
} sdp_parse_state;

typedef aud_error (*sdp_line_handler)(sdp_parse_state *state, char *value);

// Order flags of the line types.
enum sdp_order_flag {
    SDP_ORDER_REQUIRED = 0x2,
    SDP_ORDER_REPEAT = 0x4,
    SDP_ORDER_GROUP_START = 0x8,
    SDP_ORDER_IN_GROUP = 0x10
};

typedef struct sdp_type_handler {
    // 0 in the row that ends the table.
    char letter;
    const char *name;
    sdp_line_handler handler;
    unsigned int flags;
} sdp_type_handler;

// Rows in the order a session's lines must come.
extern const sdp_type_handler sdp_type_handler_map[];

aud_error sdp_parse_origin(sdp_parse_state *state, char *value);
aud_error sdp_parse_connection(sdp_parse_state *state, char *value);
aud_error sdp_parse_session_name(sdp_parse_state *state, char *value);
aud_error sdp_parse_session_info(sdp_parse_state *state, char *value);
aud_error sdp_parse_time(sdp_parse_state *state, char *value);
aud_error sdp_parse_attribute(sdp_parse_state *state, char *value);
aud_error sdp_parse_media(sdp_parse_state *state, char *value);
aud_error sdp_parse_title(sdp_parse_state *state, char *value);

#endif
