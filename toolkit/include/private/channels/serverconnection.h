#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brio/brio_thread.h"
#include "channels/callbacks.h"
#include "channels/componentfactories.h"
#include "channels/zmqcomponent.h"
#include "core/error.h"
#include "kpo/poller.h"

namespace Corvane::Ravimore {

/// A component's socket to one of the feed's servers, with the monitor and the thread that report
/// its connections. Only the component's thread uses it, from its setup to its teardown.
class ServerConnection {
public:
    struct Settings {
        /// The socket's name in the component's poller.
        std::string socket_name;
        int socket_type;
        /// 4-byte integer options, set in this order before the socket is used.
        std::vector<std::pair<int, int>> options;
        /// Logged ahead of the reason when the socket has to do without its monitor.
        std::string_view monitor_failure = "Failed to start monitor: ";
    };

    /// How a component's lines and answers word the requests that `serve` takes. Each text is
    /// followed by the address or the topic, and a line of a failure then by ": " and its reason.
    struct RequestTexts {
        /// Follows the host that a request names, to make the address.
        std::string address_suffix;
        std::string connected;
        /// Logged as news rather than as a trace.
        bool connected_is_news = false;
        std::string connect_failure_line;
        std::string connect_failure;
        std::string disconnected;
        std::string disconnect_failure_line;
        std::string disconnect_failure;
        /// Followed by "subscribing to" or "unsubscribing from".
        std::string subscription_changed;
        /// The code of a subscription that the socket refuses, where one that it cannot send at
        /// once gets `errc::transport`.
        std::int32_t subscription_refused_code = errc::transport;
    };

    /// `poller` and `factories` are the component's, and outlive this object.
    ServerConnection(const ComponentFactories& factories, kpo::Poller& poller, Settings settings,
                     kpo::MessageHandler on_message, ConnectionStateCallback on_state);
    /// As `close`. The component's thread has ended by now.
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    /// Makes the socket and hands it to the poller. The monitor is attached before this returns,
    /// so every connection made afterwards is reported. Throws `zmq::error_t` when there can be no
    /// socket; a monitor that cannot be had is logged, and the socket works without one.
    void open();

    /// Stops the monitor and closes the socket. Does nothing when there is none.
    void close();

    /// Only between `open` and `close`.
    kpo::ISocket& socket() { return *m_socket; }

    /// Throws `zmq::error_t`.
    void connect(const std::string& address);

    /// Reports the connection down before it returns, unless it throws `zmq::error_t`.
    void disconnect(const std::string& address);

    /// Whether `serve` takes the request.
    static bool serves(ComponentRequest request);

    /// Connects to the host that `argument` names, disconnects from it, or subscribes to the topic
    /// in `argument` upstream or unsubscribes from it, for a component that takes all four. A
    /// failure is logged and answered, never thrown.
    Error serve(ComponentRequest request, const zmq::message_t& argument,
                const RequestTexts& texts);

private:
    Error connect_to_server(const std::string& address, const RequestTexts& texts);
    Error disconnect_from_server(const std::string& address, const RequestTexts& texts);
    Error change_subscription(bool subscribe, const zmq::message_t& topic,
                              const RequestTexts& texts);

    void start_monitor();
    void stop_monitor();
    void report(bool connected) const;

    const ComponentFactories& m_factories;
    kpo::Poller& m_poller;
    const Settings m_settings;
    const kpo::MessageHandler m_on_message;
    const ConnectionStateCallback m_on_state;

    std::shared_ptr<kpo::ISocket> m_socket;
    std::shared_ptr<kpo::ISocketMonitor> m_monitor;
    brio::Thread m_monitor_thread;
};

/// The text of a frame up to its first zero byte.
std::string text_before_nul(const zmq::message_t& frame);

}  // namespace Corvane::Ravimore
