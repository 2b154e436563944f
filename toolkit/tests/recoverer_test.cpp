#include <atomic>
#include <chrono>
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brio/brio_logger.h"
#include "session_fixture.h"

namespace Corvane::Ravimore::testing {
namespace {

using namespace std::chrono_literals;
using feedsim::Step;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string other_topic = "5|X|US|DEF|";
const std::string third_topic = "5|X|US|GHI|";

class ConnectionRecovery : public SessionFixture {
protected:
    void subscribe(const std::string& topic) {
        ASSERT_EQ(consumer->subscribe(topic, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
                  Error::NoError);
    }

    /// The topics of the subscription requests from the `skip`-th on.
    std::vector<std::string> subscription_requests(std::size_t skip = 0) const {
        std::vector<std::string> topics;
        const auto requests = feed.requests(Step::subscribe_permission);
        for (std::size_t i = skip; i < requests.size(); ++i) topics.push_back(requests[i].topic);
        return topics;
    }

    /// The report of the next recovery, which must succeed.
    void expect_recovered(std::size_t earlier_reports = 0) {
        const auto report = wait_for_event(EventType::CONNECTION_RECOVERY, earlier_reports);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->get_error(), Error::NoError);
        EXPECT_TRUE(report->has_value("LastHeartbeat"));
        EXPECT_TRUE(session().is_logged_in());
    }
};

TEST_F(ConnectionRecovery, RebuildsTheSessionAfterTheServerDropsIt) {
    consumer->heartbeat_interval_sec(1);
    open_session();
    subscribe(live_topic);
    subscribe(other_topic);

    feed.force_disconnect("maintenance");
    expect_recovered();
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_INFO, "Attempting to recover connection (id "));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_INFO, "Attempting to recover 2 subscription(s)"));
    // The host authenticated from its own input. The recovery went on from the counter file, so
    // its first password was a fresh one.
    EXPECT_EQ(feed.requests(Step::authentication).size(), 2);
    EXPECT_EQ(feed.requests(Step::otp_login).size(), 2);
    EXPECT_TRUE(delivers(live_topic));
    EXPECT_TRUE(delivers(other_topic));

    // A server that forgot the session answers the next heartbeat so, and that is recovered too.
    feed.forget_sessions();
    expect_recovered(1);
    EXPECT_EQ(feed.requests(Step::authentication).size(), 3);
    EXPECT_TRUE(delivers(live_topic));
}

TEST_F(ConnectionRecovery, WaitsOutAServerRestart) {
    consumer->heartbeat_interval_sec(1);
    consumer->heartbeat_timeout_sec(1);
    open_session();
    subscribe(live_topic);

    feed.stop();
    ASSERT_TRUE(log.wait_for("Connection recovery failed at AUTHENTICATE with error "));
    EXPECT_TRUE(log.contains(". Will retry after 1 seconds."));
    feed.start();
    expect_recovered();
    EXPECT_TRUE(delivers(live_topic));
}

TEST_F(ConnectionRecovery, RetriesAfterGrowingDelaysThatStartAgainEachTime) {
    open_session();
    feed.refuse(Step::endpoints, "Service unavailable", {.times = 2});
    feed.force_disconnect("maintenance");
    expect_recovered();
    EXPECT_TRUE(log.contains(". Will retry after 1 seconds."));
    EXPECT_TRUE(log.contains(". Will retry after 2 seconds."));

    log.clear();
    feed.refuse(Step::endpoints, "Service unavailable", {.times = 1});
    feed.force_disconnect("maintenance");
    expect_recovered(1);
    EXPECT_TRUE(log.contains(". Will retry after 1 seconds."));
    EXPECT_FALSE(log.contains(". Will retry after 2 seconds."));
}

TEST_F(ConnectionRecovery, ReportsTheResubscriptionsThatTheServerRefuses) {
    open_session();
    subscribe(live_topic);
    subscribe(other_topic);
    subscribe(third_topic);
    feed.refuse(Step::subscribe_permission, "NOT_ENTITLED", {.topic = other_topic});
    feed.refuse(Step::subscribe_permission, "NOT_ENTITLED", {.topic = third_topic});

    feed.force_disconnect("maintenance");
    const auto report = wait_for_event(EventType::CONNECTION_RECOVERY);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->get_error().error_code(), errc::failed);
    const std::string& text = report->get_error().description();
    EXPECT_THAT(text, StartsWith("Connection recovery was only partially successful. The "
                                 "following subscription operations failed: (Error 13) "));
    EXPECT_THAT(text, HasSubstr("Unable to subscribe to " + other_topic));
    EXPECT_THAT(text, HasSubstr(") Unable to subscribe to " + third_topic));

    // Besides the three of the host's own calls, the two refusals reach the host.
    std::size_t refused = 0;
    for (const Event& event : events(EventType::SUBSCRIBE)) refused += event.get_error().failed();
    EXPECT_EQ(refused, 2);
    EXPECT_TRUE(delivers(live_topic));
}

TEST_F(ConnectionRecovery, ForgetsTopicsThatTheHostUnsubscribedInAnyCase) {
    open_session();
    ASSERT_EQ(
        consumer->subscribe("5|x|us|abc", SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error::NoError);
    subscribe(other_topic);
    ASSERT_EQ(consumer->unsubscribe(live_topic, false), Error::NoError);
    const std::size_t before = feed.requests(Step::subscribe_permission).size();

    feed.force_disconnect("maintenance");
    expect_recovered();
    EXPECT_EQ(subscription_requests(before), std::vector<std::string>{other_topic});
}

TEST_F(ConnectionRecovery, ForgetsTheTopicsOfASessionThatTheHostClosed) {
    open_session();
    subscribe(live_topic);
    ASSERT_EQ(consumer->disconnect(false), Error::NoError);
    open_session();
    const std::size_t before = feed.requests(Step::subscribe_permission).size();

    feed.force_disconnect("maintenance");
    expect_recovered();
    EXPECT_TRUE(subscription_requests(before).empty());
    EXPECT_FALSE(log.contains("Attempting to recover 1 subscription(s)"));
}

TEST_F(ConnectionRecovery, LogsInWithoutFilesWhenTheHostNeverLoggedIn) {
    support::write_file(folder.path() / "etc" / "field_map.txt", "the old dictionary\n");
    ASSERT_EQ(authenticate(true), Error::NoError);
    ASSERT_EQ(consumer->connect(false), Error::NoError);
    // Until the server has seen the connection, it would have nowhere to send its notice. An
    // answer to no heartbeat of the consumer's is passed over.
    const std::string connection_id = session().get_connection_id().to_string();
    ASSERT_TRUE(support::eventually([&] {
        return feed.send_control(feedsim::heartbeat(new_request_id().to_string()), connection_id) ==
               1;
    }));

    feed.force_disconnect("maintenance");
    expect_recovered();
    // Nobody asked for files, so the dictionary in place stays.
    EXPECT_TRUE(feed.requests(Step::file).empty());
    EXPECT_EQ(support::read_file(folder.path() / "etc" / "field_map.txt"), "the old dictionary\n");
    // No heartbeat was ever answered.
    const auto report = wait_for_event(EventType::CONNECTION_RECOVERY);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->get_value("LastHeartbeat"), "0");
}

TEST_F(ConnectionRecovery, LogsInAskingForFilesAsTheHostDid) {
    open_session(true);
    ASSERT_TRUE(support::eventually([&] { return feed.requests(Step::file).size() == 1; }));

    feed.force_disconnect("maintenance");
    expect_recovered();
    EXPECT_TRUE(support::eventually([&] { return feed.requests(Step::file).size() == 2; }));
}

TEST_F(ConnectionRecovery, RecoversAgainWhenTheSessionBreaksDuringResubscription) {
    consumer->timeout_sec(2);
    open_session();
    subscribe(live_topic);
    feed.hold(Step::subscribe);

    feed.force_disconnect("maintenance");
    ASSERT_TRUE(log.wait_for("Send subscribe request for " + live_topic));
    feed.force_disconnect("maintenance again");
    ASSERT_TRUE(log.wait_for("Attempted recovery, but there is already an ongoing attempt"));
    feed.clear_faults();

    // The resubscription of the broken session times out, and a second recovery follows.
    const auto first = wait_for_event(EventType::CONNECTION_RECOVERY);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get_error().error_code(), errc::failed);
    EXPECT_TRUE(log.contains(" disrupted during resubscribe, attempting recovery again"));
    expect_recovered(1);
    EXPECT_TRUE(delivers(live_topic));
}

// However far the rebuild has come, the host's own disconnect ends it, with one report, and the
// consumer stays closed once the feed is well again.
class RecoveryEndedByTheHost : public ConnectionRecovery {
protected:
    /// Breaks the session while `fault` holds up its rebuild, then disconnects.
    void expect_ended_by_disconnect(Step fault, bool async, const Error& outcome) {
        consumer->timeout_sec(2);
        open_session();
        subscribe(live_topic);
        if (fault == Step::endpoints) {
            feed.refuse(fault, "Service unavailable");
        } else {
            feed.ignore(fault);
        }
        feed.force_disconnect("maintenance");
        if (fault == Step::endpoints) {
            ASSERT_TRUE(log.wait_for(". Will retry after 1 seconds."));
        } else {
            ASSERT_TRUE(support::eventually([&] { return feed.requests(fault).size() == 2; }));
        }

        if (async) {
            ASSERT_EQ(consumer->disconnect(true), Error::NoError);
            const auto done = wait_for_event(EventType::DISCONNECT);
            ASSERT_TRUE(done);
            EXPECT_EQ(done->get_error(), outcome);
        } else {
            EXPECT_EQ(consumer->disconnect(false), outcome);
        }
        expect_stays_closed();

        // The host opens the session again itself, and it recovers as before.
        ASSERT_EQ(authenticate(), Error::NoError);
        ASSERT_EQ(consumer->connect(false), Error::NoError);
        ASSERT_EQ(consumer->log_in(false, false), Error::NoError);
        feed.force_disconnect("maintenance");
        expect_recovered(1);
    }

    /// After the host's disconnect: one report, and nothing of the rebuild goes on or stays.
    void expect_stays_closed() {
        const auto report = wait_for_event(EventType::CONNECTION_RECOVERY);
        ASSERT_TRUE(report);
        EXPECT_EQ(
            report->get_error(),
            Error(errc::failed, "Connection recovery was cancelled by the host's disconnect"));
        EXPECT_TRUE(report->has_value("LastHeartbeat"));
        EXPECT_FALSE(session().is_authenticated());

        log.clear();
        feed.clear_faults();
        const std::size_t authentications = feed.requests(Step::authentication).size();
        EXPECT_FALSE(support::eventually(
            [&] {
                return feed.requests(Step::authentication).size() > authentications ||
                       session().is_authenticated() || session().is_connected() ||
                       session().is_logged_in();
            },
            5s));
        EXPECT_FALSE(log.contains("Authenticated successfully"));
        EXPECT_EQ(events(EventType::CONNECTION_RECOVERY).size(), 1);
        // A resubscription that the disconnect cut short is not the host's to hear of.
        EXPECT_TRUE(events(EventType::SUBSCRIBE).empty());
    }
};

TEST_F(RecoveryEndedByTheHost, WhileItWaitsToRetry) {
    expect_ended_by_disconnect(Step::endpoints, false,
                               Error(errc::bad_state, "Already disconnected"));
}

TEST_F(RecoveryEndedByTheHost, WhileItWaitsForItsLogin) {
    expect_ended_by_disconnect(Step::login, true, Error::NoError);
}

TEST_F(RecoveryEndedByTheHost, WhileItResubscribes) {
    expect_ended_by_disconnect(Step::subscribe_permission, true, Error::NoError);
}

// The password service would hold the rebuild, and the disconnect behind it, for five tries.
TEST_F(RecoveryEndedByTheHost, WhileThePasswordServiceLeavesItHanging) {
    expect_ended_by_disconnect(Step::otp_login, false,
                               Error(errc::bad_state, "Already disconnected"));
}

TEST_F(RecoveryEndedByTheHost, AfterItHasAuthenticated) {
    consumer->timeout_sec(2);
    open_session();
    // Discovery names a control endpoint that cannot be connected to, so the rebuild authenticates
    // and then waits to retry its connect.
    const std::string endpoints =
        std::regex_replace(feed.endpoints_response(), std::regex(R"("broadcast_control":"[^"]*")"),
                           R"("broadcast_control":"tcp://127.0.0.1:none")");
    feed.reply(Step::endpoints, feedsim::Reply::raw(endpoints));
    feed.force_disconnect("maintenance");
    ASSERT_TRUE(log.wait_for("Connection recovery failed at CONNECT"));
    ASSERT_TRUE(session().is_authenticated());

    EXPECT_EQ(consumer->disconnect(false), Error(errc::bad_state, "Already disconnected"));
    expect_stays_closed();
    ASSERT_EQ(authenticate(), Error::NoError);
    ASSERT_EQ(consumer->connect(false), Error::NoError);
    ASSERT_EQ(consumer->log_in(false, false), Error::NoError);
}

// Holds the command thread as it takes up the host's DISCONNECT, until the server's notice of a
// forced disconnect waits behind it.
std::atomic<bool> notice_queued{false};

void holding_disconnect_sink(const brio::LogRecord* records, std::size_t count) {
    for (std::size_t index = 0; index < count; ++index) {
        const std::string_view text = records[index].text;
        if (text.find("on_server_message(") != text.npos && text.find("maintenance") != text.npos) {
            notice_queued = true;
        } else if (text.find("Processing command of type DISCONNECT") != text.npos) {
            (void)support::eventually([] { return notice_queued.load(); }, 3s);
        }
    }
}

TEST_F(ConnectionRecovery, AForcedDisconnectHandledAfterTheHostsOwnStartsNoRebuild) {
    open_session();
    subscribe(live_topic);
    const support::LogCapture trace(brio::DEB_TRACE);
    notice_queued = false;
    const brio::LogSink previous = brio::Logger::m_sink.exchange(&holding_disconnect_sink);
    const std::size_t authentications = feed.requests(Step::authentication).size();

    ASSERT_EQ(consumer->disconnect(true), Error::NoError);
    feed.force_disconnect("maintenance");
    ASSERT_TRUE(wait_for_event(EventType::DISCONNECT));
    const bool queued = notice_queued.load();
    brio::Logger::m_sink = previous;
    ASSERT_TRUE(queued);

    EXPECT_FALSE(support::eventually(
        [&] {
            return feed.requests(Step::authentication).size() > authentications ||
                   session().is_connected() || session().is_logged_in();
        },
        5s));
    EXPECT_TRUE(events(EventType::CONNECTION_RECOVERY).empty());
}

TEST_F(ConnectionRecovery, EndsAWaitingRetryWhenTheConsumerGoes) {
    open_session();
    feed.refuse(Step::endpoints, "Service unavailable");
    feed.force_disconnect("maintenance");
    ASSERT_TRUE(log.wait_for(". Will retry after 2 seconds."));

    consumer.reset();
    log.clear();
    EXPECT_FALSE(support::eventually([&] { return log.contains("Connection recovery"); }, 3s));
}

}  // namespace
}  // namespace Corvane::Ravimore::testing
