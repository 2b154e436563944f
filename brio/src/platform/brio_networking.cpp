#include "brio/brio_networking.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ostream>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "brio/brio_logger.h"

namespace brio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int tcp_buffer_size = 65536;
constexpr std::int32_t largest_buffer_size = 262142;
constexpr std::int32_t pipe_accept_wait_ms = 1000;

int descriptor(sys_socket socket) {
    return socket >= 0 && socket <= INT_MAX ? static_cast<int>(socket) : -1;
}

sockaddr_in socket_address(std::uint32_t address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = htonl(address);
    result.sin_port = htons(port);
    return result;
}

int set_option(sys_socket socket, int level, int name, const void* value, socklen_t size) {
    return ::setsockopt(descriptor(socket), level, name, value, size) == 0 ? 0 : sys_last_error();
}

int set_flag(sys_socket socket, int level, int name) {
    const int on = 1;
    return set_option(socket, level, name, &on, sizeof on);
}

int open_socket(sys_socket& socket, int type) {
    sys_init_once();
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    socket = fd >= 0 ? fd : invalid_socket;
    return fd >= 0 ? 0 : sys_last_error();
}

void set_tcp_buffers(sys_socket socket) {
    if (const int status = set_send_sockopt(socket, tcp_buffer_size); status != 0)
        BRIO_DEBUG(DEB_APP,
                   "set_send_sockopt() failed size: " << tcp_buffer_size << " e:" << status);
    if (const int status = set_recv_sockopt(socket, tcp_buffer_size); status != 0)
        BRIO_DEBUG(DEB_APP,
                   "set_recv_sockopt() failed size: " << tcp_buffer_size << " e:" << status);
}

std::int32_t clamped_buffer_size(std::int32_t size) {
    return size <= 0 ? 1 : size > largest_buffer_size ? largest_buffer_size : size;
}

/// Milliseconds left until `deadline`, for a wait that a signal interrupted.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

/// poll(2) that resumes after a signal with the time that is left.
int poll_resuming(pollfd* entries, nfds_t count, std::int32_t timeout_ms, int& hits) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int wait = timeout_ms < 0 ? -1 : timeout_ms;
    for (;;) {
        hits = ::poll(entries, count, wait);
        if (hits >= 0) return 0;
        if (errno != EINTR) return sys_last_error();
        if (timeout_ms >= 0) wait = remaining_ms(deadline);
    }
}

/// Completes a blocking connect that a signal interrupted.
int finish_connect(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    int hits = 0;
    if (const int status = poll_resuming(&entry, 1, -1, hits); status != 0) return status;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return sys_last_error();
    return error == 0 ? 0 : sys_status(error);
}

/// The poll entry of one item. An item that asks for nothing, or has no socket, is not watched, as
/// if it were absent. False when the item's socket is no descriptor.
bool to_entry(const PollItem& item, pollfd& entry) {
    short wanted = 0;
    if ((item.events & poll_readable) != 0) wanted |= POLLIN;
    if ((item.events & poll_writable) != 0) wanted |= POLLOUT;
    if ((item.events & poll_error) != 0) wanted |= POLLPRI;
    const bool watched = wanted != 0 && item.socket != invalid_socket;
    entry = {watched ? descriptor(item.socket) : -1, wanted, 0};
    return !watched || entry.fd >= 0;
}

/// Reports in the item what the poll found for it; the number of its conditions that hold.
std::int32_t take_events(PollItem& item, short got) {
    std::int32_t ready = 0;
    if ((item.events & poll_readable) != 0 && (got & (POLLIN | POLLHUP | POLLERR)) != 0) {
        item.revents |= poll_readable;
        ++ready;
    }
    if ((item.events & poll_writable) != 0 && (got & (POLLOUT | POLLERR)) != 0) {
        item.revents |= poll_writable;
        ++ready;
    }
    if ((item.events & poll_error) != 0 && (got & (POLLPRI | POLLERR)) != 0) {
        // The caller's own read or write is what finds out what the error is.
        item.revents = item.events;
        ++ready;
    }
    return ready;
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const SockAddr& endpoint) {
    const auto a = endpoint.address;
    stream << (a >> 24) << '.' << ((a >> 16) & 0xFF) << '.' << ((a >> 8) & 0xFF) << '.'
           << (a & 0xFF);
    if (endpoint.port != 0) stream << ':' << endpoint.port;
    return stream;
}

void sys_close(sys_socket socket) {
    if (socket != invalid_socket) ::close(descriptor(socket));
}

int sys_tcp_pipe_open(sys_socket& first, sys_socket& second) {
    first = second = invalid_socket;

    Socket listener;
    if (const int status = sys_tcp_server_open(listener.out()); status != 0) {
        BRIO_ERROR("sys_tcp_server_open() in sys_tcp_pipe_open errno:" << status);
        return status;
    }
    SockAddr listening;
    if (const int status = sys_getsockname(listener.get(), listening); status != 0) {
        BRIO_ERROR("sys_getsockname() in sys_tcp_pipe_open errno:" << status);
        return status;
    }
    if (const int status = sys_so_set_blocking(listener.get(), false); status != 0) {
        BRIO_ERROR("sys_so_set_blocking() in sys_tcp_pipe_open errno:" << status);
        return status;
    }
    Socket connecting;
    if (const int status = sys_tcp_connect(connecting.out(), listening.port); status != 0) {
        BRIO_ERROR("sys_tcp_connect() in sys_tcp_pipe_open errno:" << status);
        return status;
    }
    // Any local process may connect to the listener; only our own connecting end is taken.
    SockAddr own;
    Socket accepted;
    int status = sys_getsockname(connecting.get(), own);
    if (status == 0)
        status = sys_tcp_accept_from(listener.get(), accepted.out(), own, pipe_accept_wait_ms);
    if (status != 0) {
        BRIO_ERROR("sys_tcp_accept() in sys_tcp_pipe_open errno:" << status);
        return status;
    }

    sys_so_set_blocking(connecting.get(), false);
    sys_so_set_blocking(accepted.get(), false);
    first = connecting.release();
    second = accepted.release();
    return 0;
}

int sys_tcp_server_open(sys_socket& socket) {
    Socket listener;
    if (const int status = open_socket(listener.out(), SOCK_STREAM); status != 0) {
        BRIO_ERROR("sys_tcp_server_open socket() errno:" << status);
        socket = invalid_socket;
        return status;
    }
    set_tcp_buffers(listener.get());
    if (const int status = set_flag(listener.get(), SOL_SOCKET, SO_REUSEADDR); status != 0) {
        BRIO_ERROR("sys_tcp_server_open() SO_REUSEADDR errno:" << status);
        socket = invalid_socket;
        return status;
    }
    const auto address = socket_address(loopback_address, 0);
    if (::bind(descriptor(listener.get()), reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != 0) {
        const int status = sys_last_error();
        BRIO_ERROR("sys_tcp_server_open bind(" << SockAddr{loopback_address, 0}
                                               << ") errno:" << status);
        socket = invalid_socket;
        return status;
    }
    ::listen(descriptor(listener.get()), INT_MAX);
    socket = listener.release();
    return 0;
}

int sys_tcp_connect(sys_socket& socket, std::uint16_t port) {
    if (const int status = open_socket(socket, SOCK_STREAM); status != 0) {
        BRIO_ERROR("socket() in sys_tcp_connect errno: " << status);
        return status;
    }
    set_tcp_buffers(socket);
    if (const int status = set_flag(socket, IPPROTO_TCP, TCP_NODELAY); status != 0)
        BRIO_WARN("Error setting TCP_NODELAY for connected tcp socket " << socket
                                                                        << " errno:" << status);

    const int fd = descriptor(socket);
    const auto address = socket_address(loopback_address, port);
    int status = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        status = errno == EINTR ? finish_connect(fd) : sys_last_error();
    if (status != 0) {
        sys_close(std::exchange(socket, invalid_socket));
        return status;
    }
    return 0;
}

int sys_tcp_accept(sys_socket listener, sys_socket& socket, std::uint32_t* peer_address,
                   std::uint16_t* peer_port) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    int fd = -1;
    do {
        fd = ::accept4(descriptor(listener), reinterpret_cast<sockaddr*>(&peer), &size,
                       SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        socket = invalid_socket;
        return sys_last_error();
    }
    socket = fd;
    if (const int status = set_flag(socket, IPPROTO_TCP, TCP_NODELAY); status != 0)
        BRIO_WARN("Error setting TCP_NODELAY for accepted tcp socket " << socket
                                                                       << " errno:" << status);
    if (peer_address != nullptr) *peer_address = ntohl(peer.sin_addr.s_addr);
    if (peer_port != nullptr) *peer_port = ntohs(peer.sin_port);
    return 0;
}

int sys_tcp_accept_from(sys_socket listener, sys_socket& socket, const SockAddr& peer,
                        std::int32_t timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        SockAddr from;
        const int status = sys_tcp_accept(listener, socket, &from.address, &from.port);
        if (status == 0 && from == peer) return 0;
        if (status == 0) {
            // Others that keep connecting must not hold the wait beyond its end.
            sys_close(std::exchange(socket, invalid_socket));
            if (remaining_ms(deadline) == 0) return sys_would_block;
            continue;
        }
        if (status != sys_would_block) return status;

        std::int32_t readable = 0;
        const int left = remaining_ms(deadline);
        if (left == 0) return sys_would_block;
        if (const int wait = sys_wait_readable(listener, poll_readable, readable, left); wait != 0)
            return wait;
        if (readable == 0 && remaining_ms(deadline) == 0) return sys_would_block;
    }
}

int sys_udp_open(sys_socket& socket, std::uint16_t port) {
    Socket opened;
    if (const int status = open_socket(opened.out(), SOCK_DGRAM); status != 0) {
        BRIO_ERROR("socket() in sys_udp_open() errno:" << status);
        socket = invalid_socket;
        return status;
    }
    if (const int status = set_flag(opened.get(), SOL_SOCKET, SO_REUSEADDR); status != 0) {
        BRIO_ERROR("sys_udp_open() SO_REUSEADDR errno:" << status);
        socket = invalid_socket;
        return status;
    }
    const auto address = socket_address(INADDR_ANY, port);
    if (::bind(descriptor(opened.get()), reinterpret_cast<const sockaddr*>(&address),
               sizeof address) != 0) {
        const int status = sys_last_error();
        BRIO_ERROR("sys_udp_open() bind(" << port << ") errno:" << status);
        socket = invalid_socket;
        return status;
    }
    socket = opened.release();
    return 0;
}

int sys_mcast_join(sys_socket socket) {
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = htonl(bus_group_address);
    membership.imr_interface.s_addr = htonl(loopback_address);
    const int status =
        set_option(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    if (status != 0)
        BRIO_ERROR("sys_mcast_join() join " << SockAddr{bus_group_address, 0} << "-"
                                            << SockAddr{loopback_address, 0} << " fd=" << socket
                                            << "errno:" << status);
    return status;
}

int sys_mcast_set_ttl(sys_socket socket, std::uint8_t ttl) {
    return set_option(socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
}

int sys_mcast_set_interface(sys_socket socket, std::uint32_t address) {
    in_addr interface {};
    interface.s_addr = htonl(address);
    return set_option(socket, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
}

int sys_udp_sendto(sys_socket socket, const void* data, std::size_t length, std::int32_t& sent,
                   std::uint32_t address, std::uint16_t port) {
    const auto destination = socket_address(address, port);
    ssize_t result = -1;
    do {
        result = ::sendto(descriptor(socket), data, length, MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    } while (result < 0 && errno == EINTR);
    sent = result < 0 ? 0 : static_cast<std::int32_t>(result);
    return result < 0 ? sys_last_error() : 0;
}

int sys_udp_recvfrom(sys_socket socket, void* buffer, std::size_t capacity, std::int32_t& received,
                     SockAddr& sender) {
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t result = -1;
    do {
        result = ::recvfrom(descriptor(socket), buffer, capacity, MSG_TRUNC,
                            reinterpret_cast<sockaddr*>(&from), &size);
    } while (result < 0 && errno == EINTR);
    received = result < 0 ? 0 : static_cast<std::int32_t>(result);
    if (result < 0) return sys_last_error();
    sender = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    return 0;
}

int sys_send(sys_socket socket, const void* data, std::size_t length, std::int32_t& sent) {
    ssize_t result = -1;
    do {
        result = ::send(descriptor(socket), data, length, MSG_NOSIGNAL);
    } while (result < 0 && errno == EINTR);
    sent = result < 0 ? 0 : static_cast<std::int32_t>(result);
    return result < 0 ? sys_last_error() : 0;
}

int sys_recv(sys_socket socket, void* buffer, std::size_t capacity, std::int32_t& received) {
    ssize_t result = -1;
    do {
        result = ::recv(descriptor(socket), buffer, capacity, 0);
    } while (result < 0 && errno == EINTR);
    received = result < 0 ? 0 : static_cast<std::int32_t>(result);
    return result < 0 ? sys_last_error() : 0;
}

int sys_getsockname(sys_socket socket, SockAddr& local) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(descriptor(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return sys_last_error();
    local = {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
    return 0;
}

int set_send_sockopt(sys_socket socket, std::int32_t size) {
    const int value = clamped_buffer_size(size);
    return set_option(socket, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
}

int set_recv_sockopt(sys_socket socket, std::int32_t size) {
    const int value = clamped_buffer_size(size);
    return set_option(socket, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
}

int sys_so_set_blocking(sys_socket socket, bool blocking) {
    const int fd = descriptor(socket);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return sys_last_error();
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return sys_last_error();
    return 0;
}

int sys_poll(PollItem* items, std::int32_t count, std::int32_t& ready, std::int32_t timeout_ms) {
    ready = 0;
    const auto size = count > 0 ? static_cast<std::size_t>(count) : 0;

    // Most callers watch a handful of sockets; only larger arrays allocate.
    std::array<pollfd, 16> few;
    std::vector<pollfd> many;
    pollfd* entries = few.data();
    if (size > few.size()) {
        many.resize(size);
        entries = many.data();
    }

    for (std::size_t i = 0; i < size; ++i) items[i].revents = 0;
    bool watching = false;
    for (std::size_t i = 0; i < size; ++i) {
        if (!to_entry(items[i], entries[i])) return EBADF;
        watching = watching || entries[i].fd >= 0;
    }
    if (!watching && timeout_ms < 0) return sys_would_block;

    int hits = 0;
    if (const int status = poll_resuming(entries, size, timeout_ms, hits); status != 0)
        return status;
    if (hits == 0) return 0;

    // A closed socket fails the whole poll, as it would a wait on it alone.
    const auto closed = [](const pollfd& entry) { return (entry.revents & POLLNVAL) != 0; };
    if (std::any_of(entries, entries + size, closed)) return EBADF;
    for (std::size_t i = 0; i < size; ++i) ready += take_events(items[i], entries[i].revents);
    return 0;
}

int sys_wait_readable(sys_socket socket, std::int16_t events, std::int32_t& revents,
                      std::int32_t timeout_ms) {
    PollItem item{socket, events, 0};
    std::int32_t ready = 0;
    const int status = sys_poll(&item, 1, ready, timeout_ms);
    revents = status != 0               ? 0
              : events == poll_readable ? (item.revents & poll_readable)
                                        : item.revents;
    return status;
}

}  // namespace brio
