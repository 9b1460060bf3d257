/*
 * Builds the bridge's unsolicited frames. Each builder asks sshndlr_ReplyBuffer for the one static
 * buffer, cleared over its frame's length, and has sshndlr_start_frame write the id and length
 * bytes. It then fills its own fields and hands the buffer to ssapi_Send. Every frame is built in
 * the same buffer, so one frame must be sent before the next builder runs, and the clearing keeps
 * each byte a builder does not write at zero.
 */
#include "sshndlr_send.h"

#include <string.h>

#include "ssapi.h"

namespace {

const uint8_t k_sshndlr_id_reply_8a = 0x8A;
const uint8_t k_sshndlr_id_meter_levels = 0xC0;
const uint8_t k_sshndlr_id_device_list_entry = 0x8F;
const uint8_t k_sshndlr_id_gpio_status = 0x9D;
const uint8_t k_sshndlr_id_port_link = 0xD0;

const size_t k_sshndlr_reply_8a_length = 6;
const size_t k_sshndlr_meter_levels_length = 20;
const size_t k_sshndlr_device_list_entry_length = 40;
const size_t k_sshndlr_gpio_status_length = 43;
const size_t k_sshndlr_port_link_length = 5;

// Level positions of a 0xC0 frame; positions without a level carry this.
const size_t k_sshndlr_level_positions = 16;
const uint8_t k_sshndlr_no_level = 0xFE;
// A device name field holds 31 characters and always a terminating zero.
const size_t k_sshndlr_name_field = 32;
const size_t k_sshndlr_gpio_name = 32;

// The one buffer that every builder and reply writes into; it is sized for the longest frame, so a
// shorter frame uses only its start.
uint8_t sshndlr_reply_buffer[SSHNDLR_REPLY_BUFFER_SIZE];

// The buffer, cleared over the frame, with the id and length bytes written.
uint8_t *sshndlr_start_frame(uint8_t id, size_t length)
{
    uint8_t *frame = sshndlr_ReplyBuffer(length);
    frame[0] = id;
    frame[1] = (uint8_t)length;
    return frame;
}

} // namespace

uint8_t *sshndlr_ReplyBuffer(size_t frame_length)
{
    if (frame_length > sizeof(sshndlr_reply_buffer))
        return nullptr;
    // Only the frame's own bytes are cleared, which is all that frame sends: a 5-byte frame built
    // after a 43-byte one finds bytes 0 to 4 zero, whatever lies beyond them.
    memset(sshndlr_reply_buffer, 0, frame_length);
    return sshndlr_reply_buffer;
}

void sshndlr_SendReply8A(uint8_t value)
{
    uint8_t *frame = sshndlr_start_frame(k_sshndlr_id_reply_8a, k_sshndlr_reply_8a_length);
    frame[2] = value != 0 ? SSAPI_STATUS_OK : SSAPI_STATUS_FAILED;
    frame[3] = value != 0 ? SSAPI_CODE_NONE : SSAPI_CODE_NO_VALUE;
    frame[4] = value;
    ssapi_Send(frame, k_sshndlr_reply_8a_length);
}

void sshndlr_SendMeterLevels(uint16_t count, const uint8_t *levels)
{
    uint8_t *frame = sshndlr_start_frame(k_sshndlr_id_meter_levels, k_sshndlr_meter_levels_length);
    // Only the count's low byte is sent and compared. A count of 5 fills positions 0 to 4 from
    // levels and 5 to 15 with 0xFE, while a count of 300 becomes 44 and takes all 16 positions
    // from levels.
    uint8_t stated = (uint8_t)(count & 0xFF);
    frame[2] = stated;
    for (size_t i = 0; i < k_sshndlr_level_positions; i++)
        frame[3 + i] = levels && i < stated ? levels[i] : k_sshndlr_no_level;
    ssapi_Send(frame, k_sshndlr_meter_levels_length);
}

void sshndlr_SendDeviceListEntry(uint8_t index, uint8_t count, uint8_t channel_count, const char *name)
{
    uint8_t *frame = sshndlr_start_frame(k_sshndlr_id_device_list_entry, k_sshndlr_device_list_entry_length);
    frame[2] = SSAPI_STATUS_OK;
    frame[3] = SSAPI_CODE_NONE;
    frame[4] = index;
    frame[5] = count;
    if (name) {
        // At most 31 bytes are copied, with no terminator: a 40-character name fills [6..36], and
        // [37] keeps the zero the clear left, so the field always ends in one.
        size_t n = strnlen(name, k_sshndlr_name_field - 1);
        memcpy(frame + 6, name, n);
    }
    frame[6 + k_sshndlr_name_field] = channel_count;
    ssapi_Send(frame, k_sshndlr_device_list_entry_length);
}

void sshndlr_SendGpioStatus(const uint8_t *name32, uint32_t field, uint32_t trigger, uint32_t input_mask,
                            uint32_t input_value, uint32_t output_mask, uint32_t output_value)
{
    uint8_t *frame = sshndlr_start_frame(k_sshndlr_id_gpio_status, k_sshndlr_gpio_status_length);
    frame[2] = SSAPI_STATUS_OK;
    if (name32)
        memcpy(frame + 3, name32, k_sshndlr_gpio_name);
    uint8_t *values = frame + 3 + k_sshndlr_gpio_name;
    values[0] = (uint8_t)field;
    values[1] = (uint8_t)trigger;
    values[2] = (uint8_t)input_mask;
    values[3] = (uint8_t)input_value;
    values[4] = (uint8_t)output_mask;
    values[5] = (uint8_t)output_value;
    values[6] = 0;
    ssapi_Send(frame, k_sshndlr_gpio_status_length);
}

void sshndlr_SendPortLinkState(uint8_t group, uint8_t state)
{
    uint8_t *frame = sshndlr_start_frame(k_sshndlr_id_port_link, k_sshndlr_port_link_length);
    frame[2] = group;
    frame[3] = state;
    ssapi_Send(frame, k_sshndlr_port_link_length);
}
