/*
 * Reads the server messages from their frames and writes them as log text. Each parse runs its
 * base's parse first, then reads its own frames by index and stops at the first one that fails, so
 * an object whose parse returned false may be partly filled. Each toString extends its base's text
 * in the same way. The permission and configuration responses carry some frames only on success,
 * so both parse and toString ask is_ok() before touching them.
 */
#include "wire/servermessages.h"

#include <ostream>
#include <utility>

#include <zmq_addon.hpp>

#include "brio/brio_logger.h"
#include "brio/utils/string.h"
#include "core/clock.h"
#include "wire/framelayouts.h"

namespace Corvane::Ravimore::ServerMessages {
namespace {

// The leading space lets the pieces be joined without separators: the label "port" and the value
// "80" give " port [80]".
std::string labelled(const std::string& label, const std::string& value) {
    return " " + label + " [" + value + "]";
}

// The port and the message counts are narrower than this parameter and widen to it, so they print
// as numbers.
std::string labelled(const std::string& label, std::uint64_t value) {
    return labelled(label, std::to_string(value));
}

std::string labelled(const std::string& label, const Uuid& value) {
    return labelled(label, value.to_string());
}

// Bytes may hold any value, so they are shown in hex.
std::string labelled(const std::string& label, const Bytes& value) {
    return labelled(label, toHex(value));
}

std::string channel_name(Channel channel) {
    if (channel == STREAMING) return "streaming";
    return channel == CONTROL ? "control" : "recovery";
}

/// Only the form with dashes and without braces, which is the one that has this length.
bool is_uuid_text(const std::string& text) {
    // That is 32 hex digits and 4 dashes; braces would make it 38, and leaving out the dashes 32.
    // The length says nothing about the characters, so the text must also parse.
    constexpr std::size_t dashed_length = 36;
    return text.size() == dashed_length && Uuid::parse(text).has_value();
}

// Both snapshot messages carry these two frames at the same places. The request id may already be
// overwritten when reading the topic fails.
bool read_snapshot_subject(const zmq::multipart_t& frames, Uuid& request_id,
                           std::string& one_time_topic) {
    return read_uuid_frame(frames, BroadcastFrames::marker_request_id, request_id) &&
           read_string_frame(frames, BroadcastFrames::marker_one_time_topic, one_time_topic);
}

std::string snapshot_subject_text(const Uuid& request_id, const std::string& one_time_topic) {
    return labelled("request id", request_id) + labelled("one time topic", one_time_topic);
}

}  // namespace

// The time of construction stands until parse replaces it with the one from the header.
ServerMessage::ServerMessage(Channel channel, std::uint8_t type)
    : m_channel(channel), m_type(type), m_timestamp(now_ns()) {}

ServerMessage::ServerMessage(StreamingMessageType type)
    : ServerMessage(STREAMING, static_cast<std::uint8_t>(type)) {}

ServerMessage::ServerMessage(ControlMessageType type)
    : ServerMessage(CONTROL, static_cast<std::uint8_t>(type)) {}

ServerMessage::ServerMessage(RecoveryMessageType type)
    : ServerMessage(RECOVERY, static_cast<std::uint8_t>(type)) {}

ServerMessage::~ServerMessage() = default;

// The type from the header replaces the one set at construction, but the channel stays. This
// cannot fail, so a derived parse that fails does so on its own frames.
bool ServerMessage::parse(const MessageMetadata& header, const zmq::multipart_t& /*frames*/) {
    m_version = header.version;
    m_type = header.type;
    m_timestamp = header.timestamp;
    return true;
}

std::string ServerMessage::toString() const {
    // Labelled parts bring their own leading space but the channel name does not, so one is added:
    // " version [1] control type [HEARTBEAT] timestamp [5]".
    return labelled("version", m_version) + " " + channel_name(m_channel) +
           labelled("type", message_type_name(m_type, m_channel)) +
           labelled("timestamp", m_timestamp);
}

std::ostream& operator<<(std::ostream& out, const ServerMessage& message) {
    // Topics, reasons and error messages come off the wire, so control characters are escaped over
    // the whole text to keep them from breaking up the log. The text starts with a space, which
    // sets it off from the opening brace.
    return out << "{" << brio::escape_controls(message.toString()) << " }";
}

MessageWithTopic::~MessageWithTopic() = default;

// The broadcast and the recovery channels put the topic in the same place.
static_assert(BroadcastFrames::topic == recovery_frames::topic);

// Recovery messages are read through here as well, which the assertion above makes possible.
bool MessageWithTopic::parse(const MessageMetadata& header, const zmq::multipart_t& frames) {
    return ServerMessage::parse(header, frames) &&
           read_string_frame(frames, BroadcastFrames::topic, m_topic);
}

std::string MessageWithTopic::toString() const {
    return ServerMessage::toString() + labelled("topic", m_topic);
}

// The topic is taken by value and moved, so a caller that gives up its string pays for no copy.
SnapshotComplete::SnapshotComplete(const Uuid& request_id, std::string one_time_topic,
                                   std::uint32_t message_count)
    : MessageWithTopic(StreamingMessageType::SNAPSHOT_COMPLETE),
      m_request_id(request_id),
      m_one_time_topic(std::move(one_time_topic)),
      m_message_count(message_count) {}

// The marker frames come after the topic that the base reads; the count is the last to be read, so
// a message cut short before it is refused.
bool SnapshotComplete::parse(const MessageMetadata& header, const zmq::multipart_t& frames) {
    return MessageWithTopic::parse(header, frames) &&
           read_snapshot_subject(frames, m_request_id, m_one_time_topic) &&
           read_uint32_frame(frames, BroadcastFrames::marker_message_count, m_message_count);
}

std::string SnapshotComplete::toString() const {
    return MessageWithTopic::toString() + snapshot_subject_text(m_request_id, m_one_time_topic) +
           labelled("message count", m_message_count);
}

SnapshotError::SnapshotError(const Uuid& request_id, std::string one_time_topic,
                             std::string error_message)
    : MessageWithTopic(StreamingMessageType::SNAPSHOT_ERROR),
      m_request_id(request_id),
      m_one_time_topic(std::move(one_time_topic)),
      m_error_message(std::move(error_message)) {}

bool SnapshotError::parse(const MessageMetadata& header, const zmq::multipart_t& frames) {
    return MessageWithTopic::parse(header, frames) &&
           read_snapshot_subject(frames, m_request_id, m_one_time_topic) &&
           read_string_frame(frames, BroadcastFrames::marker_error_message, m_error_message);
}

std::string SnapshotError::toString() const {
    return MessageWithTopic::toString() + snapshot_subject_text(m_request_id, m_one_time_topic) +
           labelled("error message", m_error_message);
}

bool RecoveryComplete::parse(const MessageMetadata& header, const zmq::multipart_t& frames) {
    if (!MessageWithTopic::parse(header, frames)) return false;
    // The topic was read by the base just above and is checked before the count, so a message with
    // a bad topic is refused whatever its count.
    if (!is_uuid_text(m_topic)) {
        BRIO_ERROR("RecoveryComplete topic " << brio::escape_controls(m_topic)
                                             << " is not a valid uuid");
        return false;
    }
    // Only the expected count comes from the wire. The actual count is not touched here, though
    // toString prints the two side by side.
    return read_uint32_frame(frames, recovery_frames::expected_count, m_expected_message_count);
}

std::string RecoveryComplete::toString() const {
    return MessageWithTopic::toString() +
           labelled("expected message count", m_expected_message_count) +
           labelled("actual message count", m_actual_message_count);
}

ErrorableResponse::~ErrorableResponse() = default;

// Derived classes that branch on is_ok() do so after this has succeeded, once the response code
// and key are filled in.
bool ErrorableResponse::parse(const MessageMetadata& header, const zmq::multipart_t& frames) {
    return ServerMessage::parse(header, frames) &&
           read_string_frame(frames, control_frames::response_code, m_response_code) &&
           read_string_frame(frames, control_frames::response_key, m_response_key);
}

std::string ErrorableResponse::toString() const {
    return ServerMessage::toString() + labelled("response code", m_response_code) +
           labelled("response key", m_response_key);
}

template <ControlMessageType Type>
bool ResponseById<Type>::parse(const MessageMetadata& header, const zmq::multipart_t& frames) {
    return ErrorableResponse::parse(header, frames) &&
           read_uuid_frame(frames, control_frames::request_id, m_request_id);
}

template <ControlMessageType Type>
std::string ResponseById<Type>::toString() const {
    return ErrorableResponse::toString() + labelled("request id", m_request_id);
}

// The member templates are defined in this file, so other files can link only against the types
// instantiated here. A further response of this shape needs a line of its own.
template class ResponseById<ControlMessageType::LOGIN_RESPONSE>;
template class ResponseById<ControlMessageType::LOGOUT_RESPONSE>;
template class ResponseById<ControlMessageType::REQUEST_RESPONSE>;

template <ControlMessageType Type>
bool ResponseByTopic<Type>::parse(const MessageMetadata& header, const zmq::multipart_t& frames) {
    // The one time topic and the topic are both text and are read one after the other, so swapping
    // the indexes would still parse and go unnoticed. The log text prints them the other way
    // round.
    return ErrorableResponse::parse(header, frames) &&
           read_string_frame(frames, control_frames::one_time_topic, m_one_time_topic) &&
           read_string_frame(frames, control_frames::topic, m_topic);
}

template <ControlMessageType Type>
std::string ResponseByTopic<Type>::toString() const {
    return ErrorableResponse::toString() + labelled("topic", m_topic) +
           labelled("one time topic", m_one_time_topic);
}

// As with the responses by id, a type without a line here would fail to link.
template class ResponseByTopic<ControlMessageType::SUBSCRIBE_RESPONSE>;
template class ResponseByTopic<ControlMessageType::UNSUBSCRIBE_RESPONSE>;

bool SubscribePermissionResponse::parse(const MessageMetadata& header,
                                        const zmq::multipart_t& frames) {
    if (!ErrorableResponse::parse(header, frames)) return false;
    // A response that ends before its topic is dropped without a line of its own.
    if (frames.size() <= control_frames::topic) return false;
    if (!read_uuid_frame(frames, control_frames::request_id, m_request_id)) return false;
    if (!read_string_frame(frames, control_frames::topic, m_subscribed_topic)) return false;
    // A refusal ends here and still counts as parsed, with the request id and topic set but the
    // port, iv and one time topic left as they were. Callers must ask is_ok() before using those
    // three.
    if (!is_ok()) return true;

    // Once the response is a success the grant must be complete: a missing port, iv or one time
    // topic fails the whole parse.
    return read_uint16_frame(frames, control_frames::subscribe_grant::port, m_port) &&
           read_bytes_frame(frames, control_frames::subscribe_grant::iv, m_iv) &&
           read_bytes_frame(frames, control_frames::subscribe_grant::one_time_topic,
                            m_one_time_topic);
}

std::string SubscribePermissionResponse::toString() const {
    std::string text = ErrorableResponse::toString() + labelled("request id", m_request_id) +
                       labelled("subscribed topic", m_subscribed_topic);
    // Follows the same condition as parse, so fields that were never read do not show up in the
    // log.
    if (!is_ok()) return text;

    return text + labelled("port", m_port) + labelled("iv", m_iv) +
           labelled("one time topic", m_one_time_topic);
}

bool RecoveryPermissionResponse::parse(const MessageMetadata& header,
                                       const zmq::multipart_t& frames) {
    if (!ErrorableResponse::parse(header, frames)) return false;
    if (!read_uuid_frame(frames, control_frames::request_id, m_request_id)) return false;
    if (!read_string_frame(frames, control_frames::topic, m_topic)) return false;
    // A refusal carries no grant, so the iv and the one time topic keep their earlier values, yet
    // the parse succeeds.
    if (!is_ok()) return true;

    // Unlike the subscribe grant, this one has no port, and it uses its own frame indexes.
    return read_bytes_frame(frames, control_frames::recovery_grant::iv, m_iv) &&
           read_bytes_frame(frames, control_frames::recovery_grant::one_time_topic,
                            m_one_time_topic);
}

std::string RecoveryPermissionResponse::toString() const {
    std::string text = ErrorableResponse::toString() + labelled("request id", m_request_id) +
                       labelled("topic", m_topic);
    if (!is_ok()) return text;

    return text + labelled("iv", m_iv) + labelled("one time topic", m_one_time_topic);
}

// The request id and topic are required whatever the response code is, since is_ok() is not
// consulted here.
bool RecoveryResponse::parse(const MessageMetadata& header, const zmq::multipart_t& frames) {
    return ErrorableResponse::parse(header, frames) &&
           read_uuid_frame(frames, control_frames::request_id, m_request_id) &&
           read_string_frame(frames, control_frames::topic, m_topic);
}

std::string RecoveryResponse::toString() const {
    return ErrorableResponse::toString() + labelled("request id", m_request_id) +
           labelled("topic", m_topic);
}

bool ConfigurationResponse::parse(const MessageMetadata& header, const zmq::multipart_t& frames) {
    if (!ErrorableResponse::parse(header, frames)) return false;
    if (!read_uuid_frame(frames, control_frames::request_id, m_request_id)) return false;
    // The description is required on success and on failure alike.
    if (!read_string_frame(frames, control_frames::description, m_description)) return false;

    // On failure the left side is already true, so the text frame is not looked at and may be
    // absent. On success a missing text fails the parse.
    return !is_ok() || read_string_frame(frames, control_frames::text, m_text);
}

std::string ConfigurationResponse::toString() const {
    std::string text = ErrorableResponse::toString() + labelled("request id", m_request_id) +
                       labelled("description", m_description);
    if (!is_ok()) return text;

    return text + labelled("text", m_text);
}

ForceDisconnect::ForceDisconnect(std::string reason)
    : ServerMessage(ControlMessageType::FORCE_DISCONNECT), m_reason(std::move(reason)) {}

// The reason is required; a disconnect without that frame is refused.
bool ForceDisconnect::parse(const MessageMetadata& header, const zmq::multipart_t& frames) {
    return ServerMessage::parse(header, frames) &&
           read_string_frame(frames, control_frames::reason, m_reason);
}

std::string ForceDisconnect::toString() const {
    return ServerMessage::toString() + labelled("reason", m_reason);
}

bool Heartbeat::parse(const MessageMetadata& header, const zmq::multipart_t& frames) {
    return ServerMessage::parse(header, frames) &&
           read_uuid_frame(frames, control_frames::request_id, m_request_id);
}

std::string Heartbeat::toString() const {
    return ServerMessage::toString() + labelled("request id", m_request_id);
}

}  // namespace Corvane::Ravimore::ServerMessages
