#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The frame sets that the feed sends on its three channels, written out byte by byte. Times are
// nanoseconds since 1970; request ids and one-time topics are UUIDs in their text form, and a
// request id goes on the wire as its 16 bytes. Numbers in frames after the header are
// little-endian, the header's time is big-endian.

namespace feedsim {

/// One multipart message.
using Frames = std::vector<std::string>;

enum class StreamingType : std::uint8_t {
    streaming_update = 0,
    snapshot_update = 1,
    snapshot_complete = 2,
    snapshot_error = 3,
};

enum class ControlType : std::uint8_t {
    login_response = 0,
    logout_response = 1,
    subscribe_permission_response = 2,
    request_response = 3,
    force_disconnect = 4,
    subscribe_response = 5,
    unsubscribe_response = 6,
    recovery_permission_response = 7,
    recovery_response = 8,
    configuration_response = 9,
    heartbeat = 15,
};

enum class RecoveryType : std::uint8_t {
    recovery_update = 0,
    recovery_complete = 1,
};

/// The response code of success.
inline constexpr std::string_view ok = "OK";

/// How a control response ends: its code and key.
struct Outcome {
    std::string code = std::string(ok);
    std::string key = {};
};

/// What a granted subscription permission carries after its topic. The caller encrypts the
/// one-time topic with the session key under `iv`.
struct SubscribeGrant {
    std::uint16_t port = 0;
    std::string iv;
    std::string encrypted_one_time_topic;
};

/// What a granted recovery permission carries after its topic.
struct RecoveryGrant {
    std::string iv;
    std::string encrypted_one_time_topic;
};

std::uint64_t now();

/// A random version-4 UUID, in lower case.
std::string new_uuid();

/// The 16 bytes of a UUID's text, with or without its dashes. Throws `std::invalid_argument`
/// for any other text.
std::string uuid_bytes(std::string_view uuid);

/// The 9-byte header: the version in the high half of the first byte and the type in the low half,
/// then the time. Only the low four bits of each are kept.
std::string header(std::uint8_t type, std::uint64_t time = now(), std::uint8_t version = 1);
std::string header(StreamingType type, std::uint64_t time = now());
std::string header(ControlType type, std::uint64_t time = now());
std::string header(RecoveryType type, std::uint64_t time = now());

/// The frame of a little-endian number.
std::string uint16_frame(std::uint16_t value);
std::string uint32_frame(std::uint32_t value);

// The control channel: [header][...].

/// [header][request id][code][key]. The same form answers a login, a logout and a request.
Frames login_response(const std::string& request_id, const Outcome& outcome = {},
                      std::uint64_t time = now());
Frames logout_response(const std::string& request_id, const Outcome& outcome = {},
                       std::uint64_t time = now());
Frames request_response(const std::string& request_id, const Outcome& outcome = {},
                        std::uint64_t time = now());

/// [header][request id]["OK"][""][topic][port][IV][encrypted one-time topic]
Frames subscribe_permission_response(const std::string& request_id, const std::string& topic,
                                     const SubscribeGrant& grant, std::uint64_t time = now());
/// [header][request id][code][key][topic]: a refusal, which ends after the topic.
Frames subscribe_permission_response(const std::string& request_id, const std::string& topic,
                                     const Outcome& refusal, std::uint64_t time = now());

/// [header][one-time topic][code][key][topic]
Frames subscribe_response(const std::string& one_time_topic, const std::string& topic,
                          const Outcome& outcome = {}, std::uint64_t time = now());
Frames unsubscribe_response(const std::string& one_time_topic, const std::string& topic,
                            const Outcome& outcome = {}, std::uint64_t time = now());

/// [header][request id]["OK"][""][topic][IV][encrypted one-time topic]
Frames recovery_permission_response(const std::string& request_id, const std::string& topic,
                                    const RecoveryGrant& grant, std::uint64_t time = now());
/// [header][request id][code][key][topic]: a refusal, which ends after the topic.
Frames recovery_permission_response(const std::string& request_id, const std::string& topic,
                                    const Outcome& refusal, std::uint64_t time = now());

/// [header][request id][code][key][topic]
Frames recovery_response(const std::string& request_id, const std::string& topic,
                         const Outcome& outcome = {}, std::uint64_t time = now());

/// [header][request id]["OK"][""][description][text]
Frames configuration_response(const std::string& request_id, const std::string& description,
                              const std::string& text, std::uint64_t time = now());
/// [header][request id][code][key][description]: a refusal, which has no text.
Frames configuration_response(const std::string& request_id, const std::string& description,
                              const Outcome& refusal, std::uint64_t time = now());

/// [header][reason]
Frames force_disconnect(const std::string& reason, std::uint64_t time = now());

/// [header][request id]
Frames heartbeat(const std::string& request_id, std::uint64_t time = now());

// A broadcast port: [topic][header][...]. The messages of a subscription begin with its one-time
// topic, so that they pass the filter that the client subscribed with.

/// [instrument topic][header][body]
Frames live_update(const std::string& topic, const std::string& body, std::uint64_t time = now());

/// [one-time topic "|" instrument topic][header][request id][the same topic again][body]
Frames snapshot_update(const std::string& request_id, const std::string& one_time_topic,
                       const std::string& topic, const std::string& body,
                       std::uint64_t time = now());

/// [one-time topic][header][request id][one-time topic][32-bit count of snapshot updates]
Frames snapshot_complete(const std::string& request_id, const std::string& one_time_topic,
                         std::uint32_t count, std::uint64_t time = now());

/// [one-time topic][header][request id][one-time topic][text]
Frames snapshot_error(const std::string& request_id, const std::string& one_time_topic,
                      const std::string& text, std::uint64_t time = now());

// The recovery port: [topic][header][...].

/// [one-time topic "|" instrument topic][header][body]
Frames recovery_update(const std::string& one_time_topic, const std::string& topic,
                       const std::string& body, std::uint64_t time = now());

/// [one-time topic][header][32-bit count of recovery updates]
Frames recovery_complete(const std::string& one_time_topic, std::uint32_t count,
                         std::uint64_t time = now());

}  // namespace feedsim
