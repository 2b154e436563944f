/*
 * Drives a whole consumer against a simulated feed and checks outcomes, events, log lines and
 * timing. Calls return an Error directly or, when asynchronous, queue a command whose outcome
 * reaches an EventLog from another thread. The tests provoke races by telling the feed to hold or
 * ignore a step, and then wait for a log line, an event or a request before going on. Many
 * expectations rest on commands running one after another: a later synchronous call proves that
 * the earlier work is done. Log lines are matched by their text, so rewording a message breaks
 * tests here.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brio/brio_logger.h"
#include "brio/brio_secret.h"
#include "core/internalthreads.h"
#include "engine/connectionrecoverer.h"
#include "engine/qvconsumer.h"
#include "engine/qvconsumerimpl.h"
#include "feedsim/feed.h"
#include "session/connectioninfo.h"
#include "support/environment.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace Corvane::Ravimore {
namespace {

using feedsim::Step;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

/// Collects the events that reach it, from the event thread.
class EventLog {
public:
    // The closure is the address of this log, so the log must stay in place and outlive the
    // consumer that delivers to it.
    EventHandler handler() { return {&EventLog::record, this}; }

    // Returns a copy made under the lock, so a test can read it while events still arrive.
    std::vector<Event> events() const {
        const std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::size_t count(EventType type) const {
        const std::lock_guard lock(m_mutex);
        std::size_t matching = 0;
        for (const Event& event : m_events) matching += event.get_type() == type ? 1 : 0;
        return matching;
    }

    /// The first event of that type, once there is one.
    std::optional<Event> wait_for(EventType type) const {
        // Polls until an event of the type is there and stays empty if the wait runs out. The
        // result of the wait can be dropped because the optional tells the same.
        std::optional<Event> found;
        (void)support::eventually([&] {
            const std::lock_guard lock(m_mutex);
            for (const Event& event : m_events) {
                if (event.get_type() == type) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    // A static function, since the handler takes a plain function pointer; the object comes back
    // through the closure.
    static void record(const Event& event, void* closure) {
        auto* log = static_cast<EventLog*>(closure);
        const std::lock_guard lock(log->m_mutex);
        log->m_events.push_back(event);
    }

    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

/// The id that a trace line "... with id <id>" names, from the first such line after `after`.
std::string id_after(const std::string& text, const std::string& prefix) {
    // Takes the first place where the prefix occurs. The 36 characters after it are the canonical
    // form of an id: 32 hex digits and 4 hyphens. Without a match the result is empty, which
    // Uuid::parse rejects.
    const auto start = text.find(prefix);
    if (start == std::string::npos) return {};
    return text.substr(start + prefix.size(), 36);
}

/// A consumer next to a feed of its own, in a working folder of its own.
class Engine : public ::testing::Test {
protected:
    void SetUp() override { consumer = std::make_unique<QVConsumer>(1, 0); }

    QVConsumerImpl& impl() { return consumer->impl(); }

    Error authenticate(bool async, EventHandler handler = {}) {
        return consumer->authenticate(feed.address(), account.user, account.serial, account.key_id,
                                      account.key, account.counter, folder.path().string(), true,
                                      async, handler);
    }

    /// Authenticated, connected and logged in, without files.
    void log_in() {
        // The order matters: a connect before authentication fails, and so does a subscription
        // before the login. A failed ASSERT leaves only this function, not the test that called
        // it.
        ASSERT_EQ(authenticate(false), Error::NoError);
        ASSERT_EQ(consumer->connect(false), Error::NoError);
        ASSERT_EQ(consumer->log_in(false, false), Error::NoError);
    }

    // Declared first because the trusted certificate and the account below are initialised from
    // it. Members are destroyed in reverse order, so the feed also outlasts the consumer.
    feedsim::Feed feed;
    support::WorkingFolder folder;
    support::ScopedVariable trust{"SSL_CERT_FILE", feed.certificate_file().string()};
    feedsim::Account account = feed.add_account("alice");
    // Before the consumer, which delivers to them until it is gone.
    EventLog events;
    EventLog other_events;
    std::unique_ptr<QVConsumer> consumer;
};

// ---- Construction and configuration.

TEST(Construction, GivesEachWorkerAQueueAndTheRecoveryChannelTheLast) {
    struct Case {
        std::int32_t workers;
        std::vector<std::int32_t> sources;
    };
    // Worker counts below one are raised to one, so -2 and 0 both give the sources 0 and 1. Three
    // workers give 0, 0, 0 and then 1 for the recovery channel.
    for (const Case& test : {Case{-2, {0, 1}}, Case{0, {0, 1}}, Case{3, {0, 0, 0, 1}}}) {
        const QVConsumer consumer(test.workers, 0);
        std::vector<std::int32_t> sources;
        for (const SourcedDataQueue& queue : consumer.impl().get_data_queues()) {
            sources.push_back(queue.source());
        }
        EXPECT_EQ(sources, test.sources) << test.workers << " workers";
        // Both components are present from the start and marked false, whatever the number of
        // workers.
        EXPECT_THAT(consumer.impl().connection_info().get_component_states(),
                    ElementsAre(Pair(0, false), Pair(1, false)));
    }
}

TEST(Construction, ReadsTheInhouseFlagFromTheConfigurationFile) {
    struct Case {
        const char* contents;  // No file when null.
        bool inhouse;
        bool parse_error;
    };
    // The flag can be written under a section or with a dotted key, and a key without a value
    // counts as true. An unknown word and a repeated key are parse errors, and both leave the flag
    // false, even though the first of the repeated lines says true.
    const Case cases[] = {
        {nullptr, false, false},
        {"[QVConsumer]\ninhouse = yes\n", true, false},
        {"QVConsumer.inhouse = TRUE\nother.key = 7\n", true, false},
        {"QVConsumer.inhouse =\n", true, false},
        {"QVConsumer.inhouse = maybe\n", false, true},
        {"QVConsumer.inhouse = true\nQVConsumer.inhouse = false\n", false, true},
        {"some.key = 1\n", false, false},
    };
    for (const Case& test : cases) {
        const support::WorkingFolder folder;
        if (test.contents != nullptr) support::write_file("etc/tovqv.cfg", test.contents);
        // In place before the consumer is built, because the lines checked below are written
        // during its construction.
        const support::LogCapture log;
        const QVConsumer consumer(1, 0);
        const std::string label = test.contents != nullptr ? test.contents : "no file";
        EXPECT_EQ(consumer.impl().inhouse(), test.inhouse) << label;
        EXPECT_EQ(log.contains(brio::BRIO_LOG_INFO, "Can't parse config file ["), test.parse_error)
            << label;
        // The flag is logged whenever there is a file, also when parsing it failed, but not
        // without one.
        EXPECT_EQ(log.contains(brio::BRIO_LOG_INFO, "Inhouse flag is set to : "),
                  test.contents != nullptr)
            << label;
        if (test.contents != nullptr) {
            EXPECT_TRUE(log.contains(std::string("Inhouse flag is set to : ") +
                                     (test.inhouse ? "true" : "false")))
                << label;
        }
        EXPECT_TRUE(
            log.contains(brio::BRIO_LOG_INFO, "Created new QVConsumer with API version 1.0.11"));
    }
}

// ---- Traces.

TEST_F(Engine, TracesEachOperationWithItsArgumentsAndMasksTheKey) {
    // Captures at trace level, as the lines looked for here are traces of the calls.
    const support::LogCapture log(brio::DEB_TRACE);
    std::string contents = "kept";
    std::uint64_t descriptor = 42;
    const auto callback = [](const std::string&, MD::MD_Message*, void*) {};
    // Refuses at once, so the handler does not hold up the test.
    const std::string unreachable = "127.0.0.1:1";

    consumer->authenticate(unreachable, "u", "s", "k", "s3cret-key", "7", "p", true, true,
                           events.handler());
    // An empty key is traced with the same eight asterisks as a real one, so the trace does not
    // reveal whether a key was given, nor its length.
    consumer->authenticate(unreachable, "u", "s", "k", "", "7", "p", false, true, events.handler());
    // The modes are traced as numbers, here SNAPSHOT as 1 and CANNED as 2, and the boolean as 1.
    consumer->subscribe("abc", SnapshotMode::SNAPSHOT, DataMode::CANNED, true, events.handler());
    consumer->recover("abc", -5, 10, DataMode::DELAYED, true, events.handler());
    consumer->request_file("field_map.txt", contents, true, events.handler());
    consumer->unsubscribe("abc", true, events.handler());
    consumer->timeout_sec(7);
    QVConsumer::set_notify_queue_time_limit_ms(-1);
    // The largest 32-bit unsigned value; it must be traced and read back as it is and not turn
    // into -1.
    consumer->snapshot_timeout_sec(4294967295U);
    consumer->register_callback("A|", callback, nullptr, 0, descriptor);

    const std::string text = log.text();
    EXPECT_THAT(text,
                HasSubstr("authenticate(\"127.0.0.1:1\", \"u\", \"s\", \"k\", \"********\", \"7\", "
                          "\"p\", 1, 1, { callback ["));
    EXPECT_THAT(text,
                HasSubstr("authenticate(\"127.0.0.1:1\", \"u\", \"s\", \"k\", \"********\", \"7\", "
                          "\"p\", 0, 1, { callback ["));
    EXPECT_THAT(text, Not(HasSubstr("s3cret")));
    EXPECT_THAT(text, HasSubstr("subscribe(\"abc\", 1, 2, 1, { callback ["));
    EXPECT_THAT(text, HasSubstr("recover(abc, -5, 10, 1, 1, { callback ["));
    EXPECT_THAT(text, HasSubstr("request_file(\"field_map.txt\", \"kept\", 1, { callback ["));
    EXPECT_THAT(text, HasSubstr("unsubscribe(\"abc\", 1, { callback ["));
    EXPECT_THAT(text, HasSubstr("timeout_sec(7)"));
    EXPECT_THAT(text, HasSubstr("set_notify_queue_time_limit_ms(-1)"));
    EXPECT_THAT(text, HasSubstr("snapshot_timeout_sec(4294967295)"));
    // The caller's variable as it was before the registration filled it in.
    EXPECT_THAT(text, HasSubstr("register_callback(\"A|\", 0x"));
    EXPECT_THAT(text, HasSubstr(", 0, 0, 42)"));
    EXPECT_EQ(consumer->snapshot_timeout_sec(), 4294967295U);
    EXPECT_EQ(consumer->timeout_sec(), 7);
    // An asynchronous request leaves the caller's string alone.
    EXPECT_EQ(contents, "kept");
    // The setter is static, so the -1 from above would otherwise carry over into the tests that
    // follow.
    QVConsumer::set_notify_queue_time_limit_ms(10);
}

// A host's logging callback may ask the consumer for its settings while a setter traces.
std::atomic<QVConsumer*> reading_consumer{nullptr};
std::atomic<int> readings{0};

// Runs on whichever thread hands over the records, possibly inside a setter. If a setter kept a
// non-recursive settings lock while tracing, these getters would wait for it forever. With no
// consumer stored the sink does nothing.
void reading_sink(const brio::LogRecord* /*records*/, std::size_t count) {
    if (QVConsumer* consumer = reading_consumer.load(); consumer != nullptr && count > 0) {
        (void)consumer->timeout_sec();
        (void)consumer->heartbeat_interval_sec();
        ++readings;
    }
}

TEST_F(Engine, ALoggingSinkMayReadTheSettingsWhileASetterTraces) {
    const support::LogCapture capture(brio::DEB_TRACE);
    // Takes the place of the capture's sink, so it is put back before the capture goes out of
    // scope.
    const brio::LogSink previous = brio::Logger::m_sink.exchange(&reading_sink);
    reading_consumer = consumer.get();

    consumer->timeout_sec(3);
    consumer->heartbeat_timeout_sec(3);
    consumer->heartbeat_interval_sec(3);
    consumer->max_snapshot_queue_size(3);
    consumer->set_event_handler(nullptr, nullptr);

    // Cleared before the old sink returns, so that the reading sink no longer reaches for the
    // consumer.
    reading_consumer = nullptr;
    brio::Logger::m_sink = previous;
    // At least one reading for each of the five setters. Other threads may log meanwhile, so there
    // can be more.
    EXPECT_GE(readings.load(), 5);
    EXPECT_EQ(consumer->heartbeat_interval_sec(), 3);
}

// ---- Commands.

TEST_F(Engine, RefusesSynchronousCallsOnInternalThreadsAndAcceptsAsynchronousOnes) {
    Error refused;
    Error accepted;
    std::thread internal([&] {
        // Marks this thread as internal while the object lives. A synchronous call from such a
        // thread is refused at once instead of being left to wait.
        const InternalThread registered;
        refused = consumer->connect(false);
        accepted = consumer->connect(true, events.handler());
    });
    // The join also makes both results visible to the test's thread, so they need no lock.
    internal.join();

    EXPECT_EQ(refused, Error(errc::bad_state,
                             "Can not call synchronous QVConsumer methods from callback threads"));
    EXPECT_EQ(accepted, Error::NoError);
    const std::optional<Event> outcome = events.wait_for(EventType::CONNECT);
    ASSERT_TRUE(outcome);
    // Acceptance only means that the command was queued. The connect then fails, since nothing has
    // been authenticated, and says so in its event.
    EXPECT_TRUE(outcome->get_error().failed());
}

TEST_F(Engine, AnEventGoesToTheHandlerStoredWhenItsCommandWasMade) {
    EventLog& before = events;
    EventLog& after = other_events;
    // Before any handler is stored, an outcome reaches nobody.
    EXPECT_EQ(consumer->disconnect(true), Error::NoError);
    consumer->set_event_handler(before.handler().callback, before.handler().closure);
    EXPECT_EQ(consumer->disconnect(true), Error::NoError);
    consumer->set_event_handler(after.handler().callback, after.handler().closure);
    EXPECT_EQ(consumer->connect(true), Error::NoError);

    // The connect was made last, so its event is waited for first; by then the disconnects before
    // it have run.
    ASSERT_TRUE(after.wait_for(EventType::CONNECT));
    ASSERT_TRUE(before.wait_for(EventType::DISCONNECT));
    // One event and not two: the first disconnect may run after the handler was stored, but it was
    // made without one and keeps it that way.
    EXPECT_EQ(before.events().size(), 1U);
    EXPECT_EQ(after.events().size(), 1U);
    EXPECT_EQ(before.events()[0].get_error(), Error(errc::bad_state, "Already disconnected"));
}

TEST_F(Engine, AFailedCommandIsLoggedOnceAndLeavesNothingPending) {
    const support::LogCapture log;
    EXPECT_EQ(consumer->subscribe("abc", SnapshotMode::NO_SNAPSHOT, DataMode::REAL_TIME, true,
                                  events.handler()),
              Error::NoError);
    const std::optional<Event> outcome = events.wait_for(EventType::SUBSCRIBE);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->get_error().error_code(), errc::bad_state);

    // The line starts with the error code, which is 8 for bad_state.
    const std::string line = "8 handling SUBSCRIBE: " + outcome->get_error().description();
    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, line));
    std::size_t lines = 0;
    for (const brio::LogRecord& record : log.records()) lines += record.text == line ? 1 : 0;
    // Counted by the exact text, so a second report of the same failure would show.
    EXPECT_EQ(lines, 1U);
    // The event carries the id of its command, which must no longer be found among the pending
    // ones.
    EXPECT_EQ(impl().find_pending_command(*Uuid::parse(outcome->get_id())), nullptr);
}

TEST_F(Engine, AnAsynchronousCommandCompletesOnceWhenItsAnswerComesAfterItsTimeOut) {
    log_in();
    // The feed keeps its answer back until the release below, well past the limit of one second
    // set next.
    feed.hold(Step::file);
    consumer->timeout_sec(1);
    std::string contents;
    ASSERT_EQ(consumer->request_file("field_map.txt", contents, true, events.handler()),
              Error::NoError);
    const std::optional<Event> timed_out = events.wait_for(EventType::REQUEST_FILE);
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(timed_out->get_error(), Error(errc::timed_out, "Timed out in REQUEST_FILE"));
    // The event of a time-out still carries the values of the request.
    EXPECT_EQ(timed_out->get_value("Filename"), "field_map.txt");

    // The late answer arrives before that of a request made after it.
    feed.release(Step::file);
    consumer->timeout_sec(0);
    feed.set_file("other.txt", "second");
    EXPECT_EQ(consumer->request_file("other.txt", contents, false), Error::NoError);
    EXPECT_EQ(contents, "second");
    // The late answer has been dealt with by now and must not have completed the command again, so
    // the count stays at one.
    EXPECT_EQ(events.count(EventType::REQUEST_FILE), 1U);
}

TEST_F(Engine, AFailedTimeOutIsLoggedAndNeitherTimesOutNorCompletesTheCommand) {
    const auto failure = std::make_error_code(std::errc::io_error);
    const auto cancellation = std::make_error_code(std::errc::operation_canceled);
    const auto command = std::make_shared<Command>();
    // Built by hand with a limit of 30 seconds, so its timer does not run out by itself during the
    // test.
    ASSERT_EQ(command->init(CommandType::SUBSCRIBE, {}, true, impl().timer_manager(), 30,
                            events.handler()),
              Error::NoError);
    // Armed but never queued, so only its timer can end it.
    const support::LogCapture log;
    ASSERT_EQ(impl().send_command(command), Error::NoError);

    // The cancellation goes first. Waiting for the failure's line then also gives a wrongly
    // reported cancellation time to appear.
    command->m_timer->end_wait(cancellation);
    command->m_timer->end_wait(failure);
    const std::string line =
        "Timer error for SUBSCRIBE (" + command->m_id.to_string() + "): " + failure.message();
    ASSERT_TRUE(support::eventually([&] { return log.contains(brio::BRIO_LOG_ERROR, line); }))
        << log.text();
    EXPECT_THAT(log.text(), Not(HasSubstr("Operation canceled")));
    EXPECT_THAT(log.text(), Not(HasSubstr("Timed out in SUBSCRIBE")));
    // A broken timer says nothing about the command, so its handler hears neither a time-out nor a
    // completion.
    EXPECT_EQ(events.count(EventType::SUBSCRIBE), 0U);
}

TEST_F(Engine, ASynchronousRequestFileHandsBackTheContentsOnlyOnSuccess) {
    log_in();
    feed.set_file("notes.txt", "line one\nline two\n");
    std::string contents = "kept";
    EXPECT_EQ(consumer->request_file("notes.txt", contents, false), Error::NoError);
    EXPECT_EQ(contents, "line one\nline two\n");

    // Filled again with a known text, so that a failed request which cleared or overwrote it would
    // be noticed.
    contents = "kept";
    EXPECT_TRUE(consumer->request_file("missing.txt", contents, false).failed());
    EXPECT_EQ(contents, "kept");
}

TEST_F(Engine, ATimeOutDuringALongHandlerIsReportedOnceAndAtTheDeadline) {
    const support::LogCapture log;
    // The authentication server does not answer, so the handler waits out its own deadline.
    feed.ignore(Step::endpoints);
    consumer->timeout_sec(1);
    ASSERT_EQ(authenticate(true, events.handler()), Error::NoError);
    // Queued behind it, a synchronous call runs out of time in the queue.
    EXPECT_EQ(consumer->connect(false), Error(errc::timed_out, "Timed out in CONNECT"));

    const std::optional<Event> timed_out = events.wait_for(EventType::AUTHENTICATE);
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(timed_out->get_error(), Error(errc::timed_out, "Timed out in AUTHENTICATE"));
    // What the handler wrote before it began to wait.
    EXPECT_EQ(timed_out->get_value("User"), account.user);
    // The result holds the mask in place of the key, so the host's handler never sees the secret
    // there.
    EXPECT_EQ(timed_out->get_value("Key"), std::string(brio::SECRET_MASK));
    // The event came at the deadline while the handler was still waiting; its own log line follows
    // only when it gives up.
    EXPECT_FALSE(log.contains("handling AUTHENTICATE"));

    // Once the handler has given up, nothing more is reported for it.
    ASSERT_TRUE(support::eventually([&] { return log.contains("handling AUTHENTICATE"); }));
    consumer->timeout_sec(0);
    // Queued after the stuck handler, so its return shows that the handler has finished. It fails
    // because no connection was ever made.
    EXPECT_EQ(consumer->disconnect(false), Error(errc::bad_state, "Already disconnected"));
    EXPECT_EQ(events.count(EventType::AUTHENTICATE), 1U);
    // The timed-out CONNECT found the session unconnected, so it issued no disconnect.
    std::size_t disconnects = 0;
    for (const brio::LogRecord& record : log.records()) {
        disconnects += record.text.find("handling DISCONNECT") != std::string::npos ? 1 : 0;
    }
    // The one line comes from the test's own disconnect above, which failed and was logged.
    EXPECT_EQ(disconnects, 1U);
}

// A host's logging callback that holds the command thread on one line until a condition holds.
std::atomic<bool (*)()> holding_until{nullptr};
// Not atomic itself, so it is set before holding_until is stored. The sink loads that pointer
// first and reads the line only when it is not null.
const char* holding_line = "";

void holding_sink(const brio::LogRecord* records, std::size_t count) {
    // Loaded once, so clearing the pointer during the batch cannot turn the call below into a call
    // through null.
    bool (*const until)() = holding_until.load();
    if (until == nullptr) return;
    for (std::size_t index = 0; index < count; ++index) {
        // Only a record whose whole text matches blocks the thread, and for three seconds at most,
        // so a condition that never holds cannot hang the test.
        if (records[index].text != holding_line) continue;
        (void)support::eventually([&] { return until(); }, std::chrono::seconds(3));
    }
}

// The condition is a plain function pointer, and a lambda that converts to one cannot capture. It
// finds the event log through this variable.
EventLog* login_events = nullptr;

TEST_F(Engine, ALoginAnsweredAsItTimesOutLeavesStateAndOutcomeAgreed) {
    ASSERT_EQ(authenticate(false), Error::NoError);
    ASSERT_EQ(consumer->connect(false), Error::NoError);
    const support::LogCapture capture;
    const brio::LogSink previous = brio::Logger::m_sink.exchange(&holding_sink);
    // The answer is taken while the time-out comes.
    login_events = &events;
    holding_line = "Login successful";
    // Stored last, since this switches the holding on. The thread that logs the successful login
    // then stands still until the LOGIN event, here from the time-out, has arrived.
    holding_until = [] { return login_events->count(EventType::LOGIN) > 0; };
    consumer->timeout_sec(1);
    ASSERT_EQ(consumer->log_in(false, true, events.handler()), Error::NoError);
    const std::optional<Event> outcome = events.wait_for(EventType::LOGIN);
    // Raised so that the connect below does not fail by the short limit while it waits behind the
    // held login.
    consumer->timeout_sec(30);
    // Runs once the login's answer has been taken.
    EXPECT_EQ(consumer->connect(false),
              Error(errc::bad_state, "Must call disconnect before connecting again"));
    holding_until = nullptr;
    brio::Logger::m_sink = previous;

    ASSERT_TRUE(outcome);
    // Either side may win the race, but the event and the state must agree: a failed login must
    // not leave the session logged in, nor a successful one leave it logged out.
    EXPECT_EQ(outcome->get_error().failed(), !impl().connection_info().is_logged_in())
        << outcome->get_error().description();
    EXPECT_EQ(events.count(EventType::LOGIN), 1U);
}

// ---- Heartbeats.

TEST_F(Engine, AMissedHeartbeatIsHandledOnceAndLeavesThePendingMap) {
    log_in();
    const support::LogCapture log(brio::DEB_TRACE);
    // The feed stays silent on heartbeats, so the first one sent runs into the limit of one
    // second.
    feed.ignore(Step::heartbeat);
    consumer->heartbeat_timeout_sec(1);
    consumer->heartbeat_interval_sec(1);

    ASSERT_TRUE(log.wait_for("Did not receive response for heartbeat with id "));
    const std::string id = id_after(log.text(), "Did not receive response for heartbeat with id ");
    ASSERT_TRUE(Uuid::parse(id));
    EXPECT_TRUE(log.wait_for("Attempting to recover connection"));
    // The missed heartbeat has led to a recovery and must be gone from the pending commands, or it
    // could be handled a second time.
    EXPECT_EQ(impl().find_pending_command(*Uuid::parse(id)), nullptr);
}

TEST_F(Engine, AHeartbeatOutstandingWhenTheHostDisconnectsIsNotMissedLater) {
    log_in();
    const support::LogCapture log(brio::DEB_TRACE);
    feed.ignore(Step::heartbeat);
    // Longer than the interval, so the heartbeat sent after about a second is still waiting for
    // its answer when the host disconnects.
    consumer->heartbeat_timeout_sec(2);
    consumer->heartbeat_interval_sec(1);
    ASSERT_TRUE(log.wait_for("Sending heartbeat with id "));
    const std::string id = id_after(log.text(), "Sending heartbeat with id ");

    ASSERT_EQ(consumer->disconnect(false), Error::NoError);
    // Past the heartbeat's time-out.
    EXPECT_FALSE(
        support::eventually([&] { return log.contains("Did not receive response for heartbeat"); },
                            std::chrono::seconds(3)));
    // Runs after anything that the heartbeat's time-out could have queued.
    EXPECT_EQ(consumer->disconnect(false), Error(errc::bad_state, "Already disconnected"));

    EXPECT_FALSE(log.contains("Attempting to recover connection"));
    EXPECT_EQ(impl().find_pending_command(*Uuid::parse(id)), nullptr);
    // A recovery would have authenticated again, so this too shows that none took place.
    EXPECT_FALSE(impl().connection_info().is_authenticated());
}

TEST_F(Engine, AHeartbeatIntervalOfZeroSendsAHeartbeatASecond) {
    log_in();
    const support::LogCapture log(brio::DEB_TRACE);
    consumer->heartbeat_interval_sec(0);
    // The setting reads back as the zero that was stored; the pace of one a second applies only to
    // the sending.
    EXPECT_EQ(consumer->heartbeat_interval_sec(), 0);

    std::vector<std::chrono::microseconds> created;
    ASSERT_TRUE(support::eventually([&] {
        // Each poll goes through the whole log again, so the list starts empty each time.
        created.clear();
        for (const brio::LogRecord& record : log.records()) {
            if (record.text.find("Created heartbeat with id ") == std::string::npos) continue;
            // Joins both parts of the time into microseconds: 2 seconds and 500 microseconds give
            // 2,000,500.
            created.emplace_back(static_cast<std::int64_t>(record.seconds) * 1'000'000 +
                                 record.microseconds);
        }
        return created.size() >= 3;
    }));
    // Compares the second and third heartbeat and leaves the first gap out. The bound of 900
    // milliseconds allows for some jitter around the second.
    EXPECT_GE(created[2] - created[1], std::chrono::milliseconds(900));
    EXPECT_TRUE(
        support::eventually([&] { return impl().connection_recoverer().last_heartbeat() != 0; }));
}

// ---- Teardown.

TEST_F(Engine, DeletingAConsumerDropsQueuedCommandsAndCallsNoCallbackAfterwards) {
    feed.ignore(Step::endpoints);
    consumer->timeout_sec(0);
    ASSERT_EQ(authenticate(true, events.handler()), Error::NoError);
    // The authentication occupies the command thread, so these three are still queued when the
    // consumer is deleted.
    for (int queued = 0; queued < 3; ++queued) {
        ASSERT_EQ(consumer->connect(true, events.handler()), Error::NoError);
    }
    consumer.reset();
    // Neither the command under way nor the queued ones report anything. The log can still be read
    // because it outlives the consumer.
    EXPECT_TRUE(events.events().empty());
}

TEST_F(Engine, DeletingAConsumerWakesItsSynchronousCallersAtOnce) {
    // The authentication server does not answer, so the command thread is busy for a while.
    feed.ignore(Step::endpoints);
    consumer->timeout_sec(0);
    ASSERT_EQ(authenticate(true, events.handler()), Error::NoError);
    // Once the feed has seen the request, the command thread is inside the authentication and the
    // next call has to queue.
    ASSERT_TRUE(support::eventually([&] { return feed.requests(Step::endpoints).size() == 1; }));
    // Shorter than that wait, and long enough to tell a wake-up from a time-out.
    consumer->timeout_sec(5);
    // Started after the first authenticate call, so the trace waited for below can only come from
    // the second.
    const support::LogCapture log(brio::DEB_TRACE);
    // A plain pointer, because the other thread resets the unique_ptr, and reading that at the
    // same time would be a data race.
    QVConsumer* const caller = consumer.get();
    auto queued = std::async(std::launch::async, [&] {
        return caller->authenticate(feed.address(), account.user, account.serial, account.key_id,
                                    account.key, account.counter, folder.path().string(), true,
                                    false);
    });
    // The caller must be inside the consumer before the deletion starts, or it would use an object
    // that is already gone.
    ASSERT_TRUE(log.wait_for("authenticate("));
    auto deleted = std::async(std::launch::async, [&] { consumer.reset(); });

    // Three seconds is less than the caller's limit of five, so returning in time means that it
    // was woken and did not time out.
    ASSERT_EQ(queued.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(queued.get(),
              Error(errc::failed, "Unable to authenticate, the connection was closed"));
    deleted.get();
    EXPECT_TRUE(events.events().empty());
}

// Each server would hold the authentication for seconds, the password service for five tries.
TEST_F(Engine, DeletingAConsumerEndsAnAuthenticationThatAServerLeavesHanging) {
    for (const Step stalled : {Step::endpoints, Step::otp_login, Step::key_exchange, Step::token,
                               Step::authentication}) {
        SCOPED_TRACE(static_cast<int>(stalled));
        account = feed.add_account("stalled" + std::to_string(static_cast<int>(stalled)));
        // The previous round deleted its consumer, so each step starts with a new one.
        consumer = std::make_unique<QVConsumer>(1, 0);
        // The feed is shared by the rounds, and a round for a later step also passes the earlier
        // ones. Only a count above this one shows that the current consumer has reached the step.
        const std::size_t earlier = feed.requests(stalled).size();
        feed.ignore(stalled);
        ASSERT_EQ(authenticate(true, events.handler()), Error::NoError);
        ASSERT_TRUE(support::eventually([&] { return feed.requests(stalled).size() > earlier; }));

        const auto start = std::chrono::steady_clock::now();
        consumer.reset();
        // Deletion has to break off the wait for the server and not sit it out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        // Otherwise the next round would get stuck at this step before reaching its own.
        feed.clear_faults();
    }
    EXPECT_TRUE(events.events().empty());
}

TEST_F(Engine, DeletingAConsumerDuringARecoveryEndsIt) {
    log_in();
    const support::LogCapture log;
    consumer->set_event_handler(events.handler().callback, events.handler().closure);
    // With the feed down, each attempt fails and the next waits on the retry thread.
    feed.stop();
    // Reporting a failed renewal starts the recovery directly, without waiting for a heartbeat to
    // be missed.
    impl().on_otp_renewal_failure("expired");
    ASSERT_TRUE(log.wait_for("Connection recovery failed at AUTHENTICATE"));
    consumer.reset();
    // A recovery cut short by the deletion reports no outcome, neither success nor failure.
    EXPECT_EQ(events.count(EventType::CONNECTION_RECOVERY), 0U);
}

// ---- Delivery and the log bridge.

TEST_F(Engine, CallbackRegistrationsFailOnceTheCollectorIsRemoved) {
    std::uint64_t descriptor = 0;
    const auto callback = [](const std::string&, MD::MD_Message*, void*) {};
    EXPECT_EQ(consumer->register_callback("A|", callback, nullptr, live_source, descriptor),
              Error::NoError);
    // The registration fills in the descriptor, which the caller then uses to unregister.
    EXPECT_NE(descriptor, 0U);
    EXPECT_EQ(consumer->unregister_callback(descriptor), Error::NoError);

    impl().remove_collector();
    const Error registered =
        consumer->register_callback("A|", callback, nullptr, live_source, descriptor);
    // With the collector gone, registering and both ways of unregistering give an error instead of
    // reaching into it.
    EXPECT_EQ(registered.error_code(), errc::bad_state);
    EXPECT_EQ(consumer->unregister_callback("A|", live_source).error_code(), errc::bad_state);
    EXPECT_EQ(consumer->unregister_callback(descriptor).error_code(), errc::bad_state);
}

// At namespace scope because the hook is a plain function pointer without a closure.
std::vector<LogMessage> bridged;

void collect_bridged(const LogMessage* const* messages, std::size_t count) {
    bridged.emplace_back();  // Marks the call, also for an empty batch.
    for (std::size_t index = 0; index < count; ++index) bridged.push_back(*messages[index]);
}

TEST(LogBridge, HandsEachRecordToTheHookWithItsLevelOrZero) {
    {
        // The hook is changed only under its mutex, here and when it is cleared again.
        const std::lock_guard lock(log_hook_mutex);
        log_batch_hook = &collect_bridged;
    }
    std::vector<brio::LogRecord> records;
    // Levels 1, 4 and 6 come through unchanged, while 7 and -1 lie outside the accepted ones and
    // arrive as 0.
    for (const std::int32_t level : {0, 1, 4, 6, 7, -1}) {
        records.emplace_back("text " + std::to_string(level), level, "dir/unit.cpp", 12);
    }
    convert_log_batch(records.data(), records.size());
    convert_log_batch(nullptr, 0);
    {
        const std::lock_guard lock(log_hook_mutex);
        log_batch_hook = nullptr;
    }
    // With the hook cleared this call must add nothing, not even a marker.
    convert_log_batch(records.data(), 1);

    // A marker and six records from the first call and one marker from the empty batch make 8.
    ASSERT_EQ(bridged.size(), 1 + records.size() + 1);
    const std::vector<std::int32_t> expected = {0, 1, 4, 6, 0, 0};
    for (std::size_t index = 0; index < records.size(); ++index) {
        // Skips the marker at the front, so record 0 is found at position 1.
        const LogMessage& message = bridged[1 + index];
        EXPECT_EQ(message.level, expected[index]);
        EXPECT_EQ(message.text, records[index].text);
        // The hook gets the file name without its directory.
        EXPECT_EQ(message.file_name, "unit.cpp");
        EXPECT_EQ(message.line, 12);
        EXPECT_EQ(message.thread_id, records[index].thread_id);
        EXPECT_EQ(message.seconds, static_cast<std::int64_t>(records[index].seconds));
    }
}

TEST(LogOpen, ReportsALogThatCannotBeOpened) {
    const support::WorkingFolder folder;
    // A static call that needs no consumer. The folder does not exist, so the log cannot be
    // created in it.
    const Error error = QVConsumer::log_open("missing/folder/consumer.log", true);
    EXPECT_EQ(error.error_code(), errc::refused);
    EXPECT_THAT(error.description(), HasSubstr(": Unable to open log at "));
    // Only the end of the path is compared, so the message may put a folder in front of it.
    EXPECT_THAT(error.description(), EndsWith("missing/folder/consumer.log"));
}

}  // namespace
}  // namespace Corvane::Ravimore
