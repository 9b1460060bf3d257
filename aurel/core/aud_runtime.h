// Runtime adapter: drives an environment's event loop from an
// application's own select() loop.
//
// One pass of the application's loop:
//   aud_runtime_fdsets fds = {};                 // nfds 0, no bits
//   aud_utime timeout;
//   if (aud_runtime_get_fdsets(rt, &fds, &timeout) == AUD_SUCCESS) {
//       aud_runtime_fdsets_add(&fds, AUD_SOCKET_SET_READ, own_fd);
//       struct timeval tv = {timeout.secs, timeout.usecs};
//       if (select(fds.nfds, aud_runtime_fdset(fds.read), aud_runtime_fdset(fds.write),
//                  aud_runtime_fdset(fds.except), &tv) >= 0) {
//           aud_runtime_process_fdsets(rt, &fds);   // clears the bits it served
//           if (aud_runtime_fdsets_is_set(&fds, AUD_SOCKET_SET_READ, own_fd)) ...
//       }
//   }
//
// Ownership: the runtime borrows the environment and its loop; when the
// environment has no loop, aud_runtime_new makes one and hands it to the
// environment, which frees it. aud_runtime_free frees the handle only and
// must come before the environment goes.

#ifndef AUD_RUNTIME_H
#define AUD_RUNTIME_H

#include <stdint.h>
#include <sys/select.h>

#include "aud_env.h"
#include "aud_error.h"
#include "aud_event_loop.h"
#include "aud_utime.h"

typedef struct aud_runtime aud_runtime;

// Descriptor sets exchanged with the application. Each array has the layout
// (and alignment) of the platform's fd_set and can be handed to select().
typedef struct aud_runtime_fdsets {
    int32_t nfds; // highest descriptor + 1 over the three arrays
    alignas(fd_set) uint32_t read[AUD_FDSET_WORDS];
    alignas(fd_set) uint32_t write[AUD_FDSET_WORDS];
    alignas(fd_set) uint32_t except[AUD_FDSET_WORDS];
} aud_runtime_fdsets;

// One of the arrays above seen as the fd_set select() takes.
inline fd_set *aud_runtime_fdset(uint32_t *bits)
{
    return reinterpret_cast<fd_set *>(bits);
}

// Adds an application descriptor to one array (AUD_SOCKET_SET_READ, ...)
// and raises nfds. AUD_ERR_INVALIDPARAMETER for a descriptor outside
// 0..1023, which the arrays cannot hold.
aud_error aud_runtime_fdsets_add(aud_runtime_fdsets *fdsets, int set, int fd);

// 1 when fd's bit is set in one array, else 0 (also for descriptors the
// arrays cannot hold).
int aud_runtime_fdsets_is_set(const aud_runtime_fdsets *fdsets, int set, int fd);

typedef void (*aud_runtime_change_callback)(aud_runtime *runtime, void *context);

aud_error aud_runtime_new(aud_env *env, aud_runtime **runtime);

// AUD_ERR_NOTINITIALISED for null (and nothing happens).
aud_error aud_runtime_free(aud_runtime *runtime);

// ORs the loop's descriptors into fdsets (nothing is cleared) and writes
// the time until the loop's next timer into timeout (at most 60 s, zero
// when deferred calls wait). Either may be null.
aud_error aud_runtime_get_fdsets(aud_runtime *runtime, aud_runtime_fdsets *fdsets, aud_utime *timeout);

// After select(): runs the callbacks of ready loop descriptors (clearing
// their bits; the application's own bits stay), then deferred calls, due
// timers and the deferred calls those queued. fdsets may be null.
// AUD_ERR_INVALIDSTATE when called from a callback it runs.
aud_error aud_runtime_process_fdsets(aud_runtime *runtime, aud_runtime_fdsets *fdsets);

// A zero-timeout select() over the loop's own descriptors, then the same
// pending work.
aud_error aud_runtime_poll(aud_runtime *runtime);

aud_event_loop *aud_runtime_get_event_loop(const aud_runtime *runtime);

// True when the loop's registrations changed since the last export.
int aud_runtime_sockets_changed(const aud_runtime *runtime);

// Installs the loop's change hook; callback(runtime, context) is called
// while forwarding is enabled.
aud_error aud_runtime_set_change_callback(aud_runtime *runtime, aud_runtime_change_callback callback,
                                          void *context);
aud_error aud_runtime_enable_change_callback(aud_runtime *runtime, int enable);

// The change hook the runtime installs on its loop.
void aud_runtime_on_loop_change(aud_event_loop *loop, void *context, uint32_t mask);

#endif
