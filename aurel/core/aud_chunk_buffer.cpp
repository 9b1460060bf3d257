// Chunked byte buffer.

#include "aud_chunk_buffer.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aud_list.h"

// A list node with bytes [0, length) in use out of capacity. Its data sits either right behind the
// record in the same malloc block, from aud_chunk_new, or in a caller's allocation, from
// aud_chunk_new_owned.
struct aud_chunk {
    aud_list_node node;
    uint8_t *data;
    uint32_t capacity;
    uint32_t length;
    // A caller's allocation linked as this chunk's data; null when the data
    // lives in the chunk's own block.
    void *allocation;
};

// total is always the sum of the chunk lengths; chunk_size is the smallest capacity a new chunk is
// made with.
struct aud_chunk_buffer {
    aud_list chunks;
    uint32_t total;
    uint32_t chunk_size;
};

// The owner is the chunk that was given to aud_list_node_init, so every node in the list maps back
// to its chunk.
static aud_chunk *aud_chunk_of(aud_list_node *node)
{
    return node != NULL ? static_cast<aud_chunk *>(node->owner) : NULL;
}

static const aud_chunk *aud_chunk_of(const aud_list_node *node)
{
    return node != NULL ? static_cast<const aud_chunk *>(node->owner) : NULL;
}

static uint32_t aud_chunk_room(const aud_chunk *chunk)
{
    return chunk->capacity - chunk->length;
}

static uint32_t aud_chunk_buffer_max(uint32_t a, uint32_t b)
{
    return a > b ? a : b;
}

// A chunk whose data follows the record in the same block.
static aud_chunk *aud_chunk_new(uint32_t capacity)
{
    // One block holds the record and capacity data bytes, so a single free(chunk) releases both;
    // allocation stays null, and the free(NULL) in aud_chunk_free does nothing.
    aud_chunk *chunk = static_cast<aud_chunk *>(malloc(sizeof(aud_chunk) + capacity));
    if (chunk == NULL) {
        return NULL;
    }
    aud_list_node_init(&chunk->node, chunk);
    chunk->data = reinterpret_cast<uint8_t *>(chunk + 1);
    chunk->capacity = capacity;
    chunk->length = 0;
    chunk->allocation = NULL;
    return chunk;
}

// Only the record is allocated here; the caller's allocation becomes the data and is freed
// together with the chunk.
static aud_chunk *aud_chunk_new_owned(void *allocation, uint32_t capacity, uint32_t length)
{
    aud_chunk *chunk = static_cast<aud_chunk *>(malloc(sizeof(aud_chunk)));
    if (chunk == NULL) {
        return NULL;
    }
    aud_list_node_init(&chunk->node, chunk);
    chunk->data = static_cast<uint8_t *>(allocation);
    chunk->capacity = capacity;
    chunk->length = length;
    chunk->allocation = allocation;
    return chunk;
}

static void aud_chunk_free(aud_chunk *chunk)
{
    // The chunk is unlinked before its memory goes, so the list never points at freed chunks.
    aud_list_remove(&chunk->node);
    free(chunk->allocation);
    free(chunk);
}

aud_error aud_chunk_buffer_new(aud_chunk_buffer **out, uint32_t chunk_size)
{
    if (out == NULL) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_chunk_buffer *buffer = static_cast<aud_chunk_buffer *>(calloc(1, sizeof(aud_chunk_buffer)));
    if (buffer == NULL) {
        return AUD_ERR_NOMEMORY;
    }
    aud_list_init(&buffer->chunks);
    // A chunk size of 0 selects the default of 64.
    buffer->chunk_size = chunk_size != 0 ? chunk_size : AUD_CHUNK_BUFFER_DEFAULT_CHUNK_SIZE;
    *out = buffer;
    return AUD_SUCCESS;
}

void aud_chunk_buffer_clear(aud_chunk_buffer *buffer)
{
    if (buffer == NULL) {
        return;
    }
    // aud_chunk_free unlinks the head, so each pass frees the next chunk until the list is empty.
    while (buffer->chunks.head != NULL) {
        aud_chunk_free(aud_chunk_of(buffer->chunks.head));
    }
    buffer->total = 0;
}

void aud_chunk_buffer_free(aud_chunk_buffer *buffer)
{
    aud_chunk_buffer_clear(buffer);
    free(buffer);
}

// The chunk that holds offset and the position inside it. An offset on the
// boundary of two chunks belongs to the end of the first, so that appending
// to a chunk with room is preferred; an offset at or past the end is the end
// of the last chunk. Null for an empty buffer.
static aud_chunk *aud_chunk_buffer_locate(const aud_chunk_buffer *buffer, uint32_t offset,
                                          uint32_t *position)
{
    // Example with chunk lengths 4 and 6: offset 4 gives the first chunk at position 4; offset 7
    // fails 7 <= 4, start becomes 4, and 3 <= 6 gives the second chunk at position 3. The loop
    // goes on only while offset exceeds start plus length, so offset - start never wraps.
    uint32_t start = 0;
    for (aud_list_node *node = buffer->chunks.head; node != NULL; node = node->next) {
        aud_chunk *chunk = aud_chunk_of(node);
        if (offset - start <= chunk->length) {
            *position = offset - start;
            return chunk;
        }
        start += chunk->length;
    }
    aud_chunk *last = aud_chunk_of(buffer->chunks.tail);
    if (last != NULL) {
        *position = last->length;
    }
    return last;
}

// Moves the bytes of chunk from position on into a new chunk linked after
// it, so that position becomes the chunk's end.
static aud_error aud_chunk_split(const aud_chunk_buffer *buffer, aud_chunk *chunk, uint32_t position)
{
    // Example: a chunk of length 10 split at 3 moves 7 bytes into the new chunk and keeps 3. The
    // new chunk gets at least chunk_size capacity, and the old chunk keeps its full capacity, so
    // it now has room behind position.
    uint32_t tail = chunk->length - position;
    aud_chunk *rest = aud_chunk_new(aud_chunk_buffer_max(tail, buffer->chunk_size));
    if (rest == NULL) {
        return AUD_ERR_NOMEMORY;
    }
    memcpy(rest->data, chunk->data + position, tail);
    rest->length = tail;
    chunk->length = position;
    aud_list_insert_after(&chunk->node, &rest->node);
    return AUD_SUCCESS;
}

static void aud_chunk_buffer_advance(uint32_t *offset, uint32_t at, uint32_t length)
{
    // Only a caller that passed an offset learns where the inserted bytes end.
    if (offset != NULL) {
        *offset = at + length;
    }
}

aud_error aud_chunk_buffer_insert(aud_chunk_buffer *buffer, uint32_t *offset, const void *bytes,
                                  uint32_t length)
{
    // A null bytes pointer is allowed only with length 0.
    if (buffer == NULL || (bytes == NULL && length != 0)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Refused before any change, so total cannot wrap past 32 bits.
    if (length > UINT32_MAX - buffer->total) {
        return AUD_ERR_RANGE;
    }
    // A null offset, or one at or past the end, means the end of the contents.
    uint32_t at = offset != NULL && *offset < buffer->total ? *offset : buffer->total;
    // Zero bytes make no chunk; the offset is still clamped to the end.
    if (length == 0) {
        aud_chunk_buffer_advance(offset, at, 0);
        return AUD_SUCCESS;
    }
    uint32_t position = 0;
    aud_chunk *chunk = aud_chunk_buffer_locate(buffer, at, &position);
    if (chunk == NULL) {
        // The first chunk of an empty buffer is made large enough for the whole insert.
        chunk = aud_chunk_new(aud_chunk_buffer_max(length, buffer->chunk_size));
        if (chunk == NULL) {
            return AUD_ERR_NOMEMORY;
        }
        aud_list_push_back(&buffer->chunks, &chunk->node);
        position = 0;
    } else if (aud_chunk_room(chunk) < length && position == 0) {
        // At the very start a chunk of its own goes in front; splitting
        // would leave an empty chunk behind.
        aud_chunk *fresh = aud_chunk_new(aud_chunk_buffer_max(length, buffer->chunk_size));
        if (fresh == NULL) {
            return AUD_ERR_NOMEMORY;
        }
        aud_list_insert_before(&chunk->node, &fresh->node);
        chunk = fresh;
    } else if (aud_chunk_room(chunk) < length) {
        // Inside a chunk without room the chunk is split at position. Example: capacity 64, length
        // 64, 5 bytes at position 10: 54 bytes move out and the room becomes 54, so the bytes go
        // in place. At the chunk's end no split is made and a new chunk follows.
        if (position < chunk->length) {
            aud_error error = aud_chunk_split(buffer, chunk, position);
            if (error != AUD_SUCCESS) {
                return error;
            }
        }
        if (aud_chunk_room(chunk) < length) {
            aud_chunk *fresh = aud_chunk_new(aud_chunk_buffer_max(length, buffer->chunk_size));
            if (fresh == NULL) {
                // A split already made keeps the same bytes in the same order.
                return AUD_ERR_NOMEMORY;
            }
            aud_list_insert_after(&chunk->node, &fresh->node);
            chunk = fresh;
            position = 0;
        }
    }
    // Each branch leaves room for length bytes at position, so moving the bytes behind position up
    // by length stays inside capacity; in a new chunk nothing moves.
    memmove(chunk->data + position + length, chunk->data + position, chunk->length - position);
    memcpy(chunk->data + position, bytes, length);
    chunk->length += length;
    buffer->total += length;
    aud_chunk_buffer_advance(offset, at, length);
    return AUD_SUCCESS;
}

aud_error aud_chunk_buffer_insert_byte(aud_chunk_buffer *buffer, uint32_t *offset, uint8_t byte)
{
    return aud_chunk_buffer_insert(buffer, offset, &byte, 1);
}

aud_error aud_chunk_buffer_append_byte(aud_chunk_buffer *buffer, uint8_t byte)
{
    // A null offset makes this an append at the end.
    return aud_chunk_buffer_insert(buffer, NULL, &byte, 1);
}

aud_error aud_chunk_buffer_insert_string(aud_chunk_buffer *buffer, uint32_t *offset, const char *text)
{
    if (text == NULL) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    size_t length = strlen(text);
    // size_t can be wider than 32 bits, and a longer string cannot be counted in the buffer's
    // total.
    if (length > UINT32_MAX) {
        return AUD_ERR_RANGE;
    }
    return aud_chunk_buffer_insert(buffer, offset, text, static_cast<uint32_t>(length));
}

aud_error aud_chunk_buffer_append_string(aud_chunk_buffer *buffer, const char *text)
{
    return aud_chunk_buffer_insert_string(buffer, NULL, text);
}

aud_error aud_chunk_buffer_insert_owned(aud_chunk_buffer *buffer, uint32_t *offset, void *allocation,
                                        uint32_t capacity, uint32_t length)
{
    // The call refuses a buffer that would count more bytes than the allocation holds.
    if (buffer == NULL || allocation == NULL || length > capacity) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (length > UINT32_MAX - buffer->total) {
        return AUD_ERR_RANGE;
    }
    uint32_t at = offset != NULL && *offset < buffer->total ? *offset : buffer->total;
    aud_chunk *owned = aud_chunk_new_owned(allocation, capacity, length);
    if (owned == NULL) {
        return AUD_ERR_NOMEMORY;
    }
    uint32_t position = 0;
    // locate puts a chunk boundary at the end of the earlier chunk, so position 0 comes up only at
    // offset 0 of the first chunk, where the owned chunk goes in front.
    aud_chunk *chunk = aud_chunk_buffer_locate(buffer, at, &position);
    if (chunk == NULL) {
        aud_list_push_back(&buffer->chunks, &owned->node);
    } else if (position == 0) {
        aud_list_insert_before(&chunk->node, &owned->node);
    } else {
        // In the middle of a chunk the chunk is split first, so the owned chunk lands exactly at
        // the offset; at a chunk's end it is linked right behind it.
        if (position < chunk->length) {
            aud_error error = aud_chunk_split(buffer, chunk, position);
            if (error != AUD_SUCCESS) {
                // The allocation stays the caller's.
                owned->allocation = NULL;
                aud_chunk_free(owned);
                return error;
            }
        }
        aud_list_insert_after(&chunk->node, &owned->node);
    }
    // Only length counts toward total; the unused part of capacity is spare room that later
    // inserts at this chunk's end can fill.
    buffer->total += length;
    aud_chunk_buffer_advance(offset, at, length);
    return AUD_SUCCESS;
}

int aud_chunk_buffer_printf(aud_chunk_buffer *buffer, const char *format, ...)
{
    if (buffer == NULL || format == NULL) {
        return -1;
    }
    char *text = NULL;
    va_list args;
    va_start(args, format);
    // vasprintf allocates the text and returns its length without the NUL it writes.
    int length = vasprintf(&text, format, args);
    va_end(args);
    if (length < 0) {
        return -1;
    }
    // Empty output links no chunk and the text is freed.
    if (length == 0) {
        free(text);
        return 0;
    }
    uint32_t size = static_cast<uint32_t>(length);
    // Capacity size + 1 covers the NUL that vasprintf wrote behind the text; a failed insert
    // leaves the text to this function, which frees it.
    if (aud_chunk_buffer_insert_owned(buffer, NULL, text, size + 1, size) != AUD_SUCCESS) {
        free(text);
        return -1;
    }
    return length;
}

aud_error aud_chunk_buffer_insert_buffer(aud_chunk_buffer *buffer, uint32_t offset,
                                         const aud_chunk_buffer *other)
{
    if (buffer == NULL || other == NULL) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // An empty other returns at once, before any copy is made.
    if (other->total == 0) {
        return AUD_SUCCESS;
    }
    uint32_t length = other->total;
    // Copying other out before inserting is what lets other be buffer itself; the copy's NUL fits
    // in capacity length + 1.
    char *copy = aud_chunk_buffer_flatten(other);
    if (copy == NULL) {
        return AUD_ERR_NOMEMORY;
    }
    aud_error error = aud_chunk_buffer_insert_owned(buffer, &offset, copy, length + 1, length);
    // On failure the copy still belongs to this function, so it frees it.
    if (error != AUD_SUCCESS) {
        free(copy);
    }
    return error;
}

aud_error aud_chunk_buffer_append_buffer(aud_chunk_buffer *buffer, const aud_chunk_buffer *other)
{
    // UINT32_MAX is at or past any total, so the insert clamps it to the end.
    return aud_chunk_buffer_insert_buffer(buffer, UINT32_MAX, other);
}

uint32_t aud_chunk_buffer_get_length(const aud_chunk_buffer *buffer)
{
    return buffer != NULL ? buffer->total : 0;
}

uint8_t aud_chunk_buffer_byte_at(const aud_chunk_buffer *buffer, uint32_t offset)
{
    if (buffer == NULL || offset >= buffer->total) {
        return 0;
    }
    // The offset is reduced by each chunk's length until it falls inside a chunk.
    for (const aud_list_node *node = buffer->chunks.head; node != NULL; node = node->next) {
        const aud_chunk *chunk = aud_chunk_of(node);
        if (offset < chunk->length) {
            return chunk->data[offset];
        }
        offset -= chunk->length;
    }
    return 0;
}

uint32_t aud_chunk_buffer_copy_out(const aud_chunk_buffer *buffer, char *destination, uint32_t offset,
                                   uint32_t length)
{
    if (destination == NULL) {
        return 0;
    }
    // The terminator is written first, so every early return after a null check leaves an empty
    // string.
    destination[0] = '\0';
    if (buffer == NULL || offset >= buffer->total) {
        return 0;
    }
    // Example: total 10, offset 7, length 5 is cut to 3.
    if (length > buffer->total - offset) {
        length = buffer->total - offset;
    }
    uint32_t copied = 0;
    uint32_t skip = offset;
    for (const aud_list_node *node = buffer->chunks.head; node != NULL && copied < length;
         node = node->next) {
        const aud_chunk *chunk = aud_chunk_of(node);
        // Chunks wholly before the offset are skipped, and skip drops to 0 after the first chunk
        // that is copied from.
        if (skip >= chunk->length) {
            skip -= chunk->length;
            continue;
        }
        uint32_t piece = chunk->length - skip;
        if (piece > length - copied) {
            piece = length - copied;
        }
        memcpy(destination + copied, chunk->data + skip, piece);
        copied += piece;
        skip = 0;
    }
    destination[copied] = '\0';
    return copied;
}

char *aud_chunk_buffer_flatten(const aud_chunk_buffer *buffer)
{
    uint32_t length = aud_chunk_buffer_get_length(buffer);
    // The length is widened before adding 1, so 0xFFFFFFFF + 1 cannot wrap to 0.
    char *copy = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (copy == NULL) {
        return NULL;
    }
    // A null or empty buffer gives an allocated empty string.
    copy[0] = '\0';
    if (length != 0) {
        aud_chunk_buffer_copy_out(buffer, copy, 0, length);
    }
    return copy;
}

// Replaces every chunk by one owned chunk that holds the bytes followed by a
// NUL outside the counted length.
static aud_error aud_chunk_buffer_join(aud_chunk_buffer *buffer)
{
    uint32_t length = buffer->total;
    // The flat copy is made before anything is freed, so a failure leaves the chunks as they were.
    char *joined = aud_chunk_buffer_flatten(buffer);
    if (joined == NULL) {
        return AUD_ERR_NOMEMORY;
    }
    // The allocation has room for the NUL behind the bytes.
    aud_chunk *chunk = aud_chunk_new_owned(joined, length + 1, length);
    if (chunk == NULL) {
        free(joined);
        return AUD_ERR_NOMEMORY;
    }
    // clear sets total to 0, so total is put back after the joined chunk is linked.
    aud_chunk_buffer_clear(buffer);
    aud_list_push_back(&buffer->chunks, &chunk->node);
    buffer->total = length;
    return AUD_SUCCESS;
}

aud_error aud_chunk_buffer_coalesce(aud_chunk_buffer *buffer)
{
    if (buffer == NULL) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Zero or one chunk is already a single run.
    if (buffer->chunks.count <= 1) {
        return AUD_SUCCESS;
    }
    return aud_chunk_buffer_join(buffer);
}

const char *aud_chunk_buffer_data(aud_chunk_buffer *buffer)
{
    if (buffer == NULL || buffer->total == 0) {
        return NULL;
    }
    if (buffer->chunks.count == 1) {
        aud_chunk *only = aud_chunk_of(buffer->chunks.head);
        // A chunk with room takes the NUL behind its bytes in place.
        if (aud_chunk_room(only) > 0) {
            // The NUL goes at data[length], which is inside capacity and not counted in length.
            only->data[only->length] = '\0';
            return reinterpret_cast<const char *>(only->data);
        }
    }
    // A joined chunk has capacity length + 1 and already holds flatten's NUL behind the bytes.
    if (aud_chunk_buffer_join(buffer) != AUD_SUCCESS) {
        return NULL;
    }
    return reinterpret_cast<const char *>(aud_chunk_of(buffer->chunks.head)->data);
}

aud_error aud_chunk_buffer_dup(aud_chunk_buffer **out, const aud_chunk_buffer *buffer)
{
    if (out == NULL || buffer == NULL) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    aud_chunk_buffer *copy = NULL;
    // The copy takes over the chunk size. Its contents arrive as one owned chunk through
    // append_buffer, and a failure frees the half-made copy.
    aud_error error = aud_chunk_buffer_new(&copy, buffer->chunk_size);
    if (error != AUD_SUCCESS) {
        return error;
    }
    error = aud_chunk_buffer_append_buffer(copy, buffer);
    if (error != AUD_SUCCESS) {
        aud_chunk_buffer_free(copy);
        return error;
    }
    *out = copy;
    return AUD_SUCCESS;
}
