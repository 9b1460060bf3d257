// Shared fixture of the mDNS browser tests: a private environment with its
// own event loop, a browse tree, an mDNS browser on the fake DNS-SD library
// and a clock the test sets, so that resolve time-outs need no waiting.
#pragma once

#include "aud_env.h"
#include "browse_mdns.h"
#include "browse_mdns_internal.h"
#include "browse_model.h"
#include "fake_dnssd.h"
#include "txt_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mdns_test {

// Interface indexes the fake daemon reports adverts on; none of them is the
// host's loopback.
constexpr uint32_t kNet0 = 1007;
constexpr uint32_t kNet1 = 1008;
constexpr uint32_t kOther = 1009;

inline std::vector<uint8_t> txt(std::initializer_list<const char *> strings)
{
    std::vector<const char *> list(strings);
    std::vector<uint8_t> out(512);
    int length = txt_build_from_strings(list.data(), list.size(), out.data(), out.size());
    out.resize(length > 0 ? (size_t)length : 0);
    return out;
}

class MdnsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_dnssd::reset();
        ASSERT_EQ(aud_env_new_private(AUD_ENV_OPTION_LOG | AUD_ENV_OPTION_LOOP, &env), AUD_SUCCESS);
        db_browse_config_init(&config);
        config.interface_index[0] = kNet0;
        clock = {1000000, 0};
    }

    void TearDown() override
    {
        db_adhoc_browse_delete(browser);
        db_browse_tree_delete(tree);
        aud_env_free(env);
        fake_dnssd::reset();
    }

    static aud_error testClock(aud_utime *now, void *context)
    {
        *now = *static_cast<aud_utime *>(context);
        return AUD_SUCCESS;
    }

    // Makes the tree and the browser for types; mode 0 keeps the default.
    void make(uint32_t types, int mode = 0)
    {
        tree = db_browse_tree_new(&config, types);
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(db_adhoc_browse_new(env, types, tree, &browser), AUD_SUCCESS);
        db_adhoc_browse_set_clock(browser, testClock, &clock);
        if (mode) {
            ASSERT_EQ(db_adhoc_browse_set_dnssd_mode(browser, mode), AUD_SUCCESS);
        }
    }

    void start(uint32_t types, int mode = 0)
    {
        make(types, mode);
        ASSERT_EQ(db_adhoc_browse_start_config(browser, &config, 0), AUD_SUCCESS);
        ASSERT_EQ(db_adhoc_browse_get_state(browser), DB_ADHOC_STATE_BROWSING);
    }

    // The browse operation of a row (the last one started for its type).
    DNSServiceRef browseRef(unsigned row) const { return browser->browse_refs[row]; }

    // Lets the loop dispatch whatever the fake made readable.
    void spin()
    {
        aud_utime zero = {0, 0};
        for (int i = 0; i < 4; ++i) {
            aud_event_loop_run_once(env->loop, &zero, nullptr);
        }
    }

    void advert(unsigned row, const std::string &name, uint32_t interface = kNet0, bool add = true)
    {
        fake_dnssd::push_browse_reply(browseRef(row), add ? kDNSServiceFlagsAdd : 0, interface, 0, name,
                                      DB_INDEX_INFOS[row].full_type, "local.");
        spin();
    }

    std::vector<fake_dnssd::Call> callsOf(fake_dnssd::Op op) const
    {
        std::vector<fake_dnssd::Call> out;
        for (const auto &call : fake_dnssd::calls()) {
            if (call.op == op) {
                out.push_back(call);
            }
        }
        return out;
    }

    // Answers the active resolve of name (port in host order).
    void answer(const std::string &name, uint16_t port, const std::vector<uint8_t> &record,
                uint32_t interface = kNet0, const std::string &host = "host-a.local.")
    {
        DNSServiceRef ref = resolveRef(name);
        ASSERT_NE(ref, nullptr) << name;
        fake_dnssd::push_resolve_reply(ref, 0, interface, 0, name + "._x._udp.local.", host, htons(port), record);
        spin();
    }

    DNSServiceRef resolveRef(const std::string &name) const
    {
        for (aud_list_node *node = browser->active.head; node; node = node->next) {
            auto *record = static_cast<db_adhoc_resolve *>(node->owner);
            if (name == record->name) {
                return record->ref;
            }
        }
        return nullptr;
    }

    aud_env *env = nullptr;
    db_browse_config config{};
    db_browse_tree *tree = nullptr;
    db_adhoc_browse *browser = nullptr;
    aud_utime clock{};
};

}  // namespace mdns_test
