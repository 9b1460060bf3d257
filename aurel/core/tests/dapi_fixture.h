// Shared fixture of the dapi, domain handler and lookup tests: a stand-in
// proxy in a temporary directory, a dapi object pointed at it, the
// application's select() loop driving the dapi's runtime, and a record of
// the domain handler's events and of component events.
#pragma once

#include "aurel_domain_handler.h"
#include "dapi.h"
#include "fake_millau_proxy.h"
#include "millau_messages.h"
#include "test_support.h"
#include "ddp_domain_messages.h"

#include <gtest/gtest.h>

#include <sys/select.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dapi_test {

using vexa::test::DomainId;
using vexa::test::FakeMillauProxy;
using vexa::test::ProxyPacket;
using vexa::test::ProxyUpdate;

// Built by a lambda because fill() needs an existing object; every byte of this id is 0xFF.
inline const DomainId kAdhocId = [] {
    DomainId id;
    id.fill(0xFF);
    return id;
}();
inline const DomainId kStudioId = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
inline const DomainId kZeroId = {};

// A snapshot taken inside the handler's callback: only flags come from the event itself; state,
// domain, name, mask (the remote permissions) and policy (the domain policy) are read from the
// handler at that moment, so later changes never alter a recorded entry.
struct HandlerEvent {
    uint32_t flags;
    int state;
    DomainId domain;
    std::string name;
    uint32_t mask;
    uint32_t policy;
};

// Copied out of the event during the callback; component is kept only to tell components apart and
// may already be deleted when a test reads the record.
struct ComponentEvent {
    dapi_component *component;
    uint32_t type;
    DomainId domain;
    uint32_t accessPolicy;
    uint32_t domainPolicy;
    uint32_t ddmState;
};

// bytes must point to at least id.size() readable bytes; both the handler's current domain id and
// a component event's domain id are turned into a DomainId this way.
inline DomainId toId(const uint8_t *bytes)
{
    DomainId id{};
    std::memcpy(id.data(), bytes, id.size());
    return id;
}

class DapiFixture : public ::testing::Test {
protected:
    void SetUp() override { proxy = std::make_unique<FakeMillauProxy>(proxyPath()); }

    // Components are deleted before the dapi whose component table they were made from.
    void TearDown() override
    {
        for (dapi_component *c : components) {
            dapi_component_delete(c);
        }
        components.clear();
        dapi_delete(d);
    }

    std::string proxyPath() const { return dir.file("millau_proxy"); }

    // Creates the dapi against the stand-in and installs the event record.
    aud_error create()
    {
        dapi_config *config = dapi_config_new();
        EXPECT_NE(config, nullptr);
        aurel_domain_handler_config_set_millau_path(dapi_config_get_domain_handler_config(config),
                                                    proxyPath().c_str());
        aud_error result = dapi_new_config(config, &d);
        dapi_config_free(config);
        // handler and the callback are set only when creation succeeded; state(), internalState()
        // and the event record all rely on a create() that returned AUD_SUCCESS.
        if (result == AUD_SUCCESS) {
            handler = dapi_get_domain_handler(d);
            aurel_domain_handler_set_context(handler, this);
            aurel_domain_handler_set_event_callback(handler, &DapiFixture::onHandlerEvent);
        }
        return result;
    }

    // The fixture is found again through the context that create() set on the handler; a NULL
    // domain name is stored as an empty string because std::string cannot be built from NULL.
    static void onHandlerEvent(const aurel_domain_handler_event *event)
    {
        aurel_domain_handler *h = aurel_domain_handler_event_get_handler(event);
        auto *self = static_cast<DapiFixture *>(aurel_domain_handler_get_context(h));
        const char *name = aurel_domain_handler_get_current_domain_name(h);
        self->events.push_back({aurel_domain_handler_event_get_flags(event), aurel_domain_handler_get_state(h),
                                toId(aurel_domain_handler_get_current_domain_id(h)), name ? name : "",
                                aurel_domain_handler_get_remote_permissions(h),
                                aurel_domain_handler_get_domain_policy(h)});
    }

    // The context is the this pointer given to dapi_component_new in addComponent; after
    // recording, the optional onEvent hook lets a test act from inside the callback.
    static void onComponentEvent(dapi_component *component, const dapi_component_event *event)
    {
        auto *self = static_cast<DapiFixture *>(dapi_component_get_context(component));
        self->componentEvents.push_back({component, dapi_component_event_get_type(event),
                                         toId(dapi_component_event_get_domain_id(event)),
                                         dapi_component_event_get_access_policy(event),
                                         dapi_component_event_get_domain_policy(event),
                                         dapi_component_event_get_ddm_state(event)});
        if (self->onEvent) {
            self->onEvent(component, event);
        }
    }

    // Each message is recorded as a {port id, opcode} pair before the optional onMessageHook runs.
    static void onMessage(const dapi_message *message, void *context)
    {
        auto *self = static_cast<DapiFixture *>(context);
        const ddp_message *m = dapi_message_get_ddp_message(message);
        self->messages.push_back({dapi_port_get_id(dapi_message_get_port(message)), m->opcode});
        if (self->onMessageHook) {
            self->onMessageHook(message);
        }
    }

    // Only components that were actually created are tracked, so TearDown deletes exactly those.
    dapi_component *addComponent(bool eventsEnabled = true)
    {
        dapi_component *c =
            dapi_component_new(dapi_get_component_table(d), this, &DapiFixture::onComponentEvent, &DapiFixture::onMessage);
        if (c) {
            dapi_component_set_events_enabled(c, eventsEnabled);
            components.push_back(c);
        }
        return c;
    }

    // Removing the pointer from the list before deleting keeps TearDown from deleting it a second
    // time; a component the list does not hold is still deleted.
    void removeComponent(dapi_component *c)
    {
        for (auto it = components.begin(); it != components.end(); ++it) {
            if (*it == c) {
                components.erase(it);
                break;
            }
        }
        dapi_component_delete(c);
    }

    // One pass of an application's own select() loop over the dapi's runtime.
    void pass(int32_t maxUsecs = 10000)
    {
        aud_runtime *rt = dapi_get_runtime(d);
        aud_runtime_fdsets fds = {};
        aud_utime timeout = {0, 0};
        ASSERT_EQ(aud_runtime_get_fdsets(rt, &fds, &timeout), AUD_SUCCESS);
        // Caps the wait at maxUsecs so a distant timer cannot stall pump(): if the runtime asks
        // for 2 s, this pass selects for only 10 ms by default.
        if (timeout.secs > 0 || timeout.usecs > maxUsecs) {
            timeout = {0, maxUsecs};
        }
        timeval tv = {timeout.secs, timeout.usecs};
        // When select() fails the fd sets are not processed, and this pass does nothing.
        if (select(fds.nfds, aud_runtime_fdset(fds.read), aud_runtime_fdset(fds.write),
                   aud_runtime_fdset(fds.except), &tv) >= 0) {
            aud_runtime_process_fdsets(rt, &fds);
        }
    }

    // The predicate is checked before every pass, so it returns true at once if it already holds,
    // and false only after the limit (3 s by default) has passed with each pass waiting at most 10
    // ms.
    bool pump(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            pass();
        }
        return true;
    }

    // The predicate is never true, so this always runs the loop for about 100 ms, and pump's false
    // result is ignored.
    void settle() { pump([] { return false; }, std::chrono::milliseconds(100)); }

    int state() const { return aurel_domain_handler_get_state(handler); }
    int internalState() const { return aurel_domain_handler_get_internal_state(handler); }

    bool waitConnected() { return pump([&] { return state() == AUREL_DOMAIN_HANDLER_STATE_CONNECTED; }); }

    // Fires the dapi loop's timers as if the clock read `at`, then lets the
    // datagrams that caused settle.
    void fireAt(const aud_utime &at)
    {
        // Timers due at or before at fire first; deferred work queued by them runs next.
        ASSERT_EQ(aud_event_loop_fire_due(dapi_get_env(d)->loop, &at), AUD_SUCCESS);
        aud_event_loop_run_deferred(dapi_get_env(d)->loop);
    }

    static aud_utime now()
    {
        aud_utime t;
        aud_utime_now(&t);
        return t;
    }

    static aud_utime plus(aud_utime t, int32_t secs, int32_t usecs = 0) { return aud_utime_add(t, {secs, usecs}); }

    // The proxy stops answering keepalives and the keepalive timer fires
    // past its five unanswered sends: the millau link drops. Returns the
    // clock the timers were last fired at.
    aud_utime dropProxyLink()
    {
        // Each of the six steps moves the clock 7.001 s further, so the last firing is at now +
        // 42.006 s.
        proxy->setAnswerKeepalives(false);
        aud_utime t = now();
        for (int i = 0; i < 6; ++i) {
            t = plus(t, 7, 1000);
            fireAt(t);
        }
        return t;
    }

    // No dapi and a fresh proxy at the same path, for a table of cases that
    // each create their own.
    void restartProxy()
    {
        // Same teardown order as TearDown; d and handler are nulled so that the later TearDown
        // does not delete the same dapi again.
        for (dapi_component *c : components) {
            dapi_component_delete(c);
        }
        components.clear();
        dapi_delete(d);
        d = nullptr;
        handler = nullptr;
        events.clear();
        componentEvents.clear();
        proxy.reset();
        proxy = std::make_unique<FakeMillauProxy>(proxyPath());
    }

    // An update that enrols the device in the studio domain with its DDM
    // connected.
    static ProxyUpdate enrolledUpdate()
    {
        ProxyUpdate update;
        update.enrolled = true;
        update.ddmConnected = true;
        update.domainId = kStudioId;
        update.domainName = "studio";
        update.remoteAccessLevel = 2;
        return update;
    }

    size_t registers() const
    {
        return proxy->countOpcode(k_aurel_domain_opcode_policy_register, DDP_PACKET_KIND_REQUEST);
    }

    // ORs the flags of every recorded event, so a test can check that a flag appeared at any point
    // regardless of order; 0 when no event was recorded.
    uint32_t allEventFlags() const
    {
        uint32_t flags = 0;
        for (const auto &e : events) {
            flags |= e.flags;
        }
        return flags;
    }

    vexa::test::TempDir dir;
    std::unique_ptr<FakeMillauProxy> proxy;
    dapi *d = nullptr;
    aurel_domain_handler *handler = nullptr;
    std::vector<dapi_component *> components;
    std::vector<HandlerEvent> events;
    std::vector<ComponentEvent> componentEvents;
    std::vector<std::pair<uint16_t, uint16_t>> messages;  // {port id, opcode}
    std::function<void(dapi_component *, const dapi_component_event *)> onEvent;
    std::function<void(const dapi_message *)> onMessageHook;
};

} // namespace dapi_test
