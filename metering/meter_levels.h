// Metering levels as the main processor wants them: eight signed level
// codes, sent as the 20-byte frame "IMETER_DATA " followed by the codes.

#ifndef METER_LEVELS_H
#define METER_LEVELS_H

#include <stddef.h>
#include <stdint.h>

#define METER_LEVEL_COUNT 8
#define METER_LEVEL_CODE_INITIAL (-99)
#define METER_LEVEL_FRAME_PREFIX "IMETER_DATA "
#define METER_LEVEL_FRAME_PREFIX_SIZE (sizeof(METER_LEVEL_FRAME_PREFIX) - 1)
#define METER_LEVEL_FRAME_SIZE (METER_LEVEL_FRAME_PREFIX_SIZE + METER_LEVEL_COUNT)

// Every code back to METER_LEVEL_CODE_INITIAL.
void meter_LevelsReset(int8_t codes[METER_LEVEL_COUNT]);

// The code for one level byte of a metering message; bytes that carry no
// level (0, 254, 255) keep the current code.
int8_t meter_LevelCode(uint8_t level, int8_t current);

// Maps the first levels of group 0 of a metering body of length bytes into
// codes (at most METER_LEVEL_COUNT; the rest are ignored). 1 when a code
// changed, 0 when none did, -1 when the body is not a metering body (the
// codes are left alone).
int meter_ApplyLevels(int8_t codes[METER_LEVEL_COUNT], const uint8_t *body, size_t length);

// Writes the level frame into frame (METER_LEVEL_FRAME_SIZE bytes).
void meter_LevelFrame(const int8_t codes[METER_LEVEL_COUNT], uint8_t frame[METER_LEVEL_FRAME_SIZE]);

#endif
