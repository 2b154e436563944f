#include "channels/subscriber.h"

#include <exception>
#include <string>
#include <utility>

#include <zmq_addon.hpp>

#include "brio/brio_logger.h"
#include "brio/utils/string.h"
#include "channels/records.h"
#include "core/clock.h"
#include "delivery/latencytracker.h"
#include "wire/framelayouts.h"
#include "wire/frames.h"

namespace Corvane::Ravimore {

namespace {

/// Sends one part of a message whose first part is out. ZeroMQ cannot take back a message part
/// way, and would append the next frame set to it; so a part that fails is sent once more. A
/// publisher never blocks and fails a second time only once its context is ending, when nothing
/// more goes out on it. Throws what the second failure throws.
bool send_part(kpo::ISocket& socket, zmq::message_t& frame, int more) {
    bool sent = false;
    try {
        sent = socket.send(frame, more);
    } catch (const zmq::error_t& error) {
        BRIO_ERROR("Unable to send part of a frame set, sending it again: " << error.what());
    }
    return sent || socket.send(frame, more);
}

constexpr std::uint64_t hash_multiplier = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t hash_increment = 0xe6546b64ULL;
constexpr int hash_shift = 47;

}  // namespace

std::uint64_t worker_hash(std::string_view key) {
    std::uint64_t seed = 0;
    for (const char c : key) {
        std::uint64_t k =
            static_cast<std::uint64_t>(static_cast<unsigned char>(c)) * hash_multiplier;
        k ^= k >> hash_shift;
        k *= hash_multiplier;
        seed ^= k;
        seed *= hash_multiplier;
        seed += hash_increment;
    }
    return seed;
}

Subscriber::Subscriber(ConnectionStateCallback on_connection_state, std::int32_t id,
                       std::uint16_t port, std::uint64_t worker_count, std::int32_t high_water_mark,
                       const ComponentFactories& factories,
                       std::shared_ptr<LatencyTracker> latency_tracker)
    : ZmqComponent("Subscriber", id, factories),
      SubscriptionRequests(this),
      m_port(port),
      m_pub_address("inproc://" + m_name + "PubAddr"),
      m_worker_count(worker_count == 0 ? 1 : worker_count),
      m_hwm(high_water_mark),
      m_latency_tracker(std::move(latency_tracker)),
      m_request_texts{
          // Appended, as g++ 12 wrongly sees an overlap in adding the number to the literal.
          .address_suffix = std::string(":").append(std::to_string(m_port)),
          .connected = "Connected subscriber " + std::to_string(m_id) + " to ",
          .connect_failure_line = "Unable to connect subscriber " + std::to_string(m_id) + " to ",
          .connect_failure = "Unable to connect subscriber to ",
          .disconnected = "Disconnected subscriber " + std::to_string(m_id) + " from ",
          .disconnect_failure_line =
              "Unable to disconnect subscriber " + std::to_string(m_id) + " from ",
          .disconnect_failure = "Unable to disconnect subscriber from ",
          .subscription_changed =
              "Subscriber " + std::to_string(m_id) + " (port " + std::to_string(m_port) + ") ",
          .subscription_refused_code = errc::transport},
      m_connection(
          m_factories, m_poller,
          {.socket_name = m_name + "SubSocket",
           .socket_type = ZMQ_XSUB,
           .options = {{ZMQ_LINGER, 0}, {ZMQ_RCVHWM, m_hwm}, {ZMQ_SNDHWM, m_hwm}},
           .monitor_failure = "Unable to start connection monitor for new subscriber: "},
          [this](zmq::multipart_t& frames) { handle_streaming_message(frames); },
          std::move(on_connection_state)) {}

Subscriber::~Subscriber() {
    BRIO_DEBUG(DEB_TRACE, "~Subscriber()");
    stop();
}

Error Subscriber::setup() {
    m_pub_socket = m_factories.socket_factory->create(ZMQ_PUB);
    kpo::set_int_option(*m_pub_socket, ZMQ_LINGER, 0);
    kpo::set_int_option(*m_pub_socket, ZMQ_RCVHWM, m_hwm);
    kpo::set_int_option(*m_pub_socket, ZMQ_SNDHWM, m_hwm);
    m_connection.open();
    m_pub_socket->bind(m_pub_address);
    return Error::NoError;
}

void Subscriber::teardown() {
    m_connection.close();
    if (m_pub_socket) m_pub_socket->close();
}

Error Subscriber::process_command(zmq::multipart_t& request, zmq::multipart_t& /*reply*/) {
    const ComponentRequest number = request_number(request);
    if (!ServerConnection::serves(number)) return unknown_request(request, "Subscriber");
    if (request.size() <= request_frames::address) return wrong_number_of_args(request);
    if (number == ComponentRequest::CONNECT || number == ComponentRequest::SUBSCRIBE) {
        take_in_workers();
    }
    return m_connection.serve(number, request[request_frames::address], m_request_texts);
}

// A worker that connects hands its subscription to the publisher, which takes it in when it next
// looks, and drops what it publishes until then. Looking now, before any record can come, means
// that every worker connected by the time of this request gets its share from the first record.
void Subscriber::take_in_workers() {
    try {
        (void)kpo::get_int_option(*m_pub_socket, ZMQ_EVENTS);
    } catch (const std::exception& error) {
        BRIO_ERROR("Unable to take in workers for " << m_name << ": " << error.what());
    }
}

// Every record of the port passes here: the frames are moved on, never copied, and nothing is
// formatted unless a frame set is dropped.
void Subscriber::handle_streaming_message(zmq::multipart_t& frames) {
    if (frames.size() < BroadcastFrames::minimum_frames) {
        BRIO_DEBUG(DEB_TRACE, "Received message with too few frames: " << dump_frames(frames));
        return;
    }
    if (!read_update_header(m_metadata, frames[BroadcastFrames::header])) {
        BRIO_DEBUG(DEB_TRACE, "Received message with bad metadata: " << dump_frames(frames));
        return;
    }
    const auto receive_time = static_cast<std::int64_t>(now_ns());
    if (m_latency_tracker) {
        m_latency_tracker->update(LatencyStage::SUBSCRIBER, m_metadata.timestamp,
                                  static_cast<std::uint64_t>(receive_time));
    }

    const auto type = StreamingMessageType{m_metadata.type};
    if (type == StreamingMessageType::SNAPSHOT_COMPLETE) {
        send_to_all_workers(frames, receive_time);
        return;
    }
    std::string_view key(frames[BroadcastFrames::topic].data<char>(),
                         frames[BroadcastFrames::topic].size());
    // A snapshot update travels under its one-time topic, but belongs with its instrument's
    // live updates.
    if (type == StreamingMessageType::SNAPSHOT_UPDATE && key.size() > one_time_prefix_length) {
        key.remove_prefix(one_time_prefix_length);
    }
    send_to_worker(worker_hash(key) % m_worker_count, frames, receive_time);
}

void Subscriber::send_to_all_workers(zmq::multipart_t& frames, std::int64_t receive_time) {
    for (std::uint64_t index = 0; index + 1 < m_worker_count; ++index) {
        zmq::multipart_t copy = frames.clone();
        send_to_worker(index, copy, receive_time);
    }
    send_to_worker(m_worker_count - 1, frames, receive_time);
}

// A publisher never blocks: at the high-water mark it drops the frame set for that worker. The
// index and the receive time go out from the stack around the frames, which are sent where they
// lie: adding either to the frame set would cost the set a frame of its own for every record.
bool Subscriber::send_to_worker(std::uint64_t index, zmq::multipart_t& frames,
                                std::int64_t receive_time) {
    try {
        zmq::message_t time_frame(&receive_time, sizeof receive_time);
        bool sent = m_pub_socket->send(&index, sizeof index, ZMQ_SNDMORE) == sizeof index;
        for (auto frame = frames.begin(); sent && frame != frames.end(); ++frame) {
            sent = send_part(*m_pub_socket, *frame, ZMQ_SNDMORE);
        }
        sent = sent && send_part(*m_pub_socket, time_frame, 0);
        frames.clear();
        return sent;
    } catch (const std::exception& error) {
        frames.clear();
        BRIO_ERROR("Unable to send to worker " << index << " from " << m_name << ": "
                                               << error.what());
        return false;
    }
}

}  // namespace Corvane::Ravimore
