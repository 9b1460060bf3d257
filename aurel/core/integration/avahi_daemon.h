// A real mDNS daemon (avahi) for the integration tests, run with its own
// D-Bus system bus in a private mount and network namespace so that nothing
// of the host is touched. Every test that needs the daemon shares this one
// set-up; its own checks go in the exercise it passes.

#ifndef AVAHI_DAEMON_H
#define AVAHI_DAEMON_H

#include <functional>
#include <string>

#include "aud_event_loop.h"

namespace vexa::test {

// Lines for the test's report, written to a pipe that outlives the sandbox.
struct AvahiReport {
    int fd;
    void line(const std::string &text) const;
};

// The checks of an exercise: each failed one is reported and counted.
struct AvahiChecks {
    const AvahiReport &report;
    int failures = 0;
    bool operator()(bool ok, const std::string &what);
};

// Runs exercise in the sandbox once the daemon answers and expects it to
// answer 0 (it reports what failed on report). The running test is skipped,
// with the reason, where the sandbox or the daemon cannot be set up (no
// root, no namespaces, no daemons, no veth).
void expectPassesWithAvahi(const std::function<int(const AvahiReport &)> &exercise);

// Runs loop until done() holds, for at most 10 s; false when it never did
// or the loop failed.
bool runLoopUntil(aud_event_loop *loop, const std::function<bool()> &done);

}  // namespace vexa::test

#endif
