#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvane::Ravimore {

namespace ServerMessages {

/// The connection a server message arrives on. Each numbers its message types by itself.
enum Channel : std::int32_t { STREAMING = 0, CONTROL = 1, RECOVERY = 2 };

}  // namespace ServerMessages

enum class StreamingMessageType : std::int32_t {
    NOT_STREAMING = -1,
    STREAMING_UPDATE = 0,
    SNAPSHOT_UPDATE = 1,
    SNAPSHOT_COMPLETE = 2,
    SNAPSHOT_ERROR = 3,
};

enum class ControlMessageType : std::int32_t {
    NOT_CONTROL = -1,
    LOGIN_RESPONSE = 0,
    LOGOUT_RESPONSE = 1,
    SUBSCRIBE_PERMISSION_RESPONSE = 2,
    REQUEST_RESPONSE = 3,
    FORCE_DISCONNECT = 4,
    SUBSCRIBE_RESPONSE = 5,
    UNSUBSCRIBE_RESPONSE = 6,
    RECOVERY_PERMISSION_RESPONSE = 7,
    RECOVERY_RESPONSE = 8,
    CONFIGURATION_RESPONSE = 9,
    HEARTBEAT = 15,
};

enum class RecoveryMessageType : std::int32_t {
    NOT_RECOVERY = -1,
    RECOVERY_UPDATE = 0,
    RECOVERY_COMPLETE = 1,
};

/// The header frame of every server message: one byte with the version in its high half and the
/// type in its low half, then the timestamp, big-endian.
struct MessageMetadata {
    static constexpr std::size_t wire_size = 9;

    std::uint8_t version = 0;
    /// A code of the channel's own enumeration, as in `StreamingMessageType{header.type}`.
    std::uint8_t type = 0;
    /// The server's clock, in nanoseconds since 1970.
    std::uint64_t timestamp = 0;
};

/// Returns the number of bytes used: 0 when there are none (`header` is left alone), 1 when they
/// end before the timestamp does (which is then 0), otherwise `MessageMetadata::wire_size`.
std::size_t parse_message_metadata(MessageMetadata& header, const std::uint8_t* data,
                                   std::size_t length) noexcept;

/// The enumerator's name, or the code's digits when the channel has no such type.
std::string message_type_name(std::uint8_t type, ServerMessages::Channel channel);

}  // namespace Corvane::Ravimore
