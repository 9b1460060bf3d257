// Time values and the intrusive list.

#include <string.h>
#include <time.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "aud_list.h"
#include "aud_utime.h"

namespace {

::testing::AssertionResult utimeIs(aud_utime actual, int32_t secs, int32_t usecs)
{
    // Both fields are compared exactly, so an unnormalised result such as {1, 1500000} in place of
    // {2, 500000} fails with both pairs printed.
    if (actual.secs == secs && actual.usecs == usecs) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "{" << actual.secs << ", " << actual.usecs << "} != {" << secs << ", "
                                         << usecs << "}";
}

// ---- Time arithmetic ----

TEST(Utime, NormaliseCarriesWholeSeconds)
{
    // Every whole million of microseconds moves into secs: {3, 3000001} carries three seconds to
    // give {6, 1}, while 999999 stays below the carry.
    struct Case {
        aud_utime in;
        aud_utime out;
    } cases[] = {
        {{1, 1500000}, {2, 500000}},
        {{0, 999999}, {0, 999999}},
        {{0, 1000000}, {1, 0}},
        {{3, 3000001}, {6, 1}},
    };
    for (const Case &c : cases) {
        aud_utime t = c.in;
        aud_utime_normalise(&t);
        EXPECT_TRUE(utimeIs(t, c.out.secs, c.out.usecs)) << c.in.secs << "," << c.in.usecs;
    }
}

TEST(Utime, AddCarriesAndSubBorrows)
{
    // {1, 600000} plus {2, 500000} has 1100000 microseconds, which carries one second into {4,
    // 100000}; the second case shows an addend that is itself unnormalised is carried too.
    // Subtraction borrows a second when the microseconds would go negative: 100000 less 600000
    // gives {2, 500000}.
    EXPECT_TRUE(utimeIs(aud_utime_add({1, 600000}, {2, 500000}), 4, 100000));
    EXPECT_TRUE(utimeIs(aud_utime_add({1, 0}, {0, 2500000}), 3, 500000));
    EXPECT_TRUE(utimeIs(aud_utime_sub({5, 100000}, {2, 600000}), 2, 500000));
    EXPECT_TRUE(utimeIs(aud_utime_sub({5, 700000}, {2, 600000}), 3, 100000));
    EXPECT_TRUE(utimeIs(aud_utime_sub({5, 0}, {5, 0}), 0, 0));
}

TEST(Utime, CompareBySecondsThenMicroseconds)
{
    aud_utime a = {10, 5};
    aud_utime b = {10, 6};
    aud_utime c = {11, 0};
    // Only the sign of the comparison is tested, not its magnitude.
    EXPECT_LT(aud_utime_compare(&a, &b), 0);
    EXPECT_GT(aud_utime_compare(&c, &b), 0);
    EXPECT_EQ(aud_utime_compare(&a, &a), 0);
    EXPECT_LT(aud_utime_compare(&AUD_UTIME_ZERO, &a), 0);
}

TEST(Utime, NowIsTheWallClock)
{
    aud_utime now;
    ASSERT_EQ(aud_utime_now(&now), AUD_SUCCESS);
    // A one-second tolerance covers the two clock reads straddling a second boundary.
    EXPECT_LE(std::abs((long)now.secs - (long)time(nullptr)), 1);
    EXPECT_GE(now.usecs, 0);
    EXPECT_LT(now.usecs, 1000000);
}

TEST(Utime, SleepRefusesNegativeAndReturnsAtOnceForZero)
{
    aud_utime zero = {0, 0};
    // steady_clock is used for the timing so a change to the wall clock cannot distort it.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aud_utime_sleep(&zero), AUD_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    // A negative value in either field, or a null pointer, is refused.
    aud_utime negative_secs = {-1, 0};
    aud_utime negative_usecs = {0, -1};
    EXPECT_EQ(aud_utime_sleep(&negative_secs), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_utime_sleep(&negative_usecs), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_utime_sleep(nullptr), AUD_ERR_INVALIDPARAMETER);

    aud_utime short_sleep = {0, 20000};
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(aud_utime_sleep(&short_sleep), AUD_SUCCESS);
    // Only a lower bound is checked: a sleep may overrun but must not come back early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Utime, ToTextIsCtimeOfTheSeconds)
{
    char buffer[AUD_UTIME_TEXT_SIZE];
    char expected[AUD_UTIME_TEXT_SIZE];
    // One year of seconds after the epoch; the 123 microseconds are dropped, so the text must
    // equal ctime_r of the seconds alone, newline included.
    aud_utime t = {86400 * 365, 123};
    time_t secs = t.secs;
    ctime_r(&secs, expected);
    EXPECT_STREQ(aud_utime_to_text(&t, buffer), expected);
    // Null means now: the same text length as any ctime line.
    EXPECT_EQ(strlen(aud_utime_to_text(nullptr, buffer)), 25u);
}

TEST(Utime, FixedTimeRoundTrips)
{
    // The fixed time keeps seconds above the low 10 bits and a 1024th fraction in them: 512/1024
    // is half a second, giving 500000 microseconds and 500000000 nanoseconds.
    aud_fixed_time fixed = (1000u << 10) | 512u; // 1000.5 s
    aud_utime u;
    aud_ntime n;
    aud_fixed_time_to_utime(fixed, &u);
    aud_fixed_time_to_ntime(fixed, &n);
    EXPECT_TRUE(utimeIs(u, 1000, 500000));
    EXPECT_EQ(n.secs, 1000);
    EXPECT_EQ(n.nsecs, 500000000);

    aud_fixed_time now;
    ASSERT_EQ(aud_fixed_time_now(&now), AUD_SUCCESS);
    aud_fixed_time_to_utime(now, &u);
    // Whatever the clock gives, the converted fraction must stay below one second.
    EXPECT_LT(u.usecs, 1000000);

    aud_ntime nnow;
    ASSERT_EQ(aud_ntime_now(&nnow), AUD_SUCCESS);
    EXPECT_LT(nnow.nsecs, 1000000000);
    // A sleep shorter than a microsecond is still accepted.
    aud_ntime tiny = {0, 999};
    EXPECT_EQ(aud_ntime_sleep(&tiny), AUD_SUCCESS);
}

// ---- List ----

struct Item {
    int value;
    // node and other are independent links, so one Item can sit in two lists at once.
    aud_list_node node;
    aud_list_node other;
};

class ListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Lists and items are rebuilt before each test; each node records its Item as owner so a
        // walk can get back from node to item.
        aud_list_init(&list);
        aud_list_init(&second);
        for (int i = 0; i < 5; i++) {
            items[i].value = i;
            aud_list_node_init(&items[i].node, &items[i]);
            aud_list_node_init(&items[i].other, &items[i]);
        }
    }

    std::vector<int> values(const aud_list &l) const
    {
        std::vector<int> out;
        // Walks only head and next, so it shows order but not the prev links; expectConsistent
        // covers those.
        for (aud_list_node *n = l.head; n; n = n->next) {
            out.push_back(static_cast<Item *>(n->owner)->value);
        }
        return out;
    }

    void expectConsistent(const aud_list &l)
    {
        const aud_list_node *bad = nullptr;
        EXPECT_EQ(aud_list_check(&l, &bad), AUD_LIST_OK);
        EXPECT_EQ(bad, nullptr);
    }

    aud_list list;
    aud_list second;
    Item items[5];
};

TEST_F(ListTest, PushFrontAndBackKeepOrderAndCount)
{
    aud_list_push_back(&list, &items[1].node);
    aud_list_push_back(&list, &items[2].node);
    aud_list_push_front(&list, &items[0].node);
    EXPECT_EQ(values(list), (std::vector<int>{0, 1, 2}));
    // count is kept by each push and must match the nodes walked.
    EXPECT_EQ(list.count, 3u);
    expectConsistent(list);
}

TEST_F(ListTest, RemovingAnUnlinkedNodeChangesNothing)
{
    aud_list_push_back(&list, &items[0].node);
    // items[1] was never pushed, so removing it is a no-op; removing the last node clears head,
    // tail and the node's list pointer, so a second remove is again a no-op.
    aud_list_remove(&items[1].node);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(values(list), (std::vector<int>{0}));

    aud_list_remove(&items[0].node);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(items[0].node.list, nullptr);
    aud_list_remove(&items[0].node);
    EXPECT_EQ(list.count, 0u);
}

TEST_F(ListTest, RemoveFromMiddleHeadAndTail)
{
    for (int i = 0; i < 5; i++) {
        aud_list_push_back(&list, &items[i].node);
    }
    aud_list_remove(&items[2].node);
    aud_list_remove(&items[0].node);
    aud_list_remove(&items[4].node);
    EXPECT_EQ(values(list), (std::vector<int>{1, 3}));
    EXPECT_EQ(list.count, 2u);
    // A removed node has its next and prev cleared as well.
    EXPECT_EQ(items[2].node.next, nullptr);
    EXPECT_EQ(items[2].node.prev, nullptr);
    expectConsistent(list);
}

TEST_F(ListTest, PushingANodeOfAnotherListMovesIt)
{
    aud_list_push_back(&list, &items[0].node);
    aud_list_push_back(&list, &items[1].node);
    // A node belongs to one list at a time: pushing it onto second first unlinks it from list,
    // leaving each count at one.
    aud_list_push_back(&second, &items[1].node);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(second.count, 1u);
    EXPECT_EQ(items[1].node.list, &second);
    expectConsistent(list);
    expectConsistent(second);
}

TEST_F(ListTest, ARecordSitsInTwoListsThroughTwoNodes)
{
    aud_list_push_back(&list, &items[0].node);
    aud_list_push_back(&second, &items[0].other);
    // Removing through node leaves other untouched in second.
    aud_list_remove(&items[0].node);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(second.count, 1u);
    EXPECT_EQ(second.head->owner, &items[0]);
}

TEST_F(ListTest, InsertBeforeHeadAndAfterTail)
{
    aud_list_push_back(&list, &items[1].node);
    aud_list_push_back(&list, &items[2].node);
    // The first argument is the linked anchor and the second the new node; inserting before the
    // head or after the tail moves the list's head or tail.
    aud_list_insert_before(&items[1].node, &items[0].node);
    EXPECT_EQ(list.head, &items[0].node);
    aud_list_insert_after(&items[2].node, &items[4].node);
    EXPECT_EQ(list.tail, &items[4].node);
    aud_list_insert_before(&items[4].node, &items[3].node);
    EXPECT_EQ(values(list), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(list.count, 5u);
    expectConsistent(list);

    // Re-inserting a linked node moves it rather than duplicating it.
    aud_list_insert_after(&items[4].node, &items[0].node);
    // items[0] leaves the head and lands after items[4], so the count stays five.
    EXPECT_EQ(values(list), (std::vector<int>{1, 2, 3, 4, 0}));
    EXPECT_EQ(list.count, 5u);
    expectConsistent(list);
}

TEST_F(ListTest, CheckNodeReportsEachFault)
{
    // Null and unlinked nodes are reported before any neighbour is looked at.
    EXPECT_EQ(aud_list_check_node(nullptr), AUD_LIST_NULL);
    EXPECT_EQ(aud_list_check_node(&items[0].node), AUD_LIST_NOT_LINKED);

    for (int i = 0; i < 3; i++) {
        aud_list_push_back(&list, &items[i].node);
    }
    // items[4] is linked in second so it can act as a prev pointer from another list.
    aud_list_push_back(&second, &items[4].node);
    EXPECT_EQ(aud_list_check_node(&items[1].node), AUD_LIST_OK);

    // Each fault is made, checked and undone.
    items[1].node.prev = &items[4].node;
    // A prev in another list, a null prev on a node that is not the head, and a null next on a
    // node that is not the tail each give their own code.
    EXPECT_EQ(aud_list_check_node(&items[1].node), AUD_LIST_PREV_IN_OTHER_LIST);
    items[1].node.prev = nullptr;
    EXPECT_EQ(aud_list_check_node(&items[1].node), AUD_LIST_BAD_HEAD);
    items[1].node.prev = &items[0].node;

    items[1].node.next = nullptr;
    EXPECT_EQ(aud_list_check_node(&items[1].node), AUD_LIST_BAD_TAIL);
    items[1].node.next = &items[2].node;

    // items[0] no longer points forward to items[1], so the link before items[1] fails; the same
    // is then done to items[2]'s prev for the link after.
    items[0].node.next = &items[2].node;
    EXPECT_EQ(aud_list_check_node(&items[1].node), AUD_LIST_BAD_PREV_LINK);
    items[0].node.next = &items[1].node;

    items[2].node.prev = &items[0].node;
    EXPECT_EQ(aud_list_check_node(&items[1].node), AUD_LIST_BAD_NEXT_LINK);
    items[2].node.prev = &items[1].node;

    expectConsistent(list);
}

TEST_F(ListTest, CheckListReportsListFaultsAndTheBadNode)
{
    const aud_list_node *bad = nullptr;
    // A null list is reported as AUD_LIST_NULL.
    EXPECT_EQ(aud_list_check(nullptr, &bad), AUD_LIST_NULL);
    expectConsistent(list);

    aud_list_push_back(&list, &items[0].node);
    aud_list_push_back(&list, &items[1].node);

    // A count that disagrees with the linked nodes, and a null tail while head is set, are
    // list-level faults found without naming a node.
    list.count = 3;
    EXPECT_EQ(aud_list_check(&list, &bad), AUD_LIST_BAD_COUNT);
    list.count = 2;

    aud_list_node *tail = list.tail;
    list.tail = nullptr;
    EXPECT_EQ(aud_list_check(&list, &bad), AUD_LIST_HEAD_TAIL_MISMATCH);
    list.tail = tail;

    // The walk reports the first node that disagrees with its neighbour.
    items[1].node.prev = nullptr;
    EXPECT_EQ(aud_list_check(&list, &bad), AUD_LIST_BAD_NEXT_LINK);
    // The fault is charged to items[0], whose next is not pointed back to, not to items[1] whose
    // prev was cleared.
    EXPECT_EQ(bad, &items[0].node);
    items[1].node.prev = &items[0].node;
    expectConsistent(list);
}

} // namespace
