// TXT rdata from the network: the readers and the advert parsers must stay
// within the bytes they are given whatever the length bytes say.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "txt_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    txt_entry entries[16];
    txt_parse_entries(entries, 16, data, size);
    txt_count_entries(data, size);

    txt_cursor cursor;
    txt_cursor_init(&cursor, data, size);
    txt_entry entry;
    while (txt_cursor_next(&cursor, &entry) > 0) {
        txt_entry_get_long(&entry);
        uint8_t out[TXT_ENTRY_TEXT_SIZE];
        txt_entry_write(&entry, out, sizeof(out));
    }

    size_t position = 0;
    const uint8_t *item = NULL;
    size_t length = 0;
    while (txt_read_item(data, &position, size, &item, &length) == AUD_SUCCESS) {
    }

    conmon_txt_record conmon;
    parse_conmon_txt_record(&conmon, data, size);
    arcp_txt_record arcp;
    parse_arcp_txt_record(&arcp, data, size);
    aurel_instance_id id;
    aurel_version min;
    aurel_version current;
    parse_via_txt_record(NULL, "fuzz", data, size, &id, &min, &current);
    return 0;
}
