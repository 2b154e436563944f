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

namespace bench {

/// One subscriber's connection, handshake done. Its own thread reads what the subscriber sends and
/// keeps the subscription messages. `write` is for one thread at a time.
class Peer {
public:
    explicit Peer(int descriptor);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    /// Blocks until every byte is written. False once the subscriber has gone.
    bool write(const char* bytes, std::size_t size);

    /// The subscription messages ([1 or 0][topic]) received since the last call, oldest first.
    std::vector<std::string> take_subscriptions();

private:
    void read_messages();

    int m_descriptor;
    std::mutex m_mutex;
    std::vector<std::string> m_subscriptions;
    std::jthread m_reader;
};

/// Listens on a loopback port that the system picks.
class Listener {
public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return m_port; }

    /// The next subscriber, once it has connected and greeted. Throws after `timeout_ms`.
    std::unique_ptr<Peer> accept(int timeout_ms = 30'000);

private:
    int m_descriptor = -1;
    std::uint16_t m_port = 0;
};

/// Frames a message as ZMTP does: each frame with its flags and length, all but the last marked
/// as having more to come.
std::string zmtp_message(const std::vector<std::string>& frames);

}  // namespace bench
