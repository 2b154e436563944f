/*
 * Takes one worker's share of the records that the subscribers publish and turns them into
 * messages on a notify queue for the consumer. Requests and records are handled on the component's
 * one thread, so the snapshot gate and the fields for the current record are used without a lock.
 * A live update goes straight to the queue unless the gate holds it back for a pending snapshot of
 * its instrument; completing that snapshot releases what was held. Other messages go to the server
 * message callback. The header and receive time of the current record are kept in members, which
 * must be set before a handler or `decode` runs.
 */
#include "channels/worker.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include <zmq_addon.hpp>

#include "brio/brio_logger.h"
#include "brio/utils/string.h"
#include "channels/records.h"
#include "channels/serverconnection.h"
#include "delivery/latencytracker.h"
#include "wire/framelayouts.h"
#include "wire/frames.h"
#include "wire/servermessages.h"

namespace Corvane::Ravimore {

namespace {

constexpr std::string_view queue_failure = "Unable to create worker notify queue";

// The view points into the frame and must not outlive it.
std::string_view frame_text(const zmq::message_t& frame) {
    return {frame.data<char>(), frame.size()};
}

/// Little-endian, as the subscribers write it; a frame cut short is read as far as it goes.
std::int64_t read_receive_time(const zmq::message_t& frame) {
    std::int64_t time = 0;
    // Starts from zero and copies 8 bytes at most: a frame of 4 bytes fills the low half, and an
    // empty one gives 0.
    std::memcpy(&time, frame.data(), std::min(frame.size(), sizeof time));
    return time;
}

}  // namespace

Worker::Worker(ServerMessageCallback on_server_message,
               SnapshotCompleteCallback on_snapshot_complete, std::int32_t id,
               std::int32_t high_water_mark, const ComponentFactories& factories,
               std::shared_ptr<LatencyTracker> latency_tracker)
    : ZmqComponent("Worker", id, factories),
      SnapshotRequests(this),
      m_server_message_callback(std::move(on_server_message)),
      m_snapshot_complete_callback(std::move(on_snapshot_complete)),
      m_hwm(high_water_mark),
      m_latency_tracker(std::move(latency_tracker)) {}

Worker::~Worker() {
    BRIO_DEBUG(DEB_TRACE, "~Worker()");
    // The thread calls this class's `setup`, `process_command` and `teardown`, so it has to end
    // before the members go; the stop in the base destructor would come too late.
    stop();
}

Error Worker::setup() {
    // A queue that cannot be opened is never handed out: the consumer is not created.
    if (!m_notify_queue.open()) {
        log_panic_now(queue_failure);
        return {errc::no_descriptor, std::string(queue_failure)};
    }
    m_socket = m_factories.socket_factory->create(ZMQ_SUB);
    // The subscribers put the index first, so the filter lets through this worker's share only.
    const std::int32_t index = m_id;
    // ZeroMQ compares a filter with the start of the first frame. Subscribers send the index as 8
    // bytes and the filter has 4: for worker 3 it is 03 00 00 00, which begins 03 00 00 00 00 00
    // 00 00.
    m_socket->setsockopt(ZMQ_SUBSCRIBE, &index, sizeof index);
    kpo::set_int_option(*m_socket, ZMQ_LINGER, 0);
    // ZeroMQ applies a high-water mark to connections made afterwards, so both are set here,
    // before a CONNECT request can come.
    kpo::set_int_option(*m_socket, ZMQ_RCVHWM, m_hwm);
    kpo::set_int_option(*m_socket, ZMQ_SNDHWM, m_hwm);
    add_socket(m_name + "SubSocket", m_socket,
               [this](zmq::multipart_t& frames) { handle_streaming_message(frames); });
    return Error::NoError;
}

void Worker::teardown() {
    // There is no socket if `setup` ended early, and teardown runs in that case too.
    if (m_socket) m_socket->close();
}

Error Worker::process_command(zmq::multipart_t& request, zmq::multipart_t& /*reply*/) {
    switch (request_number(request)) {
        case ComponentRequest::CONNECT:
        case ComponentRequest::DISCONNECT: return change_connection(request);
        // No error is returned even if the snapshot fails: the request is sent without asking for
        // an answer, and the callback gets the outcome.
        case ComponentRequest::SNAPSHOT_COMPLETE: complete_snapshot(request); return Error::NoError;
        case ComponentRequest::SET_PENDING_SNAPSHOTS: return hold_updates_for_snapshot(request);
        case ComponentRequest::UNSET_PENDING_SNAPSHOTS: return give_up_snapshot(request);
        default: return unknown_request(request, "Worker");
    }
}

Error Worker::change_connection(const zmq::multipart_t& request) {
    if (request.size() <= request_frames::address) return wrong_number_of_args(request);
    const std::string address = text_before_nul(request[request_frames::address]);
    // Caught here because the base class would answer with errc::failed, where a socket error is
    // to be told apart as errc::transport.
    try {
        if (request_number(request) == ComponentRequest::CONNECT) {
            m_socket->connect(address);
        } else {
            m_socket->disconnect(address);
        }
    } catch (const std::exception& error) {
        // A failed disconnect is reported in the same words as a failed connect.
        BRIO_ERROR("Worker unable to connect to " << address << ": " << error.what());
        return {errc::transport, "Worker unable to connect to " + address};
    }
    return Error::NoError;
}

Error Worker::hold_updates_for_snapshot(const zmq::multipart_t& request) {
    // The limit is the last argument sent, so if it is there, both topics before it are there as
    // well.
    if (request.size() <= request_frames::queue_limit) return wrong_number_of_args(request);
    const zmq::message_t& limit_frame = request[request_frames::queue_limit];
    std::int32_t limit = 0;
    // The size is tested before the copy, which would otherwise read past the end of a shorter
    // frame.
    if (limit_frame.size() != sizeof limit) {
        return {errc::bad_argument, "Queue limit of " + std::to_string(limit_frame.size()) +
                                        " bytes sent to " + m_name};
    }
    std::memcpy(&limit, limit_frame.data(), sizeof limit);
    return m_gate.set_pending(std::string(frame_text(request[request_frames::one_time_topic])),
                              std::string(frame_text(request[request_frames::snapshot_topic])),
                              static_cast<std::uint32_t>(limit));
}

Error Worker::give_up_snapshot(const zmq::multipart_t& request) {
    if (request.size() <= request_frames::one_time_topic) return wrong_number_of_args(request);
    m_gate.unset_pending(std::string(frame_text(request[request_frames::one_time_topic])));
    return Error::NoError;
}

// Not answered: the outcome goes to the callback, which the engine awaits from every worker.
void Worker::complete_snapshot(const zmq::multipart_t& request) {
    SnapshotGate::Completion completion;
    if (request.size() <= request_frames::one_time_topic) {
        completion.result = {errc::bad_argument, "Wrong number of args to SNAPSHOT_COMPLETE: " +
                                                     std::to_string(request.size())};
    } else {
        completion =
            m_gate.complete(std::string(frame_text(request[request_frames::one_time_topic])));
    }
    // Queued before the callback runs, so whoever is told of the completion finds the held updates
    // already in the queue. Live updates that arrive later line up behind them, as this same
    // thread handles them.
    for (auto& update : completion.released) m_notify_queue.push(std::move(update));
    // Called on failure too, with the error in the result; if the request had too few frames,
    // nothing was released and the gate was left as it was.
    if (m_snapshot_complete_callback) {
        m_snapshot_complete_callback(completion.topic, completion.snapshot_count,
                                     completion.result);
    }
}

// Every record of this worker's share passes here: it is decoded once and moved into the data
// queue, and nothing is formatted unless a frame set is dropped.
void Worker::handle_streaming_message(zmq::multipart_t& frames) {
    if (frames.size() < WorkerFrames::minimum_frames) {
        BRIO_DEBUG(DEB_TRACE, "Received message with too few frames: " << dump_frames(frames));
        return;
    }
    if (!read_update_header(m_metadata, frames[WorkerFrames::header])) {
        BRIO_DEBUG(DEB_TRACE, "Received message with bad metadata: " << dump_frames(frames));
        return;
    }
    // The subscriber sends the time after all other frames, so it is found from the end, whatever
    // number of frames the record has.
    m_receive_time = read_receive_time(frames[frames.size() - 1]);
    if (m_latency_tracker) {
        m_latency_tracker->update(LatencyStage::WORKER, m_metadata.timestamp,
                                  static_cast<std::uint64_t>(m_receive_time));
    }
    switch (StreamingMessageType{m_metadata.type}) {
        case StreamingMessageType::STREAMING_UPDATE: return handle_live_update(frames);
        case StreamingMessageType::SNAPSHOT_UPDATE: return handle_snapshot_update(frames);
        // Takes any type that is not an update, unknown ones included; whether the frames form a
        // message is settled when the marker is read.
        default: return handle_marker(frames);
    }
}

void Worker::handle_live_update(const zmq::multipart_t& frames) {
    // The check made for all types does not promise a body frame, so each kind of update tests for
    // its own number of frames.
    if (frames.size() < WorkerFrames::live_update_frames) {
        BRIO_DEBUG(DEB_TRACE, "Received message with too few frames: " << dump_frames(frames));
        return;
    }
    auto message = decode(frame_text(frames[WorkerFrames::topic]), frames[WorkerFrames::live_body]);
    if (!message) return;
    if (!m_topic_fields.assign(*message, m_metadata.version)) {
        BRIO_ERROR("Cannot parse message topic: " << brio::escape_controls(message->topic));
        return;
    }
    // Stamped before the update may be held, so that one released later carries the time as well.
    message->data->update(field_id::MSG_GENESIS, static_cast<std::int64_t>(m_metadata.timestamp));
    // With no snapshot pending, a live update is spared the search by instrument.
    if (!m_gate.empty()) {
        if (HeldUpdates* held = m_gate.find_for_instrument(message->topic)) {
            // Kept off the queue until the snapshot completes. Snapshot updates are queued as they
            // come, so the consumer gets them ahead of these.
            held->push(std::move(message));
            return;
        }
    }
    m_notify_queue.push(std::move(message));
}

void Worker::handle_snapshot_update(const zmq::multipart_t& frames) {
    if (frames.size() < WorkerFrames::snapshot_update_frames) {
        BRIO_DEBUG(DEB_TRACE, "Received message with too few frames: " << dump_frames(frames));
        return;
    }
    const std::string_view topic = frame_text(frames[WorkerFrames::snapshot_topic]);
    // Taking a substring that starts past the end throws, so a topic shorter than the prefix is
    // dropped first. One of exactly the prefix length passes and leaves an empty instrument topic.
    if (topic.size() < one_time_prefix_length) {
        BRIO_ERROR("Snapshot update with topic "
                   << brio::escape_controls(frame_text(frames[WorkerFrames::topic]))
                   << " contained subscribed topic with too few characters: expected at least "
                   << one_time_topic_length << ", actual: " << topic.size());
        return;
    }
    // One that comes after its snapshot has completed, or was given up, is not wanted.
    HeldUpdates* snapshot = m_gate.find_for_one_time_topic(topic.substr(0, one_time_topic_length));
    // The search comes before decoding, so an unwanted update costs no more than this.
    if (snapshot == nullptr) return;

    auto message =
        decode(topic.substr(one_time_prefix_length), frames[WorkerFrames::snapshot_body]);
    if (!message) return;
    if (!m_topic_fields.assign(*message, m_metadata.version)) {
        BRIO_ERROR("Could not assign topic fields");
        return;
    }
    // Acceptance is asked for while the message still owns its record; a message that is refused
    // is freed on return.
    if (snapshot->accept_snapshot(*message->data)) m_notify_queue.push(std::move(message));
}

void Worker::handle_marker(zmq::multipart_t& frames) {
    static_assert(WorkerFrames::index == 0);
    frames.pop();  // The worker index, which the server's messages do not have.
    // Read afresh: a marker needs its whole header, where an update makes do with its first byte.
    auto marker = create_server_message(frames, ServerMessages::STREAMING);
    if (!marker) {
        BRIO_DEBUG(DEB_TRACE, "Bad message from server: " << dump_frames(frames));
        return;
    }
    if (m_server_message_callback) m_server_message_callback(marker);
}

std::unique_ptr<ToolkitMessage> Worker::decode(std::string_view topic, const zmq::message_t& body) {
    auto message = std::make_unique<ToolkitMessage>();
    message->topic = topic;
    message->server_time_ns = static_cast<std::int64_t>(m_metadata.timestamp);
    message->receive_time_ns = m_receive_time;
    decode_payload(*message, body, m_pools.next());
    // A body that gives no record yields null, and both callers then drop the update.
    if (!message->data) {
        BRIO_DEBUG(DEB_TRACE,
                   "Received update without a record for " << brio::escape_controls(topic));
        return nullptr;
    }
    return message;
}

}  // namespace Corvane::Ravimore
