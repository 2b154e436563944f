/*
 * Receives the recovery stream of the server on an XSUB socket, and counts its updates per
 * one-time topic. Connection and subscription requests go through process_command to the shared
 * ServerConnection, with this channel's own log and error texts. Incoming frames are sorted by
 * their header: an update is decoded, counted and pushed to the notify queue, while an end marker
 * collects the count and goes to the callback. Updates and markers thus leave by different routes,
 * and the count in the marker tells its receiver how many updates were queued before it.
 */
#include "channels/recoverychannel.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <zmq_addon.hpp>

#include "brio/brio_logger.h"
#include "brio/utils/string.h"
#include "channels/records.h"
#include "wire/framelayouts.h"
#include "wire/frames.h"
#include "wire/servermessages.h"

namespace Corvane::Ravimore {

namespace {

constexpr std::string_view queue_failure = "Unable to create recovery notify queue";

}  // namespace

// The request texts are put together once, here, so that serving a request needs no formatting by
// id: for id 3 a disconnect is logged as "Disconnected recovery channel 3 from " and the address.
// The allocator is shared by all updates of this channel.
RecoveryChannel::RecoveryChannel(ServerMessageCallback on_server_message,
                                 ConnectionStateCallback on_connection_state, std::int32_t id,
                                 const ComponentFactories& factories)
    : ZmqComponent("RecoveryChannel", id, factories),
      SubscriptionRequests(this),
      m_server_message_callback(std::move(on_server_message)),
      m_allocator(make_allocator()),
      m_request_texts{
          .address_suffix = "",
          .connected = "Recovery channel connected to ",
          .connected_is_news = true,
          .connect_failure_line = "Can not connect to ",
          .connect_failure = "Can not connect to ",
          .disconnected = "Disconnected recovery channel " + std::to_string(m_id) + " from ",
          .disconnect_failure_line = "Can not disconnect from ",
          .disconnect_failure = "Can not disconnect to ",
          .subscription_changed = "Recovery channel " + std::to_string(m_id) + " ",
          // As hosts have long been answered here, where a subscriber answers `errc::transport`.
          .subscription_refused_code = errc::bad_argument},
      m_connection(
          m_factories, m_poller,
          {.socket_name = m_name + "RecoverySocket", .socket_type = ZMQ_XSUB, .options = {}},
          [this](zmq::multipart_t& frames) { handle_recovery_message(frames); },
          std::move(on_connection_state)) {}

RecoveryChannel::~RecoveryChannel() {
    BRIO_DEBUG(DEB_TRACE, "~RecoveryChannel()");
    // Stops before the members go, as the message handler given to m_connection uses this object.
    stop();
}

Error RecoveryChannel::setup() {
    // The queue opens before the connection, since every accepted update is pushed to it. If it
    // fails, no socket is created and the caller gets errc::no_descriptor.
    if (!m_notify_queue.open()) {
        log_panic_now(queue_failure);
        return {errc::no_descriptor, std::string(queue_failure)};
    }
    m_connection.open();
    return Error::NoError;
}

void RecoveryChannel::teardown() {
    m_connection.close();
}

Error RecoveryChannel::process_command(zmq::multipart_t& request, zmq::multipart_t& /*reply*/) {
    const ComponentRequest number = request_number(request);
    // Asks the connection first, so that an unknown request is reported as such and not as one
    // with too few arguments.
    if (!ServerConnection::serves(number)) {
        return unknown_request(request, "RecoveryChannel", "command");
    }
    if (request.size() <= request_frames::address) return wrong_number_of_args(request);
    return m_connection.serve(number, request[request_frames::address], m_request_texts);
}

void RecoveryChannel::handle_recovery_message(const zmq::multipart_t& frames) {
    if (frames.size() < recovery_frames::minimum_frames) {
        BRIO_ERROR("Received message with too few frames: " << dump_frames(frames));
        return;
    }
    // A header cut short still names its type; only an empty one names nothing.
    if (!read_update_header(m_metadata, frames[recovery_frames::header])) {
        BRIO_ERROR("Received message with bad metadata");
        return;
    }
    // The header now lies in m_metadata, which handle_end_marker reads again, so it must be read
    // before this branch. Any type other than RECOVERY_UPDATE takes the second path and is dropped
    // there if it yields no end marker.
    if (RecoveryMessageType{m_metadata.type} == RecoveryMessageType::RECOVERY_UPDATE) {
        handle_update(frames);
    } else {
        handle_end_marker(frames);
    }
}

void RecoveryChannel::handle_update(const zmq::multipart_t& frames) {
    const std::string_view topic = frames[recovery_frames::topic].to_string_view();
    // A topic of exactly this length is refused too, so at least one character follows the
    // one-time topic.
    if (topic.size() <= one_time_topic_length) {
        BRIO_ERROR("Recovery message with topic "
                   << brio::escape_controls(topic)
                   << " contained subscribed topic with too few characters: expected at least "
                   << one_time_topic_length << ", actual: " << topic.size());
        return;
    }
    // A view into the frame, valid while frames lives; the map is searched with it without
    // building a string.
    const std::string_view one_time_topic = topic.substr(0, one_time_topic_length);

    auto message = std::make_unique<ToolkitMessage>();
    message->topic = topic.substr(one_time_prefix_length);
    // An update that holds no record is still one of those the server counts.
    decode_payload(*message, frames[recovery_frames::body], m_allocator);

    // The first update of a one-time topic starts its count at 1. After three updates the entry
    // holds 3, whether or not their bodies could be decoded.
    if (auto count = m_message_counts.find(one_time_topic); count != m_message_counts.end()) {
        ++count->second;
    } else {
        m_message_counts.emplace(one_time_topic, 1);
    }
    m_notify_queue.push(std::move(message));
}

void RecoveryChannel::handle_end_marker(const zmq::multipart_t& frames) {
    // Logs why when the frames hold no end marker, also for a type that this channel lacks.
    auto marker = std::dynamic_pointer_cast<ServerMessages::RecoveryComplete>(
        create_recovery_message(m_metadata, frames));
    if (!marker) {
        BRIO_DEBUG(DEB_TRACE, "Bad message from server: " << dump_frames(frames));
        return;
    }
    // Erasing the entry lets a later recovery under the same one-time topic count from 1 again.
    // When no update came before the marker there is no entry, and m_actual_message_count keeps
    // the value it was created with.
    if (auto count = m_message_counts.find(marker->m_topic); count != m_message_counts.end()) {
        marker->m_actual_message_count = count->second;
        m_message_counts.erase(count);
    }
    if (m_server_message_callback) m_server_message_callback(marker);
}

}  // namespace Corvane::Ravimore
