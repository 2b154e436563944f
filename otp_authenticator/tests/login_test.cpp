/*
 * Drives OtpAuthenticator through logins, feed token requests and renewals against a simulated
 * HTTPS service, and checks what it returns, logs, stores and sends. A Login test starts with an
 * account whose key and counter are already in a counter file; a successful login sends a one-time
 * password, moves the counter on and leaves a session file and a renewal timer. Tests set up a
 * fault first, then log in, and read the outcome from the files, the captured log and the
 * service's record of requests. Of two faults set for the same step, the newer is used up first.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>

#include "brio/brio_cancellation.h"
#include "feedsim/https_server.h"
#include "feedsim/otp_service.h"
#include "otp/otpauthenticator.h"
#include "support/environment.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/wait.h"

namespace Corvane::Ravimore {
namespace {

namespace fs = std::filesystem;
using feedsim::http_reply;
using feedsim::OtpService;
using feedsim::Reply;
using feedsim::Step;
using support::read_file;
using testing::ElementsAre;
using testing::HasSubstr;

// Tests with a silent service wait this long for each lost answer. It has to stay well above one
// second, which the cancellation test subtracts from it.
constexpr std::chrono::seconds short_exchange_limit{3};

// Puts a line end between the parts but none after the last, so {"T1", "S1"} gives "T1\nS1". Needs
// at least one part, as pop_back() must not meet an empty string.
std::string lines(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts) text.append(part).push_back('\n');
    text.pop_back();
    return text;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class Login : public testing::Test {
protected:
    // Forces the input, which writes the counter file anew, then clears the log so that tests see
    // only what their own calls add.
    Login() {
        m_otp.set_otp_service(m_service.address(), std::string(OtpService::login_path),
                              "X-Tov-Auth-Token");
        m_otp.set_token_service(m_service.address(), std::string(OtpService::token_path));
        m_otp.init({m_account.user, m_account.serial, m_account.key_id, m_account.key,
                    m_account.counter, "", true},
                   true);
        m_log.clear();
    }

    // The authenticator keeps the callback beyond this call: a renewal that fails later reports
    // through it as well, into m_failures.
    bool authenticate(std::string& error) {
        return m_otp.authenticate(
            error, [this](const std::string& text) { m_failures.push_back(text); },
            &m_cancellation);
    }

    // A failed ASSERT leaves only this helper, not the test that called it, so the lines after a
    // failed login still run.
    void log_in() {
        std::string error;
        ASSERT_TRUE(authenticate(error)) << error;
    }

    // The counter file holds the key, a line end and the counter; this returns what follows the
    // first line end, "5" for "KEY\n5".
    std::string stored_counter() const {
        const std::string contents = read_file(m_account.key_id + ".data");
        return contents.substr(contents.find('\n') + 1);
    }

    /// The passwords that the service received, oldest first.
    std::vector<std::string> passwords() const {
        // Matches only a complete password of 128 upper-case hex digits; a request without one is
        // left out of the result, not reported.
        static const std::regex password("\"otp\":\"([0-9A-F]{128})\"");
        std::vector<std::string> passwords;
        for (const auto& request : m_service.requests(Step::otp_login)) {
            std::smatch match;
            if (std::regex_search(request.text, match, password)) passwords.push_back(match[1]);
        }
        return passwords;
    }

    // The order of these members matters. The tests use relative file names, so the folder comes
    // first; the trust variable and the account are taken from the service, so they follow it.
    // Destruction runs the other way, so the authenticator goes before the log capture and the
    // service.
    support::WorkingFolder m_folder;
    OtpService m_service;
    support::ScopedVariable m_trust{"SSL_CERT_FILE", m_service.certificate_file().string()};
    feedsim::Account m_account = m_service.add_account("alice");
    support::LogCapture m_log{brio::DEB_ALL};
    OtpAuthenticator m_otp{short_exchange_limit};
    std::vector<std::string> m_failures;
    /// As the consumer logs in; only one test sends it.
    brio::Cancellation m_cancellation;
};

TEST_F(Login, TradesAPasswordForASessionAndTheSessionForAFeedToken) {
    log_in();
    // The account starts at counter 0, and one accepted password uses up one value.
    EXPECT_EQ(stored_counter(), "1");
    EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_INFO, "OTP Authentication successful"));

    const auto logins = m_service.requests(Step::otp_login);
    ASSERT_EQ(logins.size(), 1U);
    // regex_match has to cover the whole text, so an extra field or another field order fails
    // here.
    EXPECT_TRUE(std::regex_match(
        logins[0].text,
        std::regex(R"(\{"username":"alice","serial":")" + m_account.serial +
                   R"(","otp":"[0-9A-F]{128}","keyId":")" + m_account.key_id + R"("\})")));

    // Three lines: the auth token, the session id and the expiry, with no line end after the last.
    const std::string session = read_file(m_account.key_id + "-Session.data");
    EXPECT_TRUE(std::regex_match(session, std::regex("[0-9A-F]{32}\n[0-9A-F]{32}\n"
                                                     "[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                                     "\\d\\d:\\d\\d:\\d\\d GMT")))
        << session;
    // Only the owner may read or write the file, since it holds what is needed to ask for feed
    // tokens.
    EXPECT_EQ(fs::status(m_account.key_id + "-Session.data").permissions(), fs::perms{0600});
    EXPECT_EQ(m_otp.renewal_timers().pending().size(), 1U);

    std::string token;
    std::string error;
    ASSERT_TRUE(m_otp.requestWithSession(token, error)) << error;
    EXPECT_EQ(m_service.issued_to(token), "alice");
}

// A host without a separate serial (as the no-serial calls give) writes it behind the user name;
// one that gives both still has the user name's serial win.
TEST_F(Login, TakesTheSerialFromBehindTheUserName) {
    for (const std::string serial : {"", "ignored"}) {
        // Without forcing, the counter file stays as the previous login left it. The second round
        // therefore sends a fresh password, and two logins make exactly two requests.
        m_otp.init({m_account.user + "-" + m_account.serial, serial, m_account.key_id,
                    m_account.key, m_account.counter, "", true},
                   false);
        log_in();
    }
    const auto logins = m_service.requests(Step::otp_login);
    ASSERT_EQ(logins.size(), 2U);
    for (const auto& login : logins) {
        EXPECT_THAT(login.text,
                    HasSubstr(R"({"username":"alice","serial":")" + m_account.serial + R"(",)"));
    }
}

TEST_F(Login, TriesFiveTimesAndUsesUpACounterForEachAnswer) {
    // Four refusals and one success fill the five attempts. A refusal is an answer, so it uses up
    // its password: the counter goes from 0 to 5, not to 1.
    m_service.refuse(Step::otp_login, "401 Unauthorized", {.times = 4});
    log_in();
    EXPECT_EQ(stored_counter(), "5");
    EXPECT_EQ(count_of(m_log.text(),
                       "to perform OTP authentication failed, err: OTP authentication "
                       "failed"),
              4U);
    EXPECT_TRUE(m_log.contains("OTP Authentication failed, nubo request key: "));

    // With no limit on the times, this refusal meets all five attempts, and the counter goes from
    // 5 to 10.
    m_service.refuse(Step::otp_login, "401 Unauthorized");
    std::string error;
    EXPECT_FALSE(authenticate(error));
    EXPECT_EQ(error, "OTP authentication failed");
    EXPECT_EQ(stored_counter(), "10");
    EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_ERROR, "Attempt #5 to perform"));
    EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_ERROR,
                               "OTP authentication failed 5 times, please check your credential or "
                               "re-sync the OTP key and counter"));
}

TEST_F(Login, SaysWhichUnexpectedStatusCameBack) {
    m_service.refuse(Step::otp_login, "302 Found");
    // Set last, so it answers first: attempts 1 to 4 get 403 and attempt 5 gets 302. The caller is
    // told the error of the last attempt, while the log names the earlier ones.
    m_service.refuse(Step::otp_login, "403 Forbidden", {.times = 4});
    std::string error;
    EXPECT_FALSE(authenticate(error));
    EXPECT_EQ(error, "Unexpected status from OTP auth server: 302");
    EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_ERROR,
                               "Attempt #1 to perform OTP authentication failed, err: Unexpected "
                               "status from OTP auth server: 403"));
    EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_ERROR, "Unknown status: 302"));
    // An unexpected status is still an answer, so each of the five attempts used up a counter
    // value.
    EXPECT_EQ(stored_counter(), "5");
}

// After an internal error, a closed connection or silence, the client can't tell whether its
// password was used. It keeps the counter and sends the same password once more, which the service
// here accepts.
TEST_F(Login, SendsTheSamePasswordAgainAfterAnAnswerThatCannotBeUsed) {
    const struct {
        const char* name;
        std::function<void()> fault;
        const char* logged;
    } cases[] = {
        {"internal error",
         [&] { m_service.refuse(Step::otp_login, "500 Internal Server Error", {.times = 1}); },
         "OTP auth server internal error, request: POST https://"},
        {"closed", [&] { m_service.reply(Step::otp_login, Reply::close(), {.times = 1}); },
         "Error receiving response from OTP auth server, err:"},
        {"silent", [&] { m_service.ignore(Step::otp_login, {.times = 1}); },
         "Error receiving response from OTP auth server, err:28"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Read anew for each case, because the counter file carries over: the three cases start at
        // 0, 1 and 2.
        const std::string counter = stored_counter();
        each.fault();
        log_in();
        // Two requests went out, but only the answered one moves the counter.
        EXPECT_EQ(std::stoll(stored_counter()), std::stoll(counter) + 1);
        const std::vector<std::string> sent = passwords();
        ASSERT_GE(sent.size(), 2U);
        // The last two passwords are those of this case: the one that met the fault and its
        // repetition.
        EXPECT_EQ(sent[sent.size() - 1], sent[sent.size() - 2]);
        EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_ERROR, each.logged)) << m_log.text();
    }
}

// The service took the password, but its answer came too late to count: the same password is
// then refused as used, which moves the counter on.
TEST_F(Login, CatchesUpWithAServiceWhoseAnswerWasLost) {
    // Attempt 1 sends the password for counter 0 and times out. Attempt 2 repeats it and is
    // refused, which moves the counter to 1. Attempt 3 sends the password for 1, is accepted, and
    // leaves 2 in the file.
    m_service.hold(Step::otp_login, {.times = 1});
    log_in();
    EXPECT_EQ(stored_counter(), "2");
    const std::vector<std::string> sent = passwords();
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_NE(sent[1], sent[2]);
    EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_ERROR,
                               "Attempt #2 to perform OTP authentication "
                               "failed, err: OTP authentication failed"));
}

TEST_F(Login, GivesUpAtOnceAndTriesNoMoreWhenCancelled) {
    m_service.ignore(Step::otp_login);
    std::chrono::steady_clock::time_point cancelled;
    // Cancels only once the service has the request, so that the cancellation hits a login waiting
    // for its answer and not one that has yet to start.
    std::thread canceller([&] {
        (void)support::eventually([&] { return !m_service.requests(Step::otp_login).empty(); });
        // Taken before cancel(), so the measured span can't come out shorter than the real
        // reaction.
        cancelled = std::chrono::steady_clock::now();
        m_cancellation.cancel();
    });
    std::string error;
    EXPECT_FALSE(authenticate(error));
    const auto given_up = std::chrono::steady_clock::now();
    // The join also makes it sound to read `cancelled`, which the other thread wrote.
    canceller.join();

    // The request was sent just before the cancellation, so a login that sat out its limit would
    // take about 3 seconds; the bound is 2.
    EXPECT_LT(given_up - cancelled, short_exchange_limit - std::chrono::seconds(1));
    EXPECT_EQ(m_service.requests(Step::otp_login).size(), 1U);
    EXPECT_FALSE(m_log.contains("Attempt #"));
    // No answer came, so the counter is still the one the account was given.
    EXPECT_EQ(stored_counter(), m_account.counter);
}

/// Lets the process open no file while it lives, as when its descriptors have run out.
class NoFreeDescriptors {
public:
    // A soft limit of 0 makes every new open fail, while descriptors that are already open go on
    // working.
    NoFreeDescriptors() {
        getrlimit(RLIMIT_NOFILE, &m_previous);
        // The hard limit stays as it was: an ordinary process may raise its soft limit again only
        // up to the hard one.
        const rlimit none{0, m_previous.rlim_max};
        setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &m_previous); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    rlimit m_previous{};
};

// Written anew from the host's input, the file would send the service passwords that it has used
// up already, one for each login since the input was given, and fail the next logins.
TEST_F(Login, KeepsACounterFileThatCannotBeReadForAMoment) {
    log_in();
    {
        // The limit covers init() alone; the login afterwards needs descriptors for its files and
        // its connection.
        const NoFreeDescriptors none;
        m_otp.init({m_account.user, m_account.serial, m_account.key_id, m_account.key,
                    m_account.counter, "", true},
                   false);
    }
    // The input still says 0, so a rewritten file would show 0 here.
    EXPECT_EQ(stored_counter(), "1");
    EXPECT_TRUE(
        m_log.contains(brio::BRIO_LOG_ERROR, "Kept the OTP counter file " + m_account.key_id +
                                                 ".data, which is there but cannot be read"))
        << m_log.text();
    EXPECT_FALSE(m_log.contains("Unable to write"));

    // Goes on from counter 1 and succeeds at the first attempt: two logins, two passwords, and no
    // failed attempt in the log.
    log_in();
    EXPECT_EQ(stored_counter(), "2");
    EXPECT_EQ(passwords().size(), 2U);
    EXPECT_FALSE(m_log.contains("Attempt #"));
}

TEST_F(Login, TrustsOnlyTheConfiguredCertificates) {
    // An empty file holds no certificate, so the service's own can't be verified.
    support::write_file("other.pem", "");
    // Set after the authenticator was built and still effective, so the variable counts at the
    // time of the login. It hides the fixture's setting until the end of this test.
    const support::ScopedVariable trust("SSL_CERT_FILE", "other.pem");
    std::string error;
    EXPECT_FALSE(authenticate(error));
    EXPECT_EQ(error, "Error receiving response from OTP auth server");
    // The connection fails before a password is sent, so none is used up.
    EXPECT_EQ(stored_counter(), "0");
}

// The counter file is read at login, not remembered from init(). Without it there is no password
// to make, and nothing is sent.
TEST_F(Login, FailsWhenTheCounterFileIsGone) {
    fs::remove(m_account.key_id + ".data");
    std::string error;
    EXPECT_FALSE(authenticate(error));
    EXPECT_EQ(error, "Failed to read counter file");
    EXPECT_TRUE(m_service.requests(Step::otp_login).empty());
}

TEST_F(Login, FailsOnAMalformedCounterFileUntilTheInputIsForced) {
    // The key line is right; only the counter can't be parsed.
    support::write_file(m_account.key_id + ".data", m_account.key + "\nnot a number");
    const auto init = [this](bool force_input) {
        m_otp.init({m_account.user, m_account.serial, m_account.key_id, m_account.key,
                    m_account.counter, "", true},
                   force_input);
    };
    init(false);
    std::string error;
    EXPECT_FALSE(authenticate(error));
    EXPECT_EQ(error, "Malformed OTP counter file " + m_account.key_id +
                         ".data, set force_input to re-sync the OTP key and counter");
    EXPECT_TRUE(m_service.requests(Step::otp_login).empty());
    // Neither init() without force nor the failed login touched the file, so it can still be
    // inspected.
    EXPECT_EQ(read_file(m_account.key_id + ".data"), m_account.key + "\nnot a number");

    // Forcing replaces the file with the account's key and counter 0, and the login moves it to 1.
    init(true);
    log_in();
    EXPECT_EQ(stored_counter(), "1");
}

// Each reply has status 200 yet lacks one thing a session needs. The caller gets the same short
// error for all of them; only the log says what was missing.
TEST_F(Login, NeedsAnAuthTokenACookieWithASessionIdAndAFutureExpiry) {
    const std::string later = "Wed, 01 Jan 2098 00:00:00 GMT";
    const struct {
        feedsim::HttpHeaders headers;
        const char* logged;
    } cases[] = {
        {{{"Set-Cookie", "TovSessionId=S1; Expires=" + later}},
         "OTP Authentication failed, No cookie or auth token found, status:200"},
        {{{"X-Tov-Auth-Token", "T1"}},
         "OTP Authentication failed, No cookie or auth token found, status:200"},
        {{{"X-Tov-Auth-Token", "T1"}, {"Set-Cookie", "Other=S1; Expires=" + later}},
         "No TovSessionId found in the OTP cookie"},
        {{{"X-Tov-Auth-Token", "T1"},
          {"Set-Cookie", "TovSessionId=S1; Expires=Thu, 01 Jan 1998 00:00:00 GMT"}},
         "OTP auth service returned cookie that was already expired"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.logged);
        m_service.clear_faults();
        m_service.reply(Step::otp_login, http_reply("200 OK", {}, each.headers));
        std::string error;
        EXPECT_FALSE(authenticate(error));
        EXPECT_EQ(error, "OTP Authentication failed");
        EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_ERROR, each.logged));
    }
    // None of the refused replies may leave a session behind.
    EXPECT_FALSE(fs::exists(m_account.key_id + "-Session.data"));
}

// The date in Expires has a comma of its own, and a second cookie follows after another comma, so
// the header can't simply be split at commas. The date is stored just as the service wrote it.
TEST_F(Login, ReadsTheSessionFromTheCookie) {
    const std::string cookie_date = "Wed, 01 Jan 2098 00:00:00 GMT";
    m_service.reply(Step::otp_login,
                    http_reply("200 OK", {},
                               {{"X-Tov-Auth-Token", "T1"},
                                {"Set-Cookie", "TovSessionId=S1; Expires=" + cookie_date +
                                                   "; Path=/,Other=x; Path=/"}}),
                    {.times = 1});
    log_in();
    EXPECT_EQ(read_file(m_account.key_id + "-Session.data"), lines({"T1", "S1", cookie_date}));
    EXPECT_TRUE(m_log.contains("Current OTP session expires at " + cookie_date));

    m_service.reply(
        Step::otp_login,
        http_reply("200 OK", {}, {{"X-Tov-Auth-Token", "T2"}, {"Set-Cookie", "TovSessionId=S2"}}),
        {.times = 1});
    // Taken before the login, to give the lower bound for the due time below.
    const auto before = std::chrono::system_clock::now();
    log_in();
    EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_ERROR,
                               "No expire time found in the OTP cookie, use default value: 43199 "
                               "seconds"));
    const std::string session = read_file(m_account.key_id + "-Session.data");
    ASSERT_THAT(session, testing::StartsWith("T2\nS2\n"));
    // Skips "T2\nS2\n", which is six characters long.
    const std::string expiry = session.substr(6);
    // An expiry worked out by the client has hyphens in its date, unlike the one copied from the
    // cookie above.
    EXPECT_TRUE(std::regex_match(expiry, std::regex("[A-Z][a-z]{2}, \\d\\d-[A-Z][a-z]{2}-\\d{4} "
                                                    "\\d\\d:\\d\\d:\\d\\d GMT")))
        << expiry;
    // A new login leaves the timer of the earlier session in place. Pending timers are sorted by
    // due time, so the new one comes before the one for 2098.
    EXPECT_EQ(m_otp.renewal_timers().pending().size(), 2U);
    // Due long before the first session's expiry.
    const auto due = m_otp.renewal_timers().pending().front().due;
    // The exact moment of the login isn't known, so the due time is held between the clock
    // readings before and after it, each plus the default.
    EXPECT_GE(due, before + std::chrono::seconds(43199));
    EXPECT_LE(due, std::chrono::system_clock::now() + std::chrono::seconds(43199));
}

TEST_F(Login, GivesTheFeedTokenOnlyForAnAnsweredRequest) {
    log_in();
    // Clearing the session has to be the last case, because the others need the session from
    // log_in(). There no fault is set: the service itself turns the request down.
    const struct {
        std::function<void()> fault;
        const char* error;
    } cases[] = {
        {[&] { m_service.refuse(Step::token, "401 Unauthorized"); },
         "Error authenticating: Unauthorized"},
        {[&] { m_service.refuse(Step::token, "503 Service Unavailable"); },
         "Could not communicate with nubo"},
        {[&] { m_service.reply(Step::token, Reply::close()); },
         "Error receiving response from nubo"},
        {[&] { m_service.ignore(Step::token); }, "Error receiving response from nubo"},
        {[&] { m_otp.clearSession(); }, "Error authenticating: Unauthorized"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.error);
        m_service.clear_faults();
        each.fault();
        std::string token;
        std::string error;
        EXPECT_FALSE(m_otp.requestWithSession(token, error));
        EXPECT_EQ(error, each.error);
        EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_ERROR, each.error));
    }

    m_service.clear_faults();
    // The session is gone by now, but the request is still sent, and this reply answers it. The
    // body becomes the token unchanged, line ends included.
    m_service.reply(Step::token, http_reply("200 OK", "token\r\n\n"));
    std::string token;
    std::string error;
    EXPECT_TRUE(m_otp.requestWithSession(token, error));
    EXPECT_EQ(token, "token\r\n\n");
}

// The phrase comes from the service and holds an escape character. The caller gets it raw, while
// the log shows it as the four characters \x1b, so it can't act on a terminal.
TEST_F(Login, LogsTheReasonPhraseOfARefusalOnOneLine) {
    log_in();
    m_service.refuse(Step::token, "401 Un\x1b[2Jauthorized");
    std::string token;
    std::string error;
    EXPECT_FALSE(m_otp.requestWithSession(token, error));
    EXPECT_EQ(error, "Error authenticating: Un\x1b[2Jauthorized");
    EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_ERROR, "Error authenticating: Un\\x1b[2Jauthorized"));
}

TEST_F(Login, RenewsTheSessionWhenItsOwnTimerIsDue) {
    log_in();
    const std::int32_t timer = m_otp.renewal_timers().pending().front().id;
    m_log.clear();
    // An id other than the session's own only logs this one line; the exact comparison shows that
    // no login was tried.
    m_otp.renewSession(timer + 1);
    EXPECT_EQ(m_log.text(), "Wrong timer call, passed timer id (" + std::to_string(timer + 1) +
                                ") does not match session's timer id (" + std::to_string(timer) +
                                ")\n");

    // The right id runs a full login: the counter goes from 1 to 2, and one new timer takes the
    // place of the one that fell due.
    m_otp.renewSession(timer);
    EXPECT_TRUE(
        m_log.contains(brio::BRIO_LOG_INFO, "Current OTP session expires! Trying to renew."));
    EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_INFO, "OTP session is renewed, it will expire at "));
    EXPECT_EQ(stored_counter(), "2");
    EXPECT_EQ(m_otp.renewal_timers().pending().size(), 1U);
    std::string token;
    std::string error;
    EXPECT_TRUE(m_otp.requestWithSession(token, error)) << error;

    // All attempts of this renewal fail. The callback then gets the error once, and no timer is
    // left to try again.
    m_service.refuse(Step::otp_login, "401 Unauthorized");
    m_otp.renewSession(m_otp.renewal_timers().pending().front().id);
    EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_ERROR,
                               "Renewing OTP session failed, disconnect the connection to server"));
    EXPECT_THAT(m_failures, ElementsAre("OTP authentication failed"));
    EXPECT_TRUE(m_otp.renewal_timers().pending().empty());

    // The session has no timer any more, so this call also ends at the callback, with a second
    // entry.
    m_otp.renewSession(0);
    EXPECT_TRUE(m_log.contains(brio::BRIO_LOG_ERROR, "Session contains invalid timer id"));
    EXPECT_THAT(m_failures,
                ElementsAre("OTP authentication failed", "Session contains invalid timer id"));
}

// Needs no service: the missing callback is refused before anything is sent.
TEST(Session, IsClearedQuietlyOnceThereIsOne) {
    support::LogCapture log;
    OtpAuthenticator otp;
    std::string error;
    EXPECT_FALSE(otp.authenticate(error, nullptr));
    EXPECT_EQ(error, "Callback must not be null");

    otp.clearSession();
    otp.clearSession();
    // The whole log is one line, so the first clearing complains about the missing timer and the
    // second says nothing.
    EXPECT_EQ(log.text(), "Remove OTP timer failed, err:10022\n");
}

TEST_F(Login, RemovesItsRenewalTimerWithTheSession) {
    log_in();
    log_in();
    // One timer for each login; clearing takes away only the one that belongs to the current
    // session.
    ASSERT_EQ(m_otp.renewal_timers().pending().size(), 2U);
    m_log.clear();
    m_otp.clearSession();
    m_otp.clearSession();
    EXPECT_EQ(m_otp.renewal_timers().pending().size(), 1U);
    EXPECT_EQ(m_log.text(), "");
}

/// Sends what the process writes to standard error to a file, while this object lives.
class StandardErrorCapture {
public:
    // Keeps a duplicate of the real standard error, then puts the file in its place at descriptor
    // level, so that output from libraries is caught too.
    explicit StandardErrorCapture(const fs::path& file)
        : m_file(file), m_saved(dup(STDERR_FILENO)) {
        const int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(target, STDERR_FILENO);
        // STDERR_FILENO now refers to the file by itself, so the first descriptor isn't needed.
        close(target);
    }
    ~StandardErrorCapture() {
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    std::string text() const {
        std::fflush(stderr);
        return read_file(m_file);
    }

private:
    fs::path m_file;
    int m_saved;
};

// Whether transfers are traced is decided at the first one in the process.
TEST_F(Login, ShowsNoSecretInTheLogNorInTheTransferTrace) {
    // Goes on only in a process of its own, where the variable below is set before the first
    // transfer.
    if (!support::in_a_process_of_its_own()) return;
    const support::ScopedVariable verbose("CURLOPT_VERBOSE", "1");
    const StandardErrorCapture trace(m_folder.path() / "stderr.txt");

    log_in();
    std::string token;
    std::string error;
    ASSERT_TRUE(m_otp.requestWithSession(token, error)) << error;
    // Newest first, the next login meets a closed connection, an internal error and a refusal, and
    // succeeds at the fourth attempt. That brings the error paths into the log and the trace.
    m_service.refuse(Step::otp_login, "401 Unauthorized", {.times = 1});
    m_service.refuse(Step::otp_login, "500 Internal Server Error", {.times = 1});
    m_service.reply(Step::otp_login, Reply::close(), {.times = 1});
    log_in();
    m_service.refuse(Step::token, "401 Unauthorized");
    EXPECT_FALSE(m_otp.requestWithSession(token, error));

    const std::string logged = m_log.text();
    const std::string traced = trace.text();
    // Shows that the trace and the log did record the requests; the search for secrets would pass
    // on empty texts.
    ASSERT_THAT(traced, HasSubstr("X-Tov-Auth-Token"));
    ASSERT_THAT(logged, HasSubstr("Body para is "));
    std::vector<std::string> secrets = m_service.secrets();
    // Likewise makes sure that the list really holds the key and the passwords sent.
    ASSERT_THAT(secrets, testing::Contains(m_account.key));
    for (const std::string& password : passwords()) {
        ASSERT_THAT(secrets, testing::Contains(password));
    }
    secrets.push_back(token);
    for (const std::string& secret : secrets) {
        EXPECT_THAT(logged, testing::Not(HasSubstr(secret))) << secret;
        EXPECT_THAT(traced, testing::Not(HasSubstr(secret))) << secret;
    }
}

}  // namespace
}  // namespace Corvane::Ravimore
