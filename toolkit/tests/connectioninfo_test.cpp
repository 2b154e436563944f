/*
 * Exercises ConnectionInfo on its own and then against a simulated feed, through endpoint
 * discovery, one-time-password login and authentication, checking what it keeps, returns and logs.
 * The Authentication fixture owns the feed, the account and the session, and its helpers read the
 * current account and session, so a test can replace either between attempts. The steps run in a
 * fixed order, and all_steps() stops at the first error. Faults are set on the feed by step before
 * the call that should meet them, and the `refusals` table pairs each fault with the error it must
 * give.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "feedsim/feed.h"
#include "session/connectioninfo.h"
#include "support/environment.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace Corvane::Ravimore {
namespace {

using namespace std::chrono_literals;
using feedsim::Reply;
using feedsim::Step;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The limit handed to each test session, so that a stalled step gives up quickly. Tests that need
// the real limit pass ConnectionInfo::default_step_limit to the fixture instead.
constexpr std::chrono::milliseconds short_step{500};

// With no components registered, all_components_connected() is true, so that value alone does not
// show that anything is connected.
TEST(ConnectionState, StartsEmptyAndTracksComponents) {
    ConnectionInfo info;
    EXPECT_FALSE(info.is_connected());
    EXPECT_FALSE(info.is_authenticated());
    EXPECT_FALSE(info.is_logged_in());
    EXPECT_TRUE(info.get_connection_id().is_nil());
    EXPECT_TRUE(info.all_components_connected());

    // Added as 1 then 0, while the states are expected below as 0, 1, 7: they come back ordered by
    // id and not by insertion.
    EXPECT_TRUE(info.add_component(1, false));
    EXPECT_TRUE(info.add_component(0, false));
    EXPECT_FALSE(info.all_components_connected());
    info.set_component_state(0, true);
    info.set_component_state(1, true);
    EXPECT_TRUE(info.all_components_connected());
    // Adding an id again returns false and leaves its state alone. Component 0 stays true below
    // although false is passed here.
    EXPECT_FALSE(info.add_component(0, false));
    // Setting the state of an id that was never added creates the entry. As 7 is down, the session
    // as a whole no longer counts as connected.
    info.set_component_state(7, false);
    EXPECT_THAT(info.get_component_states(),
                ElementsAre(Pair(0, true), Pair(1, true), Pair(7, false)));
    EXPECT_FALSE(info.all_components_connected());
}

// Two components that are down break no invariant while nobody is logged in. The check only logs
// what it finds: it returns normally and does not reset the flag.
TEST(ConnectionState, ReportsBrokenInvariantsAndGoesOn) {
    const support::LogCapture log;
    ConnectionInfo info;
    info.add_component(0, false);
    info.add_component(1, false);
    info.check_invariants();
    EXPECT_FALSE(log.contains(brio::BRIO_LOG_ERROR, "invariant"));

    // Sets the flag without authentication and with both components down, a state that the check
    // must report.
    info.set_logged_in(true);
    info.check_invariants();
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, "Session invariant violated: logged in"));
    EXPECT_TRUE(info.is_logged_in());
}

/// A consumer's session state next to a feed of its own, in a working folder of its own.
class Authentication : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so `session` comes last, when the
    // feed runs and SSL_CERT_FILE already names its certificate.
    explicit Authentication(std::chrono::microseconds step_limit = short_step)
        : session(std::make_unique<ConnectionInfo>(step_limit)) {}

    // Goes through the pointer on each call, because a test may replace `session`. A reference
    // kept across a replacement would dangle.
    ConnectionInfo& info() { return *session; }

    // Built from `account` on each call, so a test that assigns another account logs in with that
    // one. The values are positional and must follow the order of OtpConfig's members.
    OtpConfig config() const {
        return {account.user, account.serial,  account.key_id,
                account.key,  account.counter, folder.path().string(),
                true};
    }

    // With `inhouse` set, the request carries an "inhouse_request":true field; otherwise the field
    // is left out altogether.
    Error discover(bool inhouse = false) { return info().get_endpoints(feed.address(), inhouse); }
    // Comes after discover(), whose answer names the host and service for this login. The callback
    // ignores the text it is given.
    Error log_in_otp() {
        return info().authenticate_otp(config(), true, [](const std::string&) {});
    }
    Error authenticate() { return info().authenticate(feed.address()); }

    /// As the consumer authenticates: the steps in order, up to the first that fails.
    Error all_steps() {
        // A pointer to a member function carries no default arguments, so discover() cannot stand
        // in this list beside the two functions without parameters. discover_default() gives it
        // the same type as those.
        for (const auto& step : {&Authentication::discover_default, &Authentication::log_in_otp,
                                 &Authentication::authenticate}) {
            if (Error error = (this->*step)(); error != Error::NoError) return error;
        }
        return Error::NoError;
    }

    /// The session key, as the feed agreed it.
    Bytes feed_session_key() const {
        // Held in a local so that both iterators below come from the same object. The last session
        // is used because a test may authenticate more than once, and the result is empty when the
        // feed has none.
        const auto sessions = feed.sessions();
        if (sessions.empty()) return {};
        return {sessions.back().key.begin(), sessions.back().key.end()};
    }

    feedsim::Feed feed;
    support::WorkingFolder folder;
    support::ScopedVariable trust{"SSL_CERT_FILE", feed.certificate_file().string()};
    feedsim::Account account = feed.add_account("alice");
    std::unique_ptr<ConnectionInfo> session;

private:
    Error discover_default() { return discover(); }
};

/// True when text that `cipher` encrypts decrypts under `key`.
bool encrypts_under(const SessionCipher& cipher, const Bytes& key) {
    // Compares keys by a round trip through a second cipher. Both calls return 0 on success and
    // the chain stops at the first failure, so a wrong key gives false whether decryption reports
    // an error or yields other text.
    SessionCipher other;
    other.set_key(key);
    Bytes ciphertext;
    Bytes iv;
    std::string plaintext;
    std::string error;
    const std::string probe = "a request of some length";
    return cipher.encrypt(probe, ciphertext, iv, error) == 0 &&
           other.decrypt(ciphertext, iv, plaintext, error) == 0 && plaintext == probe;
}

TEST_F(Authentication, DiscoversTheEndpointsAndAgreesASessionWithTheFeed) {
    // Captured at trace level because the endpoints response is looked for among the debug
    // messages.
    const support::LogCapture log(brio::DEB_TRACE);
    ASSERT_EQ(discover(), Error::NoError);
    EXPECT_EQ(info().get_broadcast_host(), feed.endpoints().broadcast_host);
    EXPECT_EQ(info().get_broadcast_control(), feed.endpoints().broadcast_control);
    EXPECT_EQ(info().get_broadcast_recovery(), feed.endpoints().broadcast_recovery);
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_DEBUG, "Endpoints response: {"));
    ASSERT_EQ(log_in_otp(), Error::NoError);
    ASSERT_EQ(authenticate(), Error::NoError);

    ASSERT_EQ(feed.sessions().size(), 1);
    const feedsim::Session session = feed.sessions().front();
    EXPECT_EQ(session.user, account.user);
    EXPECT_TRUE(info().is_authenticated());
    EXPECT_EQ(info().get_connection_id().to_string(), session.connection_id);
    // Checks that both ends hold the same key: what the session encrypts must decrypt under the
    // key that the feed recorded.
    EXPECT_TRUE(encrypts_under(info().session_cipher(), feed_session_key()));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_INFO, "Authenticated successfully, connection id: " +
                                                      session.connection_id + ", expires "));

    // Exactly one request so far, which shows that login and authentication do not repeat the
    // discovery. The second discovery below adds the in-house field as the last one in the object.
    const auto requests = feed.requests(Step::endpoints);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_THAT(requests.front().text, Not(HasSubstr("inhouse_request")));
    ASSERT_EQ(discover(true), Error::NoError);
    EXPECT_THAT(feed.requests(Step::endpoints).back().text,
                HasSubstr(R"("inhouse_request":true})"));
}

TEST_F(Authentication, OverrideFileStandsInForTheServer) {
    // The hosts differ from the feed's, so the getters show which source an answer came from.
    const std::string answer =
        R"({"broadcast_host":"tcp://o","broadcast_control":"tcp://o:1","broadcast_recovery":)"
        R"("tcp://o:2","otp_auth_host":"h","otp_auth_service":"/s","nubo_auth_host":"n",)"
        R"("nubo_auth_service":"/t"})";
    support::LogCapture log;
    support::write_file("endpoints_override.cfg", answer);
    ASSERT_EQ(discover(), Error::NoError);
    EXPECT_EQ(info().get_broadcast_host(), "tcp://o");
    EXPECT_EQ(info().get_broadcast_recovery(), "tcp://o:2");
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_INFO,
                             "Overriding endpoints response with the contents of "
                             "endpoints_override.cfg: " +
                                 answer));

    // An override that does not parse is an error and not a reason to ask the server. The
    // endpoints from the earlier override stay, and the feed has still seen no request.
    support::write_file("endpoints_override.cfg", "not json");
    EXPECT_EQ(discover(), Error(8, "Could not parse json message: not json"));
    EXPECT_EQ(info().get_broadcast_host(), "tcp://o");
    EXPECT_TRUE(feed.requests(Step::endpoints).empty());

    // Cleared so that the text searched below comes from the third discovery alone.
    log.clear();
    // With this content the override line is still logged, but the discovery goes on to the feed:
    // its endpoints are taken and it sees its first request.
    support::write_file("endpoints_override.cfg", "");
    ASSERT_EQ(discover(), Error::NoError);
    EXPECT_THAT(log.text(), HasSubstr("endpoints_override.cfg: \n"));
    EXPECT_EQ(info().get_broadcast_host(), feed.endpoints().broadcast_host);
    EXPECT_EQ(feed.requests(Step::endpoints).size(), 1);
}

// Endpoints are taken all together or not at all, so a failed rediscovery leaves a session with
// the set it had.
TEST_F(Authentication, IncompleteEndpointsChangeNothing) {
    ASSERT_EQ(discover(), Error::NoError);
    // Six of the seven fields that the override test supplies; broadcast_recovery is missing. The
    // host differs from the feed's, so a partial update would show in get_broadcast_host().
    const std::string incomplete =
        R"({"broadcast_host":"tcp://o","broadcast_control":"tcp://o:1","otp_auth_host":"h",)"
        R"("otp_auth_service":"/s","nubo_auth_host":"n","nubo_auth_service":"/t"})";
    feed.reply(Step::endpoints, Reply::raw(incomplete));
    const support::LogCapture log;
    // The caller gets the general text, while the log line also holds the response itself.
    EXPECT_EQ(discover(), Error(8, "Invalid response from authentication server"));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR,
                             "Invalid response from authentication server: " + incomplete));
    EXPECT_EQ(info().get_broadcast_host(), feed.endpoints().broadcast_host);
}

// One row of the table below: a fault to set on the feed, and the error that the steps must then
// end with.
struct Refusal {
    const char* name;
    // Runs after the faults of the row before have been cleared, so it need not undo anything.
    std::function<void(feedsim::Feed&)> fault;
    Error expected;
    bool prefix_only = false;  ///< Only the start of the description is known.
};

// These strings must stay above `refusals`, which copies them. Objects at namespace scope in one
// source file are initialised in order of definition, so a table placed first would read strings
// not yet constructed.
const std::string bad_reply = "Server sent bad reply message";
const std::string lost = "Could not communicate with authentication server";
const std::string uuid = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// Sends the bytes as they stand, for answers that are malformed or lack a field; a refusal with a
// reason goes through feed.refuse() instead.
void reply_with(feedsim::Feed& feed, Step step, const std::string& bytes) {
    feed.reply(step, Reply::raw(bytes));
}

// Rows follow the order of the steps. Each stall or close gives code 10, but only discovery and
// the server key pass on the socket's text; the later two exchanges give `lost`. Unreadable JSON
// gives 8 up to the key exchange and 7 in the final answer, where it counts as a bad reply.
const Refusal refusals[] = {
    {"endpoints stall",
     [](auto& feed) { feed.ignore(Step::endpoints); },
     {10, "Unable to read from socket: "},
     true},
    {"endpoints close",
     [](auto& feed) { feed.reply(Step::endpoints, Reply::close()); },
     {10, "Unable to read from socket: End of file"}},
    {"endpoints nonsense",
     [](auto& feed) { reply_with(feed, Step::endpoints, "nonsense}"); },
     {8, "Could not parse json message: nonsense}"}},
    {"endpoints refused",
     [](auto& feed) { feed.refuse(Step::endpoints, "No"); },
     {8, "Invalid response from authentication server"}},
    {"password refused",
     [](auto& feed) { feed.refuse(Step::otp_login, "401 Unauthorized"); },
     {13, ""},
     true},
    {"password answered with another status",
     [](auto& feed) { feed.refuse(Step::otp_login, "403 Forbidden"); },
     {13, "Unexpected status from OTP auth server: 403"}},
    {"server key refused",
     [](auto& feed) { feed.refuse(Step::server_key, "No keys today"); },
     {7, "No keys today"}},
    {"server key missing",
     [](auto& feed) { reply_with(feed, Step::server_key, R"({"message_type":"public_key"})"); },
     {7, bad_reply}},
    {"server key nonsense",
     [](auto& feed) { reply_with(feed, Step::server_key, "{junk}"); },
     {8, "Could not parse json message: {junk}"}},
    {"server key off the curve",
     [](auto& feed) { reply_with(feed, Step::server_key, R"({"public_key":"04ABCDEF"})"); },
     {7, "Error "},
     true},
    {"server key close",
     [](auto& feed) { feed.reply(Step::server_key, Reply::close()); },
     {10, "Unable to read from socket: End of file"}},
    {"server key stall",
     [](auto& feed) { feed.ignore(Step::server_key); },
     {10, "Unable to read from socket: "},
     true},
    {"exchange refused",
     [](auto& feed) { feed.refuse(Step::key_exchange, "Exchange refused"); },
     {7, "Exchange refused"}},
    {"exchange nonsense",
     [](auto& feed) { reply_with(feed, Step::key_exchange, "{bad}"); },
     {8, "Could not parse json message: {bad}"}},
    {"exchange close",
     [](auto& feed) { feed.reply(Step::key_exchange, Reply::close()); },
     {10, lost}},
    {"exchange stall", [](auto& feed) { feed.ignore(Step::key_exchange); }, {10, lost}},
    {"token refused",
     [](auto& feed) { feed.refuse(Step::token, "401 Unauthorized"); },
     {13, ""},
     true},
    {"token unknown",
     [](auto& feed) { feed.refuse(Step::authentication, "Token refused"); },
     {7, "Token refused"}},
    {"id with a trailing character",
     [](auto& feed) {
         // The first 36 characters form a valid id, so a parser that stopped there would accept
         // it. The whole text has to match.
         reply_with(feed, Step::authentication,
                    R"({"connection_id":")" + uuid + R"(x","expire_time":"soon"})");
     },
     {7, bad_reply}},
    {"nil id",
     [](auto& feed) {
         // A nil id is refused like a malformed one. Nil is also what get_connection_id() returns
         // before authentication, so accepting it would make the two states look alike.
         reply_with(feed, Step::authentication,
                    R"({"connection_id":"00000000000000000000000000000000","expire_time":"t"})");
     },
     {7, bad_reply}},
    {"no expiry",
     [](auto& feed) {
         // The id is valid here, so the refusal comes from the missing expire_time alone.
         reply_with(feed, Step::authentication, R"({"connection_id":")" + uuid + R"("})");
     },
     {7, bad_reply}},
    {"answer nonsense",
     [](auto& feed) { reply_with(feed, Step::authentication, "{nonsense}"); },
     {7, bad_reply}},
    {"answer close",
     [](auto& feed) { feed.reply(Step::authentication, Reply::close()); },
     {10, lost}},
    {"answer stall", [](auto& feed) { feed.ignore(Step::authentication); }, {10, lost}},
};

// Each row gets a new account and a new session, so nothing that an earlier row left behind can
// help or hinder it.
TEST_F(Authentication, EachRefusalGivesItsErrorWithinTheDeadline) {
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        feed.clear_faults();
        account = feed.add_account(refusal.name);
        session = std::make_unique<ConnectionInfo>(short_step);
        // Set before the first step, since some rows fail as early as discovery.
        refusal.fault(feed);

        const auto start = Clock::now();
        const Error error = all_steps();
        // 20 times 500 ms allows 10 s for all the steps together. That is a loose bound on a slow
        // machine, yet it still catches a step that waits without limit.
        EXPECT_LT(Clock::now() - start, 20 * short_step);
        EXPECT_EQ(error.error_code(), refusal.expected.error_code());
        if (refusal.prefix_only) {
            EXPECT_THAT(error.description(), StartsWith(refusal.expected.description()));
        } else {
            EXPECT_EQ(error.description(), refusal.expected.description());
        }
        // On a session that was never authenticated, a failure at any step must leave no trace of
        // success, even when the key exchange itself went through.
        EXPECT_FALSE(info().is_authenticated());
        EXPECT_TRUE(info().get_connection_id().is_nil());
    }
}

// An id in braces and capitals is accepted, and is then printed and logged in lower case without
// braces.
TEST_F(Authentication, ReadsEveryFormOfConnectionIdAndLogsItsOwn) {
    const support::LogCapture log;
    feed.reply(Step::authentication,
               Reply::raw(R"({"connection_id":"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}",)"
                          R"("expire_time":"20300101T000000"})"));
    ASSERT_EQ(all_steps(), Error::NoError);
    EXPECT_EQ(info().get_connection_id().to_string(), uuid);
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_INFO, "Authenticated successfully, connection id: " +
                                                      uuid + ", expires 20300101T000000"));

    // Authenticates again on the login already made. The returned error is general, so the
    // rejected id is to be found only in the log.
    feed.reply(Step::authentication,
               Reply::raw(R"({"connection_id":")" + uuid + R"(x","expire_time":"t"})"));
    EXPECT_EQ(authenticate(), Error(7, bad_reply));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, uuid + "x is not a valid uuid"));
}

TEST_F(Authentication, FailureAfterTheExchangeKeepsTheSessionButNotTheKey) {
    ASSERT_EQ(all_steps(), Error::NoError);
    const Uuid id = info().get_connection_id();
    // Taken now, because feed_session_key() returns the key of the latest session and a later
    // exchange could change that.
    const Bytes first_key = feed_session_key();

    feed.refuse(Step::authentication, "Token refused");
    EXPECT_EQ(authenticate(), Error(7, "Token refused"));
    // A failed repeat does not undo the earlier success: the flag and the id remain.
    EXPECT_TRUE(info().is_authenticated());
    EXPECT_EQ(info().get_connection_id(), id);
    // The key exchange precedes the refused step, so the cipher has already left the first key.
    // After such an error the session still reports itself authenticated but no longer encrypts
    // under the key agreed with that id.
    EXPECT_FALSE(encrypts_under(info().session_cipher(), first_key));
}

TEST_F(Authentication, StoppedServerCannotBeReached) {
    // Discovery and login are done while the feed still runs, so authenticate() below fails on the
    // connection and not for want of an earlier step.
    ASSERT_EQ(discover(), Error::NoError);
    ASSERT_EQ(log_in_otp(), Error::NoError);
    feed.stop();
    const support::LogCapture log;
    const Error unreachable = discover();
    EXPECT_EQ(unreachable,
              Error(10, "Unable to connect to " + feed.address() + ": Connection refused"));
    // The code is the same as for discover(), but the text is the general one. The socket's reason
    // is in the log.
    EXPECT_EQ(authenticate(), Error(10, lost));
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, unreachable.description()));
}

// The same fixture with ConnectionInfo's own limit in place of short_step, so a test that stalls
// here waits in real time.
class AuthenticationAtFullDeadline : public Authentication {
protected:
    AuthenticationAtFullDeadline() : Authentication(ConnectionInfo::default_step_limit) {}
};

TEST_F(AuthenticationAtFullDeadline, StalledServerIsGivenUpAfterTenSeconds) {
    ASSERT_EQ(discover(), Error::NoError);
    ASSERT_EQ(log_in_otp(), Error::NoError);
    feed.ignore(Step::server_key);
    // As the consumer authenticates: with a cancellation, which nobody sends here.
    const brio::Cancellation unsent;
    // The clock starts after discovery and login, so only authenticate() is measured.
    const auto start = Clock::now();
    const Error error = info().authenticate(feed.address(), &unsent);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(error.error_code(), 10);
    EXPECT_THAT(error.description(), StartsWith("Unable to read from socket: "));
    // The lower bound shows that the step is not given up early; the upper one, twice the limit,
    // that the limit is not waited out a second time.
    EXPECT_GE(elapsed, 10s);
    EXPECT_LT(elapsed, 20s);
}

// Whether transfers are traced is decided at the first one in the process.
TEST_F(Authentication, NoSecretIsLoggedOrPrintedWhateverTheOutcome) {
    // The rest runs only where the helper reports a separate process. There, no transfer of an
    // earlier test can have settled the tracing before the variable is set.
    if (!support::in_a_process_of_its_own()) return;
    const support::ScopedVariable verbose("CURLOPT_VERBOSE", "1");
    const support::LogCapture log(brio::DEB_ALL);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(all_steps(), Error::NoError);
    feed.refuse(Step::authentication, "Token refused");
    EXPECT_NE(all_steps(), Error::NoError);
    // Without this the refusal of the authentication step would remain, and the third run would
    // not show that the token refusal alone makes it fail.
    feed.clear_faults();
    feed.refuse(Step::token, "401 Unauthorized");
    EXPECT_NE(all_steps(), Error::NoError);
    // Both streams are collected before the checks below, so that their own failure messages are
    // not captured.
    const std::string printed =
        ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
    const std::string logged = log.text();

    // The search for secrets would pass on empty text, so these two checks first make sure that
    // there was something to search.
    ASSERT_THAT(logged, HasSubstr("Authenticated successfully"));
    ASSERT_THAT(printed, HasSubstr("X-Tov-Auth-Token"));  // The transfers were traced.
    // Asked for after all three runs, so that it can include what they produced.
    std::vector<std::string> secrets = feed.secrets();
    secrets.push_back(account.key);
    ASSERT_GT(secrets.size(), 5);
    for (const std::string& secret : secrets) {
        // A very short secret could turn up in the output by chance, and an empty one is a
        // substring of any text.
        ASSERT_GE(secret.size(), 8);
        EXPECT_THAT(logged, Not(HasSubstr(secret)));
        EXPECT_THAT(printed, Not(HasSubstr(secret)));
    }
}

}  // namespace
}  // namespace Corvane::Ravimore
