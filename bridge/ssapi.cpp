#include "ssapi.h"

#include <stdio.h>

#include "sslink.h"
#include "uart.h"

namespace {

const uint8_t k_ssapi_default_reply_length = 5;
const uint8_t k_ssapi_id_mask = 0x7F;

} // namespace

int ssapi_Send(uint8_t *frame, size_t length)
{
    // The length byte and the link's count are one byte: a longer frame
    // would be cut and get its checksum in the middle of its data.
    if (length == 0 || length > SSLINK_MAX_FRAME)
        return -1;
    return sslink_Send(frame, (uint8_t)length);
}

void ssapi_Close(void)
{
    sslink_Close();
}

int ssapi_GetFileDesc(void)
{
    return uart_GetFileDesc();
}

void default_msg_handler(const uint8_t *frame, size_t length)
{
    if (!frame || length == 0)
        return;
    printf("INFO: (%s) Message ID=0x%02x\n", "default_msg_handler", frame[0]);
    uint8_t reply[k_ssapi_default_reply_length] = {
        (uint8_t)((frame[0] & k_ssapi_id_mask) | SSAPI_REPLY_BIT),
        k_ssapi_default_reply_length,
        SSAPI_STATUS_FAILED,
        SSAPI_CODE_NOT_SUPPORTED,
        0,
    };
    ssapi_Send(reply, sizeof(reply));
}
