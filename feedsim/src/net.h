#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <thread>

#include "feedsim/socket.h"

namespace feedsim {

inline constexpr std::string_view loopback = "127.0.0.1";

/// "127.0.0.1:" and the port.
std::string loopback_address(std::uint16_t port);

/// Lets any thread end another thread's poll.
class Wakeup {
public:
    Wakeup();

    /// Readable from `signal` until `clear`.
    int descriptor() const { return m_event.get(); }
    void signal() const;
    void clear() const;

private:
    Descriptor m_event;
};

/// A loopback port that the system picks and gives to nobody else while this object lives, so that
/// a server can stop and listen there again. In between, connections are refused.
class ReservedPort {
public:
    ReservedPort();

    std::uint16_t number() const { return m_number; }

private:
    Descriptor m_socket;
    std::uint16_t m_number;
};

/// Gives each connection a thread, and closes the connection when `serve` returns or throws.
/// Destruction makes every read and write of those threads fail, and joins them.
class TcpServer {
public:
    using Serve = std::function<void(int socket)>;

    TcpServer(const ReservedPort& port, Serve serve);
    ~TcpServer();

private:
    struct Connection {
        explicit Connection(int accepted) : socket(accepted) {}

        Descriptor socket;
        std::atomic<bool> finished = false;
        std::jthread thread;
    };

    void run(const std::stop_token& stop);
    void accept_connection();
    void serve_connection(Connection& connection) const;

    Serve m_serve;
    Descriptor m_listener;
    Wakeup m_wakeup;
    std::list<Connection> m_connections;
    std::jthread m_thread;
};

/// Appends what arrives next. False once the connection has ended.
bool receive_some(int socket, std::string& input);

/// Sends everything, unless the connection ends first.
void send_all(int socket, std::string_view bytes);

/// Discards what arrives until the connection ends.
void wait_until_closed(int socket);

}  // namespace feedsim
