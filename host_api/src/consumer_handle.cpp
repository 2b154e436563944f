#include "consumer_handle.h"

#include <deque>
#include <memory>
#include <utility>

#include "brio/brio_immortal.h"
#include "brio/brio_thread.h"
#include "engine/qvconsumerimpl.h"

namespace Corvane::Ravimore::c_api {

// ---- Visits -------------------------------------------------------------------------------------

Visit::Visit(ConsumerHandle* handle) : m_handle(handle) {
    {
        const std::lock_guard lock(handle->visits_mutex);
        if (handle->closing) return;
        ++handle->visitors;
    }
    m_admitted = true;
    enter(*this);
}

Visit::~Visit() {
    if (!m_admitted) return;
    innermost = m_outer;
    const std::lock_guard lock(m_handle->visits_mutex);
    // Under the lock: once the count is nought, the delete may free the handle.
    if (--m_handle->visitors == 0) m_handle->visits_ended.notify_all();
}

bool Visit::inside_any() {
    return innermost != nullptr;
}

void Visit::enter(Visit& visit) {
    visit.m_outer = std::exchange(innermost, &visit);
}

BRIO_THREAD_LOCAL Visit* Visit::innermost = nullptr;

// ---- The end of a handle ------------------------------------------------------------------------

namespace {

/// Closes the handle to new visits and ends a poll of its queues. False when it was closed.
bool close_handle(ConsumerHandle& handle) {
    {
        const std::lock_guard lock(handle.visits_mutex);
        if (std::exchange(handle.closing, true)) return false;
    }
    (void)handle.closing_signal.notify();
    return true;
}

/// Whether the calling thread may wait for a consumer's end, which joins the consumer's threads
/// and waits for the threads inside its handle. Only a host's own thread may, outside the
/// library's functions and callbacks. Any other may be one that the end waits for, or itself wait
/// for one that is: through consumers that delete one another in pairs, rings or chains, or
/// through the logging callback, whose replacement waits for a batch under way.
bool may_wait_for_an_end() {
    return brio::Thread::current_group() == nullptr && !Visit::inside_any() &&
           !in_logging_callback();
}

/// Stops the consumer, which wakes the calls that wait on it, waits for every thread still inside
/// the handle to leave, and frees both. Only on a thread that may wait for that.
void release(ConsumerHandle* handle) {
    handle->consumer->impl().stop();
    {
        std::unique_lock lock(handle->visits_mutex);
        handle->visits_ended.wait(lock, [&] { return handle->visitors == 0; });
    }
    handle->poll_items.clear();
    handle->data_queues.clear();
    handle->consumer.reset();
    delete handle;
}

/// Releases the consumers whose delete came on a thread that may not wait for their end. One
/// thread for the process, started by the first such delete and kept, like the logging thread, to
/// the process's end. A release on it waits only for the threads of its consumer and those inside
/// its handle, whose own deletes of other consumers come here in turn.
class Reaper {
public:
    static Reaper& instance() {
        static brio::Immortal<Reaper> reaper;
        return *reaper;
    }

    /// A forked child has no thread of the parent's reaper, whose lock another thread may have
    /// held at the fork: it starts with a reaper of its own, whose thread its first such delete
    /// starts. The handles that the parent's had yet to release are the parent's.
    static void after_fork_in_child() { std::construct_at(&instance()); }

    /// Any thread. Throws when the handle cannot be queued or the thread cannot start; a handle
    /// that was queued goes with the next one then.
    void take(ConsumerHandle* handle) {
        const std::lock_guard lock(m_mutex);
        m_handles.push_back(handle);
        if (!m_thread.joinable()) {
            // Of no consumer, although a consumer's thread may be the one that starts it.
            const brio::ThreadGroup none(nullptr);
            m_thread = brio::Thread("qv-reaper", [this] { run(); });
        }
        m_added.notify_one();
    }

private:
    [[noreturn]] void run() {
        for (;;) {
            ConsumerHandle* handle = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_added.wait(lock, [this] { return !m_handles.empty(); });
                handle = m_handles.front();
                m_handles.pop_front();
            }
            try {
                release(handle);
            } catch (...) {
                // A thread of the library, which no exception may leave.
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_added;
    std::deque<ConsumerHandle*> m_handles;
    brio::Thread m_thread;
};

const bool reaper_forkable = brio::sys_on_fork(nullptr, nullptr, Reaper::after_fork_in_child) == 0;

}  // namespace

void end_handle(ConsumerHandle* handle) {
    if (!close_handle(*handle)) return;
    if (may_wait_for_an_end()) {
        release(handle);
    } else {
        Reaper::instance().take(handle);
    }
}

}  // namespace Corvane::Ravimore::c_api
