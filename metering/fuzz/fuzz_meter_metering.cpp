// Fuzzes the metering handler: a conmon head and body as the channel hands
// them over (the head's total size equal to what arrived).

#include "fuzz_touch.h"
#include "meter.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < CONMON_MESSAGE_HEAD_SIZE || size > CONMON_MESSAGE_MAX_SIZE)
        return 0;
    std::vector<uint8_t> message(data, data + size);
    conmon_message_head *head = (conmon_message_head *)message.data();
    conmon_message_head_set_total_size(head, (uint16_t)size);
    // Half the inputs carry the interface's vendor id, so that the level
    // mapping is reached rather than stopped at the vendor check.
    if (size > CONMON_MESSAGE_HEAD_SIZE && (data[size - 1] & 1))
        conmon_message_head_set_vendor_id(head, CONMON_VENDOR_ID_LUMIVANE);
    // The body alone in a buffer of its own size, so that any read past it shows.
    std::vector<uint8_t> body(message.begin() + CONMON_MESSAGE_HEAD_SIZE, message.end());
    meter_State *state = meter_GetState();
    meter_OnMeteringMessage(nullptr, CONMON_CHANNEL_TYPE_METERING, CONMON_CHANNEL_DIRECTION_LOCAL, head,
                            body.empty() ? nullptr : body.data());
    if (state->levels_changed) {
        meter_LevelFrame(state->levels, state->level_frame);
        touch(state->level_frame, sizeof(state->level_frame));
        state->levels_changed = 0;
    }
    return 0;
}
