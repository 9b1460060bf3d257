// SDP parser: the line reader, the table of line types in the order RFC 4566
// gives them, and the walk that matches each line to its row.
//
// Lines the device cannot use (another media, an unknown attribute, an
// over-long text, a repeat) are dropped and the rest is still read; a
// dropped t= or m= line takes the lines of its group with it. Malformed or
// missing required lines make the whole text invalid.

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "sdp.h"
#include "sdp_internal.h"

const sdp_type_handler sdp_type_handler_map[] = {
    {'v', "version", NULL, SDP_ORDER_REQUIRED},
    {'o', "origin", sdp_parse_origin, SDP_ORDER_REQUIRED},
    {'c', "connection", sdp_parse_connection, 0},
    {'s', "session name", sdp_parse_session_name, SDP_ORDER_REQUIRED},
    {'i', "session info", sdp_parse_session_info, 0},
    {'u', "uri", NULL, 0},
    {'e', "e-mail", NULL, 0},
    {'p', "phone", NULL, 0},
    {'c', "connection", sdp_parse_connection, SDP_ORDER_REPEAT},
    {'b', "bandwidth", NULL, SDP_ORDER_REPEAT},
    {'t', "time", sdp_parse_time, SDP_ORDER_REQUIRED | SDP_ORDER_REPEAT | SDP_ORDER_GROUP_START},
    {'r', "repeat", NULL, SDP_ORDER_REPEAT | SDP_ORDER_IN_GROUP},
    {'z', "time zone", NULL, 0},
    {'k', "encryption key", NULL, 0},
    {'a', "attribute", sdp_parse_attribute, SDP_ORDER_REPEAT},
    {'m', "media", sdp_parse_media, SDP_ORDER_REPEAT | SDP_ORDER_GROUP_START},
    {'i', "title", sdp_parse_title, SDP_ORDER_IN_GROUP},
    {'c', "connection", sdp_parse_connection, SDP_ORDER_REPEAT | SDP_ORDER_IN_GROUP},
    {'b', "bandwidth", NULL, SDP_ORDER_REPEAT | SDP_ORDER_IN_GROUP},
    {'k', "encryption key", NULL, SDP_ORDER_IN_GROUP},
    {'a', "attribute", sdp_parse_attribute, SDP_ORDER_REPEAT | SDP_ORDER_IN_GROUP},
    {0, NULL, NULL, 0},
};

namespace {

// The row the walk starts at after the v= line.
const int k_sdp_first_row = 1;
const int k_sdp_no_group = -1;

bool sdp_is_line_end(char c)
{
    return c == '\r' || c == '\n';
}

// Results that drop the line (and a group opener's group) but let parsing
// go on.
bool sdp_result_drops_line(aud_error result)
{
    return result == AUD_ERR_NOMEMORY || result == AUD_ERR_TRUNCATED || result == AUD_ERR_NOTSUPPORTED
        || result == AUD_ERR_ALREADY;
}

struct sdp_walk {
    int cursor;
    int group_start;
    unsigned int group_instances;
    bool seen;
    // The rest of the current group instance is read but not handled.
    bool skip_group;
};

// Finds the row of a line of that letter from the cursor on. -1 when the
// end row is reached (the rest of the text is ignored); -2 when a required
// row was passed without its line.
int sdp_walk_find(sdp_walk *walk, char letter)
{
    int row = walk->cursor;
    for (;;) {
        const sdp_type_handler *entry = &sdp_type_handler_map[row];
        if (entry->letter == 0) {
            return -1;
        }
        if (entry->letter == letter) {
            if ((entry->flags & SDP_ORDER_IN_GROUP) && walk->group_start == k_sdp_no_group) {
                row++;
                walk->seen = false;
                continue;
            }
            return row;
        }
        if ((entry->flags & SDP_ORDER_REQUIRED) && !walk->seen) {
            return -2;
        }
        const sdp_type_handler *next = &sdp_type_handler_map[row + 1];
        if (walk->group_start != k_sdp_no_group && (next->letter == 0 || !(next->flags & SDP_ORDER_IN_GROUP))) {
            // The group's lines are over: look at its start row again (a new
            // instance of the group may follow) and then past it.
            row = walk->group_start;
            walk->seen = true;
            walk->group_start = k_sdp_no_group;
            walk->group_instances++;
            walk->skip_group = false;
        } else {
            row++;
            walk->seen = false;
        }
    }
}

}  // namespace

void sdp_line_reader_init(sdp_line_reader *reader, char *text, size_t length)
{
    reader->text = text;
    reader->length = length;
    reader->position = 0;
}

int sdp_line_reader_next(sdp_line_reader *reader, char *letter, char **value)
{
    size_t position = reader->position;
    if (position >= reader->length) {
        return SDP_LINE_END;
    }
    char *text = reader->text;
    if (reader->length - position < 2 || !isalpha((unsigned char)text[position]) || text[position + 1] != '=') {
        return AUD_ERR_INVALIDDATA;
    }
    size_t end = position + 2;
    while (end < reader->length && !sdp_is_line_end(text[end])) {
        end++;
    }
    if (end >= reader->length) {
        return AUD_ERR_INVALIDDATA;
    }
    text[end++] = '\0';
    while (end < reader->length && sdp_is_line_end(text[end])) {
        end++;
    }
    *letter = text[position];
    *value = &text[position + 2];
    reader->position = end;
    return AUD_SUCCESS;
}

aud_error sdp_session_parse(sdp_session *session, char *text, size_t length)
{
    if (!session || !text) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    memset(session, 0, sizeof *session);

    sdp_line_reader reader;
    sdp_line_reader_init(&reader, text, length);
    char letter = 0;
    char *value = NULL;
    if (sdp_line_reader_next(&reader, &letter, &value) != AUD_SUCCESS || letter != 'v') {
        return AUD_ERR_INVALIDDATA;
    }
    if (strcmp(value, "0") != 0) {
        return AUD_ERR_NOTSUPPORTED;
    }

    sdp_parse_state state;
    memset(&state, 0, sizeof state);
    state.session = session;
    state.media = &session->media[0];
    sdp_walk walk = {k_sdp_first_row, k_sdp_no_group, 0, false, false};

    for (;;) {
        int line = sdp_line_reader_next(&reader, &letter, &value);
        if (line == SDP_LINE_END) {
            return AUD_SUCCESS;
        }
        if (line != AUD_SUCCESS) {
            return AUD_ERR_INVALIDDATA;
        }
        int row = sdp_walk_find(&walk, letter);
        if (row == -1) {
            return AUD_SUCCESS;
        }
        if (row == -2) {
            return AUD_ERR_INVALIDDATA;
        }
        const sdp_type_handler *entry = &sdp_type_handler_map[row];
        bool opens_group = (entry->flags & SDP_ORDER_GROUP_START) != 0;
        if (opens_group) {
            walk.group_start = row;
            walk.cursor = row + 1;
            walk.group_instances++;
            walk.skip_group = false;
        } else {
            walk.cursor = (entry->flags & SDP_ORDER_REPEAT) ? row : row + 1;
        }
        walk.seen = true;
        state.in_media = walk.group_start != k_sdp_no_group && sdp_type_handler_map[walk.group_start].letter == 'm';

        if (!entry->handler || walk.skip_group) {
            continue;
        }
        aud_error result = entry->handler(&state, value);
        if (result == AUD_SUCCESS) {
            continue;
        }
        if (!sdp_result_drops_line(result)) {
            return result;
        }
        if (opens_group) {
            walk.skip_group = true;
        }
    }
}

aud_error sdp_object_new(const char *text, size_t length, sdp_object **out)
{
    if (!text || !out || length == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    sdp_object *object = (sdp_object *)calloc(1, sizeof *object);
    if (!object) {
        return AUD_ERR_NOMEMORY;
    }
    // One byte more than the text: a NUL after it, so that no value read
    // from the copy can run past its end.
    object->text = (char *)malloc(length + 1);
    if (!object->text) {
        free(object);
        return AUD_ERR_NOMEMORY;
    }
    memcpy(object->text, text, length);
    object->text[length] = '\0';
    object->length = length;
    aud_error result = sdp_session_parse(&object->session, object->text, length);
    if (result != AUD_SUCCESS) {
        sdp_object_free(object);
        return result;
    }
    *out = object;
    return AUD_SUCCESS;
}
