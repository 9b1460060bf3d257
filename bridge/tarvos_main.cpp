// tarvos and tarvos-lite, the serial bridge, from one source: start-up (the
// Aurel manager, the serial line with its request handlers and the switch
// control), then one single-threaded select() loop over the Aurel API's
// sockets and the serial line for the life of the process. tarvos-lite
// (BRIDGE_SWITCHLESS) has no switch port watch in its loop.
//
// The program reads no command line, installs no signal handlers and leaves
// the loop never: only a start-up failure ends it, with -1 (exit status 255).

#include <stdio.h>
#include <sys/select.h>

#include "app_util.h"
#include "aurelmngr.h"
#include "ssapi.h"
#include "sshndlr.h"
#include "sslink.h"
#if !BRIDGE_SWITCHLESS
#include "switch.h"
#endif

#ifndef BRIDGE_SWITCHLESS
#error "the bridge's main is built once per bridge build: BRIDGE_SWITCHLESS must be 0 or 1"
#endif

namespace {

// The loop looks at the serial line, the port watch and the manager's tick
// at least once a second, whatever the Aurel API's next timer is.
const aud_utime k_main_pass_timeout = {1, 0};

aud_error main_GetLastError(void)
{
    return util_GetLastError();
}

void main_FdSetClear(aud_runtime_fdsets *set)
{
    util_FdSetClear(set);
}

void main_FdSetAdd(aud_runtime_fdsets *set, int fd)
{
    (void)util_FdSetAdd(set, fd);
}

// One pass of the loop. The runtime is asked for anew on every pass: a
// rename closes and reopens every Aurel API object from inside a request
// handler, and while a failed reopen is retried there is none, so the pass
// then waits on the serial line alone.
void main_Pass(int uart)
{
    aud_runtime *runtime = aurelmngr_GetRuntime();
    aud_runtime_fdsets set;
    main_FdSetClear(&set);
    aud_utime timeout = k_main_pass_timeout;
    if (runtime && aud_runtime_get_fdsets(runtime, &set, &timeout) != AUD_SUCCESS)
        return;
    main_FdSetAdd(&set, uart);
    util_CapPassTimeout(&timeout);

    struct timeval tv = {timeout.secs, timeout.usecs};
    int ready = select(set.nfds, aud_runtime_fdset(set.read), aud_runtime_fdset(set.write), NULL, &tv);
    if (ready < 0) {
        aud_error error = main_GetLastError();
        printf("Error processing sockets: %s (%d)\n", aud_error_get_name(error), error);
        return;
    }

    // The Aurel API's callbacks first, then the requests of the same pass.
    if (runtime)
        aud_runtime_process_fdsets(runtime, &set);
    if (ready > 0 && aud_runtime_fdsets_is_set(&set, AUD_SOCKET_SET_READ, uart))
        sslink_Receive();
#if !BRIDGE_SWITCHLESS
    switch_PollPortLinks();
#endif
    aurelmngr_Tick();
}

} // namespace

int main()
{
    // Each log line reaches its file as it is written, also when the
    // program is stopped.
    setvbuf(stdout, NULL, _IOLBF, 0);

    if (aurelmngr_Open() != 0) {
        printf("ERROR: aurelmngr_Open() failed\n");
        return -1;
    }
    if (sshndlr_Init() != 0) {
        printf("ERROR: sshndlr_Init() failed\n");
        aurelmngr_Close();
        return -1;
    }
    int uart = ssapi_GetFileDesc();
    if (uart < 0) {
        printf("ERROR: ssapi_GetFileDesc() failed\n");
        aurelmngr_Close();
        ssapi_Close();
        return -1;
    }

    for (;;)
        main_Pass(uart);
}
