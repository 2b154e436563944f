#include "zmtp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace bench {
namespace {

constexpr std::size_t greeting_size = 64;
constexpr std::uint8_t more_flag = 0x01;
constexpr std::uint8_t long_flag = 0x02;
constexpr std::uint8_t command_flag = 0x04;
constexpr std::size_t short_frame_limit = 255;
constexpr char subscribe_byte = 1;
constexpr char unsubscribe_byte = 0;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

/// Signature, version 3.0, the NULL mechanism, not as server, and the filler.
std::string greeting() {
    std::string bytes(greeting_size, '\0');
    bytes[0] = '\xff';
    bytes[9] = '\x7f';
    bytes[10] = 3;
    bytes[11] = 0;
    std::memcpy(bytes.data() + 12, "NULL", 4);
    return bytes;
}

std::string ready_command(std::string_view socket_type) {
    std::string body = "\x05READY";
    const std::string_view name = "Socket-Type";
    body += static_cast<char>(name.size());
    body += name;
    const auto length = htonl(static_cast<std::uint32_t>(socket_type.size()));
    body.append(reinterpret_cast<const char*>(&length), sizeof length);
    body += socket_type;
    std::string frame;
    frame += static_cast<char>(command_flag);
    frame += static_cast<char>(body.size());
    return frame + body;
}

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
    if ((frame.flags & long_flag) != 0) {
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
    const std::string ours = greeting();
    std::string theirs(greeting_size, '\0');
    Frame ready;
    if (!write_exactly(descriptor, ours.data(), ours.size()) ||
        !read_exactly(descriptor, theirs.data(), theirs.size()) ||
        static_cast<unsigned char>(theirs[0]) != 0xff || theirs[10] < 3) {
        throw std::runtime_error("bench: no ZMTP 3 greeting from the subscriber");
    }
    const std::string command = ready_command("XPUB");
    if (!write_exactly(descriptor, command.data(), command.size()) ||
        !read_frame(descriptor, ready) || (ready.flags & command_flag) == 0) {
        throw std::runtime_error("bench: no READY from the subscriber");
    }
}

}  // namespace

std::string zmtp_message(const std::vector<std::string>& frames) {
    std::string bytes;
    for (std::size_t index = 0; index < frames.size(); ++index) {
        const std::string& frame = frames[index];
        std::uint8_t flags = index + 1 < frames.size() ? more_flag : 0;
        if (frame.size() > short_frame_limit) {
            bytes += static_cast<char>(flags | long_flag);
            for (int shift = 56; shift >= 0; shift -= 8) {
                bytes += static_cast<char>((frame.size() >> shift) & 0xff);
            }
        } else {
            bytes += static_cast<char>(flags);
            bytes += static_cast<char>(frame.size());
        }
        bytes += frame;
    }
    return bytes;
}

Peer::Peer(int descriptor) : m_descriptor(descriptor) {
    m_reader = std::jthread([this] { read_messages(); });
}

Peer::~Peer() {
    ::shutdown(m_descriptor, SHUT_RDWR);
    if (m_reader.joinable()) m_reader.join();
    ::close(m_descriptor);
}

bool Peer::write(const char* bytes, std::size_t size) {
    return write_exactly(m_descriptor, bytes, size);
}

std::vector<std::string> Peer::take_subscriptions() {
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_subscriptions, {});
}

// A subscriber sends nothing but subscription messages, each of one frame.
void Peer::read_messages() {
    Frame frame;
    while (read_frame(m_descriptor, frame)) {
        if ((frame.flags & (command_flag | more_flag)) != 0 || frame.body.empty()) continue;
        if (frame.body[0] != subscribe_byte && frame.body[0] != unsubscribe_byte) continue;
        const std::lock_guard lock(m_mutex);
        m_subscriptions.push_back(std::move(frame.body));
    }
}

Listener::Listener() {
    m_descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_descriptor < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_descriptor, 16) != 0 ||
        ::getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(m_descriptor);
        errno = error;
        fail("listen");
    }
    m_port = ntohs(address.sin_port);
}

Listener::~Listener() {
    ::close(m_descriptor);
}

std::unique_ptr<Peer> Listener::accept(int timeout_ms) {
    pollfd ready{m_descriptor, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) != 1) throw std::runtime_error("bench: nobody connected");
    const int descriptor = ::accept4(m_descriptor, nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor < 0) fail("accept");
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
        handshake(descriptor);
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    return std::make_unique<Peer>(descriptor);
}

}  // namespace bench
