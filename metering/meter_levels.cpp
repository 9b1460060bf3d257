/*
 * Turns the body of a metering message into eight level codes and the frame that carries them.
 * meter_ApplyLevels checks the body's head, takes the level bytes of group 0 and maps each through
 * meter_LevelCode against the code already held, so the codes persist from one message to the
 * next. It reports whether any code moved. meter_LevelFrame then lays the prefix and the codes
 * side by side.
 */
#include "meter_levels.h"

#include <string.h>

#include "conmon_metering_message.h"

namespace {

// One band of level bytes and the code the main processor shows for it.
struct meter_level_band {
    uint8_t first;
    uint8_t last;
    int8_t code;
};

// Bands are tried in order, and the first that holds the byte gives its code. A byte of 30 falls
// in 20..81 and gives -40; 0, 254 and 255 fall in none.
const meter_level_band k_meter_level_bands[] = {
    {1, 7, -3},
    {8, 19, -9},
    {20, 81, -40},
    {82, 253, -99},
};

const unsigned int k_meter_level_group = 0;

} // namespace

void meter_LevelsReset(int8_t codes[METER_LEVEL_COUNT])
{
    for (size_t i = 0; i < METER_LEVEL_COUNT; i++)
        codes[i] = METER_LEVEL_CODE_INITIAL;
}

int8_t meter_LevelCode(uint8_t level, int8_t current)
{
    for (const meter_level_band &band : k_meter_level_bands) {
        if (level >= band.first && level <= band.last)
            return band.code;
    }
    return current;
}

int meter_ApplyLevels(int8_t codes[METER_LEVEL_COUNT], const uint8_t *body, size_t length)
{
    uint8_t version = 0;
    uint16_t first_count = 0;
    uint16_t second_count = 0;
    if (!body || conmon_metering_message_read_head(body, length, &version, &first_count, &second_count) != AUD_SUCCESS)
        return -1;
    const uint8_t *levels = conmon_metering_message_get_levels(body, length, k_meter_level_group);
    if (!levels)
        return -1;
    int changed = 0;
    // Bounded by both counts: a body announcing 12 levels updates only the first 8 codes.
    for (size_t i = 0; i < first_count && i < METER_LEVEL_COUNT; i++) {
        int8_t code = meter_LevelCode(levels[i], codes[i]);
        // Only a real change counts, so the same body applied twice returns 0 the second time.
        if (code != codes[i]) {
            codes[i] = code;
            changed = 1;
        }
    }
    return changed;
}

void meter_LevelFrame(const int8_t codes[METER_LEVEL_COUNT], uint8_t frame[METER_LEVEL_FRAME_SIZE])
{
    memcpy(frame, METER_LEVEL_FRAME_PREFIX, METER_LEVEL_FRAME_PREFIX_SIZE);
    // Each code goes out as one raw byte, so -40 is sent as 0xD8.
    memcpy(frame + METER_LEVEL_FRAME_PREFIX_SIZE, codes, METER_LEVEL_COUNT);
}
