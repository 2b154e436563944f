#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brio/brio_secret.h"
#include "session_fixture.h"
#include "wire/servermessages.h"

namespace Corvane::Ravimore::testing {
namespace {

using namespace std::chrono_literals;
using feedsim::Step;
using ::testing::HasSubstr;
using ::testing::Not;

using SessionHandlers = SessionFixture;

TEST_F(SessionHandlers, OpenAndCloseASessionStepByStep) {
    ASSERT_EQ(authenticate(false, true), Error::NoError);
    const auto authenticated = wait_for_event(EventType::AUTHENTICATE);
    ASSERT_TRUE(authenticated);
    EXPECT_EQ(authenticated->get_error(), Error::NoError);
    EXPECT_EQ(authenticated->get_value("Host"), feed.address());
    EXPECT_EQ(authenticated->get_value("User"), account.user);
    EXPECT_EQ(authenticated->get_value("KeyId"), account.key_id);
    EXPECT_EQ(authenticated->get_value("Counter"), account.counter);
    EXPECT_EQ(authenticated->get_value("Path"), folder.path().string());
    EXPECT_EQ(authenticated->get_value("ForceInput"), "0");
    EXPECT_EQ(authenticated->get_value("Key"), brio::SECRET_MASK);
    EXPECT_THAT(authenticated->get_all_values(), Not(HasSubstr(account.key)));
    EXPECT_TRUE(session().is_authenticated());

    // A synchronous connect returns once every component has reported its connection.
    ASSERT_EQ(consumer->connect(false), Error::NoError);
    EXPECT_TRUE(session().is_connected());
    EXPECT_TRUE(session().all_components_connected());
    const auto changed = wait_for_event(EventType::CONNECTION_CHANGED);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->get_value("Connected"), "1");
    EXPECT_TRUE(
        log.contains(brio::BRIO_LOG_INFO, "Connected to " + feed.endpoints().broadcast_host));

    ASSERT_EQ(consumer->log_in(false, false), Error::NoError);
    EXPECT_TRUE(session().is_logged_in());
    // Its subscriber connects while the rest is connected, which changes nothing for the host.
    ASSERT_EQ(
        consumer->subscribe(live_topic, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error::NoError);
    ASSERT_TRUE(log.wait_for("Component 2 connected = 1"));

    ASSERT_EQ(consumer->disconnect(false), Error::NoError);
    EXPECT_FALSE(session().is_logged_in());
    EXPECT_FALSE(session().is_connected());
    EXPECT_FALSE(session().is_authenticated());
    EXPECT_FALSE(session().get_connection_id().is_nil());
    EXPECT_TRUE(support::eventually([&] { return feed.requests(Step::logout).size() == 1; }));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_INFO, "Logging out due to closed connection"));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_INFO, "Connection closed"));
    const auto dropped = wait_for_event(EventType::CONNECTION_CHANGED, 1);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->get_value("Connected"), "0");
    EXPECT_EQ(events(EventType::CONNECTION_CHANGED).size(), 2);
    EXPECT_TRUE(support::eventually([&] { return !feed_streams(live_topic); }));

    EXPECT_EQ(consumer->disconnect(false), Error(errc::bad_state, "Already disconnected"));
}

TEST_F(SessionHandlers, RefuseWhatTheSessionStateDoesNotAllow) {
    std::string contents;
    const auto refused = [](const char* text) { return Error(errc::bad_state, text); };
    const auto check_not_logged_in = [&] {
        EXPECT_EQ(consumer->recover(live_topic, 0, 1, DataMode::REAL_TIME, false),
                  refused("Must be logged in before issuing recover request"));
        EXPECT_EQ(consumer->request_file("field_map.txt", contents, false),
                  refused("Must be logged in before requesting a file"));
    };

    EXPECT_EQ(consumer->connect(false), refused("Must authenticate before trying to connect"));
    EXPECT_EQ(consumer->log_in(false, false), refused("Must be connected before logging in"));
    EXPECT_EQ(consumer->disconnect(false), refused("Already disconnected"));
    check_not_logged_in();

    ASSERT_EQ(authenticate(), Error::NoError);
    EXPECT_EQ(consumer->log_in(false, false), refused("Must be connected before logging in"));
    EXPECT_EQ(consumer->disconnect(false), refused("Already disconnected"));

    ASSERT_EQ(consumer->connect(false), Error::NoError);
    EXPECT_EQ(consumer->connect(false), refused("Must call disconnect before connecting again"));
    check_not_logged_in();
    // A refusal still shows what was asked, the key masked.
    ASSERT_EQ(authenticate(true, true), Error::NoError);
    const auto again = wait_for_event(EventType::AUTHENTICATE);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get_error(), refused("Cannot authenticate while already connected"));
    EXPECT_EQ(again->get_value("ForceInput"), "1");
    EXPECT_EQ(again->get_value("Key"), brio::SECRET_MASK);
    EXPECT_EQ(again->get_value("Serial"), account.serial);
    ASSERT_EQ(consumer->request_file("field_map.txt", contents, true), Error::NoError);
    const auto file = wait_for_event(EventType::REQUEST_FILE);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->get_error(), refused("Must be logged in before requesting a file"));
    EXPECT_EQ(file->get_value("Filename"), "field_map.txt");

    ASSERT_EQ(consumer->log_in(false, false), Error::NoError);
    EXPECT_EQ(consumer->log_in(false, false), refused("Already logged in"));
}

TEST_F(SessionHandlers, AFailedConnectLeavesNothingConnected) {
    // The recovery endpoint is one that the socket layer cannot even try.
    std::string endpoints = feed.endpoints_response();
    const std::string recovery = feed.endpoints().broadcast_recovery;
    endpoints.replace(endpoints.find(recovery), recovery.size(), "nowhere://recovery");
    support::write_file(folder.path() / "endpoints_override.cfg", endpoints);
    ASSERT_EQ(authenticate(), Error::NoError);

    const Error first = consumer->connect(false);
    EXPECT_EQ(first.error_code(), errc::transport);
    EXPECT_FALSE(session().is_connected());
    // Nothing was left connected, so the next attempt is not told to disconnect first.
    EXPECT_EQ(consumer->connect(false), first);
}

TEST_F(SessionHandlers, ARecoveredRangeIsAskedForAsTyped) {
    open_session();
    ASSERT_EQ(consumer->recover("5|x|us|abc", -5, 42, DataMode::DELAYED, true), Error::NoError);
    ASSERT_TRUE(
        support::eventually([&] { return !feed.requests(Step::recovery_permission).empty(); }));
    const feedsim::Request request = feed.requests(Step::recovery_permission).front();
    EXPECT_EQ(request.topic, "5|x|us|abc");
    EXPECT_THAT(request.text, HasSubstr("\"start_epoch\":\"18446744073709551611\""));
    EXPECT_THAT(request.text, HasSubstr("\"end_epoch\":\"42\""));
    EXPECT_THAT(request.text, HasSubstr("\"data_mode\":\"DL\""));
}

// The dictionary file that a login asks for.

TEST_F(SessionHandlers, StoreTheFileThatALoginRequests) {
    const std::string contents = std::string("FIELD_A 1 INT\n\0FIELD_B 2 STRING\n", 32);
    support::write_file(folder.path() / "etc" / "field_map.txt", "the old dictionary\n");
    feed.set_file("field_map.txt", contents);
    open_session(true);
    EXPECT_TRUE(log.wait_for("Updated etc/field_map.txt"));
    EXPECT_EQ(support::read_file(folder.path() / "etc" / "field_map.txt"), contents);
}

TEST_F(SessionHandlers, KeepTheOldFileWhenTheRequestFails) {
    support::write_file(folder.path() / "etc" / "field_map.txt", "the old dictionary\n");
    feed.refuse(Step::file, "NOT_FOUND");
    open_session(true);
    EXPECT_TRUE(log.wait_for("Error 3 requesting field_map.txt: Unable to request field_map.txt"));
    EXPECT_EQ(support::read_file(folder.path() / "etc" / "field_map.txt"), "the old dictionary\n");
    EXPECT_FALSE(log.contains("Updated "));
}

TEST_F(SessionHandlers, ReportAFileThatCannotBeOpened) {
    // Without the folder the file has nowhere to go.
    open_session(true);
    EXPECT_TRUE(log.wait_for("Unable to open etc/field_map.txt"));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, "Unable to open etc/field_map.txt"));
    EXPECT_FALSE(log.contains("Unable to write "));
    EXPECT_FALSE(log.contains("Updated "));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "etc"));
}

TEST_F(SessionHandlers, ReportAFileThatCannotReplaceTheOldOne) {
    // A folder in the file's place takes the new file's bytes but not its name.
    std::filesystem::create_directories(folder.path() / "etc" / "field_map.txt");
    open_session(true);
    EXPECT_TRUE(log.wait_for("Unable to write etc/field_map.txt: "));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, "Unable to write etc/field_map.txt: "));
    EXPECT_FALSE(log.contains("Unable to open "));
    EXPECT_FALSE(log.contains("Updated "));
}

// Heartbeats.

TEST_F(SessionHandlers, AMissedHeartbeatRebuildsTheSession) {
    consumer->heartbeat_interval_sec(1);
    consumer->heartbeat_timeout_sec(1);
    feed.ignore(Step::heartbeat, {.times = 1});
    open_session();
    ASSERT_EQ(
        consumer->subscribe(live_topic, SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, false),
        Error::NoError);

    EXPECT_TRUE(log.wait_for("Did not receive response for heartbeat with id "));
    const auto recovered = wait_for_event(EventType::CONNECTION_RECOVERY);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->get_error(), Error::NoError);
    EXPECT_EQ(feed.requests(Step::authentication).size(), 2);
    EXPECT_TRUE(delivers(live_topic));
}

TEST_F(SessionHandlers, AHeartbeatDiesWithTheSessionThatTheHostCloses) {
    consumer->heartbeat_interval_sec(1);
    consumer->heartbeat_timeout_sec(2);
    feed.ignore(Step::heartbeat);
    open_session();
    ASSERT_TRUE(support::eventually([&] { return !feed.requests(Step::heartbeat).empty(); }));
    ASSERT_EQ(consumer->disconnect(false), Error::NoError);

    // Past the time limit of the heartbeat that was never answered.
    EXPECT_FALSE(support::eventually([&] { return log.contains("Attempting to recover"); }, 4s));
    EXPECT_FALSE(log.contains("Did not receive response for heartbeat"));
    EXPECT_FALSE(session().is_authenticated());
}

TEST_F(SessionHandlers, AHeartbeatOfAnEarlierSessionLeavesTheRecoveredOneAlone) {
    consumer->heartbeat_interval_sec(1);
    consumer->heartbeat_timeout_sec(2);
    feed.ignore(Step::heartbeat, {.times = 1});
    open_session();
    ASSERT_TRUE(support::eventually([&] { return !feed.requests(Step::heartbeat).empty(); }));
    feed.force_disconnect("maintenance");
    ASSERT_TRUE(wait_for_event(EventType::CONNECTION_RECOVERY));

    EXPECT_FALSE(
        support::eventually([&] { return feed.requests(Step::authentication).size() > 2; }, 4s));
    EXPECT_FALSE(log.contains("Did not receive response for heartbeat"));
    EXPECT_TRUE(session().is_logged_in());
}

TEST_F(SessionHandlers, ALoginAnsweredAfterItsSessionClosedLeavesTheConsumerLoggedOut) {
    ASSERT_EQ(authenticate(true), Error::NoError);
    ASSERT_EQ(consumer->connect(false), Error::NoError);
    feed.hold(Step::login);
    ASSERT_EQ(consumer->log_in(false, true), Error::NoError);
    ASSERT_TRUE(support::eventually([&] { return feed.requests(Step::login).size() == 1; }));
    ASSERT_EQ(consumer->disconnect(false), Error::NoError);

    // The server's acceptance, as if it had been queued just before the session closed.
    auto accepted = std::make_shared<ServerMessages::LoginResponse>();
    accepted->m_request_id = Uuid::parse(feed.requests(Step::login).front().id).value();
    accepted->m_response_code = std::string(ServerMessages::RESPONSE_OK);
    consumer->impl().on_server_message(accepted);

    const auto login = wait_for_event(EventType::LOGIN);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->get_error(),
              Error(errc::failed, "Unable to log in, the connection was closed"));
    EXPECT_FALSE(session().is_logged_in());
    EXPECT_FALSE(log.contains("Session invariant violated"));
}

}  // namespace
}  // namespace Corvane::Ravimore::testing
