#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <zmq_addon.hpp>

#include "channels/callbacks.h"
#include "channels/componentfactories.h"
#include "channels/zmqcomponent.h"
#include "feedsim/frames.h"

namespace Corvane::Ravimore::testing {

/// What a channel reports through its two callbacks, from whichever thread.
class Reports {
public:
    ConnectionStateCallback state_callback() {
        return [this](bool connected) {
            const std::lock_guard lock(m_mutex);
            if (m_closed) ++m_late_calls;
            m_states.push_back(connected);
        };
    }

    ServerMessageCallback message_callback() {
        return [this](const std::shared_ptr<ServerMessages::ServerMessage>& message) {
            const std::lock_guard lock(m_mutex);
            if (m_closed) ++m_late_calls;
            if (m_failures_left > 0) {
                --m_failures_left;
                throw std::runtime_error("Cannot take the message");
            }
            m_messages.push_back(message);
        };
    }

    /// The next `count` messages make the callback throw, as a failing consumer's would.
    void refuse_messages(int count) {
        const std::lock_guard lock(m_mutex);
        m_failures_left = count;
    }

    std::vector<bool> states() const {
        const std::lock_guard lock(m_mutex);
        return m_states;
    }

    std::vector<std::shared_ptr<ServerMessages::ServerMessage>> messages() const {
        const std::lock_guard lock(m_mutex);
        return m_messages;
    }

    /// From here on every call counts as late: the channel has been destroyed.
    void close() {
        const std::lock_guard lock(m_mutex);
        m_closed = true;
    }

    int late_calls() const {
        const std::lock_guard lock(m_mutex);
        return m_late_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<bool> m_states;
    std::vector<std::shared_ptr<ServerMessages::ServerMessage>> m_messages;
    bool m_closed = false;
    int m_late_calls = 0;
    int m_failures_left = 0;
};

/// A server socket of the test's own, on a loopback port that the system picks.
struct TestServer {
    explicit TestServer(zmq::socket_type type) : socket(context, type) {
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvtimeo, 30'000);
        socket.bind("tcp://127.0.0.1:*");
        address = socket.get(zmq::sockopt::last_endpoint);
    }

    /// Prefixed by `routing_id` when it is not empty.
    void send(const feedsim::Frames& frames, const std::string& routing_id = {}) {
        zmq::multipart_t message;
        if (!routing_id.empty()) message.addstr(routing_id);
        for (const auto& frame : frames) message.addstr(frame);
        message.send(socket);
    }

    /// Empty when nothing came within the socket's patience.
    zmq::multipart_t receive() {
        zmq::multipart_t message;
        message.recv(socket);
        return message;
    }

    zmq::context_t context;
    zmq::socket_t socket;
    std::string address;
};

/// The frames of a request's arguments.
inline zmq::multipart_t frames_of(const std::vector<std::string>& texts) {
    zmq::multipart_t frames;
    for (const auto& text : texts) frames.addstr(text);
    return frames;
}

/// Issues a request with literal argument frames.
inline Error issue(ZmqComponent& component, const ZmqComponent::RequestSocket& socket,
                   ComponentRequest request, const std::vector<std::string>& arguments) {
    zmq::multipart_t frames = frames_of(arguments);
    zmq::multipart_t reply;
    return component.issue_request(socket, request, frames, reply, false);
}

}  // namespace Corvane::Ravimore::testing
