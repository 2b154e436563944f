#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include "brio/brio_thread.h"

namespace Corvane::Ravimore {

/// A one-shot timer whose handler runs on the thread of the `TimerManager` that made it.
/// Any thread may call any member, the handler included. It may outlive its manager, and then
/// never fires.
class Timer {
public:
    using Duration = std::chrono::steady_clock::duration;
    struct State;

    /// For `TimerManager::create_timer`.
    explicit Timer(std::shared_ptr<State> state);
    /// Cancels, without waiting.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    /// Told why a wait failed other than by cancellation; it runs where the handler would have.
    using FailureHandler = std::function<void(const std::error_code& error)>;

    /// Replaces the wait in progress, if any. A delay of zero or less expires at once. A wait that
    /// fails runs `on_failure` instead of `handler`, and nothing when it is empty. The timer holds
    /// both until one runs, the wait is cancelled or replaced, or the manager stops, so either may
    /// own what owns the timer.
    void start(Duration delay, std::function<void()> handler, FailureHandler on_failure = nullptr);

    /// A handler that has not begun will not run; one that has may still be running.
    void cancel();

    /// As `cancel`, and a handler that has begun has also returned, unless it is the caller. A
    /// `start` made by that handler is cancelled too. Hold no lock that the handler takes.
    void cancel_and_wait();

    /// Ends the wait in progress with `result`, on the manager's thread, as the system would end
    /// it. A wait cannot be made to fail on demand, so tests use this to stand in for one that
    /// does.
    void end_wait(std::error_code result);

private:
    std::shared_ptr<State> m_state;
};

/// Owns the one thread on which all of its timers fire, one at a time.
class TimerManager {
public:
    explicit TimerManager(std::string_view thread_name = "qv-timer");
    /// As `stop`.
    ~TimerManager();
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    /// Any thread may call it.
    std::shared_ptr<Timer> create_timer();

    /// Ends the thread and releases the handlers still waiting, without running them; no handler
    /// runs afterwards. Like destruction, not for a handler to call.
    void stop();

private:
    friend class Timer;
    struct Context;

    std::shared_ptr<Context> m_context;
    brio::Thread m_thread;
};

}  // namespace Corvane::Ravimore
