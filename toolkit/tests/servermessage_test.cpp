/*
 * Runs a whole consumer against a simulated feed and checks how it handles the control messages
 * that come back. A test opens a session, scripts the feed to hold, refuse or volunteer an answer,
 * makes a request, and then compares the returned Error, the host's events and the log. Many tests
 * end by checking that the instrument's updates still arrive, which shows that the odd message did
 * no damage to the subscription. Two parameterised suites cover refusals at each listed step and
 * recoveries with and without lost updates.
 */
#include <cstdint>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "subscription_fixture.h"

namespace Corvane::Ravimore::testing {
namespace {

using feedsim::Step;
using ::testing::EndsWith;
using ::testing::StartsWith;

using ServerMessageHandling = ConsumerFixture;

const std::string instrument = "5|X|US|ABC|";

TEST_F(ServerMessageHandling, AnAnswerMeantForAnotherKindOfRequestIsUnmatched) {
    open_session();
    // The hold must be in place before the request is made, or the real answer could arrive ahead
    // of the wrong ones.
    feed.hold(Step::subscribe_permission);
    // With the last argument true the call returns before the feed has answered, and the outcome
    // comes later as a SUBSCRIBE event. The calls that pass false return the outcome themselves.
    ASSERT_EQ(consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, true),
              Error::NoError);
    // The id is taken from the request as the feed received it, so the test first waits for it to
    // get there.
    ASSERT_TRUE(
        support::eventually([&] { return feed.requests(Step::subscribe_permission).size() == 1; }));
    const std::string id = feed.requests(Step::subscribe_permission)[0].id;

    // Answers of other kinds under the SUBSCRIBE's id, in the order in which they are handled.
    feed.send_control(feedsim::heartbeat(id), connection_id());
    feed.send_control(feedsim::login_response(id), connection_id());
    feed.send_control(feedsim::configuration_response(id, "field_map.txt", "text"),
                      connection_id());
    // The configuration response, type 9, was sent last. Once its line is logged, the heartbeat
    // (15) and the login response (0) have been handled too, so the absence of a line for 15 is
    // conclusive without a further wait.
    ASSERT_TRUE(log.wait_for("Received 9 for id " + id + ", but no request with that id exists"));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR,
                             "Received 0 for id " + id + ", but no request with that id exists"));
    EXPECT_FALSE(log.contains("Received 15 for id"));
    EXPECT_TRUE(events(EventType::SUBSCRIBE).empty());

    // The SUBSCRIBE still waits for its own answer.
    feed.release(Step::subscribe_permission);
    const auto subscribed = wait_for_event(EventType::SUBSCRIBE);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->get_error(), Error::NoError);
    EXPECT_TRUE(delivers(instrument));
}

TEST_F(ServerMessageHandling, ARequestFailureAnswersAnyKindOfRequest) {
    open_session();
    // The refusal applies once, so the subscribe at the end of the test gets a normal answer.
    feed.refuse(Step::subscribe_permission, "REQUEST_FAIL_BUSY", {.times = 1});
    // A general request failure becomes bad_argument, unlike a refusal in the step's own kind of
    // answer, which gives errc::refused for a subscribe. It does not cost the consumer its login.
    EXPECT_EQ(
        consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error(errc::bad_argument, "REQUEST_FAIL_BUSY: Refused by the feed"));
    EXPECT_TRUE(consumer->impl().connection_info().is_logged_in());

    // A server that has lost the session also has the consumer rebuild it.
    feed.forget_sessions();
    std::string contents;
    EXPECT_EQ(consumer->request_file("field_map.txt", contents, false),
              Error(errc::bad_argument, "REQUEST_FAIL_NO_CONNECTION: Refused by the feed"));
    // The file request fails at once while the session is rebuilt behind it. Subscribing before
    // this event could meet the session that is still missing.
    const auto recovered = wait_for_event(EventType::CONNECTION_RECOVERY);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->get_error(), Error::NoError);
    EXPECT_EQ(
        consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error::NoError);
    EXPECT_TRUE(delivers(instrument));
}

TEST_F(ServerMessageHandling, AForcedDisconnectClosesAndRecoversTheSession) {
    open_session();
    ASSERT_EQ(
        consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error::NoError);
    // Read before the disconnect, because the log line names the session that was closed.
    const std::string id = connection_id();

    feed.force_disconnect("maintenance window");
    EXPECT_TRUE(
        log.wait_for("Server closed connection (id: " + id + "), reason: maintenance window"));
    const auto recovered = wait_for_event(EventType::CONNECTION_RECOVERY);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->get_error(), Error::NoError);
    // Nothing subscribes again in this test, so delivery here shows that recovery restored the
    // subscription.
    EXPECT_TRUE(delivers(instrument));
}

// One request and the step at which the feed turns it down. A subscribe passes through two steps,
// permission and then the subscription itself, and so does a recovery; each step has its own case.
struct Refusal {
    const char* name;
    Step step;
    std::function<Error(QVConsumer&)> request;
    Error expected;
};

class Refusals : public ConsumerFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, FailTheRequestThatAsked) {
    const Refusal& refusal = GetParam();
    // The login case must start without a session, since logging in is the request under test. The
    // refusal is set afterwards so that opening the session is not affected.
    open_session(refusal.step != Step::login);
    feed.refuse(refusal.step, "DENIED");

    EXPECT_EQ(refusal.request(*consumer), refusal.expected);
    // Also holds when permission was granted and the later subscribe step was refused: the entry
    // must not outlive the failure.
    EXPECT_FALSE(registered(instrument));
}

Error subscribe(QVConsumer& consumer) {
    return consumer.subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false);
}

// The range 0 to 1 needs no published updates behind it, because both cases that use it are
// refused.
Error recover(QVConsumer& consumer) {
    return consumer.recover(instrument, 0, 1, DataMode::REAL_TIME, false);
}

// The expected errors are exact, down to the missing space after the comma in the login text. The
// permission and file refusals name what was asked for, while the subscribe and both recovery
// refusals pass on the feed's words alone. The name of each case becomes part of a test name, so
// it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    ServerMessageHandling, Refusals,
    ::testing::Values(Refusal{"Login", Step::login,
                              [](QVConsumer& consumer) { return consumer.log_in(false, false); },
                              Error(errc::failed, "Unable to log in,DENIED: Refused by the feed")},
                      Refusal{"SubscribePermission", Step::subscribe_permission, subscribe,
                              Error(errc::refused, "Unable to subscribe to " + instrument +
                                                       ", DENIED: Refused by the feed")},
                      Refusal{"Subscribe", Step::subscribe, subscribe,
                              Error(errc::refused, "DENIED: Refused by the feed")},
                      Refusal{"RecoveryPermission", Step::recovery_permission, recover,
                              Error(errc::refused, "DENIED: Refused by the feed")},
                      Refusal{"Recovery", Step::recovery, recover,
                              Error(errc::refused, "DENIED: Refused by the feed")},
                      Refusal{
                          "File", Step::file,
                          [](QVConsumer& consumer) {
                              std::string contents;
                              return consumer.request_file("field_map.txt", contents, false);
                          },
                          Error(errc::not_found,
                                "Unable to request field_map.txt, DENIED: Refused by the feed")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerMessageHandling, AServerTextIsLoggedOnOneLineWithItsControlsEscaped) {
    open_session();
    // The refused subscribe comes first because it needs the open session that the forced
    // disconnect then closes.
    const struct {
        const char* name;
        std::function<void()> provoke;
        std::string sent;
        std::string logged;
    } cases[] = {
        {"refused subscribe",
         [&] {
             feed.refuse(Step::subscribe, "DENIED\nby desk", {.times = 1});
             // The host is told the text as the server sent it; only the log escapes it.
             EXPECT_EQ(subscribe(*consumer),
                       Error(errc::refused, "DENIED\nby desk: Refused by the feed"));
         },
         "DENIED\nby desk", "DENIED\\x0aby desk"},
        {"forced disconnect", [&] { feed.force_disconnect("maintenance\nwindow"); },
         "maintenance\nwindow", "reason: maintenance\\x0awindow"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        each.provoke();
        // Waiting for the escaped text first gives the next check its meaning: the message has
        // been logged by then, so a raw line break would already be there. The newline, byte 0x0a,
        // must appear as the four characters \x0a.
        EXPECT_TRUE(log.wait_for(each.logged));
        EXPECT_FALSE(log.contains(each.sent));
    }
}

TEST_F(ServerMessageHandling, ARequestedFileArrivesWithItsContents) {
    open_session();
    std::string contents;
    ASSERT_EQ(consumer->request_file("field_map.txt", contents, false), Error::NoError);
    EXPECT_EQ(contents, feedsim::default_field_map());
    // No refusal is scripted here; the feed itself does not know the file, and the error has the
    // same shape as in the scripted case.
    EXPECT_EQ(consumer->request_file("nothing.txt", contents, false),
              Error(errc::not_found, "Unable to request nothing.txt, NOT_FOUND: No such file"));
}

TEST_F(ServerMessageHandling, UnsolicitedConfirmationsReachTheHostAsFailures) {
    open_session();
    // DELAYED is chosen so that the event checked below has a data mode of "1" to report.
    ASSERT_EQ(consumer->subscribe(instrument, SnapshotMode::NO_SNAPSHOT, DataMode::DELAYED, false),
              Error::NoError);

    // A fresh UUID cannot match a pending request, so the consumer has nothing but the topic in
    // the message to describe. That is why the event lacks a SnapshotMode.
    feed.send_control(feedsim::subscribe_response(feedsim::new_uuid(), "5|NEVER|"),
                      connection_id());
    const auto never = wait_for_event(EventType::SUBSCRIBE);
    ASSERT_TRUE(never);
    EXPECT_EQ(never->get_error(),
              Error(errc::unexpected_subscribe_response,
                    "Received subscribe_response for 5|NEVER|, but there is no pending request "
                    "for that topic"));
    EXPECT_EQ(never->get_value("Topic"), "5|NEVER|");
    EXPECT_FALSE(never->has_value("SnapshotMode"));

    // For a live subscription the event also says how it was made.
    feed.send_control(feedsim::subscribe_response(feedsim::new_uuid(), instrument),
                      connection_id());
    // Index 1 picks the second SUBSCRIBE event. The first was for 5|NEVER|; the blocking subscribe
    // at the start added none.
    const auto live = wait_for_event(EventType::SUBSCRIBE, 1);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->get_error().error_code(), errc::unexpected_subscribe_response);
    EXPECT_EQ(live->get_value("SnapshotMode"), "0");
    EXPECT_EQ(live->get_value("DataMode"), "1");

    feed.send_control(feedsim::unsubscribe_response(feedsim::new_uuid(), instrument),
                      connection_id());
    const auto unsubscribed = wait_for_event(EventType::UNSUBSCRIBE);
    ASSERT_TRUE(unsubscribed);
    EXPECT_EQ(unsubscribed->get_error(),
              Error(errc::unexpected_unsubscribe_response,
                    "Received unsubscribe_response for " + instrument +
                        ", but there is no pending request for that topic"));
    // An unsubscribe confirmation that nobody asked for must not end the live subscription.
    EXPECT_TRUE(delivers(instrument));
}

class Recoveries : public ConsumerFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(Recoveries, ReportTheUpdatesTheyCounted) {
    const bool lost = GetParam();
    // The three updates are published before the session opens, so the consumer can get them by
    // recovery alone. The values returned for the first and third bound the range, and both ends
    // are included, which makes 3 expected messages.
    const std::uint64_t start =
        feed.publish(instrument, {{feedsim::field::sequence, std::int64_t{1}}});
    feed.publish(instrument, {{feedsim::field::sequence, std::int64_t{2}}});
    const std::uint64_t end =
        feed.publish(instrument, {{feedsim::field::sequence, std::int64_t{3}}});
    open_session();
    // This loses the updates, not the request, so recover() still returns NoError and the loss
    // shows up only in the completion event.
    if (lost) feed.refuse(Step::recovery_updates, "LOST");

    ASSERT_EQ(consumer->recover(instrument, static_cast<std::int64_t>(start),
                                static_cast<std::int64_t>(end), DataMode::REAL_TIME, false),
              Error::NoError);
    const auto completed = wait_for_event(EventType::RECOVERY_COMPLETE);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->get_value("Topic"), instrument);
    if (lost) {
        EXPECT_EQ(completed->get_value("MessageCount"), "0");
        EXPECT_EQ(completed->get_error().error_code(), errc::failed);
        // The part in brackets varies from run to run, so the text is checked on either side of
        // it.
        EXPECT_THAT(completed->get_error().description(),
                    StartsWith("Received 0 recovery messages for " + instrument + " ("));
        EXPECT_THAT(completed->get_error().description(), EndsWith("), but was expecting 3"));
    } else {
        EXPECT_EQ(completed->get_error(), Error::NoError);
        EXPECT_EQ(completed->get_value("MessageCount"), "3");
        EXPECT_TRUE(log.contains(brio::BRIO_LOG_INFO,
                                 "Received all 3 recovery messages for " + instrument));
        // The event's count and the updates that reached the host are separate facts, and both
        // must come to 3.
        EXPECT_TRUE(support::eventually([&] { return sequences(instrument).size() == 3; }));
    }
}

INSTANTIATE_TEST_SUITE_P(ServerMessageHandling, Recoveries, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Lost" : "Whole"; });

}  // namespace
}  // namespace Corvane::Ravimore::testing
