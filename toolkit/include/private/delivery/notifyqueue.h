#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "brio/brio_mutex.h"
#include "core/timermanager.h"
#include "delivery/dataqueue.h"
#include "delivery/toolkitmessage.h"
#include "delivery/wakepipe.h"

namespace Corvane::Ravimore {

/// Batches records for one reader. The socket turns readable once a batch is full or old enough,
/// with one byte however many records the batch holds. Once it is open, any thread may call any
/// member; the queue's timers run on one thread shared by every open queue in the process.
class NotifyQueue final : public IDataQueue {
public:
    static constexpr std::uint64_t default_message_limit = 100;
    static constexpr std::int32_t default_time_limit_ms = 10;

    /// How many messages make a batch full, for every queue in the process.
    static void set_message_limit(std::uint64_t limit);
    /// How long after its first message a batch is old enough, for every queue in the process.
    static void set_time_limit_ms(std::int32_t limit);
    static std::uint64_t message_limit();
    static std::int32_t time_limit_ms();

    NotifyQueue() = default;
    /// Messages still queued are destroyed.
    ~NotifyQueue() override;
    NotifyQueue(const NotifyQueue&) = delete;
    NotifyQueue& operator=(const NotifyQueue&) = delete;

    /// Opens the sockets and takes a share in the timer thread, which runs for as long as any queue
    /// in the process is open. False, with the reason logged, when either cannot be had.
    [[nodiscard]] bool open();

    /// Takes the message. False when a wake-up was due and failed; the message is queued
    /// regardless. A queue that is not open drops it and returns false.
    bool push(std::unique_ptr<ToolkitMessage> message);

    /// All ones while the queue is not open.
    std::uint64_t get_socket() override;
    /// Hands over every queued message. False when no wake-up was waiting to be taken, quietly, or
    /// when the socket failed, which is logged.
    bool swap(ToolkitMessageDeque& batch) override;

private:
    using Clock = std::chrono::steady_clock;
    /// Reaches the batch timer, whose wait tests end as a failure would.
    friend struct NotifyQueueTimer;

    /// Claims the one byte that may be on its way, and says where it goes: it is written once
    /// the lock is let go, by `send_notification`.
    std::uint64_t claim_notification() REQUIRES(m_mutex);
    /// A reader woken by the byte would otherwise wait for the lock until the write returned. A
    /// failed write gives the claim back.
    int send_notification(std::uint64_t socket) EXCLUDES(m_mutex);
    void start_batch() REQUIRES(m_mutex);
    void arm_timer(Clock::time_point now) REQUIRES(m_mutex);

    void on_timer();
    void on_timer_failed(const std::error_code& error);
    /// `socket` is the notify socket, read under the mutex.
    static void log_failed_notify(int error, std::uint64_t socket);

    std::shared_ptr<TimerManager> m_timer_service;
    std::shared_ptr<Timer> m_timer;

    brio::Mutex m_mutex;
    bool m_initialized GUARDED_BY(m_mutex) = false;
    /// A byte is on its way to the reader. There is never more than one.
    bool m_notified GUARDED_BY(m_mutex) = false;
    WakePipe m_pipe GUARDED_BY(m_mutex);
    /// `m_pipe`'s drain socket once the queue is open, all ones before: the reader takes up the
    /// wake-up byte without holding the lock.
    std::atomic<std::uint64_t> m_drain_socket{~std::uint64_t{0}};
    ToolkitMessageDeque m_messages GUARDED_BY(m_mutex);
    /// When the batch in the queue is old enough.
    Clock::time_point m_batch_due GUARDED_BY(m_mutex);
    /// When the timer expires; empty while it is idle.
    std::optional<Clock::time_point> m_timer_due GUARDED_BY(m_mutex);
};

}  // namespace Corvane::Ravimore
