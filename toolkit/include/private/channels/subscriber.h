#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "channels/callbacks.h"
#include "channels/serverconnection.h"
#include "channels/zmqcomponent.h"
#include "wire/messagemetadata.h"

namespace Corvane::Ravimore {

class LatencyTracker;

/// Modulo the number of workers, this decides which of them an instrument topic belongs to. It is
/// written out, not taken from a library that may change it, so that a topic goes to the same
/// worker in every build.
std::uint64_t worker_hash(std::string_view key);

/// Receives one broadcast port and deals its frame sets out to the workers, all those of one
/// instrument to the same worker, as [worker index][the frames][receive time]; a snapshot marker
/// goes to every worker.
///
/// Takes `connect` and `disconnect`, to whose host it appends its port, `subscribe` and
/// `unsubscribe`. A worker connected to `pub_address` before such a request misses nothing after
/// it. The connection-state callback is called on a thread of the subscriber's own, and on its
/// component thread when it disconnects.
class Subscriber final : public ZmqComponent, public SubscriptionRequests {
public:
    /// `worker_count` is at least 1. A `high_water_mark` other than 0 drops what exceeds it.
    Subscriber(ConnectionStateCallback on_connection_state, std::int32_t id, std::uint16_t port,
               std::uint64_t worker_count, std::int32_t high_water_mark,
               const ComponentFactories& factories,
               std::shared_ptr<LatencyTracker> latency_tracker);
    ~Subscriber() override;

    /// Where the workers connect. It never changes.
    const std::string& pub_address() const { return m_pub_address; }

private:
    Error setup() override;
    void teardown() override;
    Error process_command(zmq::multipart_t& request, zmq::multipart_t& reply) override;

    void take_in_workers();

    void handle_streaming_message(zmq::multipart_t& frames);
    void send_to_all_workers(zmq::multipart_t& frames, std::int64_t receive_time);
    bool send_to_worker(std::uint64_t index, zmq::multipart_t& frames, std::int64_t receive_time);

    const std::uint16_t m_port;
    const std::string m_pub_address;
    const std::uint64_t m_worker_count;
    const std::int32_t m_hwm;
    const std::shared_ptr<LatencyTracker> m_latency_tracker;
    const ServerConnection::RequestTexts m_request_texts;
    ServerConnection m_connection;

    // The component thread's own.
    std::shared_ptr<kpo::ISocket> m_pub_socket;
    /// The header of the frame set being routed.
    MessageMetadata m_metadata;
};

}  // namespace Corvane::Ravimore
