#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "channels/callbacks.h"
#include "channels/records.h"
#include "channels/snapshotgate.h"
#include "channels/zmqcomponent.h"
#include "delivery/dataqueue.h"
#include "delivery/notifyqueue.h"
#include "md/md_message.h"
#include "wire/messagemetadata.h"

namespace Corvane::Ravimore {

class LatencyTracker;

/// Decodes its share of the subscribers' updates into its data queue, in the order they came, and
/// hands their snapshot markers to the server-message callback. Takes `connect` and `disconnect`,
/// with a subscriber's `pub_address`, and the three snapshot requests. The callbacks are called on
/// the component thread.
///
/// `start` fails when the data queue cannot be opened. The queue is the host's to read from any
/// thread once `start` has succeeded, also after `stop`.
class Worker final : public ZmqComponent, public SnapshotRequests, public IDataQueue {
public:
    /// `id` is the index by which the subscribers address this worker.
    Worker(ServerMessageCallback on_server_message, SnapshotCompleteCallback on_snapshot_complete,
           std::int32_t id, std::int32_t high_water_mark, const ComponentFactories& factories,
           std::shared_ptr<LatencyTracker> latency_tracker);
    ~Worker() override;

    std::uint64_t get_socket() override { return m_notify_queue.get_socket(); }
    bool swap(ToolkitMessageDeque& batch) override { return m_notify_queue.swap(batch); }

private:
    Error setup() override;
    void teardown() override;
    Error process_command(zmq::multipart_t& request, zmq::multipart_t& reply) override;

    Error change_connection(const zmq::multipart_t& request);
    Error hold_updates_for_snapshot(const zmq::multipart_t& request);
    Error give_up_snapshot(const zmq::multipart_t& request);
    void complete_snapshot(const zmq::multipart_t& request);

    void handle_streaming_message(zmq::multipart_t& frames);
    void handle_live_update(const zmq::multipart_t& frames);
    void handle_snapshot_update(const zmq::multipart_t& frames);
    void handle_marker(zmq::multipart_t& frames);
    /// Null, after saying why, when the body holds no record.
    std::unique_ptr<ToolkitMessage> decode(std::string_view topic, const zmq::message_t& body);

    const ServerMessageCallback m_server_message_callback;
    const SnapshotCompleteCallback m_snapshot_complete_callback;
    const std::int32_t m_hwm;
    const std::shared_ptr<LatencyTracker> m_latency_tracker;
    RecordPools m_pools;
    NotifyQueue m_notify_queue;

    // The component thread's own.
    std::shared_ptr<kpo::ISocket> m_socket;
    SnapshotGate m_gate;
    TopicFields m_topic_fields;
    /// Of the frame set being handled.
    MessageMetadata m_metadata;
    std::int64_t m_receive_time = 0;
};

}  // namespace Corvane::Ravimore
