// What every handler file shares: the head of a reply in the shared reply
// buffer, the short status replies, and the length check that keeps a
// handler from reading fields a short frame does not carry.

#include "sshndlr.h"

#include "ssapi.h"
#include "sshndlr_send.h"

namespace {

const size_t k_sshndlr_id = 0;
const size_t k_sshndlr_length = 1;
const size_t k_sshndlr_status = 2;
const size_t k_sshndlr_code = 3;
const size_t k_sshndlr_status_reply_length = 5;
// The checksum that follows a frame's last field.
const size_t k_sshndlr_checksum_size = 1;

} // namespace

uint8_t *sshndlr_StartReply(const uint8_t *frame, size_t length, uint8_t status, uint8_t code)
{
    uint8_t *reply = sshndlr_ReplyBuffer(length);
    reply[k_sshndlr_id] = (uint8_t)(frame[k_sshndlr_id] | SSAPI_REPLY_BIT);
    reply[k_sshndlr_length] = (uint8_t)length;
    reply[k_sshndlr_status] = status;
    reply[k_sshndlr_code] = code;
    return reply;
}

void sshndlr_SendFailure(const uint8_t *frame, size_t length, uint8_t code)
{
    ssapi_Send(sshndlr_StartReply(frame, length, SSAPI_STATUS_FAILED, code), length);
}

void sshndlr_SendStatus(const uint8_t *frame, uint8_t status, uint8_t code)
{
    ssapi_Send(sshndlr_StartReply(frame, k_sshndlr_status_reply_length, status, code),
               k_sshndlr_status_reply_length);
}

void sshndlr_SendOutcome(const uint8_t *frame, bool done)
{
    if (done)
        sshndlr_SendStatus(frame, SSAPI_STATUS_OK, SSAPI_CODE_NONE);
    else
        sshndlr_SendStatus(frame, SSAPI_STATUS_FAILED, SSAPI_CODE_FAILED);
}

bool sshndlr_HasFields(const uint8_t *frame, size_t length, size_t last_field)
{
    if (length >= last_field + 1 + k_sshndlr_checksum_size)
        return true;
    sshndlr_SendStatus(frame, SSAPI_STATUS_FAILED, SSAPI_CODE_OUT_OF_RANGE);
    return false;
}
