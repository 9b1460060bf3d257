// What the DDP fuzz targets share: reading the bytes a reader hands
// out (so that AddressSanitizer sees any that lie outside the input), and a
// harness that reads the input's first message under each of a list of
// opcodes, so that every body reader sees every input.

#ifndef FUZZ_DDP_COMMON_H
#define FUZZ_DDP_COMMON_H

#include "ddp.h"
#include "fuzz_touch.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace {

// Rewrites the opcode of the input's first message to each of opcodes in
// turn and hands the reopened message to read_all.
template <size_t N>
int fuzz_ddp_read_under_opcodes(const uint8_t *data, size_t size, const uint16_t (&opcodes)[N],
                                void (*read_all)(const ddp_message *))
{
    std::vector<uint8_t> bytes(data, data + size);
    ddp_reader reader;
    uint16_t offset = 0;
    if (ddp_reader_init_first(&reader, bytes.data(), bytes.size(), &offset) != AUD_SUCCESS)
        return 0;
    for (uint16_t opcode : opcodes) {
        if ((size_t)offset + 4 > bytes.size())
            return 0;
        ddp_write_be16(&bytes[offset + 2], opcode);
        ddp_message message;
        if (ddp_reader_open_message(&reader, &message, offset) == AUD_SUCCESS)
            read_all(&message);
    }
    return 0;
}

}  // namespace

#endif
