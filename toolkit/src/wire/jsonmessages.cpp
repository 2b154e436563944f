#include "wire/jsonmessages.h"

#include <array>
#include <ctime>
#include <utility>

#include "jsonobject.h"

namespace Corvane::Ravimore::JsonMessages {

namespace {

std::string current_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::array<char, sizeof "20240131T235959"> text{};
    return {text.data(), std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%S", &utc)};
}

const char* data_mode_text(DataMode mode) {
    switch (mode) {
        case DataMode::REAL_TIME: return "RT";
        case DataMode::DELAYED: return "DL";
        case DataMode::CANNED: return "CANNED";
    }
    return "";
}

template <typename T>
bool get_member(const JsonObject& object, const char* name, T& out) {
    const T* value = std::get_if<T>(object.find(name));
    if (!value) return false;
    out = *value;
    return true;
}

}  // namespace

bool get_string(const JsonObject& object, const char* name, std::string& out) {
    return get_member(object, name, out);
}

bool get_int(const JsonObject& object, const char* name, std::int32_t& out) {
    return get_member(object, name, out);
}

bool get_bool(const JsonObject& object, const char* name, bool& out) {
    return get_member(object, name, out);
}

JsonMessage::JsonMessage(std::string type)
    : message_type(std::move(type)), message_timestamp(current_timestamp()) {}

std::string& JsonMessage::to_string(std::string& out) const {
    JsonObject object;
    to_json(object);
    out = object.to_compact_text();
    return out;
}

Error JsonMessage::from_string(const std::string& json) {
    const auto object = JsonObject::parse(json);
    if (!object) return {errc::bad_argument, "Could not parse json message: " + json};
    from_json(*object);
    return Error::NoError;
}

void JsonMessage::to_json(JsonObject& object) const {
    object.add("message_type", message_type);
    object.add("protocol_version", protocol_version);
    object.add("message_timestamp", message_timestamp);
}

void JsonMessage::from_json(const JsonObject& object) {
    get_string(object, "message_type", message_type);
    get_int(object, "protocol_version", protocol_version);
    get_string(object, "message_timestamp", message_timestamp);
}

LoginRequest::LoginRequest() : JsonMessage("login_request") {}

LogoutRequest::LogoutRequest() : JsonMessage("logout_request") {}

Heartbeat::Heartbeat() : JsonMessage("heartbeat") {}

EndpointsRequest::EndpointsRequest(bool inhouse)
    : JsonMessage("endpoints_request"), inhouse_request(inhouse) {}

void EndpointsRequest::to_json(JsonObject& object) const {
    JsonMessage::to_json(object);
    if (inhouse_request) object.add("inhouse_request", true);
}

void EndpointsRequest::from_json(const JsonObject& object) {
    JsonMessage::from_json(object);
    get_bool(object, "inhouse_request", inhouse_request);
}

EndpointsResponse::EndpointsResponse() : JsonMessage("endpoints_response") {}

void EndpointsResponse::to_json(JsonObject& object) const {
    JsonMessage::to_json(object);
    object.add("broadcast_host", broadcast_host);
    object.add("broadcast_control", broadcast_control);
    object.add("broadcast_recovery", broadcast_recovery);
    object.add("otp_auth_host", otp_auth_host);
    object.add("otp_auth_service", otp_auth_service);
    object.add("nubo_auth_host", nubo_auth_host);
    object.add("nubo_auth_service", nubo_auth_service);
}

void EndpointsResponse::from_json(const JsonObject& object) {
    JsonMessage::from_json(object);
    get_string(object, "broadcast_host", broadcast_host);
    get_string(object, "broadcast_control", broadcast_control);
    get_string(object, "broadcast_recovery", broadcast_recovery);
    get_string(object, "otp_auth_host", otp_auth_host);
    get_string(object, "otp_auth_service", otp_auth_service);
    get_string(object, "nubo_auth_host", nubo_auth_host);
    get_string(object, "nubo_auth_service", nubo_auth_service);
}

SubscribeRequest::SubscribeRequest(std::string topic, SnapshotMode snapshot_mode,
                                   DataMode data_mode)
    : JsonMessage("subscribe_request"),
      topic(std::move(topic)),
      snapshot_required(snapshot_mode == SnapshotMode::SNAPSHOT ? "Y" : "N"),
      data_mode(data_mode_text(data_mode)) {}

void SubscribeRequest::to_json(JsonObject& object) const {
    JsonMessage::to_json(object);
    object.add("topic", topic);
    object.add("snapshot_required", snapshot_required);
    object.add("data_mode", data_mode);
}

void SubscribeRequest::from_json(const JsonObject& object) {
    JsonMessage::from_json(object);
    get_string(object, "topic", topic);
    get_string(object, "snapshot_required", snapshot_required);
    get_string(object, "data_mode", data_mode);
}

TimeRecoveryRequest::TimeRecoveryRequest(std::string topic, std::uint64_t start, std::uint64_t end,
                                         DataMode data_mode)
    : JsonMessage("time_recovery_request"),
      topic(std::move(topic)),
      start_epoch(std::to_string(start)),
      end_epoch(std::to_string(end)),
      data_mode(data_mode_text(data_mode)) {}

void TimeRecoveryRequest::to_json(JsonObject& object) const {
    JsonMessage::to_json(object);
    object.add("topic", topic);
    object.add("start_epoch", start_epoch);
    object.add("end_epoch", end_epoch);
    object.add("data_mode", data_mode);
}

void TimeRecoveryRequest::from_json(const JsonObject& object) {
    JsonMessage::from_json(object);
    get_string(object, "topic", topic);
    get_string(object, "start_epoch", start_epoch);
    get_string(object, "end_epoch", end_epoch);
    get_string(object, "data_mode", data_mode);
}

ConfigurationRequest::ConfigurationRequest(std::string file_name)
    : JsonMessage("configuration_request"), key(std::move(file_name)) {}

void ConfigurationRequest::to_json(JsonObject& object) const {
    JsonMessage::to_json(object);
    object.add("key", key);
}

void ConfigurationRequest::from_json(const JsonObject& object) {
    JsonMessage::from_json(object);
    get_string(object, "key", key);
}

PublicKeyMessage::PublicKeyMessage(std::string public_key)
    : JsonMessage("public_key"), public_key(std::move(public_key)) {}

void PublicKeyMessage::to_json(JsonObject& object) const {
    JsonMessage::to_json(object);
    object.add("public_key", public_key);
    object.add("error", error);
}

void PublicKeyMessage::from_json(const JsonObject& object) {
    JsonMessage::from_json(object);
    get_string(object, "public_key", public_key);
    get_string(object, "error", error);
}

KeyExchangeComplete::KeyExchangeComplete() : JsonMessage("key_exchange_complete") {}

void KeyExchangeComplete::to_json(JsonObject& object) const {
    JsonMessage::to_json(object);
    object.add("error", error);
}

void KeyExchangeComplete::from_json(const JsonObject& object) {
    JsonMessage::from_json(object);
    get_string(object, "error", error);
}

EncryptedMessage::EncryptedMessage(std::string type, std::string iv, std::string payload)
    : JsonMessage(std::move(type)), iv(std::move(iv)), payload(std::move(payload)) {}

void EncryptedMessage::to_json(JsonObject& object) const {
    JsonMessage::to_json(object);
    object.add("iv", iv);
    object.add("payload", payload);
}

void EncryptedMessage::from_json(const JsonObject& object) {
    JsonMessage::from_json(object);
    get_string(object, "iv", iv);
    get_string(object, "payload", payload);
}

AuthenticationRequest::AuthenticationRequest(std::string iv, std::string payload)
    : EncryptedMessage("authentication_request", std::move(iv), std::move(payload)) {}

AuthenticationResponse::AuthenticationResponse() : JsonMessage("authentication_response") {}

void AuthenticationResponse::to_json(JsonObject& object) const {
    JsonMessage::to_json(object);
    object.add("error", error);
    object.add("connection_id", connection_id);
    object.add("expire_time", expire_time);
}

void AuthenticationResponse::from_json(const JsonObject& object) {
    JsonMessage::from_json(object);
    get_string(object, "error", error);
    get_string(object, "connection_id", connection_id);
    get_string(object, "expire_time", expire_time);
}

}  // namespace Corvane::Ravimore::JsonMessages
