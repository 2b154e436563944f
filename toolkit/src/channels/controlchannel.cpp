/*
 * Carries control requests to the server over one DEALER socket and hands the server's control
 * messages back through a callback. A request enters at process_command, which checks that the
 * frames its handler reads are present and then connects, disconnects or forwards; zmq errors
 * caught on the way come back as an Error. In the other direction the poller passes incoming
 * frames to handle_server_message, which parses them and delivers what parses. The socket exists
 * from setup until teardown, so commands need setup to have run first.
 */
#include "channels/controlchannel.h"

#include <string>
#include <utility>

#include <zmq_addon.hpp>

#include "brio/brio_logger.h"
#include "brio/utils/string.h"
#include "wire/framelayouts.h"
#include "wire/frames.h"
#include "wire/servermessages.h"

namespace Corvane::Ravimore {

namespace {

constexpr std::string_view no_peers =
    "Cannot send encrypted request: Control socket has no available peers";

}  // namespace

// A linger of 0 makes closing the socket discard messages still unsent, which could otherwise hold
// up the end of the zmq context. The message handler captures this, so the channel must stay at
// its address while the connection is open.
ControlChannel::ControlChannel(ConnectionStateCallback on_connection_state,
                               ServerMessageCallback on_server_message, std::int32_t id,
                               const ComponentFactories& factories)
    : ZmqComponent("ControlChannel", id, factories),
      EncryptedRequests(this),
      m_server_message_callback(std::move(on_server_message)),
      m_connection(
          m_factories, m_poller,
          {.socket_name = m_name + "ServerSocket",
           .socket_type = ZMQ_DEALER,
           .options = {{ZMQ_LINGER, 0}}},
          [this](zmq::multipart_t& frames) { handle_server_message(frames); },
          std::move(on_connection_state)) {}

ControlChannel::~ControlChannel() {
    BRIO_DEBUG(DEB_TRACE, "~ControlChannel");
    // Stops here, while m_connection and this class's overrides still exist; when a base
    // destructor runs, both are gone.
    stop();
}

Error ControlChannel::setup() {
    m_connection.open();
    return Error::NoError;
}

void ControlChannel::teardown() {
    m_connection.close();
}

Error ControlChannel::process_command(zmq::multipart_t& request, zmq::multipart_t& /*reply*/) {
    // Frame n exists when the size is greater than n, hence the <= in the checks: an index of 2
    // needs at least three frames.
    switch (request_number(request)) {
        case ComponentRequest::CONNECT:
            // The connection id becomes the socket's routing id.
            if (request.size() <= request_frames::connection_id) {
                return wrong_number_of_args(request);
            }
            return connect_to_server(request);
        case ComponentRequest::DISCONNECT:
            if (request.size() <= request_frames::address) return wrong_number_of_args(request);
            return disconnect_from_server(request);
        case ComponentRequest::SEND_ENCRYPTED:
            // Only the ciphertext may be missing.
            if (request.size() <= request_frames::iv) return wrong_number_of_args(request);
            return send_to_server(request);
        default: return unknown_request(request, "ControlChannel");
    }
}

Error ControlChannel::connect_to_server(const zmq::multipart_t& request) {
    const std::string address = text_before_nul(request[request_frames::address]);
    const zmq::message_t& routing_id = request[request_frames::connection_id];
    try {
        // Set before connect, because libzmq applies a routing id to the connections made after
        // it. An id that libzmq refuses, such as an empty one, throws and is answered like a
        // failed connect.
        m_connection.socket().setsockopt(ZMQ_ROUTING_ID, routing_id.data(), routing_id.size());
        m_connection.connect(address);
    } catch (const zmq::error_t& error) {
        BRIO_ERROR("Cannot connect to " << brio::escape_controls(address) << ": " << error.what());
        return {errc::transport, "Can not connect to " + address};
    }
    // The monitor reports the connection once it is up.
    BRIO_INFO("Control channel connected to " << brio::escape_controls(address));
    return Error::NoError;
}

Error ControlChannel::disconnect_from_server(const zmq::multipart_t& request) {
    const std::string address = text_before_nul(request[request_frames::address]);
    BRIO_INFO("Control channel disconnect from " << brio::escape_controls(address));
    try {
        m_connection.disconnect(address);
    } catch (const zmq::error_t& error) {
        BRIO_ERROR("Cannot disconnect from " << brio::escape_controls(address) << ": "
                                             << error.what());
        return {errc::transport, "Cannot disconnect from " + address};
    }
    return Error::NoError;
}

// Never waits: a request that cannot go now is the caller's to retry or to fail.
Error ControlChannel::send_to_server(zmq::multipart_t& request) {
    // Drops the front frame, so that the server receives the frames after it.
    request.pop();
    try {
        if (!kpo::send_frames(m_connection.socket(), request, ZMQ_DONTWAIT)) {
            BRIO_ERROR(no_peers);
            return {errc::transport, std::string(no_peers)};
        }
    } catch (const zmq::error_t& error) {
        return {errc::transport, std::string("Cannot send encrypt request: ") + error.what()};
    }
    return Error::NoError;
}

void ControlChannel::handle_server_message(const zmq::multipart_t& frames) {
    auto message = create_server_message(frames, ServerMessages::CONTROL);
    if (!message) {
        BRIO_DEBUG(DEB_TRACE, "Bad message from server: " << dump_frames(frames));
        // A message that does not parse is dropped and leaves the connection as it is.
        return;
    }
    // Calling an empty callback would throw, so a channel built without one discards the parsed
    // message.
    if (m_server_message_callback) m_server_message_callback(message);
}

}  // namespace Corvane::Ravimore
