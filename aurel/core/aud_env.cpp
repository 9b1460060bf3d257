// Default and heap environments.

#include "aud_env.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "aud_platform.h"

// Zero-initialized, so refcount 0 marks a default environment that is not started, and
// aud_env_get_default returns null for it.
aud_env aud_default_env = {};

namespace {

const char k_aud_env_private_release_message[] =
    "Error: This env cannot be cleaned up using aud_env_release!\n";

bool aud_env_is_heap(const aud_env *env)
{
    // The default environment is never treated as a heap one, whatever its flags hold.
    return env != &aud_default_env && (env->flags & AUD_ENV_FLAG_HEAP);
}

// Frees the loop and then the log that env owns. The loop goes first: its
// teardown runs deferred calls that may still log. A running loop cannot
// be freed, and then nothing is.
aud_error aud_env_free_owned(aud_env *env)
{
    if ((env->flags & AUD_ENV_FLAG_OWNS_LOOP) && env->loop) {
        aud_error result = aud_event_loop_free(env->loop);
        if (result != AUD_SUCCESS) {
            return result;
        }
    }
    // The owned loop pointer is dropped together with the flag, and this also happens when the
    // flag was set but the loop was null.
    if (env->flags & AUD_ENV_FLAG_OWNS_LOOP) {
        env->loop = nullptr;
        env->flags &= ~(uint32_t)AUD_ENV_FLAG_OWNS_LOOP;
    }
    if (env->flags & AUD_ENV_FLAG_OWNS_LOG) {
        aud_log_free(env->log);
        env->log = nullptr;
        env->flags &= ~(uint32_t)AUD_ENV_FLAG_OWNS_LOG;
    }
    return AUD_SUCCESS;
}

// The first acquisition of the default environment. log null makes an owned
// one; with make_loop an owned loop is made when loop is null.
aud_error aud_env_start_default(aud_log *log, aud_event_loop *loop, bool make_loop)
{
    aud_env *env = &aud_default_env;
    uint32_t flags = 0;
    if (!log) {
        log = aud_log_new();
        if (!log) {
            return AUD_ERR_NOMEMORY;
        }
        flags |= AUD_ENV_FLAG_OWNS_LOG;
    }
    if (!loop && make_loop) {
        aud_error result = aud_event_loop_new(&loop);
        if (result != AUD_SUCCESS) {
            // When the loop cannot be made, the log made here is freed, so a failed start leaves
            // nothing behind.
            if (flags & AUD_ENV_FLAG_OWNS_LOG) {
                aud_log_free(log);
            }
            return result;
        }
        flags |= AUD_ENV_FLAG_OWNS_LOOP;
    }
    // Platform setup runs only once log and loop are in place; the flags are replaced as a whole
    // and refcount starts at 1.
    aud_platform_init();
    env->log = log;
    env->loop = loop;
    env->flags = flags;
    env->refcount = 1;
    return AUD_SUCCESS;
}

aud_error aud_env_acquire(aud_env **out, bool make_loop)
{
    if (!out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // Only the first acquisition starts the environment; later ones only count, so make_loop is
    // ignored once it is running.
    if (aud_default_env.refcount == 0) {
        aud_error result = aud_env_start_default(nullptr, nullptr, make_loop);
        if (result != AUD_SUCCESS) {
            return result;
        }
    } else {
        aud_default_env.refcount++;
    }
    *out = &aud_default_env;
    return AUD_SUCCESS;
}

aud_error aud_env_make_heap(aud_env **out, uint32_t flags, aud_log *log, bool make_log, aud_event_loop *loop,
                            bool make_loop)
{
    if (!out) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    aud_env *env = static_cast<aud_env *>(calloc(1, sizeof(aud_env)));
    if (!env) {
        return AUD_ERR_NOMEMORY;
    }
    // The caller's flags are kept and HEAP is added; a log or loop that is passed in is stored
    // without an owns flag and is never freed here.
    env->flags = flags | AUD_ENV_FLAG_HEAP;
    env->refcount = 1;
    env->log = log;
    env->loop = loop;
    if (!log && make_log) {
        env->log = aud_log_new();
        if (!env->log) {
            free(env);
            return AUD_ERR_NOMEMORY;
        }
        env->flags |= AUD_ENV_FLAG_OWNS_LOG;
    }
    if (!loop && make_loop) {
        aud_error result = aud_event_loop_new(&env->loop);
        if (result != AUD_SUCCESS) {
            // The log made above still carries its owns flag, so free_owned frees it before the
            // record is freed.
            aud_env_free_owned(env);
            free(env);
            return result;
        }
        env->flags |= AUD_ENV_FLAG_OWNS_LOOP;
    }
    *out = env;
    return AUD_SUCCESS;
}

} // namespace

// ---- Default environment ----

aud_error aud_env_acquire_default(aud_env **env)
{
    return aud_env_acquire(env, false);
}

aud_error aud_env_acquire_default_with_loop(aud_env **env)
{
    return aud_env_acquire(env, true);
}

aud_error aud_env_init_default(aud_env **out, aud_log *log, aud_event_loop *loop)
{
    // Possible only while the default is not started; log and loop are lent, a null log still gets
    // an owned one, and no loop is made.
    if (aud_default_env.refcount > 0) {
        return AUD_ERR_INVALIDSTATE;
    }
    aud_error result = aud_env_start_default(log, loop, false);
    if (result != AUD_SUCCESS) {
        return result;
    }
    if (out) {
        *out = &aud_default_env;
    }
    return AUD_SUCCESS;
}

aud_env *aud_env_get_default(void)
{
    return aud_default_env.refcount > 0 ? &aud_default_env : nullptr;
}

// ---- Heap environments ----

aud_error aud_env_new(aud_env **env, aud_log *log, aud_event_loop *loop)
{
    // Makes a log and a loop when none is passed.
    return aud_env_make_heap(env, 0, log, true, loop, true);
}

aud_error aud_env_new_with_loop(aud_env **env, aud_event_loop *loop)
{
    // No log is made, so the environment's log stays null.
    return aud_env_make_heap(env, 0, nullptr, false, loop, true);
}

aud_error aud_env_new_private(uint32_t options, aud_env **env)
{
    if (!env) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // The options choose whether a log and a loop are made; every failure is reported as NOMEMORY.
    aud_error result = aud_env_make_heap(env, AUD_ENV_FLAG_PRIVATE, nullptr, (options & AUD_ENV_OPTION_LOG) != 0,
                                         nullptr, (options & AUD_ENV_OPTION_LOOP) != 0);
    return result == AUD_SUCCESS ? AUD_SUCCESS : AUD_ERR_NOMEMORY;
}

aud_error aud_env_free(aud_env *env)
{
    // The default environment and non-heap ones are left alone; unlike aud_env_release, this runs
    // no context destructor and also frees private environments.
    if (!env || !aud_env_is_heap(env)) {
        return AUD_SUCCESS;
    }
    aud_error result = aud_env_free_owned(env);
    if (result != AUD_SUCCESS) {
        return result;
    }
    free(env);
    return AUD_SUCCESS;
}

// ---- Both kinds ----

aud_error aud_env_release(aud_env *env)
{
    if (!env) {
        return AUD_SUCCESS;
    }
    if (env == &aud_default_env) {
        if (env->refcount == 0) {
            return AUD_ERR_INVALIDSTATE;
        }
        // Only the last release of the default environment tears it down.
        if (--env->refcount > 0) {
            return AUD_SUCCESS;
        }
        // refcount is already 0 here, so lent pointers are cleared and platform cleanup runs even
        // when the loop could not be freed; that error is still returned.
        aud_error result = aud_env_free_owned(env);
        // A log or loop lent by the caller is forgotten with the acquisition.
        if (!(env->flags & AUD_ENV_FLAG_OWNS_LOG)) {
            env->log = nullptr;
        }
        if (!(env->flags & AUD_ENV_FLAG_OWNS_LOOP)) {
            env->loop = nullptr;
        }
        aud_platform_cleanup();
        return result;
    }
    // A private environment is refused here and stays allocated.
    if (env->flags & AUD_ENV_FLAG_PRIVATE) {
        fputs(k_aud_env_private_release_message, stderr);
        return AUD_ERR_INVALIDSTATE;
    }
    // A record that is neither the default nor a heap one is refused.
    if (!(env->flags & AUD_ENV_FLAG_HEAP)) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    if (env->context) {
        void *context = env->context;
        aud_env_context_destructor destructor = env->context_destructor;
        // The context fields are cleared before the destructor runs, and the destructor runs
        // before the owned log and loop are freed.
        env->context = nullptr;
        env->context_destructor = nullptr;
        if (destructor) {
            destructor(context);
        }
    }
    // When the loop cannot be freed, the environment stays allocated but its context is already
    // gone.
    aud_error result = aud_env_free_owned(env);
    if (result != AUD_SUCCESS) {
        return result;
    }
    free(env);
    return AUD_SUCCESS;
}

void aud_env_set_context(aud_env *env, void *context, aud_env_context_destructor destructor)
{
    if (!env) {
        return;
    }
    // A context that was set earlier is replaced without its destructor being called.
    env->context = context;
    env->context_destructor = destructor;
}

void *aud_env_get_context(const aud_env *env)
{
    return env ? env->context : nullptr;
}

aud_error aud_env_set_log(aud_env *env, aud_log *log)
{
    if (!env || !log) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // An owned log is freed unless it is the log being set; either way the new log counts as lent
    // and the owns flag is cleared.
    if (env->flags & AUD_ENV_FLAG_OWNS_LOG) {
        if (env->log != log) {
            aud_log_free(env->log);
        }
        env->flags &= ~(uint32_t)AUD_ENV_FLAG_OWNS_LOG;
    }
    env->log = log;
    return AUD_SUCCESS;
}

aud_error aud_env_get_host_name(char *buffer, size_t size)
{
    // A size of 0 is refused because size - 1 would wrap.
    if (!buffer || size == 0) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    // gethostname does not terminate a name it had to cut.
    if (gethostname(buffer, size) != 0) {
        // A failed lookup leaves an empty string.
        buffer[0] = '\0';
    }
    buffer[size - 1] = '\0';
    return AUD_SUCCESS;
}
