/*
 * Plays the publishing end of a ZMTP connection on plain sockets, so that bytes framed beforehand
 * go out with no ZeroMQ socket on this side. A Listener turns an incoming connection into a Peer,
 * whose constructor completes the handshake and then starts a thread that collects subscriptions
 * while the owner writes. The two threads share the subscription list under a mutex. Writes take
 * no lock, so two threads writing at once could mix their frames.
 */
#include "zmtp_sender.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "feedsim/zmtp.h"

namespace bench {
namespace {

constexpr char subscribe_byte = 1;
constexpr char unsubscribe_byte = 0;

// One recv() may bring fewer bytes than asked for, hence the loop. A closed connection and an
// error both give false, and the bytes read until then are lost to the caller.
bool read_exactly(int descriptor, char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(descriptor, bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_exactly(int descriptor, const char* bytes, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a write to a subscriber that has gone fail with an error, where
        // SIGPIPE would end the process.
        const ssize_t sent = ::send(descriptor, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

struct Frame {
    std::uint8_t flags = 0;
    std::string body;
};

bool read_frame(int descriptor, Frame& frame) {
    char flags = 0;
    if (!read_exactly(descriptor, &flags, 1)) return false;
    frame.flags = static_cast<std::uint8_t>(flags);
    std::uint64_t size = 0;
    // A long frame has its size in eight bytes, highest first, so a last pair of 01 00 means 256.
    // A short frame has one byte, up to 255.
    if ((frame.flags & feedsim::zmtp_flag::long_) != 0) {
        unsigned char length[8];
        if (!read_exactly(descriptor, reinterpret_cast<char*>(length), sizeof length)) return false;
        for (const unsigned char byte : length) size = (size << 8) | byte;
    } else {
        unsigned char length = 0;
        if (!read_exactly(descriptor, reinterpret_cast<char*>(&length), 1)) return false;
        size = length;
    }
    frame.body.resize(size);
    return read_exactly(descriptor, frame.body.data(), size);
}

void handshake(int descriptor) {
    const std::string ours = feedsim::zmtp_greeting();
    std::string theirs(feedsim::zmtp_greeting_size, '\0');
    Frame ready;
    // Byte 0 of a greeting is 0xff and byte 10 the major version of the protocol.
    if (!write_exactly(descriptor, ours.data(), ours.size()) ||
        !read_exactly(descriptor, theirs.data(), theirs.size()) ||
        static_cast<unsigned char>(theirs[0]) != 0xff || theirs[10] < 3) {
        throw std::runtime_error("bench: no ZMTP 3 greeting from the subscriber");
    }
    const std::string command = feedsim::zmtp_ready("XPUB");
    // It is enough that the answer is a command frame; its contents are not looked at.
    if (!write_exactly(descriptor, command.data(), command.size()) ||
        !read_frame(descriptor, ready) || (ready.flags & feedsim::zmtp_flag::command) == 0) {
        throw std::runtime_error("bench: no READY from the subscriber");
    }
}

}  // namespace

// A failed handshake closes the connection with the half-built peer.
Peer::Peer(int accepted) : m_socket(accepted) {
    // Without this, TCP could hold back a small write until earlier data is acknowledged, which
    // would distort the latencies of a paced stream.
    const int on = 1;
    ::setsockopt(m_socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    handshake(m_socket.get());
    // Started after the handshake, because both read from the same socket and would take each
    // other's bytes.
    m_reader = std::jthread([this] { read_messages(); });
}

Peer::~Peer() {
    ::shutdown(m_socket.get(), SHUT_RDWR);
    // The shutdown above ends the reader's blocking recv(); without it, this join could wait for
    // as long as the subscriber stays connected.
    if (m_reader.joinable()) m_reader.join();
}

bool Peer::write(const char* bytes, std::size_t size) {
    return write_exactly(m_socket.get(), bytes, size);
}

std::vector<std::string> Peer::take_subscriptions() {
    const std::lock_guard lock(m_mutex);
    // Leaves an empty list behind, so a message is handed out once. Its first byte still tells a
    // subscription (1) from a cancellation (0).
    return std::exchange(m_subscriptions, {});
}

// A subscriber sends nothing but subscription messages, each of one frame.
void Peer::read_messages() {
    Frame frame;
    while (read_frame(m_socket.get(), frame)) {
        if ((frame.flags & (feedsim::zmtp_flag::command | feedsim::zmtp_flag::more)) != 0 ||
            frame.body.empty()) {
            continue;
        }
        if (frame.body[0] != subscribe_byte && frame.body[0] != unsubscribe_byte) continue;
        const std::lock_guard lock(m_mutex);
        // The next read_frame() resizes the moved-from body and fills it again, so the frame can
        // be reused.
        m_subscriptions.push_back(std::move(frame.body));
    }
}

// Port 0 lets the system choose a free one.
Listener::Listener()
    : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      m_port(feedsim::bind_loopback(m_socket.get(), 0)) {
    if (::listen(m_socket.get(), 16) != 0) {
        throw std::system_error(errno, std::generic_category(), "listen");
    }
}

std::unique_ptr<Peer> Listener::accept(int timeout_ms) {
    pollfd ready{m_socket.get(), POLLIN, 0};
    // A timeout (0) and a failed poll (-1) end in the same exception.
    if (::poll(&ready, 1, timeout_ms) != 1) throw std::runtime_error("bench: nobody connected");
    return std::make_unique<Peer>(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace bench
