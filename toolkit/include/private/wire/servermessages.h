#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "core/hex.h"
#include "core/uuid.h"
#include "wire/frames.h"
#include "wire/messagemetadata.h"

namespace Corvane::Ravimore {

/// Every binary server message that is not a record update. The comment on each class gives its
/// frames; any that follow those are ignored. A message is built and parsed on one component
/// thread and only read once it has been handed on, so it needs no lock.
namespace ServerMessages {

/// The one response code that means success. Case matters.
inline constexpr std::string_view RESPONSE_OK = "OK";

/// The class of a message always matches its channel and type.
class ServerMessage {
public:
    virtual ~ServerMessage() = 0;

    /// Copies the header, then reads the class's frames in order and stops at the first that is
    /// missing, short or malformed: false then, after an error line. Never throws.
    virtual bool parse(const MessageMetadata& header, const zmq::multipart_t& frames);
    virtual std::string toString() const;

    Channel m_channel;
    std::uint8_t m_version = 1;
    std::uint8_t m_type;
    /// Nanoseconds since 1970: the server's once parsed, the time of creation until then.
    std::uint64_t m_timestamp;

protected:
    explicit ServerMessage(StreamingMessageType type);
    explicit ServerMessage(ControlMessageType type);
    explicit ServerMessage(RecoveryMessageType type);

    /// What each class's `create` does: the parsed message, or empty when its frames do not parse.
    template <typename Message>
    static std::shared_ptr<Message> parsed(const MessageMetadata& header,
                                           const zmq::multipart_t& frames) {
        auto message = std::make_shared<Message>();
        if (!message->parse(header, frames)) return nullptr;
        return message;
    }

private:
    ServerMessage(Channel channel, std::uint8_t type);
};

/// "{", the message's text with its control characters escaped, " }": the form in which every
/// log line shows a message, which keeps the server's texts on that one line.
std::ostream& operator<<(std::ostream& out, const ServerMessage& message);

/// [topic][header], then the frames of the class.
class MessageWithTopic : public ServerMessage {
public:
    ~MessageWithTopic() override = 0;
    bool parse(const MessageMetadata& header, const zmq::multipart_t& frames) override;
    std::string toString() const override;

    std::string m_topic;

protected:
    using ServerMessage::ServerMessage;
};

/// [topic][header][request id][one-time topic][32-bit message count]
class SnapshotComplete final : public MessageWithTopic {
public:
    explicit SnapshotComplete(const Uuid& request_id = {}, std::string one_time_topic = {},
                              std::uint32_t message_count = 0);
    static std::shared_ptr<SnapshotComplete> create(const MessageMetadata& header,
                                                    const zmq::multipart_t& frames) {
        return parsed<SnapshotComplete>(header, frames);
    }
    bool parse(const MessageMetadata& header, const zmq::multipart_t& frames) override;
    std::string toString() const override;

    Uuid m_request_id;
    std::string m_one_time_topic;
    std::uint32_t m_message_count;
};

/// [topic][header][request id][one-time topic][error message]. The subscription registry also
/// makes one, without a topic, when a snapshot takes too long.
class SnapshotError final : public MessageWithTopic {
public:
    explicit SnapshotError(const Uuid& request_id = {}, std::string one_time_topic = {},
                           std::string error_message = {});
    static std::shared_ptr<SnapshotError> create(const MessageMetadata& header,
                                                 const zmq::multipart_t& frames) {
        return parsed<SnapshotError>(header, frames);
    }
    bool parse(const MessageMetadata& header, const zmq::multipart_t& frames) override;
    std::string toString() const override;

    Uuid m_request_id;
    std::string m_one_time_topic;
    std::string m_error_message;
};

/// [one-time topic, the 36-character text of a UUID][header][32-bit expected count]
class RecoveryComplete final : public MessageWithTopic {
public:
    RecoveryComplete() : MessageWithTopic(RecoveryMessageType::RECOVERY_COMPLETE) {}
    static std::shared_ptr<RecoveryComplete> create(const MessageMetadata& header,
                                                    const zmq::multipart_t& frames) {
        return parsed<RecoveryComplete>(header, frames);
    }
    bool parse(const MessageMetadata& header, const zmq::multipart_t& frames) override;
    std::string toString() const override;

    std::uint32_t m_expected_message_count = 0;
    /// Not on the wire: the channel that counted the updates sets it before handing it on.
    std::uint32_t m_actual_message_count = 0;
};

/// [header][what is answered][response code][response key], then the frames of the class. Some
/// classes have further frames only when the code is `RESPONSE_OK`; a refusal is still a message.
class ErrorableResponse : public ServerMessage {
public:
    ~ErrorableResponse() override = 0;
    bool parse(const MessageMetadata& header, const zmq::multipart_t& frames) override;
    std::string toString() const override;

    std::string get_response_code() const { return m_response_code; }
    std::string get_response_key() const { return m_response_key; }

    std::string m_response_code;
    std::string m_response_key;

protected:
    explicit ErrorableResponse(ControlMessageType type) : ServerMessage(type) {}

    bool is_ok() const { return m_response_code == RESPONSE_OK; }
};

/// [header][request id][response code][response key]: the answers that say no more than that.
template <ControlMessageType Type>
class ResponseById final : public ErrorableResponse {
public:
    ResponseById() : ErrorableResponse(Type) {}
    static std::shared_ptr<ResponseById> create(const MessageMetadata& header,
                                                const zmq::multipart_t& frames) {
        return parsed<ResponseById>(header, frames);
    }
    bool parse(const MessageMetadata& header, const zmq::multipart_t& frames) override;
    std::string toString() const override;

    Uuid m_request_id;
};

using LoginResponse = ResponseById<ControlMessageType::LOGIN_RESPONSE>;
using LogoutResponse = ResponseById<ControlMessageType::LOGOUT_RESPONSE>;
using RequestResponse = ResponseById<ControlMessageType::REQUEST_RESPONSE>;

extern template class ResponseById<ControlMessageType::LOGIN_RESPONSE>;
extern template class ResponseById<ControlMessageType::LOGOUT_RESPONSE>;
extern template class ResponseById<ControlMessageType::REQUEST_RESPONSE>;

/// [header][one-time topic][response code][response key][topic]. These carry no request id.
template <ControlMessageType Type>
class ResponseByTopic final : public ErrorableResponse {
public:
    ResponseByTopic() : ErrorableResponse(Type) {}
    static std::shared_ptr<ResponseByTopic> create(const MessageMetadata& header,
                                                   const zmq::multipart_t& frames) {
        return parsed<ResponseByTopic>(header, frames);
    }
    bool parse(const MessageMetadata& header, const zmq::multipart_t& frames) override;
    std::string toString() const override;

    std::string get_topic() const { return m_topic; }
    std::string get_one_time_topic() const { return m_one_time_topic; }

    std::string m_topic;
    std::string m_one_time_topic;
};

using SubscribeResponse = ResponseByTopic<ControlMessageType::SUBSCRIBE_RESPONSE>;
using UnsubscribeResponse = ResponseByTopic<ControlMessageType::UNSUBSCRIBE_RESPONSE>;

extern template class ResponseByTopic<ControlMessageType::SUBSCRIBE_RESPONSE>;
extern template class ResponseByTopic<ControlMessageType::UNSUBSCRIBE_RESPONSE>;

/// [header][request id][response code][response key][subscribed topic], and when granted
/// [16-bit port][IV][one-time topic, encrypted with the session key].
class SubscribePermissionResponse final : public ErrorableResponse {
public:
    SubscribePermissionResponse()
        : ErrorableResponse(ControlMessageType::SUBSCRIBE_PERMISSION_RESPONSE) {}
    static std::shared_ptr<SubscribePermissionResponse> create(const MessageMetadata& header,
                                                               const zmq::multipart_t& frames) {
        return parsed<SubscribePermissionResponse>(header, frames);
    }
    bool parse(const MessageMetadata& header, const zmq::multipart_t& frames) override;
    std::string toString() const override;

    std::string get_subscribed_topic() const { return m_subscribed_topic; }
    std::string get_extra_text() const { return m_extra_text; }

    Uuid m_request_id;
    std::string m_subscribed_topic;
    std::uint16_t m_port = 0;
    /// No frame fills this.
    std::string m_extra_text;
    Bytes m_iv;
    Bytes m_one_time_topic;
};

/// [header][request id][response code][response key][topic], and when granted
/// [IV][one-time topic, encrypted with the session key].
class RecoveryPermissionResponse final : public ErrorableResponse {
public:
    RecoveryPermissionResponse()
        : ErrorableResponse(ControlMessageType::RECOVERY_PERMISSION_RESPONSE) {}
    static std::shared_ptr<RecoveryPermissionResponse> create(const MessageMetadata& header,
                                                              const zmq::multipart_t& frames) {
        return parsed<RecoveryPermissionResponse>(header, frames);
    }
    bool parse(const MessageMetadata& header, const zmq::multipart_t& frames) override;
    std::string toString() const override;

    std::string get_topic() const { return m_topic; }

    Uuid m_request_id;
    std::string m_topic;
    Bytes m_iv;
    Bytes m_one_time_topic;
};

/// [header][request id][response code][response key][topic]
class RecoveryResponse final : public ErrorableResponse {
public:
    RecoveryResponse() : ErrorableResponse(ControlMessageType::RECOVERY_RESPONSE) {}
    static std::shared_ptr<RecoveryResponse> create(const MessageMetadata& header,
                                                    const zmq::multipart_t& frames) {
        return parsed<RecoveryResponse>(header, frames);
    }
    bool parse(const MessageMetadata& header, const zmq::multipart_t& frames) override;
    std::string toString() const override;

    std::string get_topic() const { return m_topic; }

    Uuid m_request_id;
    std::string m_topic;
};

/// [header][request id][response code][response key][description], and when granted [text].
class ConfigurationResponse final : public ErrorableResponse {
public:
    ConfigurationResponse() : ErrorableResponse(ControlMessageType::CONFIGURATION_RESPONSE) {}
    static std::shared_ptr<ConfigurationResponse> create(const MessageMetadata& header,
                                                         const zmq::multipart_t& frames) {
        return parsed<ConfigurationResponse>(header, frames);
    }
    bool parse(const MessageMetadata& header, const zmq::multipart_t& frames) override;
    std::string toString() const override;

    std::string get_description() const { return m_description; }
    /// Empty unless the code was `RESPONSE_OK`.
    std::string get_text() const { return m_text; }

    Uuid m_request_id;
    std::string m_description;
    std::string m_text;
};

/// [header][reason]. The consumer also makes one, with a reason of its own, when it has to drop
/// the connection by itself.
class ForceDisconnect final : public ServerMessage {
public:
    explicit ForceDisconnect(std::string reason = {});
    static std::shared_ptr<ForceDisconnect> create(const MessageMetadata& header,
                                                   const zmq::multipart_t& frames) {
        return parsed<ForceDisconnect>(header, frames);
    }
    bool parse(const MessageMetadata& header, const zmq::multipart_t& frames) override;
    std::string toString() const override;

    std::string get_reason() const { return m_reason; }

    std::string m_reason;
};

/// [header][request id]
class Heartbeat final : public ServerMessage {
public:
    Heartbeat() : ServerMessage(ControlMessageType::HEARTBEAT) {}
    static std::shared_ptr<Heartbeat> create(const MessageMetadata& header,
                                             const zmq::multipart_t& frames) {
        return parsed<Heartbeat>(header, frames);
    }
    bool parse(const MessageMetadata& header, const zmq::multipart_t& frames) override;
    std::string toString() const override;

    Uuid m_request_id;
};

}  // namespace ServerMessages

using ServerMessagePtr = std::shared_ptr<ServerMessages::ServerMessage>;

/// The message that a frame set of this channel holds. Empty, with the reason logged, when it holds
/// none; that goes for record updates too, which the channels decode by themselves. Any thread may
/// call it and the factories below.
ServerMessagePtr create_server_message(const zmq::multipart_t& frames,
                                       ServerMessages::Channel channel);

/// The same, for a frame set whose header has been read already.
ServerMessagePtr create_streaming_message(const MessageMetadata& header,
                                          const zmq::multipart_t& frames);
ServerMessagePtr create_control_message(const MessageMetadata& header,
                                        const zmq::multipart_t& frames);
ServerMessagePtr create_recovery_message(const MessageMetadata& header,
                                         const zmq::multipart_t& frames);

}  // namespace Corvane::Ravimore
