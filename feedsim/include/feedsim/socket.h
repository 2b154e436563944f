#pragma once

#include <cstdint>

// The descriptors of feedsim's plain sockets, for its servers and for whoever plays one.

namespace feedsim {

/// Owns a descriptor, and closes it.
class Descriptor {
public:
    /// Takes the result of a system call, and throws its error when that is not a descriptor.
    explicit Descriptor(int descriptor);
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_descriptor; }

private:
    int m_descriptor;
};

/// Binds a TCP socket to the loopback `port`, or to one that the system picks for 0, and returns
/// the port bound. Address reuse lets a listener share a port with its reservation.
std::uint16_t bind_loopback(int socket, std::uint16_t port);

}  // namespace feedsim
