/*
 * Owns one zmq socket together with the monitor that watches it, and serves the connect,
 * disconnect and subscription requests that channels have in common. Opening creates the socket,
 * registers it with the poller and starts the monitor on a thread of its own; closing undoes these
 * steps in reverse. Connection state reaches the callback by two ways: from the monitor, and
 * directly after a requested disconnect. Requests use the socket without checking for it, so they
 * belong between open and close. The texts passed with a request decide how its outcome is worded.
 */
#include "channels/serverconnection.h"

#include <cstring>
#include <exception>
#include <utility>

#include "brio/brio_logger.h"
#include "brio/utils/string.h"
#include "channels/records.h"
#include "wire/framelayouts.h"

namespace Corvane::Ravimore {

// Takes the bytes up to the first NUL, or the whole frame when it has none: the seven bytes
// "abc\0def" give "abc", and "abc" gives "abc". The search is bounded by the frame size, so the
// frame need not be terminated.
std::string text_before_nul(const zmq::message_t& frame) {
    const auto* begin = frame.data<char>();
    const auto* nul = static_cast<const char*>(std::memchr(begin, '\0', frame.size()));
    return {begin, nul == nullptr ? frame.size() : static_cast<std::size_t>(nul - begin)};
}

ServerConnection::ServerConnection(const ComponentFactories& factories, kpo::Poller& poller,
                                   Settings settings, kpo::MessageHandler on_message,
                                   ConnectionStateCallback on_state)
    : m_factories(factories),
      m_poller(poller),
      m_settings(std::move(settings)),
      m_on_message(std::move(on_message)),
      m_on_state(std::move(on_state)) {}

ServerConnection::~ServerConnection() {
    // Has no effect if the owner closed the connection already, as close returns at once without a
    // socket.
    close();
}

void ServerConnection::open() {
    if (m_socket) return;
    // Kept in a local until the options are set. If one of them throws, m_socket stays empty and a
    // later open starts afresh instead of returning early.
    auto socket = m_factories.socket_factory->create(m_settings.socket_type);
    for (const auto& [option, value] : m_settings.options) {
        kpo::set_int_option(*socket, option, value);
    }
    m_socket = std::move(socket);
    m_poller.add_socket(m_settings.socket_name, m_socket, m_on_message);
    start_monitor();
}

void ServerConnection::close() {
    if (!m_socket) return;
    // The monitor goes first, as it is attached to the socket, and the poller lets go of the
    // socket before it is closed.
    stop_monitor();
    m_poller.remove_socket(m_socket);
    m_socket->close();
    m_socket.reset();
}

void ServerConnection::connect(const std::string& address) {
    m_socket->connect(address);
}

void ServerConnection::disconnect(const std::string& address) {
    m_socket->disconnect(address);
    // Reports the loss at once instead of waiting for the monitor. If the socket refuses the
    // disconnect it throws, and nothing is reported.
    report(false);
}

// Names the requests that serve can handle, so a caller can reject others before it looks at the
// argument. A request added to one switch must be added to the other, or serve answers it with
// errc::bad_component_message.
bool ServerConnection::serves(ComponentRequest request) {
    switch (request) {
        case ComponentRequest::CONNECT:
        case ComponentRequest::DISCONNECT:
        case ComponentRequest::SUBSCRIBE:
        case ComponentRequest::UNSUBSCRIBE: return true;
        default: return false;
    }
}

// The four requests share the frame of their one argument.
static_assert(request_frames::address == request_frames::topic);

Error ServerConnection::serve(ComponentRequest request, const zmq::message_t& argument,
                              const RequestTexts& texts) {
    switch (request) {
        case ComponentRequest::CONNECT:
            // The suffix is joined after the cut at the NUL; joined before it, it would be cut off
            // with the rest.
            return connect_to_server(text_before_nul(argument) + texts.address_suffix, texts);
        case ComponentRequest::DISCONNECT:
            return disconnect_from_server(text_before_nul(argument) + texts.address_suffix, texts);
        case ComponentRequest::SUBSCRIBE: return change_subscription(true, argument, texts);
        case ComponentRequest::UNSUBSCRIBE: return change_subscription(false, argument, texts);
        default:
            return {errc::bad_component_message,
                    "Not a request for the server connection: " +
                        std::to_string(static_cast<std::int32_t>(request))};
    }
}

Error ServerConnection::connect_to_server(const std::string& address, const RequestTexts& texts) {
    try {
        connect(address);
    } catch (const std::exception& error) {
        BRIO_ERROR(texts.connect_failure_line << brio::escape_controls(address) << ": "
                                              << error.what());
        return {errc::transport, texts.connect_failure + address};
    }
    // The monitor reports the connection once it is up.
    if (texts.connected_is_news) {
        BRIO_INFO(texts.connected << brio::escape_controls(address));
    } else {
        BRIO_DEBUG(DEB_TRACE, texts.connected << brio::escape_controls(address));
    }
    return Error::NoError;
}

Error ServerConnection::disconnect_from_server(const std::string& address,
                                               const RequestTexts& texts) {
    try {
        // Calls the socket and not disconnect(), which would also run the state callback inside
        // this try: an exception from the callback would then be answered as a failed disconnect.
        m_socket->disconnect(address);
    } catch (const std::exception& error) {
        BRIO_ERROR(texts.disconnect_failure_line << brio::escape_controls(address) << ": "
                                                 << error.what());
        return {errc::transport, texts.disconnect_failure + address};
    }
    report(false);
    BRIO_DEBUG(DEB_TRACE, texts.disconnected << brio::escape_controls(address));
    return Error::NoError;
}

Error ServerConnection::change_subscription(bool subscribe, const zmq::message_t& topic,
                                            const RequestTexts& texts) {
    // Serves the messages alone. The frame is built from the raw topic, which is not cut at a NUL
    // as an address is.
    const std::string topic_text = topic.to_string();
    const auto failure = [&](std::int32_t code, std::string_view reason) {
        Error failed(code, std::string("Unable to ") +
                               (subscribe ? "subscribe to " : "unsubscribe from ") + topic_text +
                               ": " + std::string(reason));
        BRIO_ERROR(brio::escape_controls(failed.description()));
        return failed;
    };

    // The frame is one byte, 1 to subscribe or 0 to unsubscribe, followed by the topic:
    // subscribing to "AB" sends the bytes 1, 'A', 'B'. An XSUB socket takes its subscriptions in
    // this form.
    zmq::message_t frame = subscription_frame(subscribe, topic);
    try {
        // Does not block the caller. A send that cannot go now is answered with errc::transport,
        // while one that throws gets the code chosen by the channel's texts.
        if (!m_socket->send(frame, ZMQ_DONTWAIT)) {
            return failure(errc::transport, "Failed to send subscription message to server");
        }
    } catch (const std::exception& error) {
        return failure(texts.subscription_refused_code, error.what());
    }
    BRIO_DEBUG(DEB_TRACE, texts.subscription_changed
                              << (subscribe ? "subscribing to " : "unsubscribing from ")
                              << brio::escape_controls(topic_text));
    return Error::NoError;
}

// Attaching here, on the socket's own thread and before the component takes its first request,
// means that no connection can come up unseen, and that nothing else uses the socket meanwhile.
void ServerConnection::start_monitor() {
    try {
        auto monitor = m_factories.monitor_factory->create();
        // The handler holds its own copy of the callback, so it does not reach back into this
        // object.
        monitor->set_handler([on_state = m_on_state](bool connected) {
            if (on_state) on_state(connected);
        });
        monitor->attach(m_socket);
        m_monitor_thread =
            brio::Thread(m_settings.socket_name + "Monitor", [monitor] { monitor->start(); });
        // Stored last: if a step above throws, m_monitor stays empty and stop_monitor has nothing
        // to stop. The failure is logged, and the connection works on without the monitor's
        // reports.
        m_monitor = std::move(monitor);
    } catch (const std::exception& error) {
        BRIO_ERROR(m_settings.monitor_failure << error.what());
    }
}

void ServerConnection::stop_monitor() {
    // Stop must come before the join, which waits for the thread running start() to return.
    if (m_monitor) m_monitor->stop();
    if (m_monitor_thread.joinable()) {
        BRIO_DEBUG(DEB_TRACE, "Waiting for monitor thread to end");
        m_monitor_thread.join();
    }
    // Detaches from the socket, which is still open and used by no other thread.
    m_monitor.reset();
}

void ServerConnection::report(bool connected) const {
    if (m_on_state) m_on_state(connected);
}

}  // namespace Corvane::Ravimore
