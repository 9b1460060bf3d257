// The DNS-SD wrapper and the TXT parsers against the host's DNS-SD client
// library and a real mDNS daemon (avahi), run with its own D-Bus system bus
// in a private mount and network namespace so that nothing of the host is
// touched. Skipped, with the reason, where that cannot be set up.

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avahi_daemon.h"
#include "dt_dnssd.h"
#include "txt_record.h"

namespace {

// The type, instance and port are shared by the registration, the browse and the resolve, which
// must agree for the advert to be found.
constexpr const char *k_type = "_netaudio-arc._udp";
constexpr const char *k_instance = "Stage Left";
constexpr uint16_t k_port = 4440;

// What the replies of the test's operations brought.
struct Seen {
    // The wrapper's record for the operation attached to the connection; the callbacks pass it to
    // dt_dnssd_reply_done.
    dt_dnssd_service service = {};
    bool registered = false;
    DNSServiceErrorType error = kDNSServiceErr_NoError;
    bool found = false;
    uint32_t interface_index = 0;
    bool resolved = false;
    uint16_t port = 0;
    std::vector<uint8_t> txt;
    // Counts runs of the completion callback set on the service.
    int completions = 0;
};

void DNSSD_API on_register(DNSServiceRef, DNSServiceFlags flags, DNSServiceErrorType error, const char *,
                           const char *, const char *, void *context)
{
    auto *seen = static_cast<Seen *>(context);
    // Records the outcome either way, so the wait below can stop on an error as well as on
    // success.
    seen->registered = error == kDNSServiceErr_NoError;
    seen->error = error;
    dt_dnssd_reply_done(&seen->service, flags);
}

void DNSSD_API on_browse(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                         const char *name, const char *, const char *, void *context)
{
    auto *seen = static_cast<Seen *>(context);
    // Only an add of this test's own instance counts, and its interface index is kept for the
    // resolve.
    if (error == kDNSServiceErr_NoError && (flags & kDNSServiceFlagsAdd) && strcmp(name, k_instance) == 0) {
        seen->found = true;
        seen->interface_index = interface_index;
    }
    dt_dnssd_reply_done(&seen->service, flags);
}

// No dt_dnssd_reply_done here: the resolve is never attached and is driven directly by
// dt_dnssd_sdref_process_one.
void DNSSD_API on_resolve(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error, const char *,
                          const char *, uint16_t port, uint16_t txt_length, const unsigned char *txt, void *context)
{
    auto *seen = static_cast<Seen *>(context);
    if (error == kDNSServiceErr_NoError) {
        seen->resolved = true;
        // The port arrives in network byte order.
        seen->port = ntohs(port);
        seen->txt.assign(txt, txt + txt_length);
    }
}

void count_completion(void **context)
{
    // The context is handed over as a pointer to the stored context pointer, hence the
    // dereference.
    static_cast<Seen *>(*context)->completions++;
}

// The checks proper, once the daemon answers. 0 when all passed.
int exercise(const vexa::test::AvahiReport &report)
{
    aud_event_loop *loop = nullptr;
    if (aud_event_loop_new(&loop) != AUD_SUCCESS) {
        report.line("cannot make an event loop");
        return 1;
    }
    vexa::test::AvahiChecks check{report};

    // This client library has neither the version property nor shared
    // connections: asking for sharing fails, per-operation mode works.
    dt_dnssd_connection *connection = nullptr;
    // This library has no shared connection, so a shared request must fail with
    // DT_DNSSD_ERR_CONNECTION and leave connection null.
    check(dnssd_init_shared(loop, &connection, DT_DNSSD_INIT_SHARED) == DT_DNSSD_ERR_CONNECTION &&
              connection == nullptr,
          "shared initialisation reports the unknown daemon version");
    // Without a connection nothing else can run, so the failures counted so far are returned.
    if (!check(dnssd_init_shared(loop, &connection, 0) == 0 && connection && !dt_dnssd_is_shared(connection),
               "non-shared initialisation")) {
        aud_event_loop_free(loop);
        return check.failures;
    }
    dt_dnssd_service own = {};
    check(dt_dnssd_init_service(connection, &own) == DT_DNSSD_ERR_CONNECTION,
          "a connection of its own is refused by this library");

    // Publish an advert, then find and resolve it through the wrapper.
    uint8_t txt[128];
    const char *strings[] = {"arcp_vers=2.8.0", "router_info=vexa", "mf=Acme", "model=X1"};
    int txt_length = txt_build_from_strings(strings, 4, txt, sizeof(txt));
    Seen reg;
    DNSServiceRef reg_ref = nullptr;
    DNSServiceErrorType err = DNSServiceRegister(&reg_ref, 0, 0, k_instance, k_type, nullptr, nullptr, htons(k_port),
                                                 (uint16_t)(txt_length - 1), txt, on_register, &reg);
    if (check(err == kDNSServiceErr_NoError, "DNSServiceRegister: " + std::to_string(err)) &&
        check(dt_dnssd_attach_service(connection, reg_ref, &reg.service) == 0, "attach the registration")) {
        dt_dnssd_service_set_callback(&reg.service, count_completion, &reg);
        // Waits until either registered is set or error is nonzero, but passes only when
        // registration succeeded.
        check(vexa::test::runLoopUntil(loop, [&] { return reg.registered || reg.error; }) && reg.registered,
              "registration confirmed through the event loop (error " + std::to_string(reg.error) + ")");
        // Exactly one completion is expected for the single registration reply.
        check(reg.completions == 1, "the registration's completion ran once");
    }

    Seen browse;
    DNSServiceRef browse_ref = nullptr;
    err = DNSServiceBrowse(&browse_ref, 0, 0, k_type, "local", on_browse, &browse);
    if (check(err == kDNSServiceErr_NoError, "DNSServiceBrowse: " + std::to_string(err)) &&
        check(dt_dnssd_attach_service(connection, browse_ref, &browse.service) == 0, "attach the browse")) {
        check(vexa::test::runLoopUntil(loop, [&] { return browse.found; }), "the advert is found through the event loop");
    }

    // The resolve needs the interface index the browse found, so it is skipped when the browse
    // failed.
    if (browse.found) {
        Seen resolve;
        DNSServiceRef resolve_ref = nullptr;
        err = DNSServiceResolve(&resolve_ref, 0, browse.interface_index, k_instance, k_type, "local", on_resolve,
                                &resolve);
        if (check(err == kDNSServiceErr_NoError, "DNSServiceResolve: " + std::to_string(err))) {
            aud_utime timeout = {5, 0};
            // At most five process_one calls, each allowed up to 5 s, stopping early once the
            // reply arrives.
            for (int i = 0; i < 5 && !resolve.resolved; i++) {
                int r = dt_dnssd_sdref_process_one(resolve_ref, &timeout);
                check(r == 0, "dt_dnssd_sdref_process_one: " + std::to_string(r));
            }
            check(resolve.resolved && resolve.port == k_port, "resolved with the advertised port");
            arcp_txt_record arcp;
            parse_arcp_txt_record(&arcp, resolve.txt.data(), resolve.txt.size());
            // present must hold exactly these four flags; a minor version of 8 comes from "2.8.0".
            check(arcp.present == (ARCP_TXT_ARCP_VERS | ARCP_TXT_ROUTER_INFO | ARCP_TXT_MF | ARCP_TXT_MODEL) &&
                      strcmp(arcp.router_info, "vexa") == 0 && arcp.arcp_vers.minor == 8,
                  "the resolved TXT record parses");
            uint8_t length = 0;
            // Checks the library's own lookup on the same bytes: "mf" must give the 4 bytes
            // "Acme".
            const void *value =
                TXTRecordGetValuePtr((uint16_t)resolve.txt.size(), resolve.txt.data(), "mf", &length);
            check(value && length == 4 && memcmp(value, "Acme", 4) == 0, "the library finds a TXT value");
            DNSServiceRefDeallocate(resolve_ref);
        }
    }

    // The browse is released here; the registration is left for dt_dnssd_delete.
    dt_dnssd_service_release(&browse.service);
    dt_dnssd_delete(connection);  // releases the registration still attached
    aud_event_loop_free(loop);
    // Any number of failures becomes exit status 1.
    return check.failures ? 1 : 0;
}

TEST(DnssdAvahi, WrapperAgainstRealDaemon)
{
    // Skipped, not failed, where the sandbox or the daemons cannot be set up.
    vexa::test::expectPassesWithAvahi(exercise);
}

}  // namespace
