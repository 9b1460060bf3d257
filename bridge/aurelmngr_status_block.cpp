// The device status block of reply 0x97 and the device name of reply 0x96,
// both from the cached status messages.

#include "aurelmngr_internal.h"

#include <string.h>

namespace {

// Offsets within the 127-byte 0x97 frame.
const size_t k_block_local_name = 4;
const size_t k_block_c0_name = 36;
const size_t k_block_c0_id = 68;
const size_t k_block_c0_third_version = 76;
const size_t k_block_c0_first_version = 80;
const size_t k_block_c0_second_version = 88;
const size_t k_block_c0_extra_value = 96;
const size_t k_block_tx_count = 100;
const size_t k_block_rx_count = 101;
const size_t k_block_mode = 102;
const size_t k_block_versions_first = 103;
const size_t k_block_versions_second = 111;
const size_t k_block_capabilities = 119;
const size_t k_block_marker_two = 123;
const size_t k_block_marker_four = 124;
const size_t k_block_status_flags = 125;
// The last byte of the frame is its checksum.
const size_t k_block_end = 126;
static_assert(k_block_end + 1 == AURELMNGR_STATUS_FRAME_SIZE, "the block ends before the checksum");
const uint8_t k_block_marker_two_value = 2;
const uint8_t k_block_marker_four_value = 4;
// Bit 0 of the local device's status flags: its name differs from the
// advertised one.
const uint32_t k_block_name_differs = DR_DEVICE_STATUS_NAME_DIFFERS;

void aurelmngr_put_be16(uint8_t *at, uint16_t value)
{
    at[0] = (uint8_t)(value >> 8);
    at[1] = (uint8_t)value;
}

void aurelmngr_put_be32(uint8_t *at, uint32_t value)
{
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

void aurelmngr_put_le32(uint8_t *at, uint32_t value)
{
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
    at[2] = (uint8_t)(value >> 16);
    at[3] = (uint8_t)(value >> 24);
}

// A name field: zero-filled, at most 31 characters.
void aurelmngr_put_name(uint8_t *at, const char *name)
{
    memset(at, 0, AURELMNGR_NAME_SIZE);
    if (name)
        memcpy(at, name, strnlen(name, AURELMNGR_NAME_SIZE - 1));
}

// major, minor, build (big-endian).
void aurelmngr_put_version(uint8_t *at, const util_VersionBytes *version)
{
    at[0] = version->major;
    at[1] = version->minor;
    aurelmngr_put_be16(at + 2, version->build);
}

// The 0x0014 mode as the main processor numbers it; 0 when no mode (or an
// unknown one) has been reported, so that the byte never carries what an
// earlier frame left in the reply buffer.
uint8_t aurelmngr_block_mode(uint16_t mode)
{
    switch (mode) {
    case 1:
        return 1;
    case 2:
        return 3;
    case 3:
        return 2;
    case 4:
        return 4;
    default:
        return 0;
    }
}

} // namespace

int aurelmngr_GetDeviceName(uint8_t *name)
{
    if (!name)
        return -1;
    aurelmngr_put_name(name, aurelmngr_GetContext()->c0.name);
    return 0;
}

int aurelmngr_GetDeviceStatus(uint8_t *frame)
{
    if (!frame)
        return -1;
    aurelmngr_Context *context = aurelmngr_GetContext();
    const aurelmngr_C0Cache *c0 = &context->c0;
    const aurelmngr_VersionsCache *versions = &context->versions;

    const char *local_name = context->client ? conmon_client_get_aurel_device_name(context->client) : NULL;
    aurelmngr_put_name(frame + k_block_local_name, local_name);
    aurelmngr_put_name(frame + k_block_c0_name, c0->name);
    memcpy(frame + k_block_c0_id, c0->id, sizeof(c0->id));
    aurelmngr_put_version(frame + k_block_c0_third_version, &c0->third);
    aurelmngr_put_version(frame + k_block_c0_first_version, &c0->first);
    aurelmngr_put_be32(frame + k_block_c0_first_version + 4, c0->first_value);
    aurelmngr_put_version(frame + k_block_c0_second_version, &c0->second);
    aurelmngr_put_be32(frame + k_block_c0_second_version + 4, c0->second_value);
    aurelmngr_put_le32(frame + k_block_c0_extra_value, c0->extra_value);
    frame[k_block_tx_count] = (uint8_t)context->tx_count;
    frame[k_block_rx_count] = (uint8_t)context->rx_count;
    frame[k_block_mode] = aurelmngr_block_mode(context->mode);
    aurelmngr_put_version(frame + k_block_versions_first, &versions->first);
    aurelmngr_put_be32(frame + k_block_versions_first + 4, versions->first_value);
    aurelmngr_put_version(frame + k_block_versions_second, &versions->second);
    aurelmngr_put_be32(frame + k_block_versions_second + 4, versions->second_value);
    aurelmngr_put_le32(frame + k_block_capabilities, versions->capabilities);
    frame[k_block_marker_two] = k_block_marker_two_value;
    frame[k_block_marker_four] = k_block_marker_four_value;

    // The status flags are read only from an active device.
    dr_device *device = context->local_device;
    frame[k_block_status_flags] = 0;
    if (!device || dr_device_get_state(device) != DR_DEVICE_STATE_ACTIVE)
        return -1;
    frame[k_block_status_flags] = (dr_device_get_status_flags(device) & k_block_name_differs) ? 1 : 0;
    return 0;
}
