/*
 * Checks how Connector::create maps a model number to a connection kind and subscription port, and
 * how the event queue in SOIP_Connector behaves. addEvent merges repeated raises of one name into
 * a single event, copyEvents hands out a snapshot in name order, and clearEvents prunes the queue
 * after the posts. The queue tests pin down what the cloud client relies on. A raise made between
 * a copy and the following clear stays queued with only the count raised since the copy. A name
 * passed to clearEvents as failed keeps its whole count. A threaded test checks that the counts
 * still add up when raises run alongside copying and clearing.
 */
#include "connector.h"
#include "logging.h"
#include "soip_connector.h"
#include "telemetry_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vexa::telemetry {
namespace {

using testkit::LogCapture;

struct CreateCase {
    const char *model;
    ConnectorType type;
    uint16_t subscriptionPort;
};

// Lets gtest print a case by its fields in failure messages.
void PrintTo(const CreateCase &c, std::ostream *os)
{
    *os << c.model << " -> type " << static_cast<int>(c.type) << ", subscription port " << c.subscriptionPort;
}

class ConnectorCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(ConnectorCreate, PicksConnectionKindByModelPrefix)
{
    const CreateCase &c = GetParam();
    // Every supported model yields a SOIP_Connector, and the address and port given are passed
    // through unchanged.
    ConnectorPtr conn = Connector::create(c.model, "10.0.0.5", 49280);
    ASSERT_NE(conn, nullptr);
    EXPECT_NE(dynamic_cast<SOIP_Connector *>(conn.get()), nullptr);
    EXPECT_EQ(conn->type(), c.type);
    EXPECT_EQ(conn->subscriptionPort(), c.subscriptionPort);
    EXPECT_EQ(conn->ipAddress(), "10.0.0.5");
    EXPECT_EQ(conn->port(), 49280);
}

// Only the RQ models subscribe, on 10088; all other models report 0.
INSTANTIATE_TEST_SUITE_P(
    Connector, ConnectorCreate,
    ::testing::Values(CreateCase{"RQ3200K", ConnectorType::Tcp, 10088},
                      CreateCase{"RQ6200K", ConnectorType::Tcp, 10088},
                      CreateCase{"TQ6", ConnectorType::Tcp, 0},
                      // TQZ models talk over the TQ connector.
                      CreateCase{"TQZ2", ConnectorType::Tcp, 0},
                      CreateCase{"DRQ440", ConnectorType::Local, 0},
                      CreateCase{"LQ8", ConnectorType::Local, 0},
                      CreateCase{"VQ-2KL", ConnectorType::Udp, 0},
                      CreateCase{"HQV30Z", ConnectorType::Udp, 0}));

TEST(ConnectorTest, UnsupportedModelGivesNullAndNamesTheModel)
{
    // Matching is case sensitive, so "rq3200k" is refused. "DRQ30" is refused while "DRQ440" is
    // accepted, so "DRQ" alone does not select a kind. An empty model is named as empty quotes.
    for (const char *model : {"XQ100", "DRQ30", "", "rq3200k"}) {
        LogCapture log;
        EXPECT_EQ(Connector::create(model, "10.0.0.5", 1), nullptr) << model;
        EXPECT_TRUE(log.has(LogLevel::Error,
                            std::string("[Connector] Error: model number '") + model + "' not supported."))
            << model;
    }
}

TEST(ConnectorTest, TqzTakesTheTqEventCallback)
{
    ConnectorPtr tq = Connector::create("TQ4", "10.0.0.5", 1);
    ConnectorPtr tqz = Connector::create("TQZ4", "10.0.0.5", 1);
    EXPECT_EQ(tqz->eventCallback(), tq->eventCallback());
}

TEST(EventQueueTest, RaisedAgainMergesIntoOneEvent)
{
    SOIP_Connector conn(ConnectorType::Local, "127.0.0.1", 0, 0);
    for (int i = 0; i < 3; ++i) {
        // Three raises of clip become one event: intKey1 holds the latest value and intKey2 counts
        // the raises.
        conn.addEvent("clip", "", 1, 1);
    }
    conn.addEvent("tempfault", "alarm", 97, 1, "first", "a");
    // The repeat keeps the first category, replaces intKey1 with 99 and both texts, and brings the
    // count to 2.
    conn.addEvent("tempfault", "other", 99, 1, nullptr, "b");

    EventMap events = conn.copyEvents();
    ASSERT_EQ(events.size(), 2u);
    const Event &clip = events.at("clip");
    EXPECT_EQ(clip.name, "clip");
    EXPECT_EQ(clip.intKey1, 1);
    EXPECT_EQ(clip.intKey2, 3);
    const Event &temp = events.at("tempfault");
    EXPECT_EQ(temp.category, "alarm"); // name and category stay
    EXPECT_EQ(temp.intKey1, 99);
    EXPECT_EQ(temp.intKey2, 2);
    EXPECT_EQ(temp.stringKey1, ""); // null counts as empty, texts replaced
    EXPECT_EQ(temp.stringKey2, "b");
    // Handed out in name order.
    EXPECT_EQ(events.begin()->first, "clip");
}

TEST(EventQueueTest, ClearKeepsOnlyTheNamesInKeep)
{
    SOIP_Connector conn(ConnectorType::Local, "127.0.0.1", 0, 0);
    conn.addEvent("a", "", 1, 1);
    conn.addEvent("b", "", 1, 1);
    conn.addEvent("c", "", 1, 1);

    EventMap sent = conn.copyEvents();
    EventMap failed;
    // The map passed to clearEvents lists the names whose post failed. Every other copied name is
    // removed.
    failed["b"] = sent["b"];
    conn.clearEvents(failed);
    EventMap left = conn.copyEvents();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.at("b").intKey2, 1);

    conn.clearEvents({});
    EXPECT_TRUE(conn.copyEvents().empty());
}

TEST(EventQueueTest, ClearWithoutCopyEmptiesTheQueue)
{
    // Clearing works without a prior copy and removes everything.
    SOIP_Connector conn(ConnectorType::Local, "127.0.0.1", 0, 0);
    conn.addEvent("a", "", 1, 1);
    conn.addEvent("b", "", 1, 1);
    conn.clearEvents({});
    EXPECT_TRUE(conn.copyEvents().empty());
}

// Events raised while the cloud client posts its copy must survive the
// pruning that follows the posts.
TEST(EventQueueTest, EventRaisedDuringPostingIsNotErasedUnsent)
{
    SOIP_Connector conn(ConnectorType::Local, "127.0.0.1", 0, 0);
    conn.addEvent("clip", "", 1, 1);
    conn.addEvent("clip", "", 1, 1);
    conn.addEvent("state", "", 1, 1);

    // At the copy, clip has a count of 2 and state a count of 1.
    EventMap posting = conn.copyEvents();
    // Meanwhile the device raises clip again and a new event.
    conn.addEvent("clip", "", 1, 1);
    conn.addEvent("driverfault", "", 1, 1, "x");
    // Every post succeeded.
    conn.clearEvents({});

    EventMap left = conn.copyEvents();
    ASSERT_EQ(left.size(), 2u);
    // Only the raise after the copy is still to be sent.
    EXPECT_EQ(left.at("clip").intKey2, 1);
    EXPECT_EQ(left.at("driverfault").stringKey1, "x");
    EXPECT_EQ(left.count("state"), 0u);

    // The next round sends them and the queue empties.
    conn.clearEvents({});
    EXPECT_TRUE(conn.copyEvents().empty());
}

TEST(EventQueueTest, FailedEventRaisedAgainKeepsItsWholeCount)
{
    SOIP_Connector conn(ConnectorType::Local, "127.0.0.1", 0, 0);
    conn.addEvent("clip", "", 1, 1);
    EventMap posting = conn.copyEvents();
    conn.addEvent("clip", "", 1, 1);
    // The failed post keeps clip's copied count of 1, and the later raise adds 1, giving 2.
    conn.clearEvents(posting); // the post failed
    EXPECT_EQ(conn.copyEvents().at("clip").intKey2, 2);
}

// Threads raise events while the main thread copies and prunes: no raise is
// lost and nothing is counted twice.
TEST(EventQueueTest, ConcurrentRaisesAreAllAccountedFor)
{
    SOIP_Connector conn(ConnectorType::Local, "127.0.0.1", 0, 0);
    // Two threads each raise one name 2000 times with a count of 1. Each waits on go so that both
    // start together.
    constexpr int k_raisesPerThread = 2000;
    std::atomic<bool> go{false};
    std::vector<std::thread> raisers;
    for (int t = 0; t < 2; ++t) {
        raisers.emplace_back([&, t] {
            while (!go) {
            }
            for (int i = 0; i < k_raisesPerThread; ++i) {
                conn.addEvent(t == 0 ? "clip" : "limit", "", i, 1);
            }
        });
    }
    int sent = 0;
    go = true;
    // Each round adds the copied counts to sent, then prunes them. A lost raise or one counted
    // twice would make the final sum differ from 4000.
    for (int round = 0; round < 200; ++round) {
        for (const auto &e : conn.copyEvents()) {
            sent += e.second.intKey2;
        }
        conn.clearEvents({});
    }
    for (auto &t : raisers) {
        t.join();
    }
    // Picks up whatever was raised after the last round.
    for (const auto &e : conn.copyEvents()) {
        sent += e.second.intKey2;
    }
    EXPECT_EQ(sent, 2 * k_raisesPerThread);
}

} // namespace
} // namespace vexa::telemetry
