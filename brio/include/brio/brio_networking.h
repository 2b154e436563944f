#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <utility>

#include "brio/brio_system.h"

// Every function that returns an int returns a status (see brio_system.h). Addresses and ports are
// in host order. A socket handed out is close-on-exec and the caller's to close; after a failure
// it is `invalid_socket`. A call interrupted by a signal resumes, and none raises SIGPIPE.

namespace brio {

using sys_socket = std::int64_t;
inline constexpr sys_socket invalid_socket = -1;

struct SockAddr {
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    bool operator==(const SockAddr&) const = default;
};

/// Writes "127.0.0.1:80", or the address alone when the port is 0.
std::ostream& operator<<(std::ostream& stream, const SockAddr& endpoint);

inline constexpr std::uint32_t loopback_address = 0x7F000001;   // 127.0.0.1
inline constexpr std::uint32_t bus_group_address = 0xE0004C1E;  // 224.0.76.30

/// Does nothing for `invalid_socket`.
void sys_close(sys_socket socket);

/// Owns a socket and closes it when destroyed.
class Socket {
public:
    Socket() = default;
    explicit Socket(sys_socket socket) : m_socket(socket) {}
    Socket(Socket&& other) noexcept : m_socket(other.release()) {}
    Socket& operator=(Socket&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Socket() { reset(); }

    explicit operator bool() const { return m_socket != invalid_socket; }
    sys_socket get() const { return m_socket; }
    sys_socket release() { return std::exchange(m_socket, invalid_socket); }
    void reset(sys_socket socket = invalid_socket) { sys_close(std::exchange(m_socket, socket)); }

    /// Closes the socket held and gives the place for a new one: `sys_udp_open(socket.out(), 0)`.
    sys_socket& out() {
        reset();
        return m_socket;
    }

private:
    sys_socket m_socket = invalid_socket;
};

/// A connected, non-blocking pair over loopback: the connecting end and the accepted end.
int sys_tcp_pipe_open(sys_socket& first, sys_socket& second);

/// Listens on 127.0.0.1, at a port that the system picks.
int sys_tcp_server_open(sys_socket& socket);

/// Connects to 127.0.0.1.
int sys_tcp_connect(sys_socket& socket, std::uint16_t port);

int sys_tcp_accept(sys_socket listener, sys_socket& socket, std::uint32_t* peer_address = nullptr,
                   std::uint16_t* peer_port = nullptr);

/// Accepts the connection from `peer` on a non-blocking listener and closes any that came before
/// it. `sys_would_block` when it has not come within `timeout_ms`.
int sys_tcp_accept_from(sys_socket listener, sys_socket& socket, const SockAddr& peer,
                        std::int32_t timeout_ms);

/// Binds to all interfaces, sharing the port with other sockets.
int sys_udp_open(sys_socket& socket, std::uint16_t port);

/// Joins `bus_group_address` on the loopback interface.
int sys_mcast_join(sys_socket socket);
int sys_mcast_set_ttl(sys_socket socket, std::uint8_t ttl);
int sys_mcast_set_interface(sys_socket socket, std::uint32_t address);

int sys_udp_sendto(sys_socket socket, const void* data, std::size_t length, std::int32_t& sent,
                   std::uint32_t address, std::uint16_t port);
/// `received` is the datagram's whole length: more than `capacity` when its end was cut off.
int sys_udp_recvfrom(sys_socket socket, void* buffer, std::size_t capacity, std::int32_t& received,
                     SockAddr& sender);

int sys_send(sys_socket socket, const void* data, std::size_t length, std::int32_t& sent);

/// Success with nothing received means that the peer has closed its end.
int sys_recv(sys_socket socket, void* buffer, std::size_t capacity, std::int32_t& received);

int sys_getsockname(sys_socket socket, SockAddr& local);

// The size is clamped to 1..262142.
int set_send_sockopt(sys_socket socket, std::int32_t size);
int set_recv_sockopt(sys_socket socket, std::int32_t size);

int sys_so_set_blocking(sys_socket socket, bool blocking);

inline constexpr std::int16_t poll_readable = 1;
inline constexpr std::int16_t poll_error = 2;
inline constexpr std::int16_t poll_writable = 4;

struct PollItem {
    sys_socket socket = invalid_socket;
    std::int16_t events = 0;
    std::int16_t revents = 0;
};

/// Waits until an item is ready or the timeout passes; a negative timeout waits without limit.
/// Any number of sockets of any value may be watched; an item with no events, or with
/// `invalid_socket`, is skipped. A closed socket among them fails the whole poll.
/// `ready` counts the requested events that hold. An item that asked for `poll_error` and meets one
/// gets all of its events back, so that the caller's read or write finds the error.
/// `sys_would_block` when there is nothing to watch and no limit.
int sys_poll(PollItem* items, std::int32_t count, std::int32_t& ready, std::int32_t timeout_ms);

/// `sys_poll` for one socket.
int sys_wait_readable(sys_socket socket, std::int16_t events, std::int32_t& revents,
                      std::int32_t timeout_ms);

}  // namespace brio
