// Duplicate filter of a conmon channel.

#include "conmon_message_cache.h"

#include <string.h>

namespace {

const unsigned int k_mask_bits = 16;

// Maps a network id to its mask bit; ids of 16 or more share the top bit 0x8000, so the result is
// never 0 and a used entry never looks free.
uint16_t conmon_message_cache_bit(unsigned int network)
{
    return network < k_mask_bits ? (uint16_t)(1u << network) : 0x8000u;
}

void conmon_message_cache_store_source(conmon_message_cache_entry *entry, unsigned int network,
                                       const aud_sockaddr *source)
{
    // Only ids below CONMON_MAX_NETWORKS have a sources slot; a NULL source leaves that slot
    // unchanged.
    if (network < CONMON_MAX_NETWORKS && source)
        entry->sources[network] = *source;
}

} // namespace

void conmon_message_cache_init(conmon_message_cache *cache)
{
    memset(cache, 0, sizeof(*cache));
    cache->count = CONMON_MESSAGE_CACHE_ENTRIES;
    cache->window_secs = CONMON_MESSAGE_CACHE_WINDOW_SECS;
}

int conmon_message_cache_check(conmon_message_cache *cache, const conmon_instance_id *sender, uint16_t seqnum,
                               unsigned int network, const aud_sockaddr *source, const aud_utime *now)
{
    for (uint16_t i = 0; i < cache->count; i++) {
        conmon_message_cache_entry *entry = &cache->entries[i];
        if (!entry->network_mask || entry->seqnum != seqnum)
            continue;
        // A NULL sender matches any stored instance id, so the sequence number alone decides.
        if (sender && !conmon_instance_id_equals(&entry->instance_id, sender))
            continue;
        aud_utime until = entry->time;
        until.secs += cache->window_secs;
        // Example: an entry stored at 10 s with the 2 s window makes a copy at 11.9 s a duplicate,
        // while at 12 s it no longer matches.
        if (aud_utime_compare(now, &until) < 0) {
            entry->network_mask |= conmon_message_cache_bit(network);
            conmon_message_cache_store_source(entry, network, source);
            return 0;
        }
    }
    // No match within the window: the slot at next is overwritten, oldest first, even when it
    // still holds a live entry of another message.
    conmon_message_cache_entry *entry = &cache->entries[cache->next];
    memset(entry, 0, sizeof(*entry));
    entry->seqnum = seqnum;
    entry->network_mask = conmon_message_cache_bit(network);
    conmon_message_cache_store_source(entry, network, source);
    entry->time = *now;
    if (sender)
        entry->instance_id = *sender;
    cache->next = (uint16_t)((cache->next + 1) % cache->count);
    return 1;
}
