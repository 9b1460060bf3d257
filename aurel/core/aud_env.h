// Environment every Aurel API object is created with: the logger and the
// event loop it uses, and one context pointer for the environment's owner.
//
// There is one process-wide default environment, reference counted, and any
// number of heap environments. Objects made on an environment must be
// deleted before it.
//
// Ownership: a heap environment frees the log and loop it owns (flags
// AUD_ENV_FLAG_OWNS_LOG / AUD_ENV_FLAG_OWNS_LOOP) when released or freed; a
// log or loop handed in stays the caller's. A private environment refuses
// aud_env_release; its owner frees it with aud_env_free.

#ifndef AUD_ENV_H
#define AUD_ENV_H

#include <stddef.h>
#include <stdint.h>

#include "aud_error.h"
#include "aud_event_loop.h"
#include "aud_log.h"

enum aud_env_flag {
    AUD_ENV_FLAG_HEAP = 1,
    AUD_ENV_FLAG_OWNS_LOG = 2,
    AUD_ENV_FLAG_OWNS_LOOP = 4,
    AUD_ENV_FLAG_PRIVATE = 8
};

// Options of aud_env_new_private: what the environment makes and owns.
enum aud_env_option {
    AUD_ENV_OPTION_LOG = 2,
    AUD_ENV_OPTION_LOOP = 4
};

typedef void (*aud_env_context_destructor)(void *context);

typedef struct aud_env {
    void *context;
    aud_env_context_destructor context_destructor;
    aud_log *log;
    aud_event_loop *loop;
    uint32_t refcount; // acquisitions of the default environment; 1 for heap ones
    uint32_t flags;
} aud_env;

// The process-wide default environment; acquired while refcount > 0.
extern aud_env aud_default_env;

// ---- Default environment ----

// Counts an acquisition; the first one seeds the platform and makes a log
// that the environment owns.
aud_error aud_env_acquire_default(aud_env **env);

// As aud_env_acquire_default; the first acquisition also makes an owned
// event loop. A later call does not add a loop.
aud_error aud_env_acquire_default_with_loop(aud_env **env);

// First acquisition with the caller's log (null: an owned one is made) and
// loop (may be null), neither owned. AUD_ERR_INVALIDSTATE when the default
// environment is already acquired.
aud_error aud_env_init_default(aud_env **env, aud_log *log, aud_event_loop *loop);

// The default environment while acquired, else null.
aud_env *aud_env_get_default(void);

// ---- Heap environments ----

// A missing log or loop is made and owned.
aud_error aud_env_new(aud_env **env, aud_log *log, aud_event_loop *loop);

// No log; the given loop, or an owned new one.
aud_error aud_env_new_with_loop(aud_env **env, aud_event_loop *loop);

// options: AUD_ENV_OPTION_LOG and/or AUD_ENV_OPTION_LOOP.
aud_error aud_env_new_private(uint32_t options, aud_env **env);

// Frees a heap environment with the log and loop it owns, whatever its
// count and without calling the context destructor. Null and the default
// environment are ignored. AUD_ERR_INVALIDSTATE (nothing freed) while its
// loop is running.
aud_error aud_env_free(aud_env *env);

// ---- Both kinds ----

// Default: one acquisition less; the last frees what it owns. Heap: calls
// the context destructor, frees owned loop and log and the record. Private
// environments are refused with a message on stderr.
aud_error aud_env_release(aud_env *env);

void aud_env_set_context(aud_env *env, void *context, aud_env_context_destructor destructor);
void *aud_env_get_context(const aud_env *env);

// Replaces the log; an owned one is freed first. The new one is not owned.
aud_error aud_env_set_log(aud_env *env, aud_log *log);

// gethostname into buffer (always NUL-terminated).
aud_error aud_env_get_host_name(char *buffer, size_t size);

#endif
