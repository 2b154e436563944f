/*
 * Turns the frames of a received message into a typed message object. The header frame is found by
 * channel and decoded first; the channel then picks one of three functions, and the type code
 * picks the class whose create gets the header and all the frames. A null pointer comes back for a
 * missing or unreadable header and for a type that is not handled, and whatever a create returns
 * is passed on as it is.
 */
#include "wire/servermessages.h"

#include <string_view>

#include <zmq_addon.hpp>

#include "brio/brio_logger.h"
#include "wire/framelayouts.h"

namespace Corvane::Ravimore {

using namespace ServerMessages;

namespace {

/// The channels that are subscribed to put the topic ahead of the header.
std::size_t header_frame(Channel channel) {
    // One index serves both streaming and recovery below, so the build must stop if the two
    // layouts ever part.
    static_assert(BroadcastFrames::header == recovery_frames::header);
    return channel == CONTROL ? control_frames::header : BroadcastFrames::header;
}

ServerMessagePtr unknown_type(std::string_view channel, const MessageMetadata& header) {
    // The type is widened to unsigned because a stream prints a byte-sized integer as a character.
    BRIO_ERROR("Received " << channel << " message with unknown type " << unsigned{header.type});
    return nullptr;
}

}  // namespace

ServerMessagePtr create_server_message(const zmq::multipart_t& frames, Channel channel) {
    // Index n needs n + 1 frames, hence the "less or equal". This also turns away an empty message
    // and keeps the frame access below in range.
    if (frames.size() <= header_frame(channel)) {
        BRIO_ERROR("Received message without header: " << dump_frames(frames));
        return nullptr;
    }
    MessageMetadata header;
    if (!read_header(header, frames[header_frame(channel)])) return nullptr;

    switch (channel) {
        case STREAMING: return create_streaming_message(header, frames);
        case CONTROL: return create_control_message(header, frames);
        case RECOVERY: return create_recovery_message(header, frames);
    }
    // Reached when the channel holds none of the three enumerators. The switch has no default, so
    // compilers can warn when a channel is added but not handled.
    return nullptr;
}

ServerMessagePtr create_streaming_message(const MessageMetadata& header,
                                          const zmq::multipart_t& frames) {
    using enum StreamingMessageType;
    switch (StreamingMessageType{header.type}) {
        case SNAPSHOT_COMPLETE: return SnapshotComplete::create(header, frames);
        case SNAPSHOT_ERROR: return SnapshotError::create(header, frames);
        // NOT_STREAMING, STREAMING_UPDATE and SNAPSHOT_UPDATE end here too, along with codes that
        // have no enumerator.
        default: return unknown_type("streaming", header);
    }
}

ServerMessagePtr create_control_message(const MessageMetadata& header,
                                        const zmq::multipart_t& frames) {
    using enum ControlMessageType;
    switch (ControlMessageType{header.type}) {
        case LOGIN_RESPONSE: return LoginResponse::create(header, frames);
        case LOGOUT_RESPONSE: return LogoutResponse::create(header, frames);
        case SUBSCRIBE_PERMISSION_RESPONSE:
            return SubscribePermissionResponse::create(header, frames);
        case REQUEST_RESPONSE: return RequestResponse::create(header, frames);
        case FORCE_DISCONNECT: return ForceDisconnect::create(header, frames);
        case SUBSCRIBE_RESPONSE: return SubscribeResponse::create(header, frames);
        case UNSUBSCRIBE_RESPONSE: return UnsubscribeResponse::create(header, frames);
        case RECOVERY_PERMISSION_RESPONSE:
            return RecoveryPermissionResponse::create(header, frames);
        case RECOVERY_RESPONSE: return RecoveryResponse::create(header, frames);
        case CONFIGURATION_RESPONSE: return ConfigurationResponse::create(header, frames);
        case HEARTBEAT: return Heartbeat::create(header, frames);
        default: return unknown_type("control", header);
    }
}

ServerMessagePtr create_recovery_message(const MessageMetadata& header,
                                         const zmq::multipart_t& frames) {
    // RECOVERY_UPDATE is turned away here as an unknown type, just like NOT_RECOVERY.
    if (RecoveryMessageType{header.type} != RecoveryMessageType::RECOVERY_COMPLETE) {
        return unknown_type("recovery", header);
    }
    return RecoveryComplete::create(header, frames);
}

}  // namespace Corvane::Ravimore
