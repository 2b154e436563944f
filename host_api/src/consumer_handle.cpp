#include "consumer_handle.h"

#include <deque>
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

bool Visit::inside(const ConsumerHandle* handle) {
    for (const Visit* visit = innermost; visit != nullptr; visit = visit->m_outer) {
        if (visit->m_handle == handle) return true;
    }
    return false;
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

/// Stops the consumer, which wakes the calls that wait on it, waits for every thread still inside
/// the handle to leave, and frees both. Not on a thread of the consumer nor inside the handle.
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

/// Releases the consumers whose delete came on a thread that cannot wait for their end: one of
/// their own, or one that returns into their handle. One thread for the process, started by the
/// first such delete and kept, like the logging thread, to the process's end.
class Reaper {
public:
    static Reaper& instance() {
        static brio::Immortal<Reaper> reaper;
        return *reaper;
    }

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

}  // namespace

void end_handle(ConsumerHandle* handle) {
    if (!close_handle(*handle)) return;
    // Such a thread cannot wait for the consumer's end: its own threads are joined there, and
    // a thread inside the handle will return into it.
    const bool cannot_wait = brio::Thread::current_group() == handle || Visit::inside(handle);
    if (cannot_wait) {
        Reaper::instance().take(handle);
    } else {
        release(handle);
    }
}

}  // namespace Corvane::Ravimore::c_api
