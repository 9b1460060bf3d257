// Fuzzes the receive side of the serial bridge: bytes from the line, in two
// reads, through the SLIP decoder and the checksum into the dispatcher of
// tarvos, with a recording handler in every request slot (as the bridge
// fills them) and the default reply for everything else. Every frame that
// reaches a handler must fit the receive buffer and carry a valid checksum;
// every frame written back must be a whole, intact frame.

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "fuzz_touch.h"
#include "ssapi.h"
#include "sshndlr_send.h"
#include "sslink.h"

namespace {

const uint8_t *input;
size_t input_left;
uint8_t rx_buffer[SSAPI_RX_CAPACITY];

int read_input(uint8_t *byte)
{
    if (input_left == 0)
        return 0;
    *byte = *input++;
    input_left--;
    return 1;
}

uint8_t frame_sum(const std::vector<uint8_t> &frame)
{
    uint8_t sum = SSLINK_CHECKSUM_SEED;
    for (uint8_t b : frame)
        sum = (uint8_t)(sum + b);
    return sum;
}

// One write is one frame: END, escaped bytes, END, nothing else.
int write_frame(const uint8_t *bytes, size_t count)
{
    if (count < 3 || bytes[0] != SSLINK_END || bytes[count - 1] != SSLINK_END)
        __builtin_trap();
    std::vector<uint8_t> frame;
    for (size_t i = 1; i + 1 < count; i++) {
        uint8_t b = bytes[i];
        if (b == SSLINK_END)
            __builtin_trap();
        if (b == SSLINK_ESC) {
            i++;
            if (i + 1 >= count || (bytes[i] != SSLINK_ESC_END && bytes[i] != SSLINK_ESC_ESC))
                __builtin_trap();
            b = bytes[i] == SSLINK_ESC_END ? SSLINK_END : SSLINK_ESC;
        }
        frame.push_back(b);
    }
    if (frame.size() < 2 || frame[1] != frame.size() || frame_sum(frame) != 0)
        __builtin_trap();
    return 0;
}

void record(const uint8_t *frame, size_t length)
{
    if (length == 0 || length >= SSAPI_RX_CAPACITY || frame < rx_buffer ||
        frame + length > rx_buffer + sizeof(rx_buffer))
        __builtin_trap();
    if (frame_sum(std::vector<uint8_t>(frame, frame + length)) != 0)
        __builtin_trap();
    touch(frame, length);
    // Handlers answer from within the delivery, as the bridge's do.
    sshndlr_SendReply8A(frame[length - 1]);
}

void setUp()
{
    // The default reply prints a line per refused frame.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        close(null_fd);
    }
    // Installs the slots; the line itself is replaced below.
    ssapi_ProcTable table = {};
    for (int k = 0; k < SSAPI_SLOT_COUNT; k++) {
        // Requests sit at the even slots below 50, then 51, 53, 55, 57, 59.
        bool request = k < 50 ? k % 2 == 0 : (k >= 51 && k <= 59 && k % 2 == 1);
        table.handlers[k] = request ? record : nullptr;
    }
    ssapi_Init("/nonexistent/fuzz-line", &table);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setUp();
        ready = true;
    }
    if (size == 0)
        return 0;
    sslink_Config config = {
        nullptr, nullptr, read_input, write_frame, ssapi_Dispatch, rx_buffer, (int)sizeof(rx_buffer),
    };
    sslink_Init(&config);
    // The first byte chooses where the stream is split between two reads.
    size_t split = data[0] % size;
    input = data + 1;
    input_left = split;
    sslink_Receive();
    input_left = size - 1 - split;
    sslink_Receive();
    return 0;
}
