/*
 * Checks that a command's outcome is reported at most once, whether its handler, the server's
 * answer, a time-out or a close settles it. Commands are either queued for the fixture's command
 * thread, which runs them through FakeExecutor, or put straight into the engine's pending map,
 * where the test itself plays the server and the timer. A synchronous caller receives the outcome
 * from send_command, an asynchronous one as an event, and the executor records events and
 * completions by command id. Tests that use the command thread and look for something that must
 * not happen stop that thread first, so that nothing can still arrive.
 */
#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/command.h"
#include "core/simplelatch.h"
#include "core/timermanager.h"
#include "engine/commandengine.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace Corvane::Ravimore {
namespace {

/// Stands in for the consumer: runs each command with the handler that the test gave its type,
/// and records every completion and event that the engine reports.
class FakeExecutor final : public CommandExecutor {
public:
    using Handler = std::function<void(const CommandPtr& command)>;

    // Replaces an earlier handler for the type, which lets a table of cases use the same type
    // several times.
    void set_handler(CommandType type, Handler handler) {
        const std::lock_guard lock(m_mutex);
        m_handlers[type] = std::move(handler);
    }

    bool handles(CommandType type) const override {
        const std::lock_guard lock(m_mutex);
        return m_handlers.count(type) != 0;
    }

    void execute(const CommandPtr& command) override {
        Handler handler;
        {
            const std::lock_guard lock(m_mutex);
            // The handler is copied out and then run without the lock. Handlers may block, or call
            // the engine, which reports back through the methods below; those take the same mutex,
            // so holding it here would deadlock. A type without a handler makes at() throw.
            handler = m_handlers.at(command->m_type);
        }
        handler(command);
    }

    void command_completed(const CommandPtr& command) override {
        const std::lock_guard lock(m_mutex);
        // An id seen for the first time starts from zero, so a command completed twice shows up as
        // 2.
        ++m_completions[command->m_id];
    }

    void command_timed_out(const Command& /*command*/) override {}

    void deliver(std::shared_ptr<Event> event) override {
        const std::lock_guard lock(m_mutex);
        // Stores a copy, so the record does not depend on what later happens to the shared event.
        m_events.push_back(*event);
    }

    std::size_t completions(const Uuid& id) const {
        const std::lock_guard lock(m_mutex);
        const auto entry = m_completions.find(id);
        return entry == m_completions.end() ? 0 : entry->second;
    }

    std::vector<Event> events_of(const Uuid& id) const {
        const std::lock_guard lock(m_mutex);
        std::vector<Event> found;
        for (const Event& event : m_events) {
            // An event carries its command's id as text, so the id is converted before comparing.
            if (event.get_id() == id.to_string()) found.push_back(event);
        }
        return found;
    }

    std::size_t event_count() const {
        const std::lock_guard lock(m_mutex);
        return m_events.size();
    }

private:
    mutable std::mutex m_mutex;
    std::map<CommandType, Handler> m_handlers;
    std::map<Uuid, std::size_t> m_completions;
    std::vector<Event> m_events;
};

/// An engine, its executor and, once started, a command thread that runs what is queued.
class CommandEngineTest : public ::testing::Test {
protected:
    // Covers tests that end early on a failed assertion: the thread uses the engine and the
    // executor, and destroying it while joinable would end the process.
    ~CommandEngineTest() override { stop_command_thread(); }

    void start_command_thread() {
        m_command_thread = std::thread([this] {
            while (m_running) {
                // An empty result means that the wait ended without a command; the loop then looks
                // at the flag again.
                if (const CommandPtr command = engine.next(command_wait_ms))
                    (void)engine.run(command);
            }
        });
    }

    /// Once it returns, the command thread has finished everything it began.
    void stop_command_thread() {
        // Cleared before the wake, so that the woken thread finds the flag down and leaves instead
        // of going back to wait.
        m_running = false;
        engine.wake();
        // The thread is not joinable if it was never started or has already been stopped, so a
        // test may call this itself and the destructor may call it again.
        if (m_command_thread.joinable()) m_command_thread.join();
    }

    CommandPtr make(CommandType type, Command::Arguments arguments, bool async,
                    std::int32_t timeout_sec = 30) {
        auto command = std::make_shared<Command>();
        EXPECT_EQ(command->init(type, std::move(arguments), async, timers, timeout_sec, {}),
                  Error::NoError);
        return command;
    }

    /// A server's answer, as the command that carries it.
    static CommandPtr answer(const Error& error) {
        auto response = std::make_shared<Command>();
        response->m_error = error;
        // A recognisable entry, by which a test can tell that the answer's results, and not just
        // its error, reached the event.
        results_entry(response->m_results, "Answered") = "yes";
        return response;
    }

    // Bounds each wait of the command thread for a command.
    static constexpr std::int64_t command_wait_ms = 10;

    // Quiets the time-outs and failures that the tests bring about.
    const support::LogCapture log;
    // Declared before the engine, which is initialised with a reference to it and is therefore
    // destroyed first.
    FakeExecutor executor;
    CommandEngine engine{executor};
    // After the engine, so that no time-out reaches it once it is gone.
    TimerManager timers{"test-timer"};

private:
    std::atomic<bool> m_running{true};
    std::thread m_command_thread;
};

const Error refused{errc::bad_state, "Refused"};

TEST_F(CommandEngineTest, ASynchronousCommandCompletesOnceAndItsCallerGetsTheOutcome) {
    struct Case {
        const char* name;
        CommandType type;
        FakeExecutor::Handler handler;
        /// The server's answer, given once the command is pending; none for a command that
        /// completes right after its handler.
        std::optional<Error> answered_with;
        Error expected;
    };
    const FakeExecutor::Handler leaves_it = [](const CommandPtr&) {};
    // The first three cases end with their handler. The last two are of a pending type: one waits
    // for the server's answer, while the other fails in its handler and must end without one. The
    // text of a thrown exception becomes part of the error, as in "Unexpected failure: boom".
    const std::vector<Case> cases = {
        {"succeeds", CommandType::DISCONNECT, leaves_it, std::nullopt, Error::NoError},
        {"fails", CommandType::AUTHENTICATE,
         [](const CommandPtr& command) { command->m_error = refused; }, std::nullopt, refused},
        {"throws", CommandType::AUTHENTICATE,
         [](const CommandPtr&) { throw std::runtime_error("boom"); }, std::nullopt,
         Error(errc::failed, "Unexpected failure: boom")},
        {"answered", CommandType::SUBSCRIBE, leaves_it, refused, refused},
        {"fails before its answer", CommandType::SUBSCRIBE,
         [](const CommandPtr& command) { command->m_error = refused; }, std::nullopt, refused},
    };
    start_command_thread();

    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        executor.set_handler(test.type, test.handler);
        const CommandPtr command = make(test.type, {std::string("abc")}, false);
        engine.queue(command);
        // A synchronous send blocks until the outcome is known, so it runs on a thread of its own
        // while the test plays the server.
        auto caller = std::async(std::launch::async, [&] { return engine.send_command(command); });
        if (test.answered_with) {
            // An answer given before the command is in the pending map would find nothing to
            // complete.
            ASSERT_TRUE(support::eventually(
                [&] { return engine.find_pending_command(command->m_id) != nullptr; }));
            EXPECT_TRUE(
                engine.complete_pending_command(command->m_id, answer(*test.answered_with)));
        }

        EXPECT_EQ(caller.get(), test.expected);
        // A second completion, and then a late answer, are tried on purpose: the count must stay
        // at 1 and the answer must be refused.
        engine.complete_command(command);
        EXPECT_FALSE(engine.complete_pending_command(command->m_id, answer(Error::NoError)));
        EXPECT_EQ(executor.completions(command->m_id), 1U);
        EXPECT_EQ(engine.find_pending_command(command->m_id), nullptr);
    }
    // Synchronous outcomes are returned to the caller, so not one of these commands may also
    // produce an event.
    EXPECT_EQ(executor.event_count(), 0U);
}

TEST_F(CommandEngineTest, AnAnswerRacingItsTimeOutCompletesTheCommandOnce) {
    constexpr int rounds = 200;
    const Error timed_out(errc::timed_out, "Timed out in SUBSCRIBE");
    for (int round = 0; round < rounds; ++round) {
        const CommandPtr command = make(CommandType::SUBSCRIBE, {std::string("abc")}, true);
        // Goes into the pending map directly, as if its handler had already run; this test needs
        // no command thread.
        ASSERT_TRUE(engine.add_pending_command(command));
        ASSERT_EQ(engine.send_command(command), Error::NoError);

        // The time-out, as the timer thread would run it, and the answer, let go together.
        std::promise<void> start;
        // Shared, so that both threads can wait for the same start signal and begin as close
        // together as possible. Either may win a given round, which is why there are many.
        const std::shared_future<void> go = start.get_future().share();
        auto time_out = std::async(std::launch::async, [&] {
            go.wait();
            engine.on_command_timeout(command);
        });
        auto answered = std::async(std::launch::async, [&] {
            go.wait();
            return engine.complete_pending_command(command->m_id, answer(refused));
        });
        start.set_value();
        // Both contenders have finished before the records are read, so a second event could not
        // slip in after the check.
        time_out.get();
        const bool answer_won = answered.get();

        const std::vector<Event> events = executor.events_of(command->m_id);
        ASSERT_EQ(events.size(), 1U) << "round " << round;
        // The return value of the answer tells who won. If it was true, the event must carry the
        // answer's error, otherwise the time-out's. In both cases the command counts as completed
        // once.
        EXPECT_EQ(events[0].get_error(), answer_won ? refused : timed_out) << "round " << round;
        EXPECT_EQ(executor.completions(command->m_id), 1U) << "round " << round;
        EXPECT_EQ(engine.find_pending_command(command->m_id), nullptr) << "round " << round;
    }
}

TEST_F(CommandEngineTest, ATimeOutWhileTheHandlerRunsIsReportedOnceWithWhatTheHandlerShowed) {
    executor.set_handler(CommandType::SUBSCRIBE, [&](const CommandPtr& command) {
        // The order is the point here: "Topic" is set and shown, then the time-out strikes, then
        // "Later" and an error follow. The event may contain only what was shown before the
        // time-out, and the handler's own error must not cause a second event.
        results_entry(command->m_results, "Topic") = "ABC|";
        engine.show_results_so_far(command);
        // Stands in for the timer thread.
        engine.on_command_timeout(command);
        results_entry(command->m_results, "Later") = "unseen";
        command->m_error = refused;
    });
    start_command_thread();
    const CommandPtr command = make(CommandType::SUBSCRIBE, {std::string("abc")}, true);
    engine.queue(command);

    ASSERT_TRUE(support::eventually([&] { return executor.event_count() > 0; }));
    // The event is sent while the handler is still running. Stopping the thread lets the handler
    // finish, so a second report would be recorded by now.
    stop_command_thread();
    const std::vector<Event> events = executor.events_of(command->m_id);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].get_error(), Error(errc::timed_out, "Timed out in SUBSCRIBE"));
    EXPECT_EQ(events[0].get_value("Topic"), "ABC|");
    // A value that the event does not have reads as empty text.
    EXPECT_EQ(events[0].get_value("Later"), "");
    // It failed, so nothing is learnt from it.
    EXPECT_EQ(executor.completions(command->m_id), 0U);
    EXPECT_EQ(engine.find_pending_command(command->m_id), nullptr);
}

TEST_F(CommandEngineTest, AHeartbeatThatTimesOutWhileItRunsIsRunAgainAsMissedAndNeverCompleted) {
    std::mutex mutex;
    std::vector<bool> runs;
    executor.set_handler(CommandType::HEARTBEAT, [&](const CommandPtr& command) {
        // The first argument says whether the heartbeat was missed. It starts as false, and the
        // engine must have turned it to true when it runs the command again.
        const bool missed = std::any_cast<bool>(command->m_args[0]);
        {
            const std::lock_guard lock(mutex);
            // Locked in a block of its own, so the mutex is free again before the engine is
            // called.
            runs.push_back(missed);
        }
        // Only the first run times out, so the expected sequence ends after false, true.
        if (!missed) engine.on_command_timeout(command);
    });
    start_command_thread();
    const CommandPtr heartbeat =
        make(CommandType::HEARTBEAT, {false, engine.heartbeat_session()}, true);
    engine.queue(heartbeat);

    ASSERT_TRUE(support::eventually([&] {
        const std::lock_guard lock(mutex);
        return runs.size() == 2;
    }));
    stop_command_thread();
    // Read without the lock, which is fine once the command thread has been joined.
    EXPECT_EQ(runs, (std::vector<bool>{false, true}));
    EXPECT_EQ(executor.event_count(), 0U);
    EXPECT_EQ(executor.completions(heartbeat->m_id), 0U);
}

TEST_F(CommandEngineTest, ClosingTheConsumerAnswersEveryWaitingCallerOnceWithTheClosedOutcome) {
    // One latch tells the test that the handler has begun, and the other keeps it there, so the
    // command thread is occupied and the second command must stay in the queue during the close.
    SimpleLatch release(1);
    SimpleLatch entered(1);
    executor.set_handler(CommandType::AUTHENTICATE, [&](const CommandPtr&) {
        entered.count_down();
        release.wait();
    });
    executor.set_handler(CommandType::SUBSCRIBE, [](const CommandPtr&) {});
    start_command_thread();

    // One in hand, held by its handler, and one queued behind it.
    const CommandPtr in_hand = make(CommandType::AUTHENTICATE, {}, false, 0);
    const CommandPtr queued = make(CommandType::SUBSCRIBE, {std::string("abc")}, false, 0);
    engine.queue(in_hand);
    engine.queue(queued);
    auto first = std::async(std::launch::async, [&] { return engine.send_command(in_hand); });
    // Without this wait the close could come before the first command was in hand.
    entered.wait();
    auto second = std::async(std::launch::async, [&] { return engine.send_command(queued); });

    engine.complete_waiting_commands(CommandEngine::Closing::consumer);
    EXPECT_EQ(first.get(),
              Error(errc::failed, "Unable to authenticate, the connection was closed"));
    // The argument "abc" appears as "ABC|" in the text for a subscription; the text for a recovery
    // in the next test keeps it as given.
    EXPECT_EQ(second.get(),
              Error(errc::failed, "Unable to subscribe to ABC|, the connection was closed"));
    // The callers are answered apart from their commands, which the close leaves alone.
    EXPECT_EQ(executor.completions(in_hand->m_id), 0U);
    EXPECT_EQ(executor.completions(queued->m_id), 0U);
    // A caller that comes later is not left waiting.
    const CommandPtr late = make(CommandType::LOGIN, {}, false, 0);
    EXPECT_EQ(engine.send_command(late),
              Error(errc::failed, "Unable to log in, the connection was closed"));

    // The handler's end, and the queued command's run, make no event, and complete the command
    // in hand at most once: not at all when its caller already waited at the close.
    release.count_down();
    // The latch must be open before this call, since it joins the command thread, and that thread
    // is held by the handler until then.
    stop_command_thread();
    EXPECT_LE(executor.completions(in_hand->m_id), 1U);
    EXPECT_EQ(executor.completions(queued->m_id), 0U);
    EXPECT_EQ(executor.event_count(), 0U);
}

TEST_F(CommandEngineTest, ClosingTheSessionAnswersEachPendingCommandOnce) {
    struct Case {
        CommandType type;
        Command::Arguments arguments;
        /// None for a command that the close leaves pending.
        std::optional<Error> outcome;
    };
    const std::vector<Case> cases = {
        {CommandType::SUBSCRIBE,
         {std::string("abc")},
         Error(errc::failed, "Unable to subscribe to ABC|, the connection was closed")},
        // The close ends the subscription, as asked.
        {CommandType::UNSUBSCRIBE, {std::string("abc")}, Error::NoError},
        {CommandType::RECOVER,
         {std::string("abc")},
         Error(errc::failed, "Unable to recover abc, the connection was closed")},
        // Heartbeats end with their session on a path of their own.
        {CommandType::HEARTBEAT, {false, engine.heartbeat_session()}, std::nullopt},
    };
    // Runs parallel to the cases, so that the same index finds a case and its command.
    std::vector<CommandPtr> commands;
    for (const Case& test : cases) {
        commands.push_back(make(test.type, test.arguments, true));
        ASSERT_TRUE(engine.add_pending_command(commands.back()));
    }

    engine.complete_waiting_commands(CommandEngine::Closing::session);
    // A repeated close must find nothing left to answer; otherwise the commands below would have
    // two events instead of one.
    engine.complete_waiting_commands(CommandEngine::Closing::session);
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& test = cases[index];
        const CommandPtr& command = commands[index];
        SCOPED_TRACE(command_type_name(test.type));
        const std::vector<Event> events = executor.events_of(command->m_id);
        if (!test.outcome) {
            EXPECT_TRUE(events.empty());
            // The heartbeat is still in the map as the very same object, and without an event,
            // after both closes.
            EXPECT_EQ(engine.find_pending_command(command->m_id), command);
            continue;
        }
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].get_error(), *test.outcome);
        EXPECT_EQ(executor.completions(command->m_id), 1U);
        // The close has taken the command out of the map, so an answer that arrives afterwards is
        // turned away.
        EXPECT_FALSE(engine.complete_pending_command(command->m_id, answer(Error::NoError)));
    }
}

TEST_F(CommandEngineTest, ACommandTakenFromThePendingMapIsCompletedByItsAnswerAlone) {
    const CommandPtr command = make(CommandType::LOGIN, {false}, true);
    ASSERT_TRUE(engine.add_pending_command(command));
    ASSERT_EQ(engine.send_command(command), Error::NoError);

    // Removes the command from the map, so whoever takes it becomes responsible for finishing it.
    const CommandPtr taken = engine.take_pending_command(command->m_id);
    ASSERT_EQ(taken, command);
    // What could still reach it while the answer is applied.
    engine.on_command_timeout(command);
    // Neither the time-out, nor the close, nor an answer by id may settle a taken command. A
    // second take returns null, and no event exists up to this point.
    engine.complete_waiting_commands(CommandEngine::Closing::session);
    EXPECT_FALSE(engine.complete_pending_command(command->m_id, answer(Error::NoError)));
    EXPECT_EQ(engine.take_pending_command(command->m_id), nullptr);
    EXPECT_EQ(executor.event_count(), 0U);

    // Works on the pointer from the take, because the id can no longer be looked up. This alone
    // produces the event, with the error and the results of the answer.
    engine.finish_pending_command(taken, answer(refused));
    const std::vector<Event> events = executor.events_of(command->m_id);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].get_error(), refused);
    EXPECT_EQ(events[0].get_value("Answered"), "yes");
    EXPECT_EQ(executor.completions(command->m_id), 1U);
}

}  // namespace
}  // namespace Corvane::Ravimore
