#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/modes.h"

/// The text messages exchanged with the authentication server and sent on the control channel.
/// Each is a plain value whose fields bear the names of its JSON members.
namespace Corvane::Ravimore::JsonMessages {

/// One JSON object being written or read. Opaque, which keeps the parser out of this header.
class JsonObject;

/// False, with `out` untouched, unless the object has a member of that name and type.
bool get_string(const JsonObject& object, const char* name, std::string& out);
bool get_int(const JsonObject& object, const char* name, std::int32_t& out);
bool get_bool(const JsonObject& object, const char* name, bool& out);

class JsonMessage {
public:
    explicit JsonMessage(std::string type);
    virtual ~JsonMessage() = default;

    /// Sets `out` to the compact JSON text and returns it. A field ends at its first NUL.
    std::string& to_string(std::string& out) const;

    /// No member is required: a field keeps its value when its member is missing or has another
    /// type. Fails, changing nothing, unless the text is exactly one JSON object.
    Error from_string(const std::string& json);

    virtual void to_json(JsonObject& object) const;
    virtual void from_json(const JsonObject& object);

    std::string message_type;
    std::int32_t protocol_version = 2;
    /// When the message was constructed, in UTC: 20240131T235959.
    std::string message_timestamp;
};

class LoginRequest : public JsonMessage {
public:
    LoginRequest();
};

class LogoutRequest : public JsonMessage {
public:
    LogoutRequest();
};

class Heartbeat : public JsonMessage {
public:
    Heartbeat();
};

class EndpointsRequest : public JsonMessage {
public:
    explicit EndpointsRequest(bool inhouse);

    void to_json(JsonObject& object) const override;
    void from_json(const JsonObject& object) override;

    /// Written only when true.
    bool inhouse_request;
};

class EndpointsResponse : public JsonMessage {
public:
    EndpointsResponse();

    void to_json(JsonObject& object) const override;
    void from_json(const JsonObject& object) override;

    std::string broadcast_host;
    std::string broadcast_control;
    std::string broadcast_recovery;
    std::string otp_auth_host;
    std::string otp_auth_service;
    std::string nubo_auth_host;
    std::string nubo_auth_service;
};

class SubscribeRequest : public JsonMessage {
public:
    SubscribeRequest(std::string topic, SnapshotMode snapshot_mode, DataMode data_mode);

    void to_json(JsonObject& object) const override;
    void from_json(const JsonObject& object) override;

    std::string topic;
    std::string snapshot_required;
    std::string data_mode;
};

class TimeRecoveryRequest : public JsonMessage {
public:
    TimeRecoveryRequest(std::string topic, std::uint64_t start, std::uint64_t end,
                        DataMode data_mode);

    void to_json(JsonObject& object) const override;
    void from_json(const JsonObject& object) override;

    std::string topic;
    std::string start_epoch;
    std::string end_epoch;
    std::string data_mode;
};

class ConfigurationRequest : public JsonMessage {
public:
    explicit ConfigurationRequest(std::string file_name);

    void to_json(JsonObject& object) const override;
    void from_json(const JsonObject& object) override;

    std::string key;
};

class PublicKeyMessage : public JsonMessage {
public:
    explicit PublicKeyMessage(std::string public_key = {});

    void to_json(JsonObject& object) const override;
    void from_json(const JsonObject& object) override;

    std::string public_key;
    std::string error;
};

class KeyExchangeComplete : public JsonMessage {
public:
    KeyExchangeComplete();

    void to_json(JsonObject& object) const override;
    void from_json(const JsonObject& object) override;

    std::string error;
};

/// `iv` and `payload` are bytes written as lower-case hexadecimal text.
class EncryptedMessage : public JsonMessage {
public:
    EncryptedMessage(std::string type, std::string iv, std::string payload);

    void to_json(JsonObject& object) const override;
    void from_json(const JsonObject& object) override;

    std::string iv;
    std::string payload;
};

class AuthenticationRequest : public EncryptedMessage {
public:
    AuthenticationRequest(std::string iv, std::string payload);
};

class AuthenticationResponse : public JsonMessage {
public:
    AuthenticationResponse();

    void to_json(JsonObject& object) const override;
    void from_json(const JsonObject& object) override;

    std::string error;
    std::string connection_id;
    std::string expire_time;
};

}  // namespace Corvane::Ravimore::JsonMessages
