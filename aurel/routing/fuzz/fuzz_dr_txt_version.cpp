// Fuzzes the TXT record versions of a device's ARCP service: the version
// text parser alone, and the record read as the address resolution and the
// DDM lookups read it.

#include <string.h>

#include "dr_device_address.h"
#include "dr_device_internal.h"
#include "fuzz_touch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint32_t parts[3];
    dr_txt_version_parse((const char *)data, size, parts);
    if (size > 0xFFFF)
        return 0;
    static dr_device device;
    memset(&device, 0, sizeof(device));
    dr_device_extract_arcp_info(&device, data, (uint16_t)size);
    return 0;
}
