// Resolved adverts as the daemon hands them over: an instance name, a port
// and TXT bytes from the network, fed to the advert handler of each service
// type and then taken away again.
//
// Input: row selector byte, two port bytes, the instance name up to a NUL
// (at most 63 characters), then the TXT record.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "aud_env.h"
#include "browse_mdns_internal.h"
#include "browse_model.h"

namespace {

struct Harness {
    aud_env *env = nullptr;
    db_browse_config config;
    db_browse_tree *tree = nullptr;
    db_adhoc_browse *browser = nullptr;

    Harness()
    {
        aud_env_new_private(AUD_ENV_OPTION_LOOP, &env);
        db_browse_config_init(&config);
        tree = db_browse_tree_new(&config, DB_BROWSE_TYPES_BROWSED);
        db_adhoc_browse_new(env, DB_BROWSE_TYPES_BROWSED, tree, &browser);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness harness;
    if (!harness.browser || size < 3) {
        return 0;
    }
    unsigned row = data[0] % DB_INDEX_COUNT;
    uint16_t port = (uint16_t)(data[1] << 8 | data[2]);
    data += 3;
    size -= 3;
    db_adhoc_resolve record;
    memset(&record, 0, sizeof(record));
    record.browser = harness.browser;
    record.row = row;
    record.network = size ? data[0] & 1 : 0;
    size_t name_length = 0;
    while (name_length < size && data[name_length] != 0 && name_length < sizeof(record.name) - 1) {
        name_length++;
    }
    memcpy(record.name, data, name_length);
    if (name_length < size) {
        name_length++;
    }
    data += name_length;
    size -= name_length;
    uint16_t txt_length = size > UINT16_MAX ? UINT16_MAX : (uint16_t)size;
    harness.browser->accept_zero_port = port & 1;
    DB_INDEX_INFOS[row].resolved(&record, "host", port, txt_length, data);
    DB_INDEX_INFOS[row].lost(harness.browser, record.network, record.name);
    db_browse_tree_clear(harness.tree, 0);
    return 0;
}
