#include "sslink.h"

#include <stddef.h>

#include "uart.h"

namespace {

enum {
    k_sslink_idle = 0,
    k_sslink_after_esc = 1,
    k_sslink_in_frame = 2,
};

// END, every byte escaped into two, END.
const size_t k_sslink_encoded_max = 2 + 2 * (size_t)SSLINK_MAX_FRAME;

typedef struct sslink_State {
    int rx_length;
    int rx_state;
    sslink_Config config;
} sslink_State;

sslink_State sslink_state = {0, k_sslink_idle, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}};

void sslink_store(uint8_t byte)
{
    sslink_state.config.rx_buffer[sslink_state.rx_length++] = byte;
}

void sslink_end_of_frame(void)
{
    const sslink_Config &config = sslink_state.config;
    int length = sslink_state.rx_length;
    // The length byte is not compared with what arrived: the checksum alone
    // decides, and the frame is delivered with the length received.
    if (length > 0 && config.deliver &&
        config.rx_buffer[length - 1] == sslink_Checksum(SSLINK_CHECKSUM_SEED, config.rx_buffer, (uint8_t)(length - 1)))
        config.deliver(config.rx_buffer, (size_t)length);
    sslink_state.rx_length = 0;
}

} // namespace

int sslink_Init(const sslink_Config *config)
{
    if (!config)
        return -1;
    sslink_state.config = *config;
    // Without a buffer nothing can be stored; a capacity that is not above 0
    // is treated as none, so that the decoder can never store past it.
    if (!sslink_state.config.rx_buffer || sslink_state.config.rx_capacity < 0)
        sslink_state.config.rx_capacity = 0;
    // The checksum is computed over a one-byte count: a longer capacity could
    // not be checked.
    if (sslink_state.config.rx_capacity > SSLINK_MAX_FRAME + 1)
        sslink_state.config.rx_capacity = SSLINK_MAX_FRAME + 1;
    int result = 0;
    if (sslink_state.config.open)
        result = sslink_state.config.open(sslink_state.config.device_path);
    sslink_state.rx_length = 0;
    sslink_state.rx_state = k_sslink_idle;
    return result;
}

void sslink_Receive(void)
{
    if (!sslink_state.config.read)
        return;
    uint8_t byte;
    while (sslink_state.config.read(&byte) == 1)
        sslink_DecodeByte(byte);
}

void sslink_DecodeByte(uint8_t byte)
{
    switch (sslink_state.rx_state) {
    case k_sslink_idle:
        if (byte == SSLINK_END) {
            sslink_state.rx_length = 0;
            sslink_state.rx_state = k_sslink_in_frame;
        }
        break;
    case k_sslink_in_frame:
        if (byte == SSLINK_ESC)
            sslink_state.rx_state = k_sslink_after_esc;
        else if (byte == SSLINK_END)
            sslink_end_of_frame();
        else
            sslink_store(byte);
        break;
    default:
        if (byte == SSLINK_ESC_END) {
            sslink_store(SSLINK_END);
            sslink_state.rx_state = k_sslink_in_frame;
        } else if (byte == SSLINK_ESC_ESC) {
            sslink_store(SSLINK_ESC);
            sslink_state.rx_state = k_sslink_in_frame;
        } else {
            sslink_state.rx_length = 0;
            sslink_state.rx_state = k_sslink_idle;
        }
        break;
    }
    // A frame that fills the buffer cannot be whole: the decoder waits for
    // the next END, which starts afresh. Checked after every byte, so no
    // state ever stores at the capacity.
    if (sslink_state.rx_length >= sslink_state.config.rx_capacity)
        sslink_state.rx_state = k_sslink_idle;
}

int sslink_Send(uint8_t *frame, uint8_t count)
{
    if (!sslink_state.config.write || !frame || count == 0)
        return -1;
    frame[count - 1] = sslink_Checksum(SSLINK_CHECKSUM_SEED, frame, (uint8_t)(count - 1));
    uint8_t encoded[k_sslink_encoded_max];
    size_t n = 0;
    encoded[n++] = SSLINK_END;
    for (uint8_t i = 0; i < count; i++) {
        if (frame[i] == SSLINK_END) {
            encoded[n++] = SSLINK_ESC;
            encoded[n++] = SSLINK_ESC_END;
        } else if (frame[i] == SSLINK_ESC) {
            encoded[n++] = SSLINK_ESC;
            encoded[n++] = SSLINK_ESC_ESC;
        } else {
            encoded[n++] = frame[i];
        }
    }
    encoded[n++] = SSLINK_END;
    return sslink_state.config.write(encoded, n) == 0 ? 0 : -1;
}

uint8_t sslink_Checksum(uint8_t seed, const uint8_t *bytes, uint8_t count)
{
    uint8_t sum = seed;
    for (uint8_t i = 0; i < count; i++)
        sum = (uint8_t)(sum + bytes[i]);
    return (uint8_t)(0u - sum);
}

void sslink_Close(void)
{
    uart_Close();
}
