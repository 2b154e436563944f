#include "feedsim/frames.h"

#include <chrono>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <utility>

namespace feedsim {
namespace {

constexpr std::size_t uuid_size = 16;
constexpr char topic_separator = '|';

int hex_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

// Appends the low `width` bytes of the value, lowest first.
void put_little_endian(std::string& frame, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) frame += static_cast<char>(value >> (8 * i) & 0xFF);
}

Frames control(ControlType type, std::uint64_t time, Frames body) {
    body.insert(body.begin(), header(type, time));
    return body;
}

// [header][subject][code][key], then the rest.
Frames response(ControlType type, std::uint64_t time, std::string subject, const Outcome& outcome,
                Frames rest = {}) {
    Frames frames{std::move(subject), outcome.code, outcome.key};
    frames.insert(frames.end(), std::make_move_iterator(rest.begin()),
                  std::make_move_iterator(rest.end()));
    return control(type, time, std::move(frames));
}

}  // namespace

std::uint64_t now() {
    const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count());
}

std::string new_uuid() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 15);
    constexpr std::string_view digits = "0123456789abcdef";

    std::string text = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
    for (char& c : text) {
        if (c == 'x') c = digits[digit(random)];
        if (c == 'y') c = digits[8 + digit(random) % 4];  // The variant of RFC 4122.
    }
    return text;
}

std::string uuid_bytes(std::string_view uuid) {
    std::string digits;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place && uuid.size() == 2 * uuid_size + 4) {
            if (uuid[i] != '-') break;
            continue;
        }
        digits += uuid[i];
    }
    if (digits.size() != 2 * uuid_size) {
        throw std::invalid_argument("Not a UUID: " + std::string(uuid));
    }

    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = hex_value(digits[i]);
        const int low = hex_value(digits[i + 1]);
        if (high < 0 || low < 0) throw std::invalid_argument("Not a UUID: " + std::string(uuid));
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

std::string header(std::uint8_t type, std::uint64_t time, std::uint8_t version) {
    std::string frame(1, static_cast<char>((version & 0x0F) << 4 | (type & 0x0F)));
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(time >> shift & 0xFF);
    return frame;
}

std::string header(StreamingType type, std::uint64_t time) {
    return header(static_cast<std::uint8_t>(type), time);
}

std::string header(ControlType type, std::uint64_t time) {
    return header(static_cast<std::uint8_t>(type), time);
}

std::string header(RecoveryType type, std::uint64_t time) {
    return header(static_cast<std::uint8_t>(type), time);
}

std::string uint16_frame(std::uint16_t value) {
    std::string frame;
    put_little_endian(frame, value, sizeof value);
    return frame;
}

std::string uint32_frame(std::uint32_t value) {
    std::string frame;
    put_little_endian(frame, value, sizeof value);
    return frame;
}

Frames login_response(const std::string& request_id, const Outcome& outcome, std::uint64_t time) {
    return response(ControlType::login_response, time, uuid_bytes(request_id), outcome);
}

Frames logout_response(const std::string& request_id, const Outcome& outcome, std::uint64_t time) {
    return response(ControlType::logout_response, time, uuid_bytes(request_id), outcome);
}

Frames request_response(const std::string& request_id, const Outcome& outcome, std::uint64_t time) {
    return response(ControlType::request_response, time, uuid_bytes(request_id), outcome);
}

Frames subscribe_permission_response(const std::string& request_id, const std::string& topic,
                                     const SubscribeGrant& grant, std::uint64_t time) {
    return response(ControlType::subscribe_permission_response, time, uuid_bytes(request_id), {},
                    {topic, uint16_frame(grant.port), grant.iv, grant.encrypted_one_time_topic});
}

Frames subscribe_permission_response(const std::string& request_id, const std::string& topic,
                                     const Outcome& refusal, std::uint64_t time) {
    return response(ControlType::subscribe_permission_response, time, uuid_bytes(request_id),
                    refusal, {topic});
}

Frames subscribe_response(const std::string& one_time_topic, const std::string& topic,
                          const Outcome& outcome, std::uint64_t time) {
    return response(ControlType::subscribe_response, time, one_time_topic, outcome, {topic});
}

Frames unsubscribe_response(const std::string& one_time_topic, const std::string& topic,
                            const Outcome& outcome, std::uint64_t time) {
    return response(ControlType::unsubscribe_response, time, one_time_topic, outcome, {topic});
}

Frames recovery_permission_response(const std::string& request_id, const std::string& topic,
                                    const RecoveryGrant& grant, std::uint64_t time) {
    return response(ControlType::recovery_permission_response, time, uuid_bytes(request_id), {},
                    {topic, grant.iv, grant.encrypted_one_time_topic});
}

Frames recovery_permission_response(const std::string& request_id, const std::string& topic,
                                    const Outcome& refusal, std::uint64_t time) {
    return response(ControlType::recovery_permission_response, time, uuid_bytes(request_id),
                    refusal, {topic});
}

Frames recovery_response(const std::string& request_id, const std::string& topic,
                         const Outcome& outcome, std::uint64_t time) {
    return response(ControlType::recovery_response, time, uuid_bytes(request_id), outcome, {topic});
}

Frames configuration_response(const std::string& request_id, const std::string& description,
                              const std::string& text, std::uint64_t time) {
    return response(ControlType::configuration_response, time, uuid_bytes(request_id), {},
                    {description, text});
}

Frames configuration_response(const std::string& request_id, const std::string& description,
                              const Outcome& refusal, std::uint64_t time) {
    return response(ControlType::configuration_response, time, uuid_bytes(request_id), refusal,
                    {description});
}

Frames force_disconnect(const std::string& reason, std::uint64_t time) {
    return control(ControlType::force_disconnect, time, {reason});
}

Frames heartbeat(const std::string& request_id, std::uint64_t time) {
    return control(ControlType::heartbeat, time, {uuid_bytes(request_id)});
}

Frames live_update(const std::string& topic, const std::string& body, std::uint64_t time) {
    return {topic, header(StreamingType::streaming_update, time), body};
}

Frames snapshot_update(const std::string& request_id, const std::string& one_time_topic,
                       const std::string& topic, const std::string& body, std::uint64_t time) {
    const std::string routed = one_time_topic + topic_separator + topic;
    return {routed, header(StreamingType::snapshot_update, time), uuid_bytes(request_id), routed,
            body};
}

Frames snapshot_complete(const std::string& request_id, const std::string& one_time_topic,
                         std::uint32_t count, std::uint64_t time) {
    return {one_time_topic, header(StreamingType::snapshot_complete, time), uuid_bytes(request_id),
            one_time_topic, uint32_frame(count)};
}

Frames snapshot_error(const std::string& request_id, const std::string& one_time_topic,
                      const std::string& text, std::uint64_t time) {
    return {one_time_topic, header(StreamingType::snapshot_error, time), uuid_bytes(request_id),
            one_time_topic, text};
}

Frames recovery_update(const std::string& one_time_topic, const std::string& topic,
                       const std::string& body, std::uint64_t time) {
    return {one_time_topic + topic_separator + topic, header(RecoveryType::recovery_update, time),
            body};
}

Frames recovery_complete(const std::string& one_time_topic, std::uint32_t count,
                         std::uint64_t time) {
    return {one_time_topic, header(RecoveryType::recovery_complete, time), uint32_frame(count)};
}

}  // namespace feedsim
