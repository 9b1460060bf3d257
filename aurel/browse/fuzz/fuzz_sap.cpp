// Fuzzes the SAP header checks, the whole-packet parser and the listener's
// handling of a packet: the input is offered as it is and then with its
// deletion bit flipped, to a listener with its own tree.

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "aud_env.h"
#include "browse_model.h"
#include "fuzz_touch.h"
#include "sap_browse.h"
#include "sap_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sap_header header;
    const char *sdp = NULL;
    size_t sdp_length = 0;
    if (parse_sap_header(data, size, &header, &sdp, &sdp_length) == AUD_SUCCESS) {
        if (sdp < (const char *)data || sdp + sdp_length != (const char *)data + size || sdp_length == 0)
            __builtin_trap();
        touch(sdp, sdp_length);
    }
    sap_packet packet;
    if (sap_packet_parse(data, size, &packet) == AUD_SUCCESS)
        touch_string(packet.session.name);

    static aud_env *env;
    if (!env && aud_env_new_private(0, &env) != AUD_SUCCESS)
        return 0;
    db_browse_config config;
    memset(&config, 0, sizeof config);
    db_browse_tree *tree = db_browse_tree_new(&config, DB_BROWSE_TYPES_SESSIONS);
    db_sap_browse *listener = NULL;
    if (!tree || db_sap_browse_new(env, tree, &listener) != AUD_SUCCESS) {
        db_browse_tree_delete(tree);
        return 0;
    }
    std::vector<uint8_t> bytes(data, data + size);
    db_sap_browse_handle_packet(listener, bytes.data(), bytes.size());
    if (!bytes.empty()) {
        bytes[0] ^= 0x04;
        db_sap_browse_handle_packet(listener, bytes.data(), bytes.size());
    }
    if (db_sap_browse_get_num_sessions(listener) != db_browse_tree_get_num_sessions(tree))
        __builtin_trap();
    db_sap_browse_delete(listener);
    db_browse_tree_delete(tree);
    return 0;
}
