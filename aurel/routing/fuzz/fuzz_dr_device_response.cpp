// Fuzzes the response dispatch of an ACTIVE routing device: every input is
// handed to the device as the answer to one of its requests, whatever its
// opcode (capabilities, names, rename, receive channel pages, ...). The
// device is opened again whenever an input has put it out of ACTIVE.

#include "fuzz_routing_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzPacket packet(data, size);
    if (!packet.ok || !fuzz_device_ready())
        return 0;
    dr_request *request = NULL;
    if (dr_devices_alloc_request(g_devices, g_device, ignore, &request) != AUD_SUCCESS)
        return 0;
    dr_device_handle_response(g_device, request, packet.header());
    // A follow-up may have gone out on the slot: nobody will answer it.
    fuzz_device_cancel_pending();
    return 0;
}
