#pragma once

#include <cstdint>

#include "channels/callbacks.h"
#include "channels/serverconnection.h"
#include "channels/zmqcomponent.h"

namespace Corvane::Ravimore {

/// The connection to the control server: encrypted requests go out, control messages come in.
/// Takes `connect` (whose connection id becomes the socket's routing id), `disconnect` and
/// `send_encrypted`.
///
/// A request sent after `connect` waits for the connection to come up, and is discarded by
/// `disconnect` if it never does; one sent before any `connect` fails at once. Control messages
/// go to `on_server_message` on the component's thread; frame sets that hold none are dropped.
/// `on_connection_state` is called on the monitor's thread, and on the component's thread when
/// a `disconnect` reports the connection down.
class ControlChannel final : public ZmqComponent, public EncryptedRequests {
public:
    ControlChannel(ConnectionStateCallback on_connection_state,
                   ServerMessageCallback on_server_message, std::int32_t id,
                   const ComponentFactories& factories);
    ~ControlChannel() override;

private:
    Error setup() override;
    void teardown() override;
    Error process_command(zmq::multipart_t& request, zmq::multipart_t& reply) override;

    Error connect_to_server(const zmq::multipart_t& request);
    Error disconnect_from_server(const zmq::multipart_t& request);
    Error send_to_server(zmq::multipart_t& request);
    void handle_server_message(const zmq::multipart_t& frames);

    const ServerMessageCallback m_server_message_callback;
    ServerConnection m_connection;
};

}  // namespace Corvane::Ravimore
