// File digests as lower-case hex, used to check a downloaded CA bundle
// against its published checksum.
#pragma once

#include <mbedtls/md.h>

#include <cstddef>
#include <string>

namespace vexa::telemetry {

// out := the digest of the file's bytes as lower-case hex. -1 (out left
// empty) when the file cannot be read to its end or the digest is unknown.
int checksumFile(const std::string &path, std::string &out, mbedtls_md_type_t type);

// checksumFile with SHA-256.
int sha256File(const std::string &path, std::string &out);

// out := two lower-case hex digits per byte, high nibble first.
void toHex(const unsigned char *bytes, std::size_t length, std::string &out);

} // namespace vexa::telemetry
