#pragma once

// The consumer behind a handle of the C interface, and the end of a handle: the visits of the
// threads inside its functions, the close that turns new ones away, and the release that frees
// it, on the deleting thread or on the process's reaper.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "brio/brio_networking.h"
#include "brio/brio_system.h"
#include "delivery/dataqueue.h"
#include "delivery/wakepipe.h"
#include "engine/qvconsumer.h"
#include "qvconsumer_c.h"

/// Its address also names the group of the consumer's threads (`brio::ThreadGroup`).
struct ConsumerHandle {
    std::unique_ptr<Corvane::Ravimore::QVConsumer> consumer;
    /// Fixed at creation; a queue's index is its position here and in `poll_items`.
    std::vector<Corvane::Ravimore::SourcedDataQueue> data_queues;
    /// One item per data queue, then one for `closing_signal`.
    std::vector<brio::PollItem> poll_items;
    /// Made readable when the delete begins, so that a poll of the queues ends.
    Corvane::Ravimore::WakePipe closing_signal;
    /// Read on the event thread while a host thread may replace it.
    std::atomic<EventCallback> event_callback = nullptr;
    std::atomic<DataCallback> data_callback = nullptr;

    /// Guards `visitors` and `closing`.
    std::mutex visits_mutex;
    /// Signalled, under the mutex, when the last visitor leaves.
    std::condition_variable visits_ended;
    /// The threads inside a function of this handle or in its event callback.
    std::size_t visitors = 0;
    /// Set once by the delete; from then on no visit begins.
    bool closing = false;
};

namespace Corvane::Ravimore::c_api {

/// One thread's stay inside a function of a handle, or in its event callback. The stays of a
/// thread link through its stack, innermost first, so that a delete can tell whether its own
/// thread will return into a handle. The thread that makes it owns it.
class Visit {
public:
    /// Admitted unless the handle's delete has begun.
    explicit Visit(ConsumerHandle* handle);
    ~Visit();

    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;

    explicit operator bool() const { return m_admitted; }

    /// Whether the calling thread is inside a function of any handle.
    static bool inside_any();

private:
    // Out of line, since the compiler cannot see that the destructor takes the visit out again.
    [[gnu::noinline]] static void enter(Visit& visit);

    BRIO_THREAD_LOCAL static Visit* innermost;

    ConsumerHandle* const m_handle;
    bool m_admitted = false;
    Visit* m_outer = nullptr;
};

/// The delete of a handle: closes it to new visits and frees it with its consumer, on the calling
/// thread when that may wait for the consumer's end, else on the process's reaper. Any thread;
/// a handle whose delete has begun already is left to it. Throws when the reaper cannot take it.
void end_handle(ConsumerHandle* handle);

/// True while the calling thread runs the host's logging callback. With the log's forwarding.
bool in_logging_callback() noexcept;

}  // namespace Corvane::Ravimore::c_api
