/*
 * Pushes records into a live and a recovery queue and checks which registered callbacks a
 * Collector hands them to, by topic prefix and by source. The fixture opens both queues, starts a
 * collector over them and clears it away after the test. A test registers Sink objects, pushes
 * messages, then calls dispatch repeatedly until a sink holds the expected number, since records
 * pass through the collector's poll thread and arrive with a delay. The address of a Sink is the
 * closure of its callback, so a sink has to stay alive for as long as dispatch may still reach it.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/timermanager.h"
#include "delivery/collector.h"
#include "delivery/notifyqueue.h"
#include "delivery_fixtures.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace Corvane::Ravimore {
namespace {

using namespace std::chrono_literals;
using fixtures::make_message;
using ::testing::ElementsAre;

/// What one callback was given.
struct Delivery {
    std::string topic;
    // Kept for its address alone: the sink takes no ownership, so the pointer may be compared
    // later but should not be followed.
    const MD::MD_Message* payload;

    // Equality covers the topic's text and the payload's address, not the payload's contents.
    bool operator==(const Delivery&) const = default;
};

/// The callbacks of one prefix, as seen by the host.
struct Sink {
    std::mutex mutex;
    std::vector<Delivery> deliveries;

    // Static, so that it converts to the plain function pointer that registration takes; the
    // closure brings back the sink it was registered with.
    static void callback(const std::string& topic, MD::MD_Message* payload, void* closure) {
        auto& sink = *static_cast<Sink*>(closure);
        const std::lock_guard lock(sink.mutex);
        sink.deliveries.push_back({topic, payload});
    }

    // Copies the topics under the lock, so the caller can examine the result without holding it.
    std::vector<std::string> topics() {
        const std::lock_guard lock(mutex);
        std::vector<std::string> result;
        for (const auto& delivery : deliveries) result.push_back(delivery.topic);
        return result;
    }

    std::size_t count() {
        const std::lock_guard lock(mutex);
        return deliveries.size();
    }
};

class CollectorTest : public ::testing::Test {
protected:
    // Both queues are open before the collector is built over them and started. The checks are
    // EXPECT ones because an ASSERT returns a value expression, which a constructor cannot
    // contain.
    CollectorTest() {
        EXPECT_TRUE(m_live->open());
        EXPECT_TRUE(m_recovered->open());
        m_collector = std::make_unique<Collector>(
            std::vector<SourcedDataQueue>{{m_live, live_source}, {m_recovered, recovery_source}},
            m_tracker);
        EXPECT_EQ(m_collector->start(), Error::NoError);
    }

    // Registers the sink's own address as the closure and returns the socket, by which a test can
    // name the same callback without its prefix.
    std::uint64_t registered(const std::string& prefix, Sink& sink,
                             std::int32_t source = live_source) {
        std::uint64_t socket = 0;
        EXPECT_EQ(m_collector->register_callback(prefix, &Sink::callback, &sink, source, socket),
                  Error::NoError);
        return socket;
    }

    /// Dispatches until the sink holds that many records.
    bool dispatch_until(Sink& sink, std::size_t count) {
        // The count is a floor, because a dispatch may deliver several records at a time. Tests
        // that care about extras compare the full topic list afterwards.
        return support::eventually([&] {
            m_collector->dispatch(10);
            return sink.count() >= count;
        });
    }

    // Batches are announced at once, so that every push reaches the poll thread.
    fixtures::ScopedLimits m_limits{1, 0};
    // Declared ahead of the tracker, whose initialiser uses it; members are initialised in the
    // order of declaration.
    std::shared_ptr<TimerManager> m_timers = std::make_shared<TimerManager>();
    std::shared_ptr<LatencyTracker> m_tracker = std::make_shared<LatencyTracker>(m_timers);
    std::shared_ptr<NotifyQueue> m_live = std::make_shared<NotifyQueue>();
    std::shared_ptr<NotifyQueue> m_recovered = std::make_shared<NotifyQueue>();
    // Declared last and so destroyed first, while the fixture still holds the queues and the
    // tracker.
    std::unique_ptr<Collector> m_collector;
};

TEST_F(CollectorTest, RoutesEachRecordToTheLongestRegisteredPrefix) {
    Sink ab;
    Sink abc;
    registered("AB", ab);
    registered("ABC", abc);

    // "ABCD|" matches both prefixes and goes to the longer one, "ABC"; "ABX|" fits "AB" alone;
    // "A|" is shorter than either and reaches no sink; "ABC" shows that a topic equal to its
    // prefix is a match.
    auto first = make_message("ABCD|");
    // Read before the push, because the move leaves `first` empty.
    const MD::MD_Message* first_payload = first->data.get();
    m_live->push(std::move(first));
    m_live->push(make_message("ABX|"));
    m_live->push(make_message("A|"));
    m_live->push(make_message("ABC"));
    m_live->push(make_message("AB|LAST"));

    ASSERT_TRUE(dispatch_until(ab, 2));
    ASSERT_TRUE(dispatch_until(abc, 2));
    EXPECT_THAT(ab.topics(), ElementsAre("ABX|", "AB|LAST"));
    EXPECT_THAT(abc.topics(), ElementsAre("ABCD|", "ABC"));
    // The same address shows that the payload is passed through rather than copied.
    EXPECT_EQ(abc.deliveries.front().payload, first_payload);
}

TEST_F(CollectorTest, AnEmptyPrefixTakesWhatNoLongerOneMatches) {
    Sink all;
    Sink ab;
    registered("", all);
    registered("AB", ab);
    // "ABAB|" and "AB|" go to the longer prefix. "A|" is only the beginning of "AB", which is no
    // match, so it falls to the empty prefix together with "XYZ|".
    for (const char* topic : {"AB|", "XYZ|", "A|", "ABAB|"}) m_live->push(make_message(topic));

    ASSERT_TRUE(dispatch_until(ab, 2));
    ASSERT_TRUE(dispatch_until(all, 2));
    EXPECT_THAT(all.topics(), ElementsAre("XYZ|", "A|"));
}

TEST_F(CollectorTest, RecoveredRecordsReachOnlyTheCallbacksOfTheirSource) {
    Sink live;
    Sink recovered;
    registered("", live);
    registered("R", recovered, recovery_source);

    m_recovered->push(make_message("Q|"));  // matches only a live callback: dropped
    m_recovered->push(make_message("R|1"));
    m_live->push(make_message("R|2"));

    // "R|1" was pushed behind "Q|" on the same queue, so once it has arrived "Q|" has been dealt
    // with, and the check on the live sink below can tell that it was not delivered there.
    ASSERT_TRUE(dispatch_until(recovered, 1));
    ASSERT_TRUE(dispatch_until(live, 1));
    EXPECT_THAT(recovered.topics(), ElementsAre("R|1"));
    EXPECT_THAT(live.topics(), ElementsAre("R|2"));
}

TEST_F(CollectorTest, APrefixIsRegisteredOncePerSource) {
    Sink first;
    Sink second;
    const std::uint64_t socket = registered("AB", first);

    // A marker value: a refused registration must leave the caller's socket variable as it was.
    std::uint64_t untouched = 42;
    EXPECT_EQ(
        m_collector->register_callback("AB", &Sink::callback, &second, live_source, untouched),
        Error(8, "Callback for [AB] already registered for source [0]"));
    EXPECT_EQ(untouched, 42U);
    // The same prefix is free under the other source, since prefix and source together identify a
    // registration.
    registered("AB", second, recovery_source);

    std::uint64_t found = 0;
    EXPECT_EQ(m_collector->get_notify_socket("AB", live_source, found), Error::NoError);
    EXPECT_EQ(found, socket);
    // The live record must go to the first sink, although the second now holds the same prefix for
    // recovery.
    m_live->push(make_message("AB|"));
    ASSERT_TRUE(dispatch_until(first, 1));
    EXPECT_EQ(second.count(), 0U);
}

TEST_F(CollectorTest, UnknownPrefixesSocketsAndSourcesAreRefused) {
    Sink sink;
    registered("ABC", sink);
    registered("AB", sink);
    const std::uint64_t unknown = 999'999;

    struct Case {
        Error got;
        Error expected;
    };
    std::uint64_t socket = 0;
    // The calls run while the list is built, from top to bottom, and are compared afterwards. The
    // known topics come out sorted, "AB ABC ", although "ABC" was registered first, and they cover
    // the asked source alone, hence the empty list for source 1. The spacing inside the texts is
    // part of what is compared.
    for (const Case& c : std::vector<Case>{
             {m_collector->unregister_callback("X", live_source),
              {3, "Topic prefix [X]  for source [0] is not associated with a callback"}},
             {m_collector->unregister_callback(unknown),
              {3, "File descriptor [999999] is not associated with a callback"}},
             {m_collector->dispatch_fd(unknown),
              {8, "File descriptor [999999] is invalid for dispatch"}},
             {m_collector->get_notify_socket("Z", live_source, socket),
              {3, "Callback for [Z] for source [0] not registered, topics known: AB ABC "}},
             {m_collector->get_notify_socket("AB", recovery_source, socket),
              {3, "Callback for [AB] for source [1] not registered, topics known: "}},
             // Only sources 0 and 1 exist.
             {m_collector->register_callback("AB", &Sink::callback, &sink, 2, socket),
              {8, "Callback for [AB] cannot be registered for source [2]: no such source"}},
             {m_collector->register_callback("AB", &Sink::callback, &sink, -1, socket),
              {8, "Callback for [AB] cannot be registered for source [-1]: no such source"}},
             {m_collector->unregister_callback("AB", 2),
              {3, "Topic prefix [AB]  for source [2] is not associated with a callback"}},
             {m_collector->get_notify_socket("AB", -1, socket),
              {3, "Callback for [AB] for source [-1] not registered, topics known: "}},
         }) {
        EXPECT_EQ(c.got, c.expected);
    }

    // Nothing was added on the way.
    EXPECT_EQ(m_collector->unregister_callback("X", live_source).error_code(), 3);
    registered("X", sink);
}

TEST_F(CollectorTest, AnUnregisteredCallbackGetsNoMore) {
    Sink by_prefix;
    Sink by_socket;
    Sink other;
    const std::uint64_t prefix_socket = registered("P", by_prefix);
    const std::uint64_t socket = registered("S", by_socket);
    registered("", other);

    EXPECT_EQ(m_collector->unregister_callback("P", live_source), Error::NoError);
    EXPECT_EQ(m_collector->unregister_callback(socket), Error::NoError);
    // A removed socket gives 8 on dispatch, while removing a callback a second time gives 3, also
    // when the first removal went by prefix and the second by socket.
    EXPECT_EQ(m_collector->dispatch_fd(socket).error_code(), 8);
    EXPECT_EQ(m_collector->unregister_callback(prefix_socket).error_code(), 3);

    m_live->push(make_message("P|"));
    m_live->push(make_message("S|"));
    // The catch-all sink receives both records, which proves that they came through and did not
    // merely arrive late.
    ASSERT_TRUE(dispatch_until(other, 2));
    EXPECT_EQ(by_prefix.count() + by_socket.count(), 0U);

    // The prefix may be registered again.
    registered("P", by_prefix);
    m_live->push(make_message("P|"));
    EXPECT_TRUE(dispatch_until(by_prefix, 1));
}

TEST_F(CollectorTest, FeedsTheLatencyStagesOfDelivery) {
    const support::LogCapture log;
    Sink sink;
    registered("", sink);
    m_tracker->enable(1h);

    // Dating the record 4 s back makes both stages measure about 4000. The patterns below accept
    // 4000 to 4999, which leaves almost a second for a slow run.
    const auto old = static_cast<std::int64_t>(now_ns()) - 4'000'000'000LL;
    m_live->push(make_message("A|", old, old));
    ASSERT_TRUE(dispatch_until(sink, 1));

    const std::string report = m_tracker->report();
    EXPECT_THAT(report,
                ::testing::ContainsRegex("Callback Queue \\[ *4[0-9]{3} \\( *4[0-9]{3}\\)\\]"));
    EXPECT_THAT(report, ::testing::ContainsRegex("Dispatch \\[ *4[0-9]{3} \\( *4[0-9]{3}\\)\\]"));
}

// Each source queue keeps its order on its way to the callbacks, and nothing is lost or doubled.
TEST_F(CollectorTest, EveryRecordArrivesOnceAndInOrder) {
    // Takes the place of the fixture's limits, which announce each push at once, for the length of
    // this test.
    const fixtures::ScopedLimits limits(50, 1);
    Sink live;
    Sink recovered;
    registered("", live);
    registered("", recovered, recovery_source);

    constexpr int total = 10'000;
    std::thread live_producer([&] {
        for (int i = 0; i < total; ++i) m_live->push(make_message(std::to_string(i)));
    });
    std::thread recovery_producer([&] {
        for (int i = 0; i < total; ++i) m_recovered->push(make_message(std::to_string(i)));
    });
    const bool all_came = support::eventually([&] {
        m_collector->dispatch(10);
        // Tests for equality, so a sink that overshoots to 10,001 records does not pass. It also
        // makes the indexing up to `total` below valid.
        return live.count() == total && recovered.count() == total;
    });
    // Joined before the assertion, which returns on failure: destroying a joinable std::thread
    // ends the process.
    live_producer.join();
    recovery_producer.join();
    ASSERT_TRUE(all_came);

    for (Sink* sink : {&live, &recovered}) {
        const auto topics = sink->topics();
        for (int i = 0; i < total; ++i) ASSERT_EQ(topics[i], std::to_string(i));
    }
}

TEST_F(CollectorTest, DestroyingItWakesThePollThreadAtOnce) {
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        m_collector.reset();
        // Well short of the poll thread's own time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
        m_collector = std::make_unique<Collector>(
            std::vector<SourcedDataQueue>{{m_live, live_source}}, m_tracker);
        ASSERT_EQ(m_collector->start(), Error::NoError);
        // Rounds 1 and 3 pause after the start, so rounds 2 and 4 destroy a collector that has had
        // time to begin waiting, while rounds 1 and 3 destroy one that has just started.
        if (round % 2 == 1) std::this_thread::sleep_for(20ms);  // now and then once it waits
    }
}

TEST_F(CollectorTest, CanBeDestroyedWhileRecordsFlow) {
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        // The topics run from "0" to "6" over and over: "1" goes to its own sink and the other six
        // to the catch-all.
        for (int i = 0; producing; ++i) m_live->push(make_message(std::to_string(i % 7)));
    });
    for (int round = 0; round < 10; ++round) {
        Sink sink;
        Sink catch_all;
        registered("1", sink);
        registered("", catch_all);
        ASSERT_TRUE(dispatch_until(catch_all, 1));
        std::thread host([&] {
            for (int i = 0; i < 20; ++i) m_collector->dispatch(1);
        });
        // The dispatching thread is finished before the collector is replaced, so no dispatch runs
        // on a destroyed object.
        host.join();
        // Odd rounds leave the prefix registered, so the collector is destroyed both with and
        // without it.
        if (round % 2 == 0) {
            EXPECT_EQ(m_collector->unregister_callback("1", live_source), Error::NoError);
        }

        // The new collector is built before the assignment destroys the old one, so for a moment
        // both exist over the same queues. The old one goes while this round's sinks are still in
        // scope.
        m_collector = std::make_unique<Collector>(
            std::vector<SourcedDataQueue>{{m_live, live_source}, {m_recovered, recovery_source}},
            m_tracker);
        ASSERT_EQ(m_collector->start(), Error::NoError);
    }
    // Has to come before the join, as the producer loops until it sees the flag cleared.
    producing = false;
    producer.join();
}

}  // namespace
}  // namespace Corvane::Ravimore
