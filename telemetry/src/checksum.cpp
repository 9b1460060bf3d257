/*
 * Computes a file's digest through the mbedtls generic message-digest API, reading the file in
 * 1024-byte blocks, and renders the result as lower-case hex with toHex. checksumFile opens the
 * file and sets up a context for the requested type. It feeds every block and, only after a clean
 * end of file, finishes the digest and converts it. sha256File fixes the type to SHA-256.
 */
#include "checksum.h"

#include "logging.h"

#include <cstdio>
#include <memory>

namespace vexa::telemetry {

namespace {

constexpr std::size_t k_read_block = 1024;
const char k_hex_digits[] = "0123456789abcdef";

// Deleter for unique_ptr, so the file is closed on every return path, the early ones included.
struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

} // namespace

void toHex(const unsigned char *bytes, std::size_t length, std::string &out)
{
    out.clear();
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // The high nibble goes first: the byte 0xa7 gives 'a' then '7'.
        out.push_back(k_hex_digits[bytes[i] >> 4]);
        out.push_back(k_hex_digits[bytes[i] & 0x0f]);
    }
}

int checksumFile(const std::string &path, std::string &out, mbedtls_md_type_t type)
{
    // Cleared first so that every -1 return leaves out empty.
    out.clear();
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        TLOG_ERROR << "checksumFile: Failed to open " << path;
        return -1;
    }
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(type);
    if (!info) {
        TLOG_ERROR << "checksumFile: digest not found: " << static_cast<int>(type);
        return -1;
    }
    mbedtls_md_context_t context;
    mbedtls_md_init(&context);
    // The 0 asks for a plain digest rather than HMAC.
    int rc = mbedtls_md_setup(&context, info, 0);
    if (rc == 0)
        rc = mbedtls_md_starts(&context);
    unsigned char block[k_read_block];
    while (rc == 0) {
        std::size_t n = std::fread(block, 1, sizeof block, file.get());
        if (n > 0)
            rc = mbedtls_md_update(&context, block, n);
        // A short read means end of file or an error; ferror below tells the two apart.
        if (n < sizeof block)
            break;
    }
    // A read error part-way would give the digest of a prefix, which must
    // never pass for the file's own.
    if (rc == 0 && std::ferror(file.get())) {
        TLOG_ERROR << "checksumFile: Failed to read " << path;
        rc = -1;
    }
    unsigned char digest[MBEDTLS_MD_MAX_SIZE];
    if (rc == 0)
        rc = mbedtls_md_finish(&context, digest);
    // The context is freed whether or not any step failed.
    mbedtls_md_free(&context);
    if (rc != 0)
        return -1;
    // The hex is twice the chosen digest's size, for example 64 characters for SHA-256.
    toHex(digest, mbedtls_md_get_size(info), out);
    return 0;
}

int sha256File(const std::string &path, std::string &out)
{
    return checksumFile(path, out, MBEDTLS_MD_SHA256);
}

} // namespace vexa::telemetry
