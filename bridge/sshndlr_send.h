// The frames the serial bridge sends without a request of the same moment:
// metering levels, port link changes, GPIO states, device list entries and
// the one deferred reply. Every one of them, and every reply of the request
// handlers, is built in the one shared reply buffer and sent with ssapi_Send
// before the next is built (the bridge runs one thread).

#ifndef SSHNDLR_SEND_H
#define SSHNDLR_SEND_H

#include <stddef.h>
#include <stdint.h>

// The longest frame the bridge builds.
#define SSHNDLR_REPLY_BUFFER_SIZE 147

// The shared reply buffer with its first frame_length bytes cleared, so that
// a frame never carries what a longer earlier frame left in the bytes its
// builder does not write. Null when frame_length exceeds the buffer.
uint8_t *sshndlr_ReplyBuffer(size_t frame_length);

// 0x8A, 6 bytes: status 1 / code 0 when value is not 0, else 2 / 4; [4] value.
void sshndlr_SendReply8A(uint8_t value);

// 0xC0, 20 bytes: [2] the count's low byte; [3..18] level i below that count,
// 0xFE for the other positions (all of them when levels is null).
void sshndlr_SendMeterLevels(uint16_t count, const uint8_t *levels);

// 0x8F, 40 bytes: status 1 / code 0; [4] index; [5] count; [6..37] the name
// (at most 31 characters, zero-filled; none when null); [38] channel count.
void sshndlr_SendDeviceListEntry(uint8_t index, uint8_t count, uint8_t channel_count, const char *name);

// 0x9D, 43 bytes: [2] 1; [3..34] the 32 name bytes; [35..40] the low byte of
// field, trigger, input mask, input value, output mask, output value; [41] 0.
void sshndlr_SendGpioStatus(const uint8_t *name32, uint32_t field, uint32_t trigger, uint32_t input_mask,
                            uint32_t input_value, uint32_t output_mask, uint32_t output_value);

// 0xD0, 5 bytes: [2] group (1 = port 3, 0 = ports 0 and 1); [3] state (1 up,
// 0 down).
void sshndlr_SendPortLinkState(uint8_t group, uint8_t state);

#endif
