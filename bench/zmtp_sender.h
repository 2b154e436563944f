#pragma once

// A broadcast port without a messaging library behind it: a plain TCP listener that speaks just
// enough of ZeroMQ's wire protocol (ZMTP 3.0, the NULL mechanism, socket type XPUB) for a
// subscriber to connect, and then writes bytes that are already framed. Writing large ready-made
// chunks keeps the sender far ahead of any reader, so a benchmark measures the reader.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "feedsim/socket.h"

namespace bench {

/// One subscriber's connection, handshake done. Its own thread reads what the subscriber sends and
/// keeps the subscription messages. `write` is for one thread at a time.
class Peer {
public:
    /// Takes an accepted connection and greets the subscriber on it; throws when either fails.
    explicit Peer(int accepted);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    /// Blocks until every byte is written. False once the subscriber has gone.
    bool write(const char* bytes, std::size_t size);

    /// The subscription messages ([1 or 0][topic]) received since the last call, oldest first.
    std::vector<std::string> take_subscriptions();

private:
    void read_messages();

    // First, so that it closes after the reader has been joined.
    feedsim::Descriptor m_socket;
    std::mutex m_mutex;
    std::vector<std::string> m_subscriptions;
    std::jthread m_reader;
};

/// Listens on a loopback port that the system picks.
class Listener {
public:
    Listener();

    std::uint16_t port() const { return m_port; }

    /// The next subscriber, once it has connected and greeted. Throws after `timeout_ms`.
    std::unique_ptr<Peer> accept(int timeout_ms = 30'000);

private:
    feedsim::Descriptor m_socket;
    std::uint16_t m_port;
};

}  // namespace bench
