#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <zmq.hpp>

#include "feedsim/frames.h"

namespace feedsim {

/// A control request as it arrives: the ROUTER's routing id, which a client sets to its connection
/// id, then [16-byte request id][IV][AES-256-CBC ciphertext of one JSON message].
struct Envelope {
    std::string connection_id;  ///< Text form.
    std::string request_id;     ///< Text form.
    std::string iv;
    std::string ciphertext;
};

/// What a control request asks for, read from its JSON. Members that its type lacks stay empty.
struct ControlRequest {
    std::string type;  ///< "message_type", such as "login_request".
    std::string text;  ///< The whole JSON.
    std::string topic;
    bool snapshot = false;
    std::string data_mode;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string file;
};

/// The control server: a ROUTER bound to one loopback port, which answers each client with the
/// binary control messages of `frames.h`. It sends to a connection that is there and drops
/// nothing for a slow one. Construction throws when the port cannot be bound.
///
/// One thread at a time may use it.
class ControlServer {
public:
    ControlServer(zmq::context_t& context, std::uint16_t port);

    zmq::socket_t& socket() { return m_socket; }

    /// The next waiting message, when it has the frames of a request; other messages are read and
    /// dropped. Nothing when no request waits.
    std::optional<Envelope> receive();

    /// False when no connection of that id is there.
    bool send(const std::string& connection_id, const Frames& frames);

private:
    zmq::socket_t m_socket;
};

/// Decrypts a request with its session's key and reads it. Nothing when it does not decrypt, or
/// is not a JSON object with a "message_type".
std::optional<ControlRequest> open_request(const Envelope& envelope, const std::string& key);

}  // namespace feedsim
