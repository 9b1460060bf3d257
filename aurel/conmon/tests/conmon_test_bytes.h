// Builds expected and forged conmon messages field by field: IPC fields in
// host order, head and vendor fields big-endian.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace conmon_test {

class Bytes {
public:
    Bytes &h16(uint16_t v)
    {
        uint8_t b[2];
        memcpy(b, &v, 2);
        bytes_.insert(bytes_.end(), b, b + 2);
        return *this;
    }
    Bytes &h32(uint32_t v)
    {
        uint8_t b[4];
        memcpy(b, &v, 4);
        bytes_.insert(bytes_.end(), b, b + 4);
        return *this;
    }
    Bytes &be16(uint16_t v)
    {
        bytes_.push_back((uint8_t)(v >> 8));
        bytes_.push_back((uint8_t)v);
        return *this;
    }
    Bytes &be32(uint32_t v)
    {
        be16((uint16_t)(v >> 16));
        return be16((uint16_t)v);
    }
    Bytes &u8(uint8_t v)
    {
        bytes_.push_back(v);
        return *this;
    }
    Bytes &raw(const void *p, size_t n)
    {
        const uint8_t *b = (const uint8_t *)p;
        bytes_.insert(bytes_.end(), b, b + n);
        return *this;
    }
    // A fixed text field, NUL-padded (cut to size without a NUL when the
    // text fills it).
    Bytes &text(const std::string &s, size_t size)
    {
        for (size_t i = 0; i < size; i++)
            bytes_.push_back(i < s.size() ? (uint8_t)s[i] : 0);
        return *this;
    }
    Bytes &zeros(size_t n)
    {
        bytes_.insert(bytes_.end(), n, 0);
        return *this;
    }
    // An IPC header whose size is patched in by ipc().
    Bytes &header(uint16_t version, uint16_t seqnum, uint16_t opcode, uint16_t status)
    {
        return h16(version).h16(0).h16(seqnum).h16(opcode).h16(status);
    }
    // A conmon head with the given total size.
    Bytes &head(uint16_t message_class, uint16_t total, uint16_t seqnum = 0)
    {
        be16(message_class).be16(total).be16(seqnum).be16(0);
        zeros(8);
        return text("Lumivane", 8);
    }
    // The bytes with the IPC size field set to their count.
    std::vector<uint8_t> ipc() const
    {
        std::vector<uint8_t> out = bytes_;
        uint16_t size = (uint16_t)out.size();
        memcpy(out.data() + 2, &size, 2);
        return out;
    }
    const std::vector<uint8_t> &get() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

} // namespace conmon_test
