#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brio/brio_logger.h"
#include "brio/brio_system.h"
#include "delivery/latencytracker.h"
#include "delivery/notifyqueue.h"
#include "engine/qvconsumer.h"
#include "engine/qvconsumerimpl.h"

namespace Corvane::Ravimore {

// Traces are written before the settings lock is taken: a host's logging callback may call a
// getter, which takes that lock too.

namespace {

Error without_collector() {
    return {errc::bad_state, "No callbacks: this consumer delivers through its data queues"};
}

const void* address_of(Collector::TopicCallback callback) {
    return reinterpret_cast<const void*>(callback);
}

// The timers, the heartbeat check and the workers read these settings as signed 32-bit numbers,
// in which a larger value would turn negative: a time-out that has always passed.
constexpr std::uint32_t largest_setting = std::numeric_limits<std::int32_t>::max();

/// False, with a warning, for a value beyond what the setting holds.
bool fits(const char* setting, std::uint32_t value) {
    if (value <= largest_setting) return true;
    BRIO_WARN(setting << " of " << value << " refused: the largest accepted is "
                      << largest_setting);
    return false;
}

}  // namespace

bool QVConsumerImpl::timeout_sec(std::uint32_t value) {
    BRIO_DEBUG(DEB_TRACE, "timeout_sec(" << value << ")");
    if (!fits("timeout_sec", value)) return false;
    const brio::LockGuard lock(m_settings_mutex);
    m_timeout_sec = static_cast<std::int32_t>(value);
    return true;
}

std::int32_t QVConsumerImpl::timeout_sec() const {
    const brio::LockGuard lock(m_settings_mutex);
    return m_timeout_sec;
}

bool QVConsumerImpl::heartbeat_timeout_sec(std::uint32_t value) {
    BRIO_DEBUG(DEB_TRACE, "heartbeat_timeout_sec(" << value << ")");
    if (!fits("heartbeat_timeout_sec", value)) return false;
    const brio::LockGuard lock(m_settings_mutex);
    m_heartbeat_timeout_sec = static_cast<std::int32_t>(value);
    return true;
}

std::int32_t QVConsumerImpl::heartbeat_timeout_sec() const {
    const brio::LockGuard lock(m_settings_mutex);
    return m_heartbeat_timeout_sec;
}

bool QVConsumerImpl::heartbeat_interval_sec(std::uint32_t value) {
    BRIO_DEBUG(DEB_TRACE, "heartbeat_interval_sec(" << value << ")");
    if (!fits("heartbeat_interval_sec", value)) return false;
    const brio::LockGuard lock(m_settings_mutex);
    m_heartbeat_interval_sec = static_cast<std::int32_t>(value);
    return true;
}

std::int32_t QVConsumerImpl::heartbeat_interval_sec() const {
    const brio::LockGuard lock(m_settings_mutex);
    return m_heartbeat_interval_sec;
}

bool QVConsumerImpl::max_snapshot_queue_size(std::uint32_t value) {
    BRIO_DEBUG(DEB_TRACE, "max_snapshot_queue_size(" << value << ")");
    if (!fits("max_snapshot_queue_size", value)) return false;
    const brio::LockGuard lock(m_settings_mutex);
    m_max_snapshot_queue_size = static_cast<std::int32_t>(value);
    return true;
}

std::int32_t QVConsumerImpl::max_snapshot_queue_size() const {
    const brio::LockGuard lock(m_settings_mutex);
    return m_max_snapshot_queue_size;
}

void QVConsumerImpl::snapshot_timeout_sec(std::uint32_t value) {
    BRIO_DEBUG(DEB_TRACE, "snapshot_timeout_sec(" << value << ")");
    m_registry.set_snapshot_timeout_sec(value);
}

std::uint32_t QVConsumerImpl::snapshot_timeout_sec() const {
    return static_cast<std::uint32_t>(m_registry.snapshot_timeout_sec());
}

void QVConsumerImpl::set_event_handler(EventHandler::Callback callback, void* closure) {
    const EventHandler handler{callback, closure};
    {
        const brio::LockGuard lock(m_settings_mutex);
        m_event_handler = handler;
    }
    BRIO_DEBUG(DEB_TRACE, "set_event_handler(" << handler << ")");
}

EventHandler QVConsumerImpl::event_handler() const {
    const brio::LockGuard lock(m_settings_mutex);
    return m_event_handler;
}

void QVConsumerImpl::enable_latency_tracking(std::uint32_t report_interval_sec) {
    BRIO_DEBUG(DEB_TRACE, "enable_latency_tracking(" << report_interval_sec << ")");
    m_latency_tracker->enable(std::chrono::seconds(report_interval_sec));
}

void QVConsumerImpl::disable_latency_tracking() {
    BRIO_DEBUG(DEB_TRACE, "disable_latency_tracking()");
    m_latency_tracker->disable();
}

Error QVConsumerImpl::register_callback(const std::string& prefix,
                                        Collector::TopicCallback callback, void* closure,
                                        std::int32_t source, std::uint64_t& descriptor) {
    BRIO_DEBUG(DEB_TRACE, "register_callback(\"" << prefix << "\", " << address_of(callback) << ", "
                                                 << closure << ", " << source << ", " << descriptor
                                                 << ")");
    if (!m_collector) return without_collector();
    return m_collector->register_callback(prefix, callback, closure, source, descriptor);
}

Error QVConsumerImpl::unregister_callback(const std::string& prefix, std::int32_t source) {
    BRIO_DEBUG(DEB_TRACE, "unregister_callback(\"" << prefix << "\", " << source << ")");
    if (!m_collector) return without_collector();
    return m_collector->unregister_callback(prefix, source);
}

Error QVConsumerImpl::unregister_callback(std::uint64_t descriptor) {
    BRIO_DEBUG(DEB_TRACE, "unregister_callback(" << descriptor << ")");
    if (!m_collector) return without_collector();
    return m_collector->unregister_callback(descriptor);
}

void QVConsumer::set_notify_queue_message_limit(std::uint64_t limit) {
    BRIO_DEBUG(DEB_TRACE, "set_notify_queue_message_limit(" << limit << ")");
    NotifyQueue::set_message_limit(limit);
}

void QVConsumer::set_notify_queue_time_limit_ms(std::int32_t milliseconds) {
    BRIO_DEBUG(DEB_TRACE, "set_notify_queue_time_limit_ms(" << milliseconds << ")");
    NotifyQueue::set_time_limit_ms(milliseconds);
}

Error QVConsumer::log_open(const std::string& path, bool append) {
    const int result = brio::Logger::open(path, append);
    if (result == 0) return Error::NoError;
    return {errc::refused, "Error " + std::to_string(result) + ": Unable to open log at " + path};
}

// ---- The log bridge.

std::mutex log_hook_mutex;
LogBatchHook log_batch_hook = nullptr;

namespace {

// A logging thread holds the mutex for a moment in each batch; a child forked in that moment
// would wait for it for ever, and so makes it anew.
const bool log_hook_forkable =
    brio::sys_on_fork(nullptr, nullptr, [] { std::construct_at(&log_hook_mutex); }) == 0;

}  // namespace

void convert_log_batch(const brio::LogRecord* records, std::size_t count) {
    try {
        std::vector<LogMessage> messages(count);
        std::vector<const LogMessage*> pointers(count);
        for (std::size_t index = 0; index < count; ++index) {
            const brio::LogRecord& record = records[index];
            LogMessage& message = messages[index];
            message.file_name = record.file;
            message.text = record.text;
            message.thread_id = record.thread_id;
            message.seconds = static_cast<std::int64_t>(record.seconds);
            message.level =
                record.level >= brio::BRIO_LOG_DEBUG && record.level <= brio::BRIO_LOG_NONE
                    ? record.level
                    : brio::BRIO_LOG_ALL;
            message.line = record.line;
            message.microseconds = record.microseconds;
            pointers[index] = &message;
        }

        LogBatchHook hook = nullptr;
        {
            const std::lock_guard lock(log_hook_mutex);
            hook = log_batch_hook;
        }
        // Called outside the lock, so that a hook may install or clear the bridge.
        if (hook != nullptr) hook(pointers.data(), count);
    } catch (...) {
        // The log's own output has nowhere to report to; the batch is lost.
    }
}

}  // namespace Corvane::Ravimore
