/*
 * Drives SubscriptionRegistry directly, with a real TimerManager but no feed and no working
 * subscribers. The fixture gives the registry a callback that gathers snapshot errors under a
 * mutex, because the timers fire on a thread of their own. A test adds a subscription, confirms it
 * to start its snapshot time limit, and then polls the gathered errors. Where a test must show
 * that nothing more arrives, it drains the timers before it counts.
 */
#include "channels/subscriptionregistry.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.h"
#include "wire/servermessages.h"

namespace Corvane::Ravimore {
namespace {

const std::string ott_a = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string ott_b = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string ott_c = "cccccccc-0000-4000-8000-000000000003";

/// The registry only holds subscribers and hands them back, so any distinct pointer will do.
std::shared_ptr<Subscriber> stand_in_subscriber() {
    // The aliasing constructor shares ownership of the int while pointing at it as a Subscriber.
    // The int is still destroyed as an int, and its address stays unique for as long as the
    // pointer is held. The result may be compared but must not be dereferenced.
    auto owner = std::make_shared<int>(0);
    return {owner, reinterpret_cast<Subscriber*>(owner.get())};
}

/// The snapshot errors that the registry reports, from the timer thread.
class TimeoutReports {
public:
    // The callback keeps a bare pointer to this object, so the object must outlive the registry
    // that holds the callback.
    ServerMessageCallback callback() {
        return [this](const std::shared_ptr<ServerMessages::ServerMessage>& message) {
            const std::lock_guard lock(m_mutex);
            // A message of another class is stored as null rather than skipped, so it still counts
            // and a test can notice it.
            m_errors.push_back(std::dynamic_pointer_cast<ServerMessages::SnapshotError>(message));
        };
    }

    // Returns a copy made under the lock, so a test can inspect it while the timer thread goes on
    // adding.
    std::vector<std::shared_ptr<ServerMessages::SnapshotError>> errors() const {
        const std::lock_guard lock(m_mutex);
        return m_errors;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<ServerMessages::SnapshotError>> m_errors;
};

/// Returns once every timer of the manager that was due by now has fired, since they fire in turn.
void drain(TimerManager& timers) {
    std::atomic<bool> fired = false;
    const auto fence = timers.create_timer();
    fence->start({}, [&] { fired = true; });
    // A failed ASSERT returns from this helper alone; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(support::eventually([&] { return fired.load(); }));
}

class RegistryTest : public ::testing::Test {
protected:
    // Fills in port 7001, data mode 2 and a fresh request id, which leaves the two keys and the
    // snapshot flag to the test. False means that the registry refused the subscription.
    bool add(const std::string& topic, const std::string& one_time_topic, bool snapshot = false) {
        return registry.add_subscription(subscriber, topic, one_time_topic, 7001, snapshot, 2,
                                         new_request_id());
    }

    // The order of these members matters. The registry is built from timers and reports, and being
    // declared after them it is destroyed before them, while the callback's target still exists.
    std::shared_ptr<TimerManager> timers = std::make_shared<TimerManager>();
    TimeoutReports reports;
    SubscriptionRegistry registry{timers, reports.callback()};
    std::shared_ptr<Subscriber> subscriber = stand_in_subscriber();
};

TEST_F(RegistryTest, KnowsEachSubscriptionByBothItsKeysAndRefusesEitherTwice) {
    const Uuid request_id = new_request_id();
    ASSERT_TRUE(registry.add_subscription(subscriber, "A|B|", ott_a, 7001, true, 1, request_id));
    // One attempt repeats the topic and the next repeats the one-time topic. Neither may leave
    // half an entry behind, so the key that was new in each attempt must stay unknown.
    EXPECT_FALSE(add("A|B|", ott_b));
    EXPECT_FALSE(add("C|", ott_a));
    EXPECT_FALSE(registry.is_subscribed("C|"));
    EXPECT_EQ(registry.find_by_one_time_topic(ott_b), nullptr);

    const auto subscription = registry.find_by_topic("A|B|");
    ASSERT_NE(subscription, nullptr);
    EXPECT_EQ(registry.find_by_one_time_topic(ott_a), subscription);
    EXPECT_EQ(subscription->one_time_topic, ott_a);
    EXPECT_EQ(subscription->port, 7001);
    EXPECT_TRUE(subscription->snapshot_required);
    EXPECT_EQ(subscription->state, SubscriptionState::PENDING);
    EXPECT_EQ(subscription->request_id, request_id);
    EXPECT_EQ(subscription->subscriber, subscriber);
    EXPECT_EQ(subscription->data_mode, 1);
    EXPECT_NE(subscription->snapshot_timer, nullptr);

    // Removal has to free both keys, which is why ott_a can be used again under another topic
    // below.
    EXPECT_TRUE(registry.remove_subscription("A|B|"));
    EXPECT_FALSE(registry.remove_subscription("A|B|"));
    EXPECT_EQ(registry.find_by_one_time_topic(ott_a), nullptr);
    EXPECT_TRUE(add("C|", ott_a));
}

TEST_F(RegistryTest, FindsTheFirstTopicThatBeginsWithTheOtherInEitherOrder) {
    ASSERT_TRUE(add("A|B|", ott_a));
    ASSERT_TRUE(add("AB|", ott_b));
    // A stored topic matches when it is a prefix of the one asked for, or the reverse: "A|" begins
    // "A|B|", and "A|B|" begins "A|B|C|". The empty topic begins both stored ones and yields
    // "AB|", although that was added second, because 'B' sorts before '|' in byte order.
    struct Case {
        std::string topic;
        bool found;
        std::string overlapping;
    };
    const std::vector<Case> cases = {
        {"A|", true, "A|B|"}, {"A|B|", true, "A|B|"}, {"A|B|C|", true, "A|B|"},
        {"AB|", true, "AB|"}, {"A|C|", false, ""},    {"B|", false, ""},
        {"", true, "AB|"},
    };
    for (const auto& c : cases) {
        const auto overlap = registry.find_overlapping_subscription(c.topic);
        EXPECT_EQ(overlap.found, c.found) << c.topic;
        EXPECT_EQ(overlap.topic, c.overlapping) << c.topic;
    }
}

TEST_F(RegistryTest, KeepsItsSubscribersInPortOrderWhenTheSubscriptionsAreCleared) {
    EXPECT_TRUE(registry.get_subscribers().empty());
    const auto first = stand_in_subscriber();
    const auto second = stand_in_subscriber();
    const auto replacement = stand_in_subscriber();
    // Added out of port order and with 7002 twice: the later subscriber replaces the earlier one,
    // so the list reads 7001, 7002.
    registry.add_subscriber(second, 7002);
    registry.add_subscriber(first, 7001);
    registry.add_subscriber(replacement, 7002);
    ASSERT_TRUE(add("A|", ott_a));
    ASSERT_TRUE(add("B|", ott_b));
    EXPECT_EQ(registry.get_subscriptions().size(), 2U);

    registry.clear_subscriptions();
    EXPECT_TRUE(registry.get_subscriptions().empty());
    EXPECT_FALSE(registry.is_subscribed("A|"));
    EXPECT_EQ(registry.find_by_one_time_topic(ott_b), nullptr);
    EXPECT_EQ(registry.get_subscribers(), (std::vector{first, replacement}));
    EXPECT_EQ(registry.find_subscriber(7001), first);
    EXPECT_EQ(registry.find_subscriber(7003), nullptr);
}

TEST_F(RegistryTest, ConfirmsASubscriptionAndTimesOutOnlyASnapshotThatIsStillAwaited) {
    EXPECT_FALSE(registry.confirm_subscription("A|"));
    ASSERT_TRUE(add("A|", ott_a));
    // Without a snapshot to wait for, confirmation makes the subscription ACTIVE at once and
    // clears its request id.
    ASSERT_TRUE(registry.confirm_subscription("A|"));
    const auto live = registry.find_by_topic("A|");
    EXPECT_EQ(live->state, SubscriptionState::ACTIVE);
    EXPECT_TRUE(live->request_id.is_nil());

    registry.set_snapshot_timeout_sec(1);
    ASSERT_TRUE(add("B|", ott_b, true));
    ASSERT_TRUE(add("C|", ott_c, true));
    ASSERT_TRUE(registry.confirm_subscription("B|"));
    ASSERT_TRUE(registry.confirm_subscription("C|"));
    EXPECT_EQ(registry.find_by_topic("B|")->state, SubscriptionState::WAITING_ON_SNAPSHOTS);
    // The snapshot of B ended, and C's time limit starts again; the text names the limit that
    // holds when the time is up.
    registry.find_by_topic("B|")->snapshot_timer->cancel();
    ASSERT_TRUE(registry.confirm_subscription("C|"));
    registry.set_snapshot_timeout_sec(5);

    ASSERT_TRUE(support::eventually([&] { return !reports.errors().empty(); }));
    // The first report does not prove that it is the last. Draining lets a wrongly surviving
    // timer, B's or C's first one, report before the count is taken.
    drain(*timers);
    const auto errors = reports.errors();
    ASSERT_EQ(errors.size(), 1U);
    ASSERT_NE(errors[0], nullptr);
    EXPECT_EQ(errors[0]->m_one_time_topic, ott_c);
    EXPECT_EQ(errors[0]->m_error_message,
              "Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after 5 seconds");
    EXPECT_EQ(errors[0]->m_channel, ServerMessages::STREAMING);
    EXPECT_EQ(StreamingMessageType{errors[0]->m_type}, StreamingMessageType::SNAPSHOT_ERROR);
    EXPECT_TRUE(errors[0]->m_topic.empty());
    EXPECT_FALSE(errors[0]->m_request_id.is_nil());
}

TEST_F(RegistryTest, RemovingASubscriptionEndsItsTimeLimitWhileClearingDoesNot) {
    // The limit is 0 when the subscriptions are added and 1 when they are confirmed. Were it fixed
    // on adding, A could expire before it is removed.
    registry.set_snapshot_timeout_sec(0);
    ASSERT_TRUE(add("A|", ott_a, true));
    ASSERT_TRUE(add("B|", ott_b, true));
    registry.set_snapshot_timeout_sec(1);
    ASSERT_TRUE(registry.confirm_subscription("A|"));
    ASSERT_TRUE(registry.remove_subscription("A|"));
    ASSERT_TRUE(registry.confirm_subscription("B|"));
    // Clearing forgets B but leaves its timer running, so the report still comes for a
    // subscription that can no longer be found.
    registry.clear_subscriptions();

    // Timers expire in turn, so B's report comes after A's would have.
    ASSERT_TRUE(support::eventually([&] { return !reports.errors().empty(); }));
    const auto errors = reports.errors();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0]->m_one_time_topic, ott_b);
    EXPECT_EQ(registry.find_by_one_time_topic(ott_b), nullptr);
}

TEST_F(RegistryTest, TimesOutAtOnceWithoutATimeLimitAndStoresALimitBeyondThirtyOneBits) {
    registry.set_snapshot_timeout_sec(0);
    ASSERT_TRUE(add("A|", ott_a, true));
    ASSERT_TRUE(registry.confirm_subscription("A|"));
    ASSERT_TRUE(support::eventually([&] { return reports.errors().size() == 1; }));
    EXPECT_EQ(reports.errors()[0]->m_error_message,
              "Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after 0 seconds");

    // The getter returns a signed 32-bit value, so 3,000,000,000 reads back as 3,000,000,000 -
    // 4,294,967,296 = -1,294,967,296.
    registry.set_snapshot_timeout_sec(3'000'000'000U);
    EXPECT_EQ(registry.snapshot_timeout_sec(), static_cast<std::int32_t>(3'000'000'000U));
    EXPECT_EQ(SubscriptionRegistry(timers, {}).snapshot_timeout_sec(), 180);
}

TEST(Registry, ReportsNoTimeoutOnceDestroyed) {
    auto timers = std::make_shared<TimerManager>();
    std::atomic<int> reported = 0;
    auto registry = std::make_unique<SubscriptionRegistry>(
        timers, [&](const std::shared_ptr<ServerMessages::ServerMessage>&) { ++reported; });
    registry->set_snapshot_timeout_sec(0);
    // Timers with a limit of 0 race against the destruction below. Clearing on even passes leaves
    // timers whose subscriptions are forgotten; after the last pass just "49|" is still
    // registered.
    for (int i = 0; i < 50; ++i) {
        const std::string topic = std::to_string(i) + "|";
        ASSERT_TRUE(registry->add_subscription(nullptr, topic, topic, 1, true, 0, {}));
        ASSERT_TRUE(registry->confirm_subscription(topic));
        if (i % 2 == 0) registry->clear_subscriptions();
    }
    registry.reset();
    // Read after the destructor has returned, so a callback that runs later would raise the count
    // above this value.
    const int at_destruction = reported;
    drain(*timers);
    EXPECT_EQ(reported, at_destruction);
}

}  // namespace
}  // namespace Corvane::Ravimore
