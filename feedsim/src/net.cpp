#include "net.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <system_error>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace feedsim {
namespace {

constexpr std::size_t read_size = 4096;

int checked(int result) {
    if (result < 0) throw std::system_error(errno, std::generic_category(), "feedsim");
    return result;
}

int tcp_socket() {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

void switch_on(int socket, int level, int option) {
    const int on = 1;
    checked(setsockopt(socket, level, option, &on, sizeof on));
}

// OpenSSL writes to a socket without MSG_NOSIGNAL. With signals blocked, SIGPIPE goes unnoticed and
// no call of this thread is interrupted.
void block_signals() {
    sigset_t all;
    sigfillset(&all);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&all, fault);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace

std::string loopback_address(std::uint16_t port) {
    return std::string(loopback) + ':' + std::to_string(port);
}

std::uint16_t bind_loopback(int socket, std::uint16_t port) {
    switch_on(socket, SOL_SOCKET, SO_REUSEADDR);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    checked(bind(socket, reinterpret_cast<sockaddr*>(&address), size));
    checked(getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size));
    return ntohs(address.sin_port);
}

Descriptor::Descriptor(int descriptor) : m_descriptor(checked(descriptor)) {}

Descriptor::~Descriptor() {
    close(m_descriptor);
}

Wakeup::Wakeup() : m_event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wakeup::signal() const {
    eventfd_write(m_event.get(), 1);
}

void Wakeup::clear() const {
    eventfd_t count = 0;
    eventfd_read(m_event.get(), &count);
}

ReservedPort::ReservedPort() : m_socket(tcp_socket()), m_number(bind_loopback(m_socket.get(), 0)) {}

TcpServer::TcpServer(const ReservedPort& port, Serve serve)
    : m_serve(std::move(serve)), m_listener(tcp_socket()) {
    bind_loopback(m_listener.get(), port.number());
    switch_on(m_listener.get(), IPPROTO_TCP, TCP_NODELAY);
    checked(listen(m_listener.get(), SOMAXCONN));
    m_thread = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

TcpServer::~TcpServer() {
    m_thread.request_stop();
    m_wakeup.signal();
    m_thread.join();
    for (const Connection& connection : m_connections) shutdown(connection.socket.get(), SHUT_RDWR);
}

void TcpServer::run(const std::stop_token& stop) {
    block_signals();
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> items{
            {{m_listener.get(), POLLIN, 0}, {m_wakeup.descriptor(), POLLIN, 0}}};
        poll(items.data(), items.size(), -1);
        m_wakeup.clear();
        m_connections.remove_if([](const Connection& each) { return each.finished.load(); });
        accept_connection();
    }
}

void TcpServer::accept_connection() {
    const int accepted = accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return;
    Connection& connection = m_connections.emplace_back(accepted);
    connection.thread = std::jthread([this, &connection] { serve_connection(connection); });
}

void TcpServer::serve_connection(Connection& connection) const {
    try {
        m_serve(connection.socket.get());
    } catch (const std::exception& error) {
        std::cerr << "feedsim: closing a connection: " << error.what() << '\n';
    }
    connection.finished = true;
    m_wakeup.signal();
}

bool receive_some(int socket, std::string& input) {
    std::array<char, read_size> buffer;
    const ssize_t received = recv(socket, buffer.data(), buffer.size(), 0);
    if (received <= 0) return false;
    input.append(buffer.data(), received);
    return true;
}

void send_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) return;
        bytes.remove_prefix(sent);
    }
}

void wait_until_closed(int socket) {
    for (std::string ignored; receive_some(socket, ignored);) ignored.clear();
}

}  // namespace feedsim
