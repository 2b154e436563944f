#pragma once

// The two readers that the benchmarks compare: a host that takes records through the library's C
// interface, and a bare ZeroMQ socket that only drains the same stream.

#include <qvconsumer_c.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "feedsim/feed.h"
#include "support/environment.h"
#include "zmtp_sender.h"

namespace bench {

/// What a reader took from the stream.
struct Drained {
    std::uint64_t records = 0;
    /// Updates that never came, or came twice or out of order, by their sequence numbers.
    std::uint64_t missing = 0;
    std::uint64_t misordered = 0;
    /// From the header's time to the host's hands, in nanoseconds, when asked for.
    std::vector<std::int64_t> latencies_ns;
};

/// A folder of its own as the working folder, removed again at the end, holding the dictionary as
/// a host deploys it, so that records read as they should from the first one.
class WorkingFolder {
public:
    WorkingFolder();

private:
    support::WorkingFolder m_folder;
};

/// One consumer with a session to `feed`, subscribed to every instrument of the stream, with the
/// updates of its broadcast port coming from the `listener`'s subscriber instead of the feed.
class LibraryHost {
public:
    LibraryHost(feedsim::Feed& feed, Listener& listener, int workers);
    ~LibraryHost();
    LibraryHost(const LibraryHost&) = delete;
    LibraryHost& operator=(const LibraryHost&) = delete;

    const char* name() const { return "library"; }
    Peer& peer() { return *m_peer; }
    QVConsumer* consumer() { return m_consumer; }

    /// Takes records until `count` have come or none has for `quiet_ms`, reading each one's
    /// sequence number (and time).
    Drained drain(std::uint64_t count, bool measure_latency = false, int quiet_ms = 5000);

    /// Waits as a host without work does, and takes nothing. The number of queues ready.
    std::uint64_t wait(int timeout_ms);

private:
    void subscribe_everything(feedsim::Feed& feed, Listener& listener);

    zmq::context_t m_relay_context;
    zmq::socket_t m_relay{m_relay_context, zmq::socket_type::xsub};
    QVConsumer* m_consumer = nullptr;
    std::unique_ptr<Peer> m_peer;
    std::vector<std::uint64_t> m_ready;
    std::vector<std::int64_t> m_last_sequence;
};

/// One XSUB socket, subscribed to everything, connected to the `listener`.
class BareHost {
public:
    explicit BareHost(Listener& listener);

    const char* name() const { return "bare"; }
    Peer& peer() { return *m_peer; }

    Drained drain(std::uint64_t count, bool measure_latency = false, int quiet_ms = 5000);

private:
    zmq::context_t m_context;
    zmq::socket_t m_socket{m_context, zmq::socket_type::xsub};
    std::unique_ptr<Peer> m_peer;
};

/// Resident memory of this process, in bytes.
std::uint64_t resident_bytes();

/// Processor time so far of one of the process's threads, in nanoseconds.
struct ThreadTime {
    int id;
    std::string name;
    std::uint64_t ns;
};
std::vector<ThreadTime> thread_times();
/// Of the calling thread.
std::uint64_t own_thread_ns();

}  // namespace bench
