// Fuzzes the readers of the domain policy, peer group id and millau
// hello/update bodies. The input's first message is read under each opcode
// in turn, so every reader sees every input.

#include "ddp.h"
#include "ddp_domain_messages.h"
#include "millau_messages.h"
#include "fuzz_ddp_common.h"

namespace {

// Runs every domain and millau body reader on each call, whatever the opcode. Most results are
// ignored; pointers and names are touched only after a successful read.
void read_all(const ddp_message *message)
{
    aurel_domain_policy policy;
    aurel_domain_msg_read_policy_register_body(message, &policy);
    aurel_domain_msg_read_policy_body(message, &policy);
    uint16_t request_id, status;
    uint32_t present;
    const uint8_t *id = NULL;
    // On success the peer group id is touched as a fixed 16 bytes.
    if (aurel_domain_msg_read_peer_group_id_request(message, &request_id, &present, &id) == AUD_SUCCESS)
        touch(id, 16);
    aurel_domain_msg_read_peer_group_id_response(message, &request_id, &status);
    aurel_domain_flags flags;
    aurel_domain_msg_read_flags_body(message, &flags);

    millau_hello_request hello;
    if (millau_msg_read_hello_request(message, &request_id, &hello) == AUD_SUCCESS)
        touch_string(hello.name);
    millau_hello_response response;
    millau_msg_read_hello_response(message, &request_id, &status, &response);
    millau_update update;
    if (millau_msg_read_update_request(message, &request_id, &update) == AUD_SUCCESS) {
        // Each id in an update may be null. A null id is touched with length 0; otherwise local
        // and remote ids cover 8 bytes, and domain and peer group ids cover 16.
        touch(update.local_id, update.local_id ? 8 : 0);
        touch(update.remote_id, update.remote_id ? 8 : 0);
        touch(update.domain_id, update.domain_id ? 16 : 0);
        touch(update.peer_group_id, update.peer_group_id ? 16 : 0);
        touch_string(update.domain_name);
    }
    millau_msg_read_update_response(message, &request_id, &status);
}

// Six opcodes, each of which the harness writes into the first message in turn before read_all.
const uint16_t k_opcodes[] = {k_aurel_domain_opcode_policy_register,
                              k_aurel_domain_opcode_policy_deregister,
                              k_aurel_domain_opcode_policy_update,
                              k_aurel_domain_opcode_peer_group_id,
                              k_millau_opcode_hello,
                              k_millau_opcode_update};

}  // namespace

// The libFuzzer entry point; it always returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fuzz_ddp_read_under_opcodes(data, size, k_opcodes, read_all);
}
