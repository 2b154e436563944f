/*
 * Decodes the header at the start of a wire message and names type codes for log text. The first
 * byte holds the version in its upper four bits and the type in its lower four, and the bytes
 * after it, up to wire_size, are the timestamp with its highest byte first. A type code has a
 * meaning only within its channel, so the name lookup first picks a table by channel.
 */
#include "wire/messagemetadata.h"

#include <climits>
#include <string_view>

namespace Corvane::Ravimore {
namespace {

constexpr unsigned version_shift = 4;
constexpr unsigned type_mask = 0x0F;

template <typename Type>
struct TypeName {
    Type type;
    std::string_view name;
};

constexpr TypeName<StreamingMessageType> StreamingTypeNames[] = {
    {StreamingMessageType::NOT_STREAMING, "NOT_STREAMING"},
    {StreamingMessageType::STREAMING_UPDATE, "STREAMING_UPDATE"},
    {StreamingMessageType::SNAPSHOT_UPDATE, "SNAPSHOT_UPDATE"},
    {StreamingMessageType::SNAPSHOT_COMPLETE, "SNAPSHOT_COMPLETE"},
    {StreamingMessageType::SNAPSHOT_ERROR, "SNAPSHOT_ERROR"},
};

constexpr TypeName<ControlMessageType> ControlTypeNames[] = {
    {ControlMessageType::NOT_CONTROL, "NOT_CONTROL"},
    {ControlMessageType::LOGIN_RESPONSE, "LOGIN_RESPONSE"},
    {ControlMessageType::LOGOUT_RESPONSE, "LOGOUT_RESPONSE"},
    {ControlMessageType::SUBSCRIBE_PERMISSION_RESPONSE, "SUBSCRIBE_PERMISSION_RESPONSE"},
    {ControlMessageType::REQUEST_RESPONSE, "REQUEST_RESPONSE"},
    {ControlMessageType::FORCE_DISCONNECT, "FORCE_DISCONNECT"},
    {ControlMessageType::SUBSCRIBE_RESPONSE, "SUBSCRIBE_RESPONSE"},
    {ControlMessageType::UNSUBSCRIBE_RESPONSE, "UNSUBSCRIBE_RESPONSE"},
    {ControlMessageType::RECOVERY_PERMISSION_RESPONSE, "RECOVERY_PERMISSION_RESPONSE"},
    {ControlMessageType::RECOVERY_RESPONSE, "RECOVERY_RESPONSE"},
    {ControlMessageType::CONFIGURATION_RESPONSE, "CONFIGURATION_RESPONSE"},
    {ControlMessageType::HEARTBEAT, "HEARTBEAT"},
};

constexpr TypeName<RecoveryMessageType> RecoveryTypeNames[] = {
    {RecoveryMessageType::NOT_RECOVERY, "NOT_RECOVERY"},
    {RecoveryMessageType::RECOVERY_UPDATE, "RECOVERY_UPDATE"},
    {RecoveryMessageType::RECOVERY_COMPLETE, "RECOVERY_COMPLETE"},
};

template <typename Type, std::size_t Size>
std::string name_in(const TypeName<Type> (&table)[Size], std::uint8_t code) {
    for (const auto& [type, name] : table) {
        // The code becomes an enumerator here, so a code that no table entry has simply matches
        // nothing.
        if (type == Type{code}) return std::string(name);
    }
    // An unlisted code comes back as its decimal digits, so log text still shows what arrived.
    return std::to_string(code);
}

}  // namespace

std::size_t parse_message_metadata(MessageMetadata& header, const std::uint8_t* data,
                                   std::size_t length) noexcept {
    // The header is left untouched in this case.
    if (data == nullptr || length == 0) return 0;

    // A first byte of 0x25 gives version 2 and type 5.
    header.version = data[0] >> version_shift;
    header.type = data[0] & type_mask;
    header.timestamp = 0;
    // A header without its full timestamp still yields version and type; the return value of 1 and
    // the zero timestamp tell the caller.
    if (length < MessageMetadata::wire_size) return 1;

    std::uint64_t timestamp = 0;
    for (std::size_t i = 1; i < MessageMetadata::wire_size; ++i) {
        // The shift binds tighter than the bitwise or, so the bytes 0x01 0x02 build up to 0x0102,
        // which is 258.
        timestamp = timestamp << CHAR_BIT | data[i];
    }
    header.timestamp = timestamp;
    return MessageMetadata::wire_size;
}

std::string message_type_name(std::uint8_t type, ServerMessages::Channel channel) {
    if (channel == ServerMessages::STREAMING) return name_in(StreamingTypeNames, type);
    if (channel == ServerMessages::CONTROL) return name_in(ControlTypeNames, type);
    return name_in(RecoveryTypeNames, type);
}

}  // namespace Corvane::Ravimore
