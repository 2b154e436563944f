#include "delivery/notifyqueue.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

#include "brio/brio_immortal.h"
#include "brio/brio_logger.h"
#include "brio/brio_system.h"

namespace Corvane::Ravimore {
namespace {

constinit std::atomic<std::uint64_t> shared_message_limit{NotifyQueue::default_message_limit};
constinit std::atomic<std::int32_t> shared_time_limit_ms{NotifyQueue::default_time_limit_ms};

/// The first open queue starts the thread, and the last to let go joins it.
std::shared_ptr<TimerManager> share_timer_service() {
    struct Service {
        std::mutex mutex;
        std::weak_ptr<TimerManager> notify_timer_thread;
    };
    // Queues may still be destroyed while the host runs its static destructors.
    static brio::Immortal<Service> service;

    const std::lock_guard lock(service->mutex);
    auto timers = service->notify_timer_thread.lock();
    if (!timers) {
        timers = std::make_shared<TimerManager>("qv-notify");
        service->notify_timer_thread = timers;
    }
    return timers;
}

}  // namespace

void NotifyQueue::set_message_limit(std::uint64_t limit) {
    shared_message_limit = limit;
}

std::uint64_t NotifyQueue::message_limit() {
    return shared_message_limit;
}

void NotifyQueue::set_time_limit_ms(std::int32_t limit) {
    shared_time_limit_ms = limit;
}

std::int32_t NotifyQueue::time_limit_ms() {
    return shared_time_limit_ms;
}

// A timer handler that is under way still uses the queue, so it is waited for.
NotifyQueue::~NotifyQueue() {
    if (m_timer) m_timer->cancel_and_wait();
}

bool NotifyQueue::open() {
    {
        const brio::LockGuard lock(m_mutex);
        if (m_initialized) return true;
        if (m_pipe.open() != 0) return false;
    }
    try {
        auto service = share_timer_service();
        m_timer = service->create_timer();
        m_timer_service = std::move(service);
    } catch (const std::exception& exception) {
        BRIO_ERROR("Timer error: " << exception.what());
        return false;
    }
    const brio::LockGuard lock(m_mutex);
    m_initialized = true;
    m_drain_socket.store(m_pipe.drain_socket(), std::memory_order_release);
    return true;
}

bool NotifyQueue::push(std::unique_ptr<ToolkitMessage> message) {
    brio::UniqueLock lock(m_mutex);
    if (!m_initialized) return false;

    const bool starts_batch = m_messages.empty();
    m_messages.push_back(std::move(message));
    if (m_notified) return true;
    if (m_messages.size() < shared_message_limit.load(std::memory_order_relaxed)) {
        if (starts_batch) start_batch();
        return true;
    }
    const std::uint64_t socket = claim_notification();
    lock.unlock();

    const int error = send_notification(socket);
    if (error == 0) return true;
    if (starts_batch) {
        const brio::LockGuard relock(m_mutex);
        if (!m_notified) start_batch();
    }
    log_failed_notify(error, socket);
    return false;
}

std::uint64_t NotifyQueue::get_socket() {
    const brio::LockGuard lock(m_mutex);
    return m_pipe.drain_socket();
}

bool NotifyQueue::swap(ToolkitMessageDeque& batch) {
    // Destroying records takes time, which the producer should not spend waiting for the lock.
    batch.clear();

    const std::uint64_t socket = m_drain_socket.load(std::memory_order_acquire);
    if (socket == ~std::uint64_t{0}) return false;

    // The byte is taken up before the lock, which the producer would otherwise wait for through
    // the system call. What it announced is queued by now, and goes with whatever came since.
    const int error = WakePipe::drain(socket);
    {
        const brio::LockGuard lock(m_mutex);
        m_messages.swap(batch);
        if (error == 0) m_notified = false;
    }

    // Hosts swap whenever they like, so finding no wake-up waiting is routine and goes unlogged.
    if (error != 0 && error != brio::sys_would_block) {
        BRIO_ERROR("Unable to drain " << socket << ": error " << error);
    }
    return error == 0;
}

std::uint64_t NotifyQueue::claim_notification() {
    m_notified = true;
    return m_pipe.notify_socket();
}

int NotifyQueue::send_notification(std::uint64_t socket) {
    const int error = WakePipe::notify(socket);
    if (error != 0) {
        const brio::LockGuard lock(m_mutex);
        m_notified = false;
    }
    return error;
}

// Under load most batches fill up long before they are due. Setting the timer for each would wake
// its thread every time, so a wait that ends too early is left to run and is then extended.
void NotifyQueue::start_batch() {
    const auto now = Clock::now();
    m_batch_due =
        now + std::chrono::milliseconds(shared_time_limit_ms.load(std::memory_order_relaxed));
    if (!m_timer_due || *m_timer_due > m_batch_due) arm_timer(now);
}

void NotifyQueue::arm_timer(Clock::time_point now) {
    m_timer->start(
        m_batch_due - now, [this] { on_timer(); },
        [this](const std::error_code& error) { on_timer_failed(error); });
    m_timer_due = m_batch_due;
}

void NotifyQueue::on_timer() {
    brio::UniqueLock lock(m_mutex);
    m_timer_due.reset();
    if (m_notified || m_messages.empty()) return;
    if (const auto now = Clock::now(); now < m_batch_due) return arm_timer(now);

    const std::uint64_t socket = claim_notification();
    lock.unlock();

    if (const int error = send_notification(socket); error != 0) log_failed_notify(error, socket);
}

// This batch is announced once it fills up; the next one sets the timer again.
void NotifyQueue::on_timer_failed(const std::error_code& error) {
    {
        const brio::LockGuard lock(m_mutex);
        m_timer_due.reset();
    }
    BRIO_ERROR("Timer error: " << error.message());
}

// A full socket clears as the reader drains it, and the next push or expiry tries again.
void NotifyQueue::log_failed_notify(int error, std::uint64_t socket) {
    if (error == brio::sys_would_block) return;
    BRIO_ERROR("Unable to notify " << socket << ": error " << error);
}

}  // namespace Corvane::Ravimore
