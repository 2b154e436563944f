#include "core/timermanager.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "brio/brio_logger.h"

namespace Corvane::Ravimore {

namespace asio = boost::asio;

/// Outlives the manager for as long as any of its timers exists, since each is bound to `io`.
struct TimerManager::Context {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
    std::atomic<bool> stopped{false};

    /// The timers that exist, so that stopping can release their handlers.
    std::mutex timers_mutex;
    std::set<Timer::State*> timers;
};

struct Timer::State {
    /// What one wait runs as it ends.
    struct Handlers {
        std::function<void()> on_expiry;
        FailureHandler on_failure;
    };

    explicit State(std::shared_ptr<TimerManager::Context> owner)
        : context(std::move(owner)), timer(context->io) {
        const std::lock_guard lock(context->timers_mutex);
        context->timers.insert(this);
    }

    ~State() {
        const std::lock_guard lock(context->timers_mutex);
        context->timers.erase(this);
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    /// Needs the mutex. The caller destroys the handlers returned once it has let go of the
    /// mutex, since what they hold may own the timer.
    [[nodiscard]] Handlers disarm() {
        ++generation;
        timer.cancel();
        return std::exchange(armed, {});
    }

    // A cancelled wait was disarmed, which moved the generation on. A wait that fails otherwise
    // is over all the same, so its owner hears why rather than waiting for an expiry.
    void on_wait(std::uint64_t expired_generation, std::error_code result) {
        if (result == std::errc::operation_canceled) return;
        std::unique_lock lock(mutex);
        if (expired_generation != generation || !armed.on_expiry) return;
        Handlers due = std::exchange(armed, {});
        firing = true;
        lock.unlock();

        run(due, result);
        due = {};

        lock.lock();
        firing = false;
        Handlers restarted = stopping > 0 ? disarm() : Handlers{};
        fired.notify_all();
        lock.unlock();
    }

    static void run(const Handlers& due, std::error_code result) {
        try {
            if (!result) {
                due.on_expiry();
            } else if (due.on_failure) {
                due.on_failure(result);
            }
        } catch (const std::exception& exception) {
            BRIO_ERROR("Exception in timer handler: " << exception.what());
        } catch (...) {
            BRIO_ERROR("Exception in timer handler");
        }
    }

    const std::shared_ptr<TimerManager::Context> context;

    std::mutex mutex;
    std::condition_variable fired;
    asio::steady_timer timer;
    Handlers armed;
    /// Tells waits apart, since Asio cannot recall one that has expired but not yet run.
    std::uint64_t generation = 0;
    bool firing = false;
    /// Callers of `cancel_and_wait` waiting for the handler to return.
    int stopping = 0;
};

Timer::Timer(std::shared_ptr<State> state) : m_state(std::move(state)) {}

// The wait holds the state only weakly, so releasing it cancels the wait too.
Timer::~Timer() {
    try {
        std::unique_lock lock(m_state->mutex);
        State::Handlers released = m_state->disarm();
        lock.unlock();
    } catch (...) {
        // Only a broken lock or timer throws here, and then there is nothing left to cancel.
    }
}

void Timer::start(Duration delay, std::function<void()> handler, FailureHandler on_failure) {
    std::unique_lock lock(m_state->mutex);
    // A manager that has stopped would keep the handlers, and what they hold, for ever.
    if (m_state->context->stopped.load()) return;

    State::Handlers replaced =
        std::exchange(m_state->armed, {std::move(handler), std::move(on_failure)});
    m_state->timer.expires_after(delay);
    m_state->timer.async_wait([weak = std::weak_ptr(m_state), generation = ++m_state->generation](
                                  const boost::system::error_code& result) {
        if (const auto state = weak.lock()) state->on_wait(generation, result);
    });
    lock.unlock();
}

void Timer::end_wait(std::error_code result) {
    const std::lock_guard lock(m_state->mutex);
    asio::post(m_state->context->io,
               [weak = std::weak_ptr(m_state), generation = m_state->generation, result] {
                   if (const auto state = weak.lock()) state->on_wait(generation, result);
               });
}

void Timer::cancel() {
    std::unique_lock lock(m_state->mutex);
    State::Handlers released = m_state->disarm();
    lock.unlock();
}

void Timer::cancel_and_wait() {
    std::unique_lock lock(m_state->mutex);
    State::Handlers released = m_state->disarm();
    if (!m_state->context->io.get_executor().running_in_this_thread()) {
        ++m_state->stopping;
        m_state->fired.wait(lock, [this] { return !m_state->firing; });
        --m_state->stopping;
    }
    lock.unlock();
}

TimerManager::TimerManager(std::string_view thread_name)
    : m_context(std::make_shared<Context>()),
      m_thread(thread_name, [context = m_context] { context->io.run(); }) {}

TimerManager::~TimerManager() {
    stop();
}

std::shared_ptr<Timer> TimerManager::create_timer() {
    return std::make_shared<Timer>(std::make_shared<Timer::State>(m_context));
}

void TimerManager::stop() {
    m_context->stopped = true;
    m_context->io.stop();
    m_thread.join();

    // The waits still armed will never end; what their handlers hold is let go of here.
    std::vector<Timer::State::Handlers> released;
    {
        const std::lock_guard lock(m_context->timers_mutex);
        for (Timer::State* state : m_context->timers) {
            const std::lock_guard state_lock(state->mutex);
            released.push_back(state->disarm());
        }
    }
}

}  // namespace Corvane::Ravimore
