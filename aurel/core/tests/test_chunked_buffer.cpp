// Chunked byte buffer: inserts that split chunks, reads across chunk
// boundaries, owned chunks and flattening.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "aud_chunk_buffer.h"

namespace {

// Each test starts with a fresh, empty buffer and frees it afterwards.
class ChunkBufferTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(aud_chunk_buffer_new(&buffer_, 0), AUD_SUCCESS); }
    void TearDown() override { aud_chunk_buffer_free(buffer_); }

    // The whole contents, read byte by byte and by copy_out, which must agree.
    std::string contents()
    {
        uint32_t length = aud_chunk_buffer_get_length(buffer_);
        std::string by_byte;
        for (uint32_t i = 0; i < length; i++) {
            by_byte += static_cast<char>(aud_chunk_buffer_byte_at(buffer_, i));
        }
        // One byte longer than the contents and prefilled with '#', so the check below shows
        // copy_out writes a terminating NUL right after the copied bytes.
        std::string copied(length + 1, '#');
        EXPECT_EQ(aud_chunk_buffer_copy_out(buffer_, &copied[0], 0, length), length);
        EXPECT_EQ(copied[length], '\0');
        copied.resize(length);
        EXPECT_EQ(by_byte, copied);
        return copied;
    }

    void append(const std::string &bytes)
    {
        // A NULL offset pointer makes the insert an append at the end.
        ASSERT_EQ(aud_chunk_buffer_insert(buffer_, nullptr, bytes.data(), static_cast<uint32_t>(bytes.size())),
                  AUD_SUCCESS);
    }

    void insert(uint32_t offset, const std::string &bytes)
    {
        uint32_t at = offset;
        ASSERT_EQ(aud_chunk_buffer_insert(buffer_, &at, bytes.data(), static_cast<uint32_t>(bytes.size())),
                  AUD_SUCCESS);
        // at must end just past the inserted bytes, with the offset clamped to the old length:
        // inserting "xyz" at 1000 into 64 bytes gives a length of 67 and min(1000, 64) + 3 = 67.
        EXPECT_EQ(at, std::min<uint32_t>(offset, aud_chunk_buffer_get_length(buffer_) - bytes.size()) +
                          bytes.size());
    }

    aud_chunk_buffer *buffer_ = nullptr;
};

// Cycles 26 characters from first: letters(28) is "a" to "z" followed by "ab".
std::string letters(size_t length, char first = 'a')
{
    std::string text;
    for (size_t i = 0; i < length; i++) {
        text += static_cast<char>(first + i % 26);
    }
    return text;
}

TEST_F(ChunkBufferTest, InsertsLandWhereAsked)
{
    struct Case {
        const char *name;
        uint32_t offset;
        std::string bytes;
    };
    // 64 bytes, which the case names and CopyOutAcrossChunks treat as one full chunk; every case
    // starts again from these bytes.
    const std::string full = letters(64);
    const Case cases[] = {
        {"split a full chunk at 3", 3, "0123456789"},
        {"front of a full chunk", 0, "0123456789"},
        {"end of a full chunk", 64, "0123456789"},
        {"past the end", 1000, "xyz"},
        {"longer than a chunk, inside", 10, letters(150, 'A')},
        {"last byte", 63, "!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        aud_chunk_buffer_clear(buffer_);
        append(full);
        insert(c.offset, c.bytes);
        std::string expected = full;
        // std::string::insert would throw past the end, so the expected offset is clamped as the
        // buffer does.
        expected.insert(std::min<size_t>(c.offset, full.size()), c.bytes);
        EXPECT_EQ(contents(), expected);
        EXPECT_EQ(aud_chunk_buffer_get_length(buffer_), expected.size());
    }
}

// Many small inserts at shifting positions against a plain string.
TEST_F(ChunkBufferTest, RepeatedInsertsMatchAString)
{
    std::string expected;
    uint32_t seed = 7;
    for (int i = 0; i < 400; i++) {
        // A fixed seed makes the 400 offsets (0 to the current size) and lengths (1 to 90) the
        // same on every run, so a failure can be reproduced.
        seed = seed * 1103515245u + 12345u;
        uint32_t offset = expected.empty() ? 0 : (seed >> 8) % (expected.size() + 1);
        std::string bytes = letters(1 + (seed >> 20) % 90, static_cast<char>('a' + i % 26));
        insert(offset, bytes);
        expected.insert(offset, bytes);
    }
    EXPECT_EQ(contents(), expected);
}

TEST_F(ChunkBufferTest, CopyOutAcrossChunks)
{
    append(letters(64));
    // A full chunk takes no more bytes: these start a second chunk.
    append("0123456789");
    char out[16];
    // Offsets 62 and 63 hold "kl" (62 % 26 = 10), and the second chunk starts at 64 with "012".
    EXPECT_EQ(aud_chunk_buffer_copy_out(buffer_, out, 62, 5), 5u);
    EXPECT_STREQ(out, "kl012");
    // Only 74 bytes exist, so a read from 70 is cut to the 4 bytes "6789".
    EXPECT_EQ(aud_chunk_buffer_copy_out(buffer_, out, 70, 10), 4u);
    EXPECT_STREQ(out, "6789");
    memset(out, '#', sizeof out);
    // Reading at or past the length copies nothing but still writes the terminating NUL, and
    // byte_at past the end gives 0.
    EXPECT_EQ(aud_chunk_buffer_copy_out(buffer_, out, 74, 5), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(aud_chunk_buffer_copy_out(buffer_, out, 500, 5), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(aud_chunk_buffer_byte_at(buffer_, 73), '9');
    EXPECT_EQ(aud_chunk_buffer_byte_at(buffer_, 74), 0);
}

TEST_F(ChunkBufferTest, BytesAndStrings)
{
    EXPECT_EQ(aud_chunk_buffer_append_string(buffer_, "hello"), AUD_SUCCESS);
    EXPECT_EQ(aud_chunk_buffer_append_string(buffer_, ""), AUD_SUCCESS);
    EXPECT_EQ(aud_chunk_buffer_append_byte(buffer_, '!'), AUD_SUCCESS);
    uint32_t at = 0;
    EXPECT_EQ(aud_chunk_buffer_insert_byte(buffer_, &at, '>'), AUD_SUCCESS);
    EXPECT_EQ(at, 1u);
    EXPECT_EQ(aud_chunk_buffer_insert_string(buffer_, &at, " "), AUD_SUCCESS);
    EXPECT_EQ(at, 2u);
    EXPECT_EQ(contents(), "> hello!");
    EXPECT_EQ(aud_chunk_buffer_append_string(buffer_, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_chunk_buffer_append_string(nullptr, "x"), AUD_ERR_INVALIDPARAMETER);
}

TEST_F(ChunkBufferTest, OwnedChunksAreLinkedAndFreedByTheBuffer)
{
    append(letters(20));
    char *owned = static_cast<char *>(malloc(8));
    memcpy(owned, "OWN", 3);
    uint32_t at = 5;
    // owned is an 8-byte allocation of which 3 bytes are content; the buffer takes it over, so the
    // test never frees it, and at moves to 5 + 3.
    ASSERT_EQ(aud_chunk_buffer_insert_owned(buffer_, &at, owned, 8, 3), AUD_SUCCESS);
    EXPECT_EQ(at, 8u);
    EXPECT_EQ(contents(), "abcdeOWNfghijklmnopqrst");
    // The owned chunk's spare room takes a later insert in place.
    insert(8, "+");
    EXPECT_EQ(contents(), "abcdeOWN+fghijklmnopqrst");

    char *front = strdup("^");
    at = 0;
    ASSERT_EQ(aud_chunk_buffer_insert_owned(buffer_, &at, front, 2, 1), AUD_SUCCESS);
    EXPECT_EQ(contents(), "^abcdeOWN+fghijklmnopqrst");
    EXPECT_EQ(aud_chunk_buffer_insert_owned(buffer_, &at, nullptr, 2, 1), AUD_ERR_INVALIDPARAMETER);
}

TEST_F(ChunkBufferTest, PrintfAppendsTheFormattedText)
{
    append("x=");
    // The return value is the count of bytes appended, 0 for an empty result.
    EXPECT_EQ(aud_chunk_buffer_printf(buffer_, "%d,%s", 42, "y"), 4);
    EXPECT_EQ(aud_chunk_buffer_printf(buffer_, "%s", ""), 0);
    append(";");
    EXPECT_EQ(contents(), "x=42,y;");
}

TEST_F(ChunkBufferTest, InsertBufferCopiesTheOther)
{
    aud_chunk_buffer *other = nullptr;
    ASSERT_EQ(aud_chunk_buffer_new(&other, 4), AUD_SUCCESS);
    // Appending an empty buffer succeeds and leaves the length at 0.
    EXPECT_EQ(aud_chunk_buffer_append_buffer(buffer_, other), AUD_SUCCESS);
    EXPECT_EQ(aud_chunk_buffer_get_length(buffer_), 0u);
    aud_chunk_buffer_append_string(other, "12345678901");
    append("ab");
    ASSERT_EQ(aud_chunk_buffer_insert_buffer(buffer_, 1, other), AUD_SUCCESS);
    ASSERT_EQ(aud_chunk_buffer_append_buffer(buffer_, other), AUD_SUCCESS);
    // other is freed before contents() runs, so the expected text shows the buffer holds its own
    // copies.
    aud_chunk_buffer_free(other);
    EXPECT_EQ(contents(), "a12345678901b12345678901");
    // Into itself.
    ASSERT_EQ(aud_chunk_buffer_append_buffer(buffer_, buffer_), AUD_SUCCESS);
    EXPECT_EQ(contents(), "a12345678901b12345678901a12345678901b12345678901");
}

TEST_F(ChunkBufferTest, FlattenCoalesceAndData)
{
    // An empty buffer has no data pointer, yet flatten still returns an allocated empty string
    // that the caller frees.
    EXPECT_EQ(aud_chunk_buffer_data(buffer_), nullptr);
    char *empty = aud_chunk_buffer_flatten(buffer_);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);

    const std::string text = letters(64) + letters(100, 'A') + "tail";
    append(letters(64));
    append(letters(100, 'A'));
    aud_chunk_buffer_printf(buffer_, "%s", "tail");
    char *flat = aud_chunk_buffer_flatten(buffer_);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(std::string(flat), text);
    free(flat);

    // After coalescing, data() returns the whole contents as one NUL-terminated string.
    ASSERT_EQ(aud_chunk_buffer_coalesce(buffer_), AUD_SUCCESS);
    EXPECT_EQ(contents(), text);
    const char *data = aud_chunk_buffer_data(buffer_);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data), text);
    // Still usable after coalescing.
    insert(1, "-");
    EXPECT_EQ(std::string(aud_chunk_buffer_data(buffer_)), text.substr(0, 1) + "-" + text.substr(1));
}

// A single chunk filled to the last byte still reads back NUL-terminated.
TEST_F(ChunkBufferTest, DataOfAFullSingleChunkIsTerminated)
{
    append(letters(64));
    const char *data = aud_chunk_buffer_data(buffer_);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data), letters(64));
}

TEST_F(ChunkBufferTest, DupCopiesAndStaysIndependent)
{
    append("original");
    aud_chunk_buffer *copy = nullptr;
    // The copy is made before "+more" is appended, so it must still read "original".
    ASSERT_EQ(aud_chunk_buffer_dup(&copy, buffer_), AUD_SUCCESS);
    append("+more");
    char out[32];
    aud_chunk_buffer_copy_out(copy, out, 0, sizeof out - 1);
    EXPECT_STREQ(out, "original");
    aud_chunk_buffer_free(copy);
    EXPECT_EQ(aud_chunk_buffer_dup(nullptr, buffer_), AUD_ERR_INVALIDPARAMETER);
}

TEST(ChunkBuffer, NewAndFreeArguments)
{
    EXPECT_EQ(aud_chunk_buffer_new(nullptr, 0), AUD_ERR_INVALIDPARAMETER);
    // Freeing NULL is accepted, and the length of a NULL buffer reads as 0.
    aud_chunk_buffer_free(nullptr);
    EXPECT_EQ(aud_chunk_buffer_get_length(nullptr), 0u);
}

} // namespace
