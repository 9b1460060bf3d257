// The duplicate filter of a channel: one copy per sender and sequence
// number within the 2 s window, on any network, in a ring of 32 entries.

#include <string.h>

#include <gtest/gtest.h>

#include "conmon_message_cache.h"

namespace {

// Drives conmon_message_cache_check, which returns 1 for a copy to keep and 0 for a duplicate,
// through timed sequences on a freshly initialised cache. Times come from at as offsets from a
// fixed base second. Senders come from sender: one fixed eight-byte id that differs only in the
// process number. The cases cover the window, the ring replacing its oldest entry, and the
// per-network record of sources.
aud_utime at(int32_t secs, int32_t usecs = 0)
{
    aud_utime t = {1000 + secs, usecs};
    return t;
}

conmon_instance_id sender(uint16_t process)
{
    conmon_instance_id id = {{0, 0x1d, 0xc1, 1, 2, 3, 4, 5}, process};
    return id;
}

TEST(ConmonMessageCache, OneCopyPerSenderAndSequenceWithinTheWindow)
{
    // The last two rows show the window restarting: the copy at 2.5 s is more than 2 s after the
    // entry at 0 and is kept as new, while the copy at 4.4 s is only 1.9 s after it and is
    // dropped.
    const struct {
        const char *name;
        uint16_t process;
        uint16_t seqnum;
        unsigned int network;
        aud_utime now;
        int expected;
    } steps[] = {
        {"first copy", 1, 7, 0, at(0), 1},
        {"second network 1.5 s later", 1, 7, 1, at(1, 500000), 0},
        {"same network again", 1, 7, 0, at(1, 999999), 0},
        {"another sender", 2, 7, 0, at(1, 999999), 1},
        {"another sequence number", 1, 8, 0, at(1, 999999), 1},
        {"2.5 s after the first", 1, 7, 1, at(2, 500000), 1},
        {"window counted from the new entry", 1, 7, 0, at(4, 400000), 0},
    };
    conmon_message_cache cache;
    conmon_message_cache_init(&cache);
    for (const auto &step : steps) {
        conmon_instance_id id = sender(step.process);
        EXPECT_EQ(step.expected, conmon_message_cache_check(&cache, &id, step.seqnum, step.network, NULL, &step.now))
            << step.name;
    }
}

TEST(ConmonMessageCache, RingOf32Entries)
{
    conmon_message_cache cache;
    conmon_message_cache_init(&cache);
    conmon_instance_id id = sender(1);
    aud_utime now = at(0);
    for (uint16_t seqnum = 0; seqnum < 32; seqnum++)
        ASSERT_EQ(1, conmon_message_cache_check(&cache, &id, seqnum, 0, NULL, &now));
    // Sequence 0 is still held after 32 entries, so its copy on network 1 is dropped.
    EXPECT_EQ(0, conmon_message_cache_check(&cache, &id, 0, 1, NULL, &now));
    ASSERT_EQ(1, conmon_message_cache_check(&cache, &id, 32, 0, NULL, &now));  // overwrites the first
    // Once 32 has overwritten the oldest slot, sequence 0 is unknown and is accepted again.
    EXPECT_EQ(1, conmon_message_cache_check(&cache, &id, 0, 1, NULL, &now));
}

TEST(ConmonMessageCache, KeepsSourcesPerNetworkOnly)
{
    conmon_message_cache cache;
    conmon_message_cache_init(&cache);
    conmon_instance_id id = sender(1);
    aud_utime now = at(0);
    aud_sockaddr a, b;
    aud_sockaddr_set_inet(&a, 0x0100000A, 1);
    aud_sockaddr_set_inet(&b, 0x0200000A, 2);
    ASSERT_EQ(1, conmon_message_cache_check(&cache, &id, 5, 0, &a, &now));
    // The same sender and number on network 1 is dropped, but b is still kept as that network's
    // source.
    ASSERT_EQ(0, conmon_message_cache_check(&cache, &id, 5, 1, &b, &now));
    // A network id past the table is counted but stores nothing.
    ASSERT_EQ(0, conmon_message_cache_check(&cache, &id, 5, 40, &b, &now));
    // Bits 0 and 1 mark networks 0 and 1; network 40 sets only the high bit 0x8000 and stores no
    // source.
    EXPECT_EQ(0x8003, cache.entries[0].network_mask);
    EXPECT_TRUE(aud_sockaddr_equals(&a, &cache.entries[0].sources[0]));
    EXPECT_TRUE(aud_sockaddr_equals(&b, &cache.entries[0].sources[1]));
}

} // namespace
