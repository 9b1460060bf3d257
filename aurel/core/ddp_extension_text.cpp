// Text forms of DDP extensions for debug dumps and the log.

#include "ddp_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "aud_env.h"
#include "aud_log.h"

namespace {

// Bounded text builder of the debug dumps.
struct text_out {
    // Start of the caller's buffer; text is always appended at buffer + used.
    char *buffer;
    // Total bytes of the buffer, including the room for the terminating NUL.
    size_t size;
    // Characters written so far, not counting the NUL.
    size_t used;
    // Sticky: once set, every later text_add does nothing.
    bool truncated;
};

void text_add(text_out *out, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Appends formatted text into the room left after used. On overflow or a format error it sets
// truncated and used to size - 1, so the text stays cut at the end of the buffer. For example,
// with size 8, used 5 and "abcd", n is 4, which is at least the 3 bytes of room, so only "ab" and
// the NUL fit and used becomes 7.
void text_add(text_out *out, const char *format, ...)
{
    if (out->truncated || out->size == 0)
        return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out->buffer + out->used, out->size - out->used, format, args);
    va_end(args);
    if (n < 0 || (size_t)n >= out->size - out->used) {
        out->truncated = true;
        out->used = out->size - 1;
    } else {
        out->used += (size_t)n;
    }
}

// Each byte is written as two lowercase hex digits followed by the separator, so three bytes with
// " " give "0a 1b 2c ".
void text_add_hex(text_out *out, const uint8_t *bytes, size_t count, const char *separator)
{
    for (size_t i = 0; i < count; i++)
        text_add(out, "%02x%s", bytes[i], separator);
}

// The size is the first byte with its low two bits cleared. Types below the routing limit are
// decoded as direction from bits 4-5 and address type from the low nibble; type 0x12 gives
// direction 1, address type 2. A getter that fails prints nothing after the routing prefix.
void ext_text(text_out *out, const uint8_t *ext, ddp_index_name_fn index_name)
{
    size_t size = ext[0] & ~3u;
    uint8_t type = ext[1];
    text_add(out, "exttype 0x%02x (%u bytes):\n", type, (unsigned)size);
    if (type < k_ddp_ext_type_routing_limit) {
        unsigned direction = (type >> 4) & 3;
        unsigned address_type = type & 0x0F;
        text_add(out, " routing %s %u ", ddp_routing_direction_to_string(direction), address_type);
        switch (address_type) {
        case DDP_ADDRESS_TYPE_NULL:
            text_add(out, "Null\n");
            break;
        case DDP_ADDRESS_TYPE_INDEX: {
            uint16_t index = 0;
            if (ddp_ext_get_index(ext, &index) != AUD_SUCCESS)
                break;
            const char *name = index_name ? index_name(index) : NULL;
            if (name)
                text_add(out, "Index %u (%s)", index, name);
            else
                text_add(out, "Index %u", index);
            break;
        }
        case DDP_ADDRESS_TYPE_ID: {
            ddp_ext_id id;
            if (ddp_ext_get_id(ext, &id) != AUD_SUCCESS)
                break;
            text_add(out, "ID %u 0x", id.value);
            text_add_hex(out, id.id, sizeof(id.id), "");
            break;
        }
        case DDP_ADDRESS_TYPE_NAME: {
            const char *name = NULL;
            if (ddp_ext_get_name(ext, &name) == AUD_SUCCESS)
                text_add(out, "Name %s", name);
            break;
        }
        case DDP_ADDRESS_TYPE_CUSTOM:
            text_add(out, "Custom ???");
            break;
        case DDP_ADDRESS_TYPE_SOCKADDR:
            text_add(out, "Sockaddr ???");
            break;
        case DDP_ADDRESS_TYPE_DDP_ADDR:
            // Without this check the dump would read address bytes past the end of a short
            // extension.
            if (size >= k_ext_ddp_addr_size) {
                text_add(out, "Address 0x ");
                text_add_hex(out, ext + k_ext_data, k_ddp_addr_bytes, "");
            }
            break;
        default:
            text_add(out, "Unknown");
            break;
        }
    }
    // Every extension, routing or not, ends with a raw hex dump of its size bytes.
    text_add(out, "\n\t0x ");
    text_add_hex(out, ext, size, " ");
}

aud_error text_result(const text_out *out)
{
    return out->truncated ? AUD_ERR_TRUNCATED : AUD_SUCCESS;
}

}  // namespace

// The NUL at buffer[0] makes the buffer a valid string even if nothing is added. Only truncation
// is reported.
aud_error ddp_ext_to_text(const uint8_t *ext, char *buffer, size_t size, ddp_index_name_fn index_name)
{
    if (!ext || !buffer || size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    text_out out = {buffer, size, 0, false};
    buffer[0] = '\0';
    ext_text(&out, ext, index_name);
    return text_result(&out);
}

// Prints each extension on its own line, then "t=" with all extensions and "r=" with the routing
// ones. The walk stops at the first result that is not success; that result is not returned, only
// truncation is.
aud_error ddp_exts_to_text(const ddp_reader *reader, char *buffer, size_t size, ddp_index_name_fn index_name)
{
    if (!reader || !buffer || size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    text_out out = {buffer, size, 0, false};
    buffer[0] = '\0';
    unsigned total = 0;
    unsigned routing = 0;
    ddp_ext_iter iter;
    aud_error result = ddp_ext_first(reader, &iter);
    while (result == AUD_SUCCESS) {
        total++;
        if (iter.type < k_ddp_ext_type_routing_limit)
            routing++;
        ext_text(&out, iter.ext, index_name);
        text_add(&out, "\n");
        result = ddp_ext_next(reader, &iter);
    }
    text_add(&out, "t=%u r=%u", total, routing);
    return text_result(&out);
}

// Truncated text is still logged. Any other error is returned without logging.
aud_error ddp_exts_log(aud_env *env, unsigned level, const ddp_reader *reader, ddp_index_name_fn index_name)
{
    if (!env || !reader)
        return AUD_ERR_INVALIDPARAMETER;
    // Large enough for a full 255-byte extension block in hex.
    char text[2048];
    aud_error result = ddp_exts_to_text(reader, text, sizeof(text), index_name);
    if (result != AUD_SUCCESS && result != AUD_ERR_TRUNCATED)
        return result;
    aud_log_printf(env->log, level, "%s: %s\n", __func__, text);
    return AUD_SUCCESS;
}
