/*
 * Drives a consumer against a simulated feed to pin down how subscriptions, snapshots and
 * recoveries begin, end and fail. A test opens a session through the fixture, issues a command,
 * and checks the outcome from several sides: the call's result or its event, the feed's record of
 * what it was sent, the consumer's registry, the log, and the records read from the workers'
 * queues. Faults are set on the feed by step (hold, ignore, refuse) and have to be in place before
 * the command that meets them. Several tests shorten the consumer's time-out for one command and
 * restore it afterwards, so that later commands are not cut short. Parameterised suites run one
 * sequence over several ways for a request to end or an answer to stray.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "subscription_fixture.h"
#include "wire/servermessages.h"

namespace Corvane::Ravimore::testing {
namespace {

using feedsim::Step;
using ::testing::UnorderedElementsAreArray;

using Subscriptions = ConsumerFixture;

// The group is a prefix of the instrument, so a subscription to the group also covers the
// instrument. Tests use this to subscribe to the group and then watch the instrument's records,
// and to provoke the overlap guard.
const std::string instrument = "5|X|US|ABC|";
const std::string group = "5|X|US|";

/// Lines that the consumer logged on taking a server message of that type.
std::size_t messages_taken(const support::LogCapture& log, std::string_view type) {
    // A record counts once if its text holds both the handler's name and the type, wherever they
    // stand in it. The count rests on the consumer's trace of the messages it takes, so it depends
    // on the fixture capturing the log at trace level and on the wording of that line.
    std::size_t count = 0;
    for (const brio::LogRecord& record : log.records()) {
        const std::string_view text = record.text;
        if (text.find("on_server_message(") != std::string_view::npos &&
            text.find(type) != std::string_view::npos) {
            ++count;
        }
    }
    return count;
}

// Follows one topic through its whole life. The subscribe is asynchronous, so its result arrives
// as an event, while the unsubscribe is synchronous and its result is the return value.
TEST_F(Subscriptions, LiveUpdatesFlowFromSubscribeToUnsubscribe) {
    open_session();

    // Given in lower case and without its end, the topic is sent and reported in the feed's form.
    ASSERT_EQ(consumer->subscribe("5|x|us|abc", SnapshotMode::NO_SNAPSHOT, DataMode::DELAYED, true),
              Error::NoError);
    const auto subscribed = wait_for_event(EventType::SUBSCRIBE);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->get_error(), Error::NoError);
    // The host gave 5|x|us|abc; the event carries 5|X|US|ABC|, in upper case and with the closing
    // bar. The later checks against the feed, the log and the registry use this same form.
    EXPECT_EQ(subscribed->get_value("Topic"), instrument);
    EXPECT_EQ(subscribed->get_value("SnapshotMode"), "0");
    EXPECT_EQ(subscribed->get_value("DataMode"), "1");
    ASSERT_EQ(feed.subscriptions().size(), 1U);
    EXPECT_EQ(feed.subscriptions()[0].topic, instrument);
    // The same data mode has two spellings: the event reports the delayed mode as 1, the feed was
    // sent DL.
    EXPECT_EQ(feed.subscriptions()[0].data_mode, "DL");
    EXPECT_FALSE(feed.subscriptions()[0].snapshot);
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_INFO, "Subscribed to '" + instrument + "'"));

    // This has to be an assertion that stops the test: the next check calls back() on the topic's
    // sequences, which is undefined for an empty vector. Once one update has arrived the list
    // cannot become empty, since the fixture only adds to it.
    ASSERT_TRUE(delivers(instrument));
    // 4242 lies far below the fixture's own sequences, which start at 1000001, so it cannot be
    // mistaken for one of the updates published by delivers(). It is published last, and so is
    // looked for at the end of the list.
    feed.publish(instrument, {{feedsim::field::sequence, std::int64_t{4242}}});
    EXPECT_TRUE(support::eventually([&] { return sequences(instrument).back() == 4242; }));

    ASSERT_EQ(consumer->unsubscribe("5|x|us|abc|", false), Error::NoError);
    EXPECT_FALSE(registered(instrument));
    // The registry is checked at once because the synchronous call has returned, but the feed's
    // view is polled, as the feed may stop streaming a moment later.
    EXPECT_TRUE(support::eventually([&] { return !feed_streams(instrument); }));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_INFO, "Unsubscribed from '" + instrument + "'"));
    EXPECT_TRUE(events(EventType::SNAPSHOT_COMPLETE).empty());
}

// Eight instruments under one group are spread over four workers, so the test covers both the
// joining of the workers' counts into one event and the release of live updates for each
// instrument.
TEST_F(Subscriptions, EveryInstrumentsSnapshotPrecedesItsLiveUpdates) {
    std::vector<std::string> topics;
    for (char symbol = 'A'; symbol <= 'H'; ++symbol) {
        topics.push_back(group + symbol + "|");
        // Published before the session opens, so that the feed has an image of each instrument to
        // send as its snapshot. The loop runs from A to H, which gives 5|X|US|A| up to 5|X|US|H|
        // and the count of 8 expected below.
        feed.publish(topics.back(), {{feedsim::field::sequence, std::int64_t{1}}});
    }
    open_session();

    ASSERT_EQ(consumer->subscribe(group, SnapshotMode::SNAPSHOT, DataMode::REAL_TIME, false),
              Error::NoError);
    // The workers share the instruments out; their counts add up to one event.
    const auto completed = wait_for_event(EventType::SNAPSHOT_COMPLETE);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->get_error(), Error::NoError);
    EXPECT_EQ(completed->get_value("Topic"), group);
    EXPECT_EQ(completed->get_value("SnapshotCount"), "8");
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_INFO, "Received all 8 snapshots for " + group + " ("));

    std::vector<std::string> images;
    // Nothing live has been published since the subscribe, so the eight records are the images.
    // The poll is needed because the completion event and the records reach the test by different
    // ways, and the event may be seen first.
    EXPECT_TRUE(support::eventually([&] { return records().size() == topics.size(); }));
    for (const auto& received : records()) images.push_back(received.topic);
    EXPECT_THAT(images, UnorderedElementsAreArray(topics));

    // The images carry sequence 1 while delivers() accepts sequences above 1000000, so an image
    // that is already recorded cannot pass for a live update.
    for (const auto& topic : topics) EXPECT_TRUE(delivers(topic)) << topic;
    // Counted again after live updates have flowed, so that a second completion, such as one for a
    // single worker's share, would show.
    EXPECT_EQ(events(EventType::SNAPSHOT_COMPLETE).size(), 1U);
}

TEST_F(Subscriptions, ASnapshotShorterThanAnnouncedFailsWithBothCounts) {
    feed.publish(instrument, {{feedsim::field::sequence, std::int64_t{1}}});
    open_session();
    // Keeps the feed from sending its own end of the snapshot, so that the one built below, with a
    // wrong count, is the one that the consumer acts on.
    feed.ignore(Step::snapshot_end);
    ASSERT_EQ(consumer->subscribe(group, SnapshotMode::SNAPSHOT, DataMode::REAL_TIME, false),
              Error::NoError);
    // The image has to be in before the marker is sent. The count of received snapshots is then
    // surely 1, and the expected error can name 1 received against 2 announced.
    ASSERT_TRUE(support::eventually([&] { return sequences(instrument).size() == 1; }));

    // The server announces one update more than it sent.
    const feedsim::Subscription streamed = feed.subscriptions().at(0);
    // The marker must look like the feed's own: it carries the id of the recorded subscribe
    // request and its one-time topic, and goes out on the port that streams the subscription.
    const std::string request_id = feed.requests(Step::subscribe).at(0).id;
    feed.send_broadcast(feedsim::snapshot_complete(request_id, streamed.one_time_topic, 2),
                        streamed.port);
    const auto completed = wait_for_event(EventType::SNAPSHOT_COMPLETE);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->get_error(),
              Error(errc::failed, "Received 1 snapshots for " + group + " (" +
                                      streamed.one_time_topic + "), but was expecting 2"));
    EXPECT_EQ(completed->get_value("SnapshotCount"), "1");
    // The failed snapshot must not cost the host the subscription: live updates still arrive after
    // the error event.
    EXPECT_TRUE(delivers(instrument));
}

// One way for an awaited snapshot to fail. The arrange member is a plain function pointer, so the
// lambdas given to it cannot capture and get the feed and the consumer as arguments. The reason is
// the text expected after the group's name in the error.
struct SnapshotFailure {
    const char* name;
    void (*arrange)(feedsim::Feed& feed, QVConsumer& consumer);
    const char* reason;
};

class FailedSnapshots : public ConsumerFixture,
                        public ::testing::WithParamInterface<SnapshotFailure> {};

// Live updates are held back only while a snapshot is awaited; one that will not come frees them.
TEST_P(FailedSnapshots, ReleaseTheHeldUpdates) {
    feed.publish(instrument, {{feedsim::field::sequence, std::int64_t{1}}});
    open_session();
    // Runs after the session is open and before the subscribe, so the fault or the shorter
    // snapshot time-out is in force when the snapshot is asked for.
    GetParam().arrange(feed, *consumer);

    ASSERT_EQ(consumer->subscribe(group, SnapshotMode::SNAPSHOT, DataMode::REAL_TIME, false),
              Error::NoError);
    const auto completed = wait_for_event(EventType::SNAPSHOT_COMPLETE);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->get_error(), Error(errc::failed, "Failed to receive snapshots for " +
                                                              group + ": " + GetParam().reason));
    EXPECT_EQ(completed->get_value("Topic"), group);
    // The event still carries a count when the snapshot fails, and the test pins it to 0 for both
    // failures.
    EXPECT_EQ(completed->get_value("SnapshotCount"), "0");
    // This is the point of the test. The updates of the instrument were held back for the
    // snapshot, and if the failure did not lift that hold, none of those published here would
    // reach the host and the poll would run out.
    EXPECT_TRUE(delivers(instrument));
}

// The last argument turns a parameter into the end of the test's name, as in
// Subscriptions/FailedSnapshots.ReleaseTheHeldUpdates/TimedOut. GoogleTest requires these names to
// be unique within the suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Subscriptions, FailedSnapshots,
    ::testing::Values(SnapshotFailure{"Refused",
                                      [](feedsim::Feed& feed, QVConsumer&) {
                                          feed.refuse(Step::snapshot_end, "SNAPSHOT_UNAVAILABLE");
                                      },
                                      "SNAPSHOT_UNAVAILABLE"},
                      SnapshotFailure{
                          "TimedOut",
                          [](feedsim::Feed& feed, QVConsumer& consumer) {
                              // With the end left out and no refusal sent, the consumer's own
                              // snapshot time-out has to end the wait. The limit of 1 second set
                              // on the next line is the 1 in the expected reason, so the two have
                              // to change together.
                              feed.ignore(Step::snapshot_end);
                              consumer.snapshot_timeout_sec(1);
                          },
                          "Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after 1 "
                          "seconds"}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameter chooses the marker that overtakes the confirmation: true for the error, false for
// the normal end.
class EarlySnapshotMarkers : public ConsumerFixture, public ::testing::WithParamInterface<bool> {};

// The markers come on the broadcast, the confirmation on the control channel.
TEST_P(EarlySnapshotMarkers, AreActedOnOnceTheSubscriptionIsConfirmed) {
    const bool refused = GetParam();
    const std::string marker = refused ? "SNAPSHOT_ERROR" : "SNAPSHOT_COMPLETE";
    feed.publish(instrument, {{feedsim::field::sequence, std::int64_t{1}}});
    open_session();
    if (refused) feed.refuse(Step::snapshot_end, "SNAPSHOT_UNAVAILABLE");
    // Holds the confirmation back while the snapshot and its marker go out on the broadcast. This
    // forces the order under test, which would otherwise depend on timing between two channels.
    // The subscribe below is asynchronous because a synchronous one would block until the release.
    feed.hold(Step::subscribe);

    ASSERT_EQ(consumer->subscribe(group, SnapshotMode::SNAPSHOT, DataMode::REAL_TIME, true),
              Error::NoError);
    // Every worker passes the end on, and one of them the error.
    const std::size_t markers = refused ? 1 : worker_count;
    // With four workers the log must show four end markers, or one error marker. Waiting for the
    // exact number before the release makes sure that none of them arrives after the confirmation,
    // which would be the ordinary order.
    ASSERT_TRUE(support::eventually([&] { return messages_taken(log, marker) == markers; }));
    // A command behind the markers returns once they have been handled.
    EXPECT_EQ(consumer->unsubscribe("5|NONE|", false).error_code(), errc::bad_state);
    // No subscribe event yet proves that the markers were handled while the subscription was still
    // unconfirmed.
    EXPECT_TRUE(events(EventType::SUBSCRIBE).empty());
    feed.release(Step::subscribe);

    const auto subscribed = wait_for_event(EventType::SUBSCRIBE);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->get_error(), Error::NoError);
    const auto completed = wait_for_event(EventType::SNAPSHOT_COMPLETE);
    ASSERT_TRUE(completed);
    if (refused) {
        EXPECT_EQ(completed->get_error(),
                  Error(errc::failed,
                        "Failed to receive snapshots for " + group + ": SNAPSHOT_UNAVAILABLE"));
    } else {
        EXPECT_EQ(completed->get_error(), Error::NoError);
        // The end marker that came early is neither lost nor counted too soon: the one image
        // published at the start is reported once the subscription is confirmed.
        EXPECT_EQ(completed->get_value("SnapshotCount"), "1");
    }
    EXPECT_TRUE(delivers(instrument));
    // This text in the log would mean that an early marker was treated as belonging to no awaited
    // snapshot instead of being kept for the confirmation.
    EXPECT_FALSE(log.contains("not waiting on snapshots"));
}

INSTANTIATE_TEST_SUITE_P(Subscriptions, EarlySnapshotMarkers, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Error" : "End"; });

// The host has been told that the subscribe failed, so a confirmation that still arrives must not
// leave a subscription behind that the host knows nothing of. The consumer gives it up by itself,
// after which the same topic can be subscribed with a snapshot again.
TEST_F(Subscriptions, ALateConfirmationOfATimedOutSubscribeIsTakenBack) {
    feed.publish(instrument, {{feedsim::field::sequence, std::int64_t{1}}});
    open_session();
    feed.hold(Step::subscribe);
    consumer->timeout_sec(1);
    EXPECT_EQ(consumer->subscribe(group, SnapshotMode::SNAPSHOT, DataMode::REAL_TIME, false),
              Error(errc::timed_out, "Timed out in SUBSCRIBE"));
    // Restored before the release, so that the commands that follow, among them the second
    // subscribe, are not bound by the limit of one second.
    consumer->timeout_sec(30);

    feed.release(Step::subscribe);
    EXPECT_TRUE(log.wait_for("Received 5 for id "));
    // The feed and the registry are polled separately because the consumer's withdrawal takes
    // effect at each of them at its own time. Both have to be clear before the second subscribe: a
    // registry entry left behind would make it fail as an overlap.
    EXPECT_TRUE(support::eventually([&] { return !feed_streams(group); }));
    EXPECT_TRUE(support::eventually([&] { return !registered(group); }));

    // The workers no longer hold the topic's updates back, so it can be subscribed afresh.
    ASSERT_EQ(consumer->subscribe(group, SnapshotMode::SNAPSHOT, DataMode::REAL_TIME, false),
              Error::NoError);
    const auto completed = wait_for_event(EventType::SNAPSHOT_COMPLETE);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->get_error(), Error::NoError);
    EXPECT_TRUE(delivers(instrument));
    // Together these checks show that nothing of the first attempt was left in the workers, and
    // that the withdrawal was not reported as an unsubscribe, which the host had not asked for.
    EXPECT_FALSE(log.contains("Could not set pending snapshots"));
    EXPECT_TRUE(events(EventType::UNSUBSCRIBE).empty());
}

// The server confirms an unsubscription only after the host's call has timed out.
class LateUnsubscribeConfirmation : public ConsumerFixture {
protected:
    /// Subscribed, unsubscribed in vain, then confirmed: the topic is free again.
    void unsubscribe_confirmed_late() {
        // The checks in this helper that stop on failure leave the helper alone, not the test that
        // called it, so a test goes on with its own steps even then.
        open_session();
        ASSERT_EQ(
            consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
            Error::NoError);
        feed.hold(Step::unsubscribe);
        consumer->timeout_sec(1);
        EXPECT_EQ(consumer->unsubscribe(instrument, false),
                  Error(errc::timed_out, "Timed out in UNSUBSCRIBE"));
        consumer->timeout_sec(30);
        feed.release(Step::unsubscribe);
        // The call has already returned its time-out, so nothing signals the moment at which the
        // late confirmation is handled. Polling the registry is how the test learns that the topic
        // was dropped.
        ASSERT_TRUE(support::eventually([&] { return !registered(instrument); }));
        EXPECT_FALSE(consumer->impl().registry().is_subscribed(instrument));
    }
};

TEST_F(LateUnsubscribeConfirmation, FreesTheTopic) {
    unsubscribe_confirmed_late();
    // The guard against overlapping subscriptions would refuse this call if the topic were still
    // registered, so success shows that the late answer has freed it.
    ASSERT_EQ(
        consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error::NoError);
    EXPECT_TRUE(delivers(instrument));
    // The host got the outcome of its synchronous call as a return value. The answer that came
    // late must not turn up as an event as well.
    EXPECT_TRUE(events(EventType::UNSUBSCRIBE).empty());
}

TEST_F(LateUnsubscribeConfirmation, IsNotUndoneByARebuild) {
    unsubscribe_confirmed_late();
    // A forced disconnect makes the consumer build the session anew and subscribe again to what it
    // still counts as subscribed. The recovery event marks the end of that, so the checks below
    // look at the finished state.
    feed.force_disconnect("maintenance");
    ASSERT_TRUE(wait_for_event(EventType::CONNECTION_RECOVERY));
    EXPECT_FALSE(consumer->impl().registry().is_subscribed(instrument));
    EXPECT_TRUE(events(EventType::SUBSCRIBE).empty());
}

// The host unsubscribes again before the server has answered its first unsubscribe. The one
// answer is the answer to both; one left waiting would be answered by the next close, after the
// host has subscribed again, and the rebuild would then leave the topic out.
TEST_F(Subscriptions, AnUnsubscribeAnswerAnswersEveryUnsubscribeOfTheTopicThatWaits) {
    open_session();
    ASSERT_EQ(
        consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error::NoError);
    feed.hold(Step::unsubscribe);
    // Neither unsubscribe ends by its time-out while the test runs.
    consumer->timeout_sec(120);
    ASSERT_EQ(consumer->unsubscribe(instrument, true), Error::NoError);
    ASSERT_EQ(consumer->unsubscribe(instrument, true), Error::NoError);
    consumer->timeout_sec(30);
    // A command behind both returns once both have been sent.
    EXPECT_EQ(consumer->unsubscribe("5|NONE|", false).error_code(), errc::bad_state);
    feed.release(Step::unsubscribe);
    const auto succeeded = [&] {
        // Counts just the successful answers, so an unsubscribe that ended with an error would
        // keep the number below 2 and fail the poll.
        return std::ranges::count_if(events(EventType::UNSUBSCRIBE), [](const Event& event) {
            return event.get_error() == Error::NoError;
        });
    };
    EXPECT_TRUE(support::eventually([&] { return succeeded() == 2; }));

    ASSERT_EQ(
        consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error::NoError);
    // The rebuild closes the old session first. An unsubscribe still waiting would be answered by
    // that close and mark the new subscription as given up, so this step brings out an answer that
    // was left over.
    feed.force_disconnect("maintenance");
    ASSERT_TRUE(wait_for_event(EventType::CONNECTION_RECOVERY));
    // Still 2 after the rebuild: the close found no further unsubscribe to answer. The two checks
    // below then show that the rebuild took the topic back and that it delivers.
    EXPECT_EQ(succeeded(), 2);
    EXPECT_TRUE(consumer->impl().registry().is_subscribed(instrument));
    EXPECT_TRUE(delivers(instrument));
}

// The server never answers for a subscription that the host was told had failed, and that
// nothing waits on any more: it does not keep the topic from the host for the rest of the session.
struct Unanswered {
    const char* name;
    /// Leaves the subscription without an answer, and the host with a time-out.
    void (*leave)(feedsim::Feed& feed, QVConsumer& consumer, const std::string& topic,
                  support::LogCapture& log);
};

class UnansweredSubscriptions : public ConsumerFixture,
                                public ::testing::WithParamInterface<Unanswered> {};

TEST_P(UnansweredSubscriptions, LeaveTheTopicFreeToSubscribeAgain) {
    feed.publish(instrument, {{feedsim::field::sequence, std::int64_t{1}}});
    open_session();
    // The short limit is set before the parameter's function runs, so the unanswered call in it
    // ends after about a second. It is lifted again before the final subscribe, which is meant to
    // be answered.
    consumer->timeout_sec(1);
    GetParam().leave(feed, *consumer, instrument, log);
    consumer->timeout_sec(30);

    ASSERT_EQ(
        consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error::NoError);
    EXPECT_TRUE(delivers(instrument));
}

INSTANTIATE_TEST_SUITE_P(
    Subscriptions, UnansweredSubscriptions,
    ::testing::Values(Unanswered{"Subscribe",
                                 [](feedsim::Feed& feed, QVConsumer& consumer,
                                    const std::string& topic, support::LogCapture&) {
                                     // Limited to one request, so that the test's second
                                     // subscribe, which is the one under test, gets its answer.
                                     // The fault for the unsubscribe in the next case is limited
                                     // for the same reason.
                                     feed.ignore(Step::subscribe, {.times = 1});
                                     EXPECT_EQ(consumer.subscribe(topic, SnapshotMode::NO_SNAPSHOT,
                                                                  DataMode::REAL_TIME, false),
                                               Error(errc::timed_out, "Timed out in SUBSCRIBE"));
                                 }},
                      Unanswered{"Unsubscribe",
                                 [](feedsim::Feed& feed, QVConsumer& consumer,
                                    const std::string& topic, support::LogCapture&) {
                                     // This subscribe has to succeed first, since an unsubscribe
                                     // of a topic that is not subscribed is turned down without
                                     // asking the feed.
                                     ASSERT_EQ(consumer.subscribe(topic, SnapshotMode::NO_SNAPSHOT,
                                                                  DataMode::REAL_TIME, false),
                                               Error::NoError);
                                     feed.ignore(Step::unsubscribe, {.times = 1});
                                     EXPECT_EQ(consumer.unsubscribe(topic, false),
                                               Error(errc::timed_out, "Timed out in UNSUBSCRIBE"));
                                 }},
                      Unanswered{"Withdrawal",
                                 [](feedsim::Feed& feed, QVConsumer& consumer,
                                    const std::string& topic, support::LogCapture& log) {
                                     feed.hold(Step::subscribe);
                                     EXPECT_EQ(consumer.subscribe(topic, SnapshotMode::NO_SNAPSHOT,
                                                                  DataMode::REAL_TIME, false),
                                               Error(errc::timed_out, "Timed out in SUBSCRIBE"));
                                     // The late confirmation has the consumer take the subscription
                                     // back.
                                     feed.ignore(Step::unsubscribe, {.times = 1});
                                     // Released only after the ignore is set. In the other order
                                     // the feed could answer the consumer's withdrawal before the
                                     // fault was in place, and the case would no longer be one
                                     // without an answer.
                                     feed.release(Step::subscribe);
                                     // Waits until the log shows the late answer, so that the
                                     // test's next subscribe comes after it rather than racing
                                     // with it.
                                     EXPECT_TRUE(log.wait_for("Received 5 for id "));
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

/// How an answer that names an earlier subscription's one-time topic comes while a later request
/// of the instrument waits for its own, which never comes.
enum class StrayAnswer {
    late_confirmation,
    repeated_confirmation,
    repeated_unsubscription,
};

// Builds two requests for one instrument that differ in their one-time topics, lets the second go
// unanswered, and then sends an answer that names the first. The three steps are separate methods
// that have to run in the order subscribe_earlier(), request_later(), answer_earlier().
class StrayAnswers : public Subscriptions, public ::testing::WithParamInterface<StrayAnswer> {
protected:
    bool unsubscribing() const { return GetParam() == StrayAnswer::repeated_unsubscription; }

    /// The earlier subscription: timed out before its confirmation, or confirmed and ended.
    /// Returns its one-time topic.
    std::string subscribe_earlier() {
        // For the late confirmation the feed keeps its real answer back and gives it out in
        // answer_earlier(). In the other two cases the first subscription runs its normal course,
        // and the test later sends a second copy of an answer that was already given.
        if (GetParam() == StrayAnswer::late_confirmation) {
            feed.hold(Step::subscribe, {.times = 1});
            consumer->timeout_sec(1);
            EXPECT_EQ(consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT,
                                          DataMode::REAL_TIME, false),
                      Error(errc::timed_out, "Timed out in SUBSCRIBE"));
            consumer->timeout_sec(30);
        } else {
            EXPECT_EQ(consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT,
                                          DataMode::REAL_TIME, false),
                      Error::NoError);
            EXPECT_EQ(consumer->unsubscribe(instrument, false), Error::NoError);
        }
        // A fatal assertion needs a function that returns nothing, so this one reports a wrong
        // count without stopping and returns an empty string if there is no request. The test
        // checks for that before it goes on.
        const auto requests = feed.requests(Step::subscribe);
        EXPECT_EQ(requests.size(), 1U);
        return requests.empty() ? std::string() : requests.front().one_time_topic;
    }

    /// The later request, which the feed leaves unanswered; asynchronous, with a short time-out.
    void request_later() {
        // An unsubscribe needs something to end, so this case first subscribes again. The fault is
        // set after that call, and limited to one request, so that it meets the later unsubscribe.
        if (unsubscribing()) {
            ASSERT_EQ(consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT,
                                          DataMode::REAL_TIME, false),
                      Error::NoError);
            feed.ignore(Step::unsubscribe, {.times = 1});
        } else {
            feed.ignore(Step::subscribe, {.times = 1});
        }
        // Two seconds leave room to send the stray answer before the request runs out, yet keep
        // the test short. The request is asynchronous because its time-out has to be awaited after
        // that answer has been sent.
        consumer->timeout_sec(2);
        ASSERT_EQ(unsubscribing() ? consumer->unsubscribe(instrument, true)
                                  : consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT,
                                                        DataMode::REAL_TIME, true),
                  Error::NoError);
        consumer->timeout_sec(30);
        const Step step = unsubscribing() ? Step::unsubscribe : Step::subscribe;
        // Two requests of the step in each case: one from the earlier subscription and one from
        // the later request. Waiting for the second makes sure that the stray answer arrives while
        // the later request is pending at the feed.
        ASSERT_TRUE(support::eventually([&] { return feed.requests(step).size() == 2; }));
    }

    /// The earlier subscription's answer, which comes after the answer to the unsubscription
    /// that ended it.
    void answer_earlier(const std::string& one_time_topic) {
        // The late confirmation is the feed's own, let go now. The two repeated answers are built
        // here with the earlier one-time topic and sent to this session's connection, so the topic
        // matches the waiting request and the one-time topic does not.
        switch (GetParam()) {
            case StrayAnswer::late_confirmation: feed.release(Step::subscribe); break;
            case StrayAnswer::repeated_confirmation:
                feed.send_control(feedsim::subscribe_response(one_time_topic, instrument),
                                  connection_id());
                break;
            case StrayAnswer::repeated_unsubscription:
                feed.send_control(feedsim::unsubscribe_response(one_time_topic, instrument),
                                  connection_id());
                break;
        }
    }
};

// Completed by it, the later request would report success to the host while the server has not
// subscribed its one-time topic, or still streams the instrument.
TEST_P(StrayAnswers, LeaveTheLaterRequestWaiting) {
    open_session();
    const std::string earlier = subscribe_earlier();
    ASSERT_FALSE(earlier.empty());
    request_later();
    answer_earlier(earlier);

    const auto answer =
        wait_for_event(unsubscribing() ? EventType::UNSUBSCRIBE : EventType::SUBSCRIBE);
    ASSERT_TRUE(answer);
    // The request has to end by its own time-out. A success here would mean that the consumer
    // matched the stray answer by the instrument alone.
    EXPECT_EQ(answer->get_error(),
              Error(errc::timed_out,
                    unsubscribing() ? "Timed out in UNSUBSCRIBE" : "Timed out in SUBSCRIBE"));
    // Holds in all three cases: neither the stray answer nor the time-out takes the instrument out
    // of the registry. The next check wants a warning that names the earlier one-time topic, so
    // the answer was noticed and not dropped in silence.
    EXPECT_TRUE(consumer->impl().registry().is_subscribed(instrument));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_WARN, earlier));
}

INSTANTIATE_TEST_SUITE_P(Subscriptions, StrayAnswers,
                         ::testing::Values(StrayAnswer::late_confirmation,
                                           StrayAnswer::repeated_confirmation,
                                           StrayAnswer::repeated_unsubscription),
                         [](const auto& info) {
                             switch (info.param) {
                                 case StrayAnswer::late_confirmation: return "LateConfirmation";
                                 case StrayAnswer::repeated_confirmation:
                                     return "RepeatedConfirmation";
                                 case StrayAnswer::repeated_unsubscription:
                                     return "RepeatedUnsubscription";
                             }
                             // An enum can hold values outside its named ones, so the function
                             // needs a return after the switch even though the three cases cover
                             // the names.
                             return "Unknown";
                         });

// A server that leaves the field empty is answered by topic alone.
TEST_F(Subscriptions, AnswersThatNameNoOneTimeTopicAnswerTheRequestThatWaits) {
    open_session();
    ASSERT_EQ(
        consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error::NoError);
    // The feed stays silent once, and the test sends the answer in its place. Waiting until the
    // feed has recorded the request keeps that answer from overtaking it.
    feed.ignore(Step::unsubscribe, {.times = 1});
    ASSERT_EQ(consumer->unsubscribe(instrument, true), Error::NoError);
    ASSERT_TRUE(support::eventually([&] { return feed.requests(Step::unsubscribe).size() == 1; }));
    feed.send_control(feedsim::unsubscribe_response("", instrument), connection_id());
    const auto unsubscribed = wait_for_event(EventType::UNSUBSCRIBE);
    ASSERT_TRUE(unsubscribed);
    EXPECT_EQ(unsubscribed->get_error(), Error::NoError);
    EXPECT_FALSE(registered(instrument));

    feed.ignore(Step::subscribe, {.times = 1});
    ASSERT_EQ(consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, true),
              Error::NoError);
    // The count is 2 because the subscribe at the start of the test was the feed's first request
    // of this step.
    ASSERT_TRUE(support::eventually([&] { return feed.requests(Step::subscribe).size() == 2; }));
    feed.send_control(feedsim::subscribe_response("", instrument), connection_id());
    const auto subscribed = wait_for_event(EventType::SUBSCRIBE);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->get_error(), Error::NoError);
    EXPECT_FALSE(log.contains(brio::BRIO_LOG_WARN, "one time topic"));
}

TEST_F(Subscriptions, GuardsNameTheTopicsInTheirFeedForm) {
    // Both guards are checked before a session is opened: subscribing needs a login, while an
    // unsubscribe of an unknown topic is turned down for that reason and not for the lack of a
    // session.
    EXPECT_EQ(
        consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error(errc::bad_state, "Must be logged in before subscribing"));
    // No session is needed to be told so.
    EXPECT_EQ(consumer->unsubscribe("5|x|nope", false),
              Error(errc::bad_state, "Cannot unsubscribe from 5|X|NOPE|: topic is not subscribed"));

    open_session();
    ASSERT_EQ(consumer->subscribe(group, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
              Error::NoError);
    const auto overlap = [](const std::string& topic) {
        return Error(errc::bad_state,
                     "Unable to have overlapping subscriptions, unsubscribe from " + group +
                         " before subscribing to " + topic);
    };
    // Against the held 5|X|US|, the first topic is a shorter prefix, the second is the same and
    // the third is longer, so the guard is tried in both directions. Comparing with the closing
    // bar is what lets 5|X|USA| through below: its seventh character is A where the group has the
    // bar.
    for (const auto& [given, normalised] :
         {std::pair{"5|x", "5|X|"}, {"5|X|US|", "5|X|US|"}, {"5|x|us|abc", "5|X|US|ABC|"}}) {
        EXPECT_EQ(consumer->subscribe(given, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
                  overlap(normalised))
            << given;
    }
    // Alike in its first part, but not a prefix of the other.
    EXPECT_EQ(consumer->subscribe("5|X|USA", SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
              Error::NoError);
}

TEST_F(Subscriptions, ARefusedUnsubscribeKeepsTheSubscription) {
    open_session();
    ASSERT_EQ(
        consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error::NoError);
    feed.refuse(Step::unsubscribe, "UNSUBSCRIBE_DENIED", {.times = 1});

    EXPECT_EQ(consumer->unsubscribe(instrument, false),
              Error(errc::refused, "UNSUBSCRIBE_DENIED: Refused by the feed"));
    // Still registered, because the feed refused and goes on streaming the topic. Dropping it here
    // would leave the consumer with a stream that it no longer knows.
    EXPECT_TRUE(registered(instrument));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, "Could not unsubscribe to " + instrument));
}

/// Publishes three updates of the instrument, and returns the range that holds them.
std::pair<std::int64_t, std::int64_t> three_updates(feedsim::Feed& feed) {
    // The range is made of the values returned by the first and the last publish, not of the
    // sequence fields 1, 2 and 3, which serve to recognise the records later. Both ends belong to
    // the range, as the recoveries below report 3 messages for it.
    const std::uint64_t start =
        feed.publish(instrument, {{feedsim::field::sequence, std::int64_t{1}}});
    feed.publish(instrument, {{feedsim::field::sequence, std::int64_t{2}}});
    const std::uint64_t end =
        feed.publish(instrument, {{feedsim::field::sequence, std::int64_t{3}}});
    return {static_cast<std::int64_t>(start), static_cast<std::int64_t>(end)};
}

TEST_F(Subscriptions, OverlappingRecoveriesOfOneRangeAreCountedApart) {
    const auto [start, end] = three_updates(feed);
    open_session();
    // Both grants reach the consumer at once, so that the two streams of updates overlap.
    feed.hold(Step::recovery_permission);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(consumer->recover(instrument, start, end, DataMode::REAL_TIME, true),
                  Error::NoError);
    }
    ASSERT_TRUE(
        support::eventually([&] { return feed.requests(Step::recovery_permission).size() == 2; }));
    feed.release(Step::recovery_permission);

    for (std::size_t i = 0; i < 2; ++i) {
        // The index picks the first and then the second completion event. Their order does not
        // matter, since both must report 3. A count shared between the recoveries would show as a
        // larger number in one of them, such as 6.
        const auto completed = wait_for_event(EventType::RECOVERY_COMPLETE, i);
        ASSERT_TRUE(completed);
        EXPECT_EQ(completed->get_error(), Error::NoError);
        EXPECT_EQ(completed->get_value("MessageCount"), "3");
    }
    // The host gets the range once for each recovery, 3 + 3 = 6 records, with no removal of
    // duplicates. The comparison ignores order because the two streams may interleave.
    EXPECT_TRUE(support::eventually([&] { return sequences(instrument).size() == 6; }));
    EXPECT_THAT(sequences(instrument), UnorderedElementsAreArray({1, 1, 2, 2, 3, 3}));
}

/// What befalls a recovery whose end marker has not come yet.
struct Interruption {
    // The fault may be empty, which means that the second recovery runs in the same session. That
    // is why it is a std::function, which can be tested before the call.
    const char* name;
    std::function<void(feedsim::Feed&)> fault;
};

class InterruptedRecoveries : public Subscriptions,
                              public ::testing::WithParamInterface<Interruption> {};

// The updates of a recovery that never ends are the host's, and count towards no later one; a
// later recovery of the same range, over a connection made anew, reports only its own.
TEST_P(InterruptedRecoveries, LeaveTheNextRecoveryItsOwnCount) {
    // Short heartbeats are set before the session opens, so that a feed that has stopped is
    // noticed within the test's patience.
    consumer->heartbeat_interval_sec(1);
    consumer->heartbeat_timeout_sec(1);
    const auto [start, end] = three_updates(feed);
    open_session();
    // Applies to the first recovery alone: its updates arrive but it does not complete, and the
    // second one ends normally. This is why the test expects a single completion event at its end.
    feed.refuse(Step::recovery_end, "CUT", {.times = 1});
    ASSERT_EQ(consumer->recover(instrument, start, end, DataMode::REAL_TIME, false),
              Error::NoError);
    // The three updates have to be in before the fault strikes. Otherwise some could be lost with
    // the connection, and the total of 6 below would not be reached.
    ASSERT_TRUE(support::eventually([&] { return sequences(instrument).size() == 3; }));

    if (GetParam().fault) {
        GetParam().fault(feed);
        ASSERT_TRUE(wait_for_event(EventType::CONNECTION_RECOVERY));
    }
    ASSERT_EQ(consumer->recover(instrument, start, end, DataMode::REAL_TIME, false),
              Error::NoError);
    const auto completed = wait_for_event(EventType::RECOVERY_COMPLETE);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->get_error(), Error::NoError);
    // 3 and not 6: the updates of the first recovery were delivered to the host, but they must not
    // be carried over into this count.
    EXPECT_EQ(completed->get_value("MessageCount"), "3");
    EXPECT_TRUE(support::eventually([&] { return sequences(instrument).size() == 6; }));
    EXPECT_THAT(sequences(instrument), UnorderedElementsAreArray({1, 1, 2, 2, 3, 3}));
    EXPECT_FALSE(log.contains("that topic is not known"));
    EXPECT_EQ(events(EventType::RECOVERY_COMPLETE).size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Subscriptions, InterruptedRecoveries,
                         ::testing::Values(Interruption{"SameSession", {}},
                                           Interruption{"ForcedDisconnect",
                                                        [](feedsim::Feed& feed) {
                                                            // The feed ends the session here but keeps running,
                                                            // while the next case stops the feed itself and
                                                            // starts it again. Both have to lead to a connection
                                                            // recovery event.
                                                            feed.force_disconnect("maintenance");
                                                        }},
                                           Interruption{"FeedRestarted",
                                                        [](feedsim::Feed& feed) {
                                                            feed.stop();
                                                            feed.start();
                                                        }}),
                         [](const auto& info) { return std::string(info.param.name); });

/// How a one-time topic stops being of use.
enum class OneTimeEnd {
    subscription_refused,
    recovery_completed,
    recovery_refused,
    recovery_timed_out,
    /// Its grant never comes; the host calls, or hears of it by its event.
    recovery_ungranted_call,
    recovery_ungranted_event,
    session_closed,
};

class EndedOneTimeTopics : public Subscriptions, public ::testing::WithParamInterface<OneTimeEnd> {
protected:
    bool subscribing() const { return GetParam() == OneTimeEnd::subscription_refused; }

    /// The port on which the consumer subscribes with the one-time topic.
    std::uint16_t port() const {
        // Subscriptions arrive on the first broadcast port and recoveries on a port of their own,
        // which is taken from the text after the last colon: host:9001 gives 9001. Without a
        // colon, rfind returns npos, adding 1 wraps to 0, and the whole text is parsed.
        if (subscribing()) return feed.broadcast_ports().front();
        const std::string& recovery = feed.endpoints().broadcast_recovery;
        return static_cast<std::uint16_t>(std::stoi(recovery.substr(recovery.rfind(':') + 1)));
    }

    /// The frames of the port for the topic: true for a subscription, false for its end.
    std::vector<bool> changes_of(const std::string& topic) const {
        // Keeps the feed's order of the frames, so a topic that was subscribed and then given up
        // reads as true, false.
        std::vector<bool> found;
        for (const feedsim::SubscriptionChange& change : feed.subscription_changes()) {
            if (change.port == port() && change.topic == topic) found.push_back(change.subscribe);
        }
        return found;
    }

    /// Ends the one-time topic of a subscription or of a recovery of the range, and returns it.
    std::string end_one(std::int64_t start, std::int64_t end) {
        // Each case sets its fault, runs one command and brings its one-time topic to an end.
        // Faults are limited to one request and the time-out is put back to 30 seconds, so that
        // the test can afterwards run the same command again undisturbed.
        const std::string refused = "RECOVERY_DENIED: Refused by the feed";
        switch (GetParam()) {
            case OneTimeEnd::subscription_refused:
                feed.refuse(Step::subscribe, "SUBSCRIBE_DENIED", {.times = 1});
                EXPECT_EQ(consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT,
                                              DataMode::REAL_TIME, false),
                          Error(errc::refused, "SUBSCRIBE_DENIED: Refused by the feed"));
                break;
            case OneTimeEnd::recovery_completed:
                EXPECT_EQ(consumer->recover(instrument, start, end, DataMode::REAL_TIME, false),
                          Error::NoError);
                // The synchronous call returns once the recovery is granted, not when its updates
                // have come. The one-time topic ends with the completion, so that has to be
                // awaited.
                EXPECT_TRUE(wait_for_event(EventType::RECOVERY_COMPLETE));
                break;
            case OneTimeEnd::recovery_refused:
                feed.refuse(Step::recovery, "RECOVERY_DENIED", {.times = 1});
                EXPECT_EQ(consumer->recover(instrument, start, end, DataMode::REAL_TIME, false),
                          Error(errc::refused, refused));
                break;
            case OneTimeEnd::recovery_timed_out:
                feed.hold(Step::recovery, {.times = 1});
                // Without an end marker the recovery cannot complete once its held answer is
                // released, so it is the time-out that has to end the one-time topic.
                feed.refuse(Step::recovery_end, "CUT", {.times = 1});
                consumer->timeout_sec(1);
                EXPECT_EQ(consumer->recover(instrument, start, end, DataMode::REAL_TIME, false),
                          Error(errc::timed_out, "Timed out in RECOVER"));
                consumer->timeout_sec(30);
                feed.release(Step::recovery);
                break;
            case OneTimeEnd::recovery_ungranted_call:
            case OneTimeEnd::recovery_ungranted_event: {
                // Both cases run the same steps. A synchronous call returns the time-out itself,
                // while an asynchronous one returns success at once and reports the time-out by
                // its event.
                const bool async = GetParam() == OneTimeEnd::recovery_ungranted_event;
                feed.ignore(Step::recovery, {.times = 1});
                consumer->timeout_sec(1);
                const Error called =
                    consumer->recover(instrument, start, end, DataMode::REAL_TIME, async);
                consumer->timeout_sec(30);
                const Error timed_out(errc::timed_out, "Timed out in RECOVER");
                if (!async) {
                    EXPECT_EQ(called, timed_out);
                    break;
                }
                EXPECT_EQ(called, Error::NoError);
                const auto answer = wait_for_event(EventType::RECOVER);
                // If no event came, success stands in for its error. That differs from the
                // expected time-out, so the check fails without reading an empty result.
                EXPECT_EQ(answer ? answer->get_error() : Error::NoError, timed_out);
                break;
            }
            case OneTimeEnd::session_closed:
                // Never ends by itself.
                feed.refuse(Step::recovery_end, "CUT", {.times = 1});
                EXPECT_EQ(consumer->recover(instrument, start, end, DataMode::REAL_TIME, false),
                          Error::NoError);
                break;
        }
        const auto requests = feed.requests(subscribing() ? Step::subscribe : Step::recovery);
        // One request at this point means that the first one is surely the one whose topic has
        // just ended. The value is returned, so failures are reported without stopping, and an
        // empty result stops the test at the caller.
        EXPECT_EQ(requests.size(), 1U);
        return requests.empty() ? std::string() : requests.front().one_time_topic;
    }
};

// Subscriber and recovery channel send whatever they hold subscribed again on every connection,
// so a one-time topic kept past its end would go to every later session, and a server that
// honoured it would deliver its records again.
TEST_P(EndedOneTimeTopics, AreUnsubscribedAndNotSentOnANewConnection) {
    const auto [start, end] = three_updates(feed);
    open_session();
    const std::string ended = end_one(start, end);
    ASSERT_FALSE(ended.empty());
    // A recovery that has not ended still needs its one-time topic, so in that case no
    // unsubscription is due before the session closes. The other six must show one subscription
    // followed by its end.
    if (GetParam() != OneTimeEnd::session_closed) {
        EXPECT_TRUE(support::eventually([&] { return changes_of(ended).size() == 2; }));
        EXPECT_EQ(changes_of(ended), (std::vector<bool>{true, false}));
    }

    ASSERT_EQ(consumer->disconnect(false), Error::NoError);
    open_session();
    // Answered once the feed has the new one-time topic, which comes after all that the new
    // connection sent first.
    if (subscribing()) {
        ASSERT_EQ(
            consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
            Error::NoError);
    } else {
        ASSERT_EQ(consumer->recover(instrument, start, end, DataMode::REAL_TIME, false),
                  Error::NoError);
    }
    // One subscription over both connections is the one from the first session. A second would
    // mean that the consumer sent the ended topic again on the new connection. The whole list is
    // printed on failure to show where it stands.
    const std::vector<bool> seen = changes_of(ended);
    EXPECT_EQ(std::ranges::count(seen, true), 1) << ::testing::PrintToString(seen);
}

INSTANTIATE_TEST_SUITE_P(
    Subscriptions, EndedOneTimeTopics,
    ::testing::Values(OneTimeEnd::subscription_refused, OneTimeEnd::recovery_completed,
                      OneTimeEnd::recovery_refused, OneTimeEnd::recovery_timed_out,
                      OneTimeEnd::recovery_ungranted_call, OneTimeEnd::recovery_ungranted_event,
                      OneTimeEnd::session_closed),
    [](const auto& info) {
        switch (info.param) {
            case OneTimeEnd::subscription_refused: return "SubscriptionRefused";
            case OneTimeEnd::recovery_completed: return "RecoveryCompleted";
            case OneTimeEnd::recovery_refused: return "RecoveryRefused";
            case OneTimeEnd::recovery_timed_out: return "RecoveryTimedOut";
            case OneTimeEnd::recovery_ungranted_call: return "RecoveryUngrantedCall";
            case OneTimeEnd::recovery_ungranted_event: return "RecoveryUngrantedEvent";
            case OneTimeEnd::session_closed: return "SessionClosed";
        }
        return "Unknown";
    });

/// How the session ends; either way the consumer closes it itself, unsubscribing and logging out
/// with no command awaiting the server's answers.
enum class Ending { host_disconnects, server_forces };

class ClosedSessions : public Subscriptions, public ::testing::WithParamInterface<Ending> {};

TEST_P(ClosedSessions, TakeTheAnswersToTheirOwnFarewellsQuietly) {
    open_session();
    // Two topics, so that closing has more than one subscription to end and the answers to it can
    // come close together.
    for (const std::string& topic : {instrument, std::string("5|X|US|XYZ|")}) {
        ASSERT_EQ(consumer->subscribe(topic, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
                  Error::NoError);
    }
    if (GetParam() == Ending::host_disconnects) {
        ASSERT_EQ(consumer->disconnect(false), Error::NoError);
        open_session();
    } else {
        feed.force_disconnect("maintenance");
        ASSERT_TRUE(wait_for_event(EventType::CONNECTION_RECOVERY));
    }
    // Whatever answers of the old session came were taken before the new session's login.
    EXPECT_FALSE(log.contains("no request with that id exists"));
    // Either text would mean that the answer to something the consumer had sent on closing was
    // treated as unexpected. The check on the events adds that the host hears nothing of these
    // unsubscriptions.
    EXPECT_FALSE(log.contains("there is no pending request"));
    EXPECT_TRUE(events(EventType::UNSUBSCRIBE).empty());
}

// Nothing answers them once the session is gone, so they would wait for their time-out, or with
// no time-out for ever.
TEST_P(ClosedSessions, AnswerEveryCommandThatWaitsOnThemAtOnce) {
    open_session();
    ASSERT_EQ(
        consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error::NoError);
    // Both commands have to be pending at the close, so the feed keeps both answers. One command
    // is synchronous and one asynchronous, which covers the two ways of telling the host.
    feed.hold(Step::unsubscribe);
    feed.hold(Step::file);

    // Past the end of the test, so that only the close can answer it in time.
    consumer->timeout_sec(30);
    // The synchronous call blocks until it is answered, so it runs on a thread of its own while
    // the test closes the session.
    auto unsubscribed =
        std::async(std::launch::async, [&] { return consumer->unsubscribe(instrument, false); });
    consumer->timeout_sec(0);
    std::string contents;
    ASSERT_EQ(consumer->request_file("field_map.txt", contents, true), Error::NoError);
    // The close must not come before the feed has both requests, or the commands might fail for
    // want of a session instead of being answered by its end.
    ASSERT_TRUE(support::eventually([&] {
        return feed.requests(Step::unsubscribe).size() == 1 &&
               feed.requests(Step::file).size() == 1;
    }));

    if (GetParam() == Ending::host_disconnects) {
        ASSERT_EQ(consumer->disconnect(false), Error::NoError);
    } else {
        feed.force_disconnect("maintenance");
        ASSERT_TRUE(wait_for_event(EventType::CONNECTION_RECOVERY));
    }

    // A bounded wait, because calling get() straight away would block the test for as long as the
    // command remained unanswered.
    ASSERT_EQ(unsubscribed.wait_for(support::patience), std::future_status::ready);
    // Closing ends the subscription anyway.
    EXPECT_EQ(unsubscribed.get(), Error::NoError);
    const auto requested = wait_for_event(EventType::REQUEST_FILE);
    ASSERT_TRUE(requested);
    EXPECT_EQ(requested->get_error(),
              Error(errc::failed, "Unable to request field_map.txt, the connection was closed"));
    EXPECT_EQ(requested->get_value("Filename"), "field_map.txt");
    // The host gave the topic up, so a rebuilt session does not take it back.
    EXPECT_FALSE(registered(instrument));

    // The held steps are lifted so that the last disconnect is not hindered. After the host's own
    // disconnect there is no session left to close, while after a forced one the consumer has
    // rebuilt it and the call succeeds.
    feed.clear_faults();
    consumer->timeout_sec(30);
    EXPECT_EQ(consumer->disconnect(false), GetParam() == Ending::host_disconnects
                                               ? Error(errc::bad_state, "Already disconnected")
                                               : Error::NoError);
    // Counted after the final disconnect, so that a second answer to the file request, given by
    // that later close, would show as well.
    EXPECT_EQ(events(EventType::REQUEST_FILE).size(), 1U);
    EXPECT_TRUE(events(EventType::UNSUBSCRIBE).empty());
}

INSTANTIATE_TEST_SUITE_P(Subscriptions, ClosedSessions,
                         ::testing::Values(Ending::host_disconnects, Ending::server_forces),
                         [](const auto& info) {
                             return info.param == Ending::host_disconnects ? "HostDisconnects"
                                                                           : "ServerForces";
                         });

// The server may answer what one close sent only after the next close.
TEST_F(Subscriptions, TheAnswersToAnEarlierClosesFarewellsAreTakenQuietlyToo) {
    // No limit on the number here: the answers of both closes stay out, so the first session's
    // farewells are still unanswered when the second session closes.
    feed.ignore(Step::unsubscribe);
    feed.ignore(Step::logout);
    std::vector<std::string> logouts;
    for (int session = 0; session < 2; ++session) {
        open_session();
        ASSERT_EQ(
            consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
            Error::NoError);
        // Cleared just before the close, so that the search below finds this session's logout line
        // and not the one from the round before.
        log.clear();
        ASSERT_EQ(consumer->disconnect(false), Error::NoError);
        const std::string prefix = "Logging out due to closed connection, request id: ";
        const std::string text = log.text();
        ASSERT_NE(text.find(prefix), std::string::npos);
        // A UUID in text form has 8 + 4 + 4 + 4 + 12 = 32 hex digits and 4 hyphens, 36 characters
        // in all, so this cuts the request id out of whatever follows it in the log.
        logouts.push_back(text.substr(text.find(prefix) + prefix.size(), 36));
    }

    // The first session's: the refused logout and the confirmed unsubscription.
    auto refused = std::make_shared<ServerMessages::RequestResponse>();
    refused->m_request_id = Uuid::parse(logouts.front()).value();
    refused->m_response_code = "REQUEST_FAIL_NO_CONNECTION";
    // Handed straight to the consumer, since the feed was told to ignore these steps. The first
    // session's id and one-time topic are used although a second session has closed in between,
    // which is the case under test.
    consumer->impl().on_server_message(refused);
    auto unsubscribed = std::make_shared<ServerMessages::UnsubscribeResponse>();
    unsubscribed->m_response_code = std::string(ServerMessages::RESPONSE_OK);
    unsubscribed->m_topic = instrument;
    unsubscribed->m_one_time_topic = feed.requests(Step::subscribe).front().one_time_topic;
    consumer->impl().on_server_message(unsubscribed);

    // Runs after both.
    EXPECT_EQ(consumer->disconnect(false), Error(errc::bad_state, "Already disconnected"));
    EXPECT_FALSE(log.contains("no request with that id exists"));
    EXPECT_FALSE(log.contains("there is no pending request"));
    EXPECT_TRUE(events(EventType::UNSUBSCRIBE).empty());
}

// The subscription was pending when the session closed, which answered it.
TEST_F(Subscriptions, AConfirmationOfASubscriptionThatClosingDroppedIsTakenQuietly) {
    open_session();
    feed.hold(Step::subscribe, {.times = 1});
    consumer->timeout_sec(1);
    ASSERT_EQ(consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, true),
              Error::NoError);
    // The feed must have recorded the request before the close, because its one-time topic is read
    // from that record below.
    ASSERT_TRUE(support::eventually([&] { return feed.requests(Step::subscribe).size() == 1; }));
    // The server answers the unsubscription that closing sends after it confirms the subscribe.
    feed.hold(Step::unsubscribe, {.times = 1});
    ASSERT_EQ(consumer->disconnect(false), Error::NoError);

    // The server's confirmation, as if it had been queued just before the session closed.
    auto confirmed = std::make_shared<ServerMessages::SubscribeResponse>();
    confirmed->m_response_code = std::string(ServerMessages::RESPONSE_OK);
    confirmed->m_topic = instrument;
    confirmed->m_one_time_topic = feed.requests(Step::subscribe).front().one_time_topic;
    // Put into the consumer directly, after the disconnect has returned, so that it is certain to
    // be handled behind the close.
    consumer->impl().on_server_message(confirmed);

    const auto answer = wait_for_event(EventType::SUBSCRIBE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get_error(), Error(errc::failed, "Unable to subscribe to " + instrument +
                                                           ", the connection was closed"));
    // Runs after the confirmation.
    EXPECT_EQ(consumer->disconnect(false), Error(errc::bad_state, "Already disconnected"));
    // The close has already given the host its answer, so the confirmation must add no second
    // event. A repeat would tell the host first of a failure and then of a success.
    EXPECT_EQ(events(EventType::SUBSCRIBE).size(), 1U);
    EXPECT_FALSE(log.contains("there is no pending request"));
}

/// Grants that the consumer takes only after the session that asked for them closed, as when
/// they waited in its queue behind the close.
class LateGrants : public Subscriptions, public ::testing::WithParamInterface<Step> {
protected:
    bool subscribing() const { return GetParam() == Step::subscribe_permission; }

    /// The grant of the feed's one request of the step, its one-time topic encrypted under the
    /// key of the session while it stood.
    std::shared_ptr<ServerMessages::ServerMessage> grant(const feedsim::Request& request) {
        // Has to be called while the session is open, because it encrypts with that session's
        // cipher. Called after the disconnect, it would not produce the grant that the closed
        // session could have received.
        Bytes iv;
        Bytes one_time_topic;
        std::string error;
        EXPECT_EQ(consumer->impl().connection_info().session_cipher().encrypt(
                      "late-" + request.id, one_time_topic, iv, error),
                  0)
            << error;
        // The id of the recorded request ties the grant to it. Without that the consumer could not
        // tell which waiting command the message answers.
        const Uuid id = Uuid::parse(request.id).value();
        const std::string ok(ServerMessages::RESPONSE_OK);
        // The two grants are different message types: the subscription's names the topic in a
        // field of its own and adds the broadcast port, while the recovery's carries no port.
        if (subscribing()) {
            auto granted = std::make_shared<ServerMessages::SubscribePermissionResponse>();
            granted->m_request_id = id;
            granted->m_response_code = ok;
            granted->m_subscribed_topic = instrument;
            granted->m_port = feed.broadcast_ports().front();
            granted->m_iv = iv;
            granted->m_one_time_topic = one_time_topic;
            return granted;
        }
        auto granted = std::make_shared<ServerMessages::RecoveryPermissionResponse>();
        granted->m_request_id = id;
        granted->m_response_code = ok;
        granted->m_topic = instrument;
        granted->m_iv = iv;
        granted->m_one_time_topic = one_time_topic;
        return granted;
    }
};

// Its one-time topic died with the session: taken, a subscription would receive nothing, and
// would stand in the way of the next session's subscription to the topic.
TEST_P(LateGrants, FailTheirRequestAndLeaveTheTopicFree) {
    open_session();
    // Keeps the feed's own grant back, so that the request is still waiting when the session
    // closes and the test's grant is the one that comes late.
    feed.hold(GetParam(), {.times = 1});
    ASSERT_EQ(subscribing() ? consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT,
                                                  DataMode::REAL_TIME, true)
                            : consumer->recover(instrument, 1, 2, DataMode::REAL_TIME, true),
              Error::NoError);
    ASSERT_TRUE(support::eventually([&] { return feed.requests(GetParam()).size() == 1; }));
    // The order of these three steps is the test: the grant is built under the open session, the
    // session closes, and only then does the consumer take the grant.
    const auto granted = grant(feed.requests(GetParam()).front());
    ASSERT_EQ(consumer->disconnect(false), Error::NoError);
    consumer->impl().on_server_message(granted);

    const auto answer = wait_for_event(subscribing() ? EventType::SUBSCRIBE : EventType::RECOVER);
    ASSERT_TRUE(answer);
    EXPECT_EQ(
        answer->get_error(),
        Error(errc::failed, (subscribing() ? "Unable to subscribe to " : "Unable to recover ") +
                                instrument + ", the connection was closed"));
    // For a subscription this shows that the late grant did not bring the topic back into the
    // registry. The new session below then subscribes without meeting the overlap guard, and
    // receives live updates.
    EXPECT_FALSE(registered(instrument));

    open_session();
    ASSERT_EQ(
        consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error::NoError);
    EXPECT_TRUE(delivers(instrument));
}

INSTANTIATE_TEST_SUITE_P(Subscriptions, LateGrants,
                         ::testing::Values(Step::subscribe_permission, Step::recovery_permission),
                         [](const auto& info) {
                             return info.param == Step::subscribe_permission ? "OfASubscription"
                                                                             : "OfARecovery";
                         });

}  // namespace
}  // namespace Corvane::Ravimore::testing
