#include "channels/serverconnection.h"

#include <cstring>
#include <exception>
#include <utility>

#include "brio/brio_logger.h"

namespace Corvane::Ravimore {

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
    close();
}

void ServerConnection::open() {
    if (m_socket) return;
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
    report(false);
}

// Attaching here, on the socket's own thread and before the component takes its first request,
// means that no connection can come up unseen, and that nothing else uses the socket meanwhile.
void ServerConnection::start_monitor() {
    try {
        auto monitor = m_factories.monitor_factory->create();
        monitor->set_handler([on_state = m_on_state](bool connected) {
            if (on_state) on_state(connected);
        });
        monitor->attach(m_socket);
        m_monitor_thread =
            brio::Thread(m_settings.socket_name + "Monitor", [monitor] { monitor->start(); });
        m_monitor = std::move(monitor);
    } catch (const std::exception& error) {
        BRIO_ERROR(m_settings.monitor_failure << error.what());
    }
}

void ServerConnection::stop_monitor() {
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
