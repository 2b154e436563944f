#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

// Connection ids, request ids and one-time topics are UUIDs in their text form.

namespace feedsim {

/// Each thing that a client asks of the feed, in the order of a session.
enum class Step {
    // Authentication, over TCP and HTTPS.
    endpoints,       ///< "endpoints_request"
    otp_login,       ///< The POST to the one-time-password service.
    server_key,      ///< "login_request", answered by the server's "public_key".
    key_exchange,    ///< The client's "public_key", answered by "key_exchange_complete".
    token,           ///< The GET to the token service.
    authentication,  ///< "authentication_request"

    // The control, broadcast and recovery channels.
    login,
    heartbeat,
    file,
    subscribe_permission,  ///< "subscribe_request", answered by a port and a one-time topic.
    subscribe,             ///< The one-time topic reaches its port: SUBSCRIBE_RESPONSE.
    snapshot,              ///< The images, as they are at the moment they are sent.
    snapshot_end,          ///< SNAPSHOT_COMPLETE
    unsubscribe,
    recovery_permission,  ///< "time_recovery_request", answered by a one-time topic.
    recovery,             ///< The one-time topic reaches the recovery port: RECOVERY_RESPONSE.
    recovery_updates,     ///< The updates of the time range.
    recovery_end,         ///< RECOVERY_COMPLETE
    logout,
};

/// The requests of a step to which a fault applies.
struct Scope {
    std::string topic = {};  ///< Only those for this topic or file name; all when empty.
    std::size_t times = std::numeric_limits<std::size_t>::max();
};

/// The arguments of a client's authenticate call.
struct Account {
    std::string user;
    std::string serial;
    std::string key_id;
    std::string key;
    std::string counter;
};

struct Endpoints {
    std::string broadcast_host;
    std::string broadcast_control;
    std::string broadcast_recovery;
    std::string otp_auth_host;
    std::string otp_auth_service;
    std::string nubo_auth_host;
    std::string nubo_auth_service;
};

struct Session {
    std::string connection_id;
    std::string key;  ///< The 32 bytes of the session key.
    std::string user = {};
    bool logged_in = false;
};

/// A request as a server saw it. What does not apply to its step is empty.
struct Request {
    Step step;
    std::string text = {};  ///< The JSON, decrypted.
    std::string connection_id = {};
    std::string id = {};
    std::string topic = {};  ///< Or the file name.
    std::string one_time_topic = {};
};

/// A subscription frame as a broadcast or the recovery port received it, whether the server acted
/// on it or not.
struct SubscriptionChange {
    std::uint16_t port = 0;
    bool subscribe = false;
    std::string topic;
};

struct Subscription {
    std::string connection_id;
    std::string topic;
    std::string one_time_topic;
    std::uint16_t port = 0;
    bool snapshot = false;
    std::string data_mode;
};

}  // namespace feedsim
