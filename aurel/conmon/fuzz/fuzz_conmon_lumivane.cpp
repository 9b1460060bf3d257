// Fuzzes every reader of the Lumivane vendor bodies on every input,
// whatever type the input declares.

#include "conmon_lumivane.h"
#include "fuzz_touch.h"

#include <vector>

namespace {

// Reads the interface status and interface config bodies from the same bytes, whatever message
// type they actually hold.
void read_interface_bodies(const uint8_t *b, size_t n)
{
    uint16_t count = conmon_lumivane_interface_status_get_count(b, n);
    conmon_lumivane_interface_status_get_value(b, n);
    conmon_lumivane_interface_status_get_trailer_value(b, n);
    // The count comes from the input, so the loop is also capped at 64 records.
    for (uint32_t i = 0; i < count && i < 64; i++) {
        conmon_lumivane_interface_record record;
        conmon_lumivane_interface_status_get_record(b, n, (uint16_t)i, &record);
        conmon_lumivane_interface_extension extension;
        // The extension is uninitialised unless the read succeeds, so its strings are touched only
        // then.
        if (conmon_lumivane_interface_status_get_extension(b, n, (uint16_t)i, &extension) == AUD_SUCCESS) {
            touch_string(extension.first_text);
            touch_string(extension.second_text);
        }
    }
    conmon_lumivane_interface_config_get_size(b, n);
    conmon_lumivane_interface_config_get_option_mask(b, n);
    // Four config record indexes are tried and their results are ignored.
    for (uint16_t i = 0; i < 4; i++) {
        conmon_lumivane_interface_config_record record;
        conmon_lumivane_interface_config_get_record(b, n, i, &record);
    }
}

// Reads the msg14, GPIO status and control, and record list bodies from the same bytes.
void read_record_bodies(const uint8_t *b, size_t n)
{
    uint16_t count = conmon_lumivane_msg14_get_count(b, n);
    conmon_lumivane_msg14_get_mode(b, n);
    conmon_lumivane_msg14_get_size(b, n);
    for (uint32_t i = 0; i < count && i < 64; i++) {
        uint16_t id;
        // The name buffer is one byte longer than CONMON_LUMIVANE_MSG14_NAME_SIZE, leaving room
        // for a terminating NUL.
        char name[CONMON_LUMIVANE_MSG14_NAME_SIZE + 1];
        conmon_lumivane_msg14_get_record(b, n, (uint16_t)i, &id, name);
        uint32_t value;
        for (uint16_t j = 0; j < 4; j++)
            conmon_lumivane_msg14_get_record_value(b, n, (uint16_t)i, j, &value);
    }
    count = conmon_lumivane_gpio_status_get_count(b, n);
    // Each GPIO index is read both as a status record and as a control record, and the control
    // read reuses the t and im outputs.
    for (uint32_t i = 0; i < count && i < 128; i++) {
        uint32_t t, im, iv, om, ov;
        conmon_lumivane_gpio_status_get_record(b, n, (uint16_t)i, &t, &im, &iv, &om, &ov);
        conmon_lumivane_gpio_control_get_record(b, n, (uint16_t)i, &t, &im);
    }
    conmon_lumivane_gpio_status_get_field(b, n);
    conmon_lumivane_gpio_control_get_size(b, n);
    // The record list count is also taken from the input and capped at 128 below.
    count = conmon_lumivane_record_list_get_count(b, n);
    conmon_lumivane_record_list_get_flag(b, n);
    conmon_lumivane_record_list_get_second_flag(b, n);
    conmon_lumivane_record_list_get_option(b, n);
    for (uint32_t i = 0; i < count && i < 128; i++) {
        const uint8_t *record = NULL;
        uint16_t size = 0;
        // A record is touched only on success; otherwise record stays NULL and size stays 0.
        if (conmon_lumivane_record_list_get_record(b, n, (uint16_t)i, &record, &size) == AUD_SUCCESS)
            touch(record, size);
    }
}

// Reads the versions and msgc0 bodies, including their ids, version slots and strings.
void read_version_bodies(const uint8_t *b, size_t n)
{
    // Each versions field is requested by its enum value, from 0 up to
    // CONMON_LUMIVANE_VERSIONS_FIELD_COUNT minus one.
    for (int f = 0; f < CONMON_LUMIVANE_VERSIONS_FIELD_COUNT; f++)
        conmon_lumivane_versions_get_field(b, n, (conmon_lumivane_versions_field)f);
    conmon_lumivane_version version;
    uint32_t value;
    conmon_lumivane_versions_get_first_version(b, n, &version, &value);
    conmon_lumivane_versions_get_second_version(b, n, &version, &value);
    // touch reads CONMON_LUMIVANE_ID_SIZE bytes at whatever pointer the getter returns.
    touch(conmon_lumivane_versions_get_model_id(b, n), CONMON_LUMIVANE_ID_SIZE);
    touch_string(conmon_lumivane_versions_get_text(b, n));
    conmon_lumivane_versions_get_effective_capabilities(b, n);
    // Versions records are read until the first failure, with at most 64 tried.
    for (uint16_t i = 0; i < 64; i++) {
        const uint8_t *record = NULL;
        if (conmon_lumivane_versions_get_record(b, n, i, &record) != AUD_SUCCESS)
            break;
        touch(record, CONMON_LUMIVANE_VERSIONS_RECORD_SIZE);
    }
    touch(conmon_lumivane_msgc0_get_first_id(b, n), CONMON_LUMIVANE_ID_SIZE);
    touch(conmon_lumivane_msgc0_get_second_id(b, n), CONMON_LUMIVANE_ID_SIZE);
    touch(conmon_lumivane_msgc0_get_third_id(b, n), CONMON_LUMIVANE_ID_SIZE);
    for (unsigned int i = 0; i < 3; i++)
        conmon_lumivane_msgc0_get_version(b, n, i, &version, &value);
    conmon_lumivane_msgc0_get_extra_value(b, n);
    touch_string(conmon_lumivane_msgc0_get_first_name(b, n));
    touch_string(conmon_lumivane_msgc0_get_second_name(b, n));
    touch_string(conmon_lumivane_msgc0_get_short_name(b, n));
}

// Reads the small fixed-layout bodies and then runs the offset and string resolvers at several
// offsets.
void read_small_bodies(const uint8_t *b, size_t n)
{
    float f;
    uint32_t v32;
    uint16_t v16;
    conmon_lumivane_msge1_get_first(b, n, &f);
    conmon_lumivane_msge1_get_second(b, n, &f);
    conmon_lumivane_msge1_get_value(b, n, &v32);
    conmon_lumivane_msg90_get_value(b, n, &v16);
    conmon_lumivane_msg92_get_value(b, n);
    conmon_lumivane_msg77_get_value(b, n);
    conmon_lumivane_msg78_get_first(b, n);
    conmon_lumivane_msg78_get_second(b, n);
    for (unsigned int i = 0; i < 4; i++)
        conmon_lumivane_msg86_get_byte(b, n, i);
    const uint8_t *p;
    const char *s;
    // Offsets advance by 7 while they stay below both n and 64; for example, n = 20 gives offsets
    // 0, 7 and 14.
    for (uint16_t offset = 0; offset < n && offset < 64; offset += 7) {
        conmon_lumivane_body_resolve_offset(b, n, offset, 8, 3, &p);
        if (conmon_lumivane_body_resolve_string(b, n, offset, &s) == AUD_SUCCESS)
            touch_string(s);
    }
}

} // namespace

// Each input is copied, its head fields are read, and then every body reader runs on it, whatever
// message type it declares.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t *b = copy.data();
    conmon_lumivane_get_version(b, size);
    conmon_lumivane_get_message_type(b, size);
    conmon_lumivane_get_head_value(b, size);
    read_interface_bodies(b, size);
    read_record_bodies(b, size);
    read_version_bodies(b, size);
    read_small_bodies(b, size);
    return 0;
}
