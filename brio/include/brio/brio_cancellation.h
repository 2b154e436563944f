#pragma once

#include <atomic>
#include <functional>
#include <list>

#include "brio/brio_mutex.h"
#include "brio/brio_thread_safety.h"

namespace brio {

/// Asks one piece of work, on another thread, to give up its waits for a peer early. Cancelling is
/// for good. Any thread may call any member.
class Cancellation {
public:
    Cancellation() = default;
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    /// Runs the function of every watch, on the calling thread; again it does nothing.
    void cancel() EXCLUDES(m_mutex);
    bool cancelled() const { return m_cancelled.load(); }

    /// Runs `wake` once when the cancellation comes, for a wait that cannot look at the flag
    /// itself, at once when it has come already. `wake` runs on the cancelling thread and must
    /// not block. The watch lives on its owner's thread; ending it waits for a `wake` under way,
    /// after which `wake` never runs.
    class Watch {
    public:
        Watch(const Cancellation& cancellation, std::function<void()> wake);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        friend class Cancellation;

        const Cancellation& m_cancellation;
        std::function<void()> m_wake;
        std::list<Watch*>::iterator m_entry;
    };

private:
    std::atomic<bool> m_cancelled{false};
    mutable Mutex m_mutex;
    mutable std::list<Watch*> m_watches GUARDED_BY(m_mutex);
};

}  // namespace brio
