// Duplicate filter of a conmon channel: a redundant Aurel interface delivers
// the same message once per network, and only the first copy within the
// window may reach the application.
//
// A ring of entries keyed by the sender's instance id and the message's
// sequence number; the caller hands in the time, so tests can move it.

#ifndef CONMON_MESSAGE_CACHE_H
#define CONMON_MESSAGE_CACHE_H

#include <stdint.h>

#include "aud_socket.h"
#include "aud_utime.h"
#include "conmon_message_head.h"
#include "conmon_network_types.h"

#define CONMON_MESSAGE_CACHE_ENTRIES 32
#define CONMON_MESSAGE_CACHE_WINDOW_SECS 2

typedef struct conmon_message_cache_entry {
    uint16_t seqnum;
    conmon_instance_id instance_id;
    uint16_t network_mask;  // bit n: seen on network n; 0 marks a free entry
    aud_sockaddr sources[CONMON_MAX_NETWORKS];
    aud_utime time;
} conmon_message_cache_entry;

typedef struct conmon_message_cache {
    uint16_t count;
    uint16_t window_secs;
    uint16_t next;
    conmon_message_cache_entry entries[CONMON_MESSAGE_CACHE_ENTRIES];
} conmon_message_cache;

void conmon_message_cache_init(conmon_message_cache *cache);
// 1 when the message is new (and is now remembered), 0 for a copy of one
// seen within the window. A network id of 2 or more is kept in the mask
// but its source is not stored.
int conmon_message_cache_check(conmon_message_cache *cache, const conmon_instance_id *sender, uint16_t seqnum,
                               unsigned int network, const aud_sockaddr *source, const aud_utime *now);

#endif
