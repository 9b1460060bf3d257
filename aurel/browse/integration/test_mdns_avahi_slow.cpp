// The mDNS browser against the host's DNS-SD client library and a real mDNS
// daemon (avahi), run with its own D-Bus system bus in a private mount and
// network namespace so that nothing of the host is touched: one connection
// per browse (the host's library has no shared connection, so that mode
// fails at start), an advert found, resolved and entered, then withdrawn.
// Skipped, with the reason, where that cannot be set up.

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>

#include "aud_env.h"
#include "avahi_daemon.h"
#include "aurel_dnssd_compat.h"
#include "browse_mdns.h"
#include "browse_model.h"
#include "txt_record.h"

extern char **environ;

namespace {

constexpr const char *k_type = "_netaudio-arc._udp";
constexpr const char *k_instance = "Stage Left";
constexpr uint16_t k_port = 4440;

// The registration's reply is not examined; the test watches the tree instead.
void DNSSD_API on_register(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char *, const char *,
                           const char *, void *)
{
}

// The loop calls this when the registration's socket is readable, and DNSServiceProcessResult
// hands the daemon's reply to on_register.
aud_error process_registration(int, int, int, void *context)
{
    DNSServiceProcessResult(static_cast<DNSServiceRef>(context));
    return AUD_SUCCESS;
}

// The checks proper, once the daemon answers. 0 when all passed.
int exercise(const vexa::test::AvahiReport &report)
{
    // check logs the text of a failed condition, counts the failure and returns the condition, so
    // the later steps can depend on it.
    vexa::test::AvahiChecks check{report};
    aud_env *env = nullptr;
    if (!check(aud_env_new_private(AUD_ENV_OPTION_LOG | AUD_ENV_OPTION_LOOP, &env) == AUD_SUCCESS, "environment")) {
        return 1;
    }
    db_browse_config config;
    db_browse_config_init(&config);
    // With localhost refused, the advert has to reach the tree through a real network index.
    config.accept_localhost = 0;
    db_browse_tree *tree = db_browse_tree_new(&config, DB_BROWSE_TYPE_MEDIA_DEVICE);
    db_adhoc_browse *browser = nullptr;
    check(tree && db_adhoc_browse_new(env, DB_BROWSE_TYPE_MEDIA_DEVICE, tree, &browser) == AUD_SUCCESS,
          "tree and browser");

    if (browser) {
        // The default start uses a shared connection, so it is expected to fail with
        // AUD_ERR_DNSSDFAIL and stay idle. Only then is per-browse mode set and started.
        check(db_adhoc_browse_start_config(browser, &config, 0) == AUD_ERR_DNSSDFAIL &&
                  db_adhoc_browse_get_state(browser) == DB_ADHOC_STATE_IDLE,
              "the shared connection this library lacks fails the start");
        check(db_adhoc_browse_set_dnssd_mode(browser, DB_ADHOC_DNSSD_MODE_PER_BROWSE) == AUD_SUCCESS &&
                  db_adhoc_browse_start_config(browser, &config, 0) == AUD_SUCCESS,
              "per-browse mode starts");
    }

    uint8_t txt[128];
    const char *strings[] = {"arcp_vers=2.8.0", "router_info=vexa", "mf=Acme", "model=X1"};
    int txt_length = txt_build_from_strings(strings, 4, txt, sizeof(txt));
    DNSServiceRef reg_ref = nullptr;
    // The port is given in network byte order, as the DNS-SD register call requires.
    DNSServiceErrorType err = DNSServiceRegister(&reg_ref, 0, 0, k_instance, k_type, nullptr, nullptr, htons(k_port),
                                                 (uint16_t)(txt_length - 1), txt, on_register, nullptr);
    if (check(err == kDNSServiceErr_NoError, "DNSServiceRegister: " + std::to_string(err))) {
        // The registration's socket is served by the same loop, so its replies are handled while
        // runLoopUntil waits for the tree.
        aud_event_loop_set_socket_callback(env->loop, DNSServiceRefSockFD(reg_ref), AUD_SOCKET_SET_READ,
                                           process_registration, reg_ref, AUD_SOCKET_MODE_DONT_CARE);
    }
    if (browser && reg_ref) {
        bool found = vexa::test::runLoopUntil(env->loop, [&] { return db_browse_tree_find_device(tree, k_instance) != nullptr; });
        if (check(found, "the advert is resolved into the tree")) {
            const db_browse_device *device = db_browse_tree_find_device(tree, k_instance);
            // The presence word for network 0 must hold exactly the media device type.
            check(db_browse_device_get_network_presence(device, 0) == DB_BROWSE_TYPE_MEDIA_DEVICE,
                  "present on network 0");
            check(db_browse_device_get_media_port(device) == k_port, "the advertised port");
            const char *info = db_browse_device_get_router_info(device);
            // Taken from the "router_info=vexa" TXT string registered above.
            check(info && strcmp(info, "vexa") == 0, "the TXT record's router information");
            check(db_adhoc_browse_get_interface_index(browser, 0) != 0, "network 0 learned its interface");
        }
        // The callback is removed before the reference is freed, so the loop never serves a socket
        // the reference no longer owns.
        aud_event_loop_set_socket_callback(env->loop, DNSServiceRefSockFD(reg_ref), AUD_SOCKET_SET_READ, nullptr,
                                           nullptr, AUD_SOCKET_MODE_DONT_CARE);
        // Freeing the reference withdraws the registration from the daemon, and the browser's loss
        // of the advert should then take the device out of the tree.
        DNSServiceRefDeallocate(reg_ref);
        reg_ref = nullptr;
        check(vexa::test::runLoopUntil(env->loop, [&] { return db_browse_tree_find_device(tree, k_instance) == nullptr; }),
              "the withdrawn advert leaves the tree");
    }
    // Covers the case where the browser was never made but the registration succeeded.
    if (reg_ref) {
        DNSServiceRefDeallocate(reg_ref);
    }
    // The browser goes before the tree it writes into, and both go before the environment whose
    // loop they use.
    db_adhoc_browse_delete(browser);
    db_browse_tree_delete(tree);
    aud_env_free(env);
    return check.failures ? 1 : 0;
}

TEST(MdnsAvahi, PerBrowseModeAgainstRealDaemon)
{
    vexa::test::expectPassesWithAvahi(exercise);
}

}  // namespace
