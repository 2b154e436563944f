#pragma once

#include <cstddef>

// Where each frame stands in the frame sets that the components exchange with the feed's servers
// and with each other. Positions count from 0. A reader makes sure of the last frame it needs
// before it reads any, and a count ending in `_frames` is the least that a frame set of that kind
// holds.
namespace Corvane::Ravimore {

/// A request as a component's control socket receives it: [identity][no-reply flag][request].
namespace control_request_frames {
inline constexpr std::size_t identity = 0;
inline constexpr std::size_t no_reply_flag = 1;
}  // namespace control_request_frames

/// A request as a component serves it, its identity and flag taken off: [number][arguments].
namespace request_frames {
inline constexpr std::size_t number = 0;
/// Connecting [number][address][connection id] and disconnecting [number][address].
inline constexpr std::size_t address = 1;
inline constexpr std::size_t connection_id = 2;
/// Subscribing [number][topic][port][text] and unsubscribing [number][topic][port].
inline constexpr std::size_t topic = 1;
/// An encrypted request to the server: [number][request id][IV][ciphertext].
inline constexpr std::size_t request_id = 1;
inline constexpr std::size_t iv = 2;
/// Completing [number][one-time topic], giving up [number][one-time topic] and holding updates
/// for a snapshot [number][one-time topic][topic][queue limit].
inline constexpr std::size_t one_time_topic = 1;
inline constexpr std::size_t snapshot_topic = 2;
inline constexpr std::size_t queue_limit = 3;
}  // namespace request_frames

/// A component's answer as its requester receives it: [code][description][reply frames].
namespace answer_frames {
inline constexpr std::size_t code = 0;
inline constexpr std::size_t description = 1;
inline constexpr std::size_t first_reply = 2;
}  // namespace answer_frames

/// A broadcast port's frame set [topic][header][what its type adds], `Ahead` frames into the
/// message that carries it and with `Behind` frames after it.
template <std::size_t Ahead, std::size_t Behind>
struct BroadcastFrameLayout {
    static constexpr std::size_t topic = Ahead;
    static constexpr std::size_t header = Ahead + 1;
    static constexpr std::size_t minimum_frames = Ahead + 2 + Behind;

    /// A live update: [instrument topic][header][body].
    static constexpr std::size_t live_body = Ahead + 2;
    static constexpr std::size_t live_update_frames = Ahead + 3 + Behind;

    /// A snapshot update: [one-time topic, separator, instrument topic][header][any frame][the
    /// same topic again][body].
    static constexpr std::size_t snapshot_topic = Ahead + 3;
    static constexpr std::size_t snapshot_body = Ahead + 4;
    static constexpr std::size_t snapshot_update_frames = Ahead + 5 + Behind;

    /// A snapshot's end or error: [topic][header][request id][one-time topic][count or error].
    static constexpr std::size_t marker_request_id = Ahead + 2;
    static constexpr std::size_t marker_one_time_topic = Ahead + 3;
    static constexpr std::size_t marker_message_count = Ahead + 4;
    static constexpr std::size_t marker_error_message = Ahead + 4;
};

/// As the server sends it.
using BroadcastFrames = BroadcastFrameLayout<0, 0>;

/// As a subscriber hands it to a worker: [worker index][the broadcast frames][receive time].
struct WorkerFrames : BroadcastFrameLayout<1, 1> {
    static constexpr std::size_t index = 0;
};

/// A recovery port's frame set: an update [one-time topic, separator, instrument topic][header]
/// [body], or the end of a recovery [one-time topic][header][expected count].
namespace recovery_frames {
inline constexpr std::size_t topic = 0;
inline constexpr std::size_t header = 1;
inline constexpr std::size_t body = 2;
inline constexpr std::size_t expected_count = 2;
inline constexpr std::size_t minimum_frames = 3;
}  // namespace recovery_frames

/// A control server's message: [header][request id, one-time topic or reason][response code]
/// [response key][topic or description][what its type adds].
namespace control_frames {
inline constexpr std::size_t header = 0;
inline constexpr std::size_t request_id = 1;
inline constexpr std::size_t one_time_topic = 1;
inline constexpr std::size_t reason = 1;
inline constexpr std::size_t response_code = 2;
inline constexpr std::size_t response_key = 3;
inline constexpr std::size_t topic = 4;
inline constexpr std::size_t description = 4;
inline constexpr std::size_t text = 5;

/// A subscription granted: [...][topic][port][IV][one-time topic].
namespace subscribe_grant {
inline constexpr std::size_t port = 5;
inline constexpr std::size_t iv = 6;
inline constexpr std::size_t one_time_topic = 7;
}  // namespace subscribe_grant

/// A recovery granted: [...][topic][IV][one-time topic].
namespace recovery_grant {
inline constexpr std::size_t iv = 5;
inline constexpr std::size_t one_time_topic = 6;
}  // namespace recovery_grant
}  // namespace control_frames

}  // namespace Corvane::Ravimore
