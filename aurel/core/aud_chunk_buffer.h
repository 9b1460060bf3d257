// Chunked byte buffer: a growable text or byte store made of linked chunks,
// so that inserting in the middle of a long text moves only one chunk's
// bytes rather than the whole text.
//
// Offsets count bytes from the start of the buffer's contents. An insert
// offset at or past the end means the end; an in/out offset comes back just
// past the inserted bytes.
//
// Ownership: aud_chunk_buffer_new makes the buffer, aud_chunk_buffer_free
// frees it with every chunk. An allocation handed to
// aud_chunk_buffer_insert_owned becomes the buffer's once the call succeeds
// (it stays the caller's when the call fails).

#ifndef AUD_CHUNK_BUFFER_H
#define AUD_CHUNK_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"

typedef struct aud_chunk_buffer aud_chunk_buffer;

// Chunk size used when 0 is given.
#define AUD_CHUNK_BUFFER_DEFAULT_CHUNK_SIZE 64u

// An empty buffer whose new chunks hold at least chunk_size bytes.
// INVALIDPARAMETER for a null out, NOMEMORY.
aud_error aud_chunk_buffer_new(aud_chunk_buffer **out, uint32_t chunk_size);

// Frees every chunk and the buffer; null is ignored.
void aud_chunk_buffer_free(aud_chunk_buffer *buffer);

// Frees every chunk; the buffer stays usable and empty.
void aud_chunk_buffer_clear(aud_chunk_buffer *buffer);

// Inserts length bytes at *offset. NOMEMORY leaves the contents unchanged;
// RANGE when the total would pass 32 bits.
aud_error aud_chunk_buffer_insert(aud_chunk_buffer *buffer, uint32_t *offset, const void *bytes,
                                  uint32_t length);
aud_error aud_chunk_buffer_insert_byte(aud_chunk_buffer *buffer, uint32_t *offset, uint8_t byte);
aud_error aud_chunk_buffer_append_byte(aud_chunk_buffer *buffer, uint8_t byte);
// The string's characters without its NUL; an empty string changes nothing.
aud_error aud_chunk_buffer_insert_string(aud_chunk_buffer *buffer, uint32_t *offset, const char *text);
aud_error aud_chunk_buffer_append_string(aud_chunk_buffer *buffer, const char *text);

// Links allocation (capacity bytes, the first length of them in use) as a
// chunk of its own at *offset, splitting the chunk the offset falls inside.
// The buffer frees the allocation with free() later.
aud_error aud_chunk_buffer_insert_owned(aud_chunk_buffer *buffer, uint32_t *offset, void *allocation,
                                        uint32_t capacity, uint32_t length);

// Appends the formatted text as a chunk of its own; answers its length, or
// -1 when it could not be formatted or linked.
int aud_chunk_buffer_printf(aud_chunk_buffer *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Inserts (appends) a copy of other's contents; an empty other changes
// nothing. other may be buffer itself.
aud_error aud_chunk_buffer_insert_buffer(aud_chunk_buffer *buffer, uint32_t offset,
                                         const aud_chunk_buffer *other);
aud_error aud_chunk_buffer_append_buffer(aud_chunk_buffer *buffer, const aud_chunk_buffer *other);

// Bytes held (0 for null).
uint32_t aud_chunk_buffer_get_length(const aud_chunk_buffer *buffer);

// The byte at offset; 0 past the end.
uint8_t aud_chunk_buffer_byte_at(const aud_chunk_buffer *buffer, uint32_t offset);

// Copies up to length bytes from offset into destination, which must have
// room for length + 1, and NUL-terminates them. An offset past the end gives
// an empty string. Answers the number of bytes copied.
uint32_t aud_chunk_buffer_copy_out(const aud_chunk_buffer *buffer, char *destination, uint32_t offset,
                                   uint32_t length);

// A new NUL-terminated copy of the contents, which the caller frees with
// free(); null when memory fails.
char *aud_chunk_buffer_flatten(const aud_chunk_buffer *buffer);

// Replaces several chunks by one that holds every byte. NOMEMORY leaves the
// chunks as they were.
aud_error aud_chunk_buffer_coalesce(aud_chunk_buffer *buffer);

// The contents as one run of bytes followed by a NUL (not counted in the
// length); valid until the buffer next changes. Null when the buffer is
// empty or memory fails.
const char *aud_chunk_buffer_data(aud_chunk_buffer *buffer);

// A new buffer with the same chunk size and a copy of the contents.
aud_error aud_chunk_buffer_dup(aud_chunk_buffer **out, const aud_chunk_buffer *buffer);

#endif
