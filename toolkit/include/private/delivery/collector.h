#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brio/brio_thread.h"
#include "core/error.h"
#include "delivery/dataqueue.h"
#include "delivery/dispatcher.h"
#include "delivery/latencytracker.h"
#include "delivery/wakepipe.h"

namespace Corvane::Ravimore {

/// Delivery by callback. Its thread empties the data queues and puts each record in the queue of
/// the longest prefix of its topic that is registered for its source; a record that matches none
/// is dropped. The callbacks run on the thread that dispatches them, with no lock held.
/// Any thread, and any callback, may call any member but `start` and `dispatch`.
class Collector {
public:
    /// The payload is lent for the length of the call, and is null for a record that has none.
    using TopicCallback = void (*)(const std::string& topic, MD::MD_Message* payload,
                                   void* closure);

    Collector(std::vector<SourcedDataQueue> data_queues,
              std::shared_ptr<LatencyTracker> latency_tracker);
    /// Wakes and joins the thread, also one that has not reached its wait yet.
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    /// Starts the thread, from then on the only reader of the data queues, which must be open.
    /// Call it once, from the thread that owns the collector.
    Error start();

    /// `socket` turns readable when the callback has records waiting for `dispatch_fd`. The source
    /// is `live_source` or `recovery_source`.
    Error register_callback(const std::string& prefix, TopicCallback callback, void* closure,
                            std::int32_t source, std::uint64_t& socket);

    /// Records still waiting are dropped; a batch that is being dispatched runs to its end.
    Error unregister_callback(const std::string& prefix, std::int32_t source);
    Error unregister_callback(std::uint64_t socket);

    Error get_notify_socket(const std::string& prefix, std::int32_t source,
                            std::uint64_t& socket) const;

    /// Runs one callback over all of its waiting records.
    Error dispatch_fd(std::uint64_t socket);

    /// Waits, without limit when the timeout is negative, and does `dispatch_fd` for every socket
    /// that is readable. For one thread at a time.
    Error dispatch(std::int32_t timeout_ms) { return m_dispatcher.dispatch(timeout_ms); }

private:
    struct QueueInfo;
    using QueueInfoPtr = std::shared_ptr<QueueInfo>;
    using PrefixMap = std::map<std::string, QueueInfoPtr>;

    void poll_loop();
    void route(SourcedDataQueue& data_queue, ToolkitMessageDeque& batch);
    QueueInfoPtr find_queue_for_topic(const std::string& topic, std::int32_t source) const;
    QueueInfoPtr find_by_prefix(const std::string& prefix, std::int32_t source) const;
    QueueInfoPtr find_by_socket(std::uint64_t socket) const;
    Error remove(const QueueInfoPtr& entry);

    /// Empty for a source that does not exist. Needs the mutex.
    const PrefixMap& prefixes_of(std::int32_t source) const;

    std::vector<SourcedDataQueue> m_data_queues;
    std::shared_ptr<LatencyTracker> m_latency_tracker;

    /// Every registration is in `m_fd_queue_map`, in its source's prefix map and in the dispatcher.
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, QueueInfoPtr> m_fd_queue_map;
    std::array<PrefixMap, 2> m_prefix_maps;
    Dispatcher m_dispatcher;

    std::atomic<bool> m_running{true};
    WakePipe m_stop_pipe;
    brio::Thread m_poll_thread;
};

}  // namespace Corvane::Ravimore
