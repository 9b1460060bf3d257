// What the event loop and its timers know of each other.
//
// The loop owns one timer set and asks it for the earliest deadline and to
// fire what is due; the timers tell the loop when a new timer becomes the
// earliest one, so that an application driving the loop can shorten its
// wait.

#ifndef AUD_TIMERS_INTERNAL_H
#define AUD_TIMERS_INTERNAL_H

#include "aud_error.h"
#include "aud_event_loop.h"
#include "aud_utime.h"

typedef struct aud_timer_set aud_timer_set;

// Null when memory runs out.
aud_timer_set *aud_timer_set_new(void);

// Frees every timer still scheduled, then the set; null is harmless.
void aud_timer_set_free(aud_timer_set *timer_set);

// The loop to tell of a new earliest timer, or null for none.
void aud_timer_set_set_hook_target(aud_timer_set *timer_set, aud_event_loop *loop);

// True while a firing pass runs.
bool aud_timer_set_firing(const aud_timer_set *timer_set);

// The earliest deadline, or null when no timer is scheduled.
const aud_utime *aud_timer_set_earliest(const aud_timer_set *timer_set);

// Fires every timer due at now; AUD_ERR_INVALIDSTATE when the set was found
// inconsistent at the end of the pass.
aud_error aud_timer_set_fire_due(aud_timer_set *timer_set, const aud_utime *now);

// ---- Provided by the loop ----

// The loop's timer set; null once the loop is being torn down.
aud_timer_set *aud_event_loop_timer_set(aud_event_loop *loop);

// Calls the change hook with AUD_EVENT_LOOP_CHANGE_TIMERS unless the loop
// runs or the hook already runs.
void aud_event_loop_report_timer_change(aud_event_loop *loop);

#endif
