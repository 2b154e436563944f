#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brio/brio_logger.h"
#include "core/error.h"
#include "core/event.h"
#include "core/logmessage.h"
#include "core/modes.h"
#include "delivery/collector.h"
#include "delivery/dataqueue.h"

namespace Corvane::Ravimore {

class QVConsumerImpl;

/// One session with the feed's servers. Construction brings every thread of the consumer up;
/// destruction stops them all before it releases anything, and neither logs out nor disconnects.
///
/// Any thread may call the operations, also concurrently, except that synchronous session
/// operations are refused on the consumer's own internal threads (the command thread and the
/// components' threads), which they would wait for. Nothing may use the consumer while it is
/// being destroyed.
class QVConsumer {
public:
    using SnapshotMode = Corvane::Ravimore::SnapshotMode;
    using DataMode = Corvane::Ravimore::DataMode;

    static constexpr const char* api_version = "1.0.11";

    /// Gives max(1, num_workers) workers; `hwm` bounds the queues of workers and subscribers (0:
    /// without bound). Throws when a ZeroMQ context, a thread or a component cannot be made.
    QVConsumer(std::int32_t num_workers, std::int32_t hwm);
    ~QVConsumer();
    QVConsumer(const QVConsumer&) = delete;
    QVConsumer& operator=(const QVConsumer&) = delete;

    // Session operations. Synchronous (`async` false): return the outcome, or `Error` 14 after
    // timeout_sec seconds (without limit when it is 0). Asynchronous: return success at once,
    // and the outcome arrives as an `Event` through the handler, on the event thread. The
    // overloads without a handler use the one last given to `set_event_handler`.

    Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                       const std::string& key_id, const std::string& key,
                       const std::string& counter, const std::string& path, bool force_input,
                       bool async, EventHandler handler);
    Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                       const std::string& key_id, const std::string& key,
                       const std::string& counter, const std::string& path, bool force_input,
                       bool async);
    Error connect(bool async, EventHandler handler);
    Error connect(bool async);
    Error disconnect(bool async, EventHandler handler);
    Error disconnect(bool async);
    Error log_in(bool request_files, bool async, EventHandler handler);
    Error log_in(bool request_files, bool async);
    Error subscribe(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode,
                    bool async, EventHandler handler);
    Error subscribe(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode,
                    bool async);
    Error unsubscribe(const std::string& topic, bool async, EventHandler handler);
    Error unsubscribe(const std::string& topic, bool async);
    /// `contents` receives the file only from a synchronous call that succeeds.
    Error request_file(const std::string& file_name, std::string& contents, bool async,
                       EventHandler handler);
    Error request_file(const std::string& file_name, std::string& contents, bool async);
    /// The epochs go to the server unchanged.
    Error recover(const std::string& topic, std::int64_t start_epoch, std::int64_t end_epoch,
                  DataMode data_mode, bool async, EventHandler handler);
    Error recover(const std::string& topic, std::int64_t start_epoch, std::int64_t end_epoch,
                  DataMode data_mode, bool async);

    /// Commands made earlier keep the handler they were made with.
    void set_event_handler(EventHandler::Callback callback, void* closure);

    // Settings, in whole seconds. The four that return bool hold at most 2,147,483,647: a larger
    // value is refused with a warning and false, and the setting keeps its value.

    bool timeout_sec(std::uint32_t value);
    std::int32_t timeout_sec() const;
    bool heartbeat_timeout_sec(std::uint32_t value);
    std::int32_t heartbeat_timeout_sec() const;
    /// While logged in, a heartbeat goes out every interval; 0 counts as one second.
    bool heartbeat_interval_sec(std::uint32_t value);
    std::int32_t heartbeat_interval_sec() const;
    bool max_snapshot_queue_size(std::uint32_t value);
    std::int32_t max_snapshot_queue_size() const;
    /// For snapshots requested afterwards. Held in 64 bits, so every value is taken.
    void snapshot_timeout_sec(std::uint32_t value);
    std::uint32_t snapshot_timeout_sec() const;

    void enable_latency_tracking(std::uint32_t report_interval_sec);
    void disable_latency_tracking();

    /// Process-wide: they apply to every data queue of every consumer.
    static void set_notify_queue_message_limit(std::uint64_t limit);
    static void set_notify_queue_time_limit_ms(std::int32_t milliseconds);

    // Delivery by topic-prefix callback. These fail with `Error` 8 once the collector is removed.

    /// `descriptor` receives the socket that turns readable while the callback has records.
    Error register_callback(const std::string& prefix, Collector::TopicCallback callback,
                            void* closure, std::int32_t source, std::uint64_t& descriptor);
    Error unregister_callback(const std::string& prefix, std::int32_t source);
    Error unregister_callback(std::uint64_t descriptor);

    /// Opens the process-wide log; "stdout" and "stderr" name the standard streams.
    static Error log_open(const std::string& path, bool append);

    /// Everything else of the consumer, for the C interface.
    QVConsumerImpl& impl() { return *m_impl; }
    const QVConsumerImpl& impl() const { return *m_impl; }

private:
    std::unique_ptr<QVConsumerImpl> m_impl;
};

/// Receives the log records converted for the host, in order. It only reads them.
using LogBatchHook = void (*)(const LogMessage* const* messages, std::size_t count);

/// Process-wide. Whoever installs `convert_log_batch` as the logger's sink sets the hook, both
/// under the mutex.
extern std::mutex log_hook_mutex;
extern LogBatchHook log_batch_hook;

/// A logger sink that hands each batch to `log_batch_hook`, when one is set, as `LogMessage`s.
/// Any thread, several at once. It never logs, since it is the log's own output.
void convert_log_batch(const brio::LogRecord* records, std::size_t count);

}  // namespace Corvane::Ravimore
