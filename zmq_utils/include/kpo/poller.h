#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kpo/zmqpoll.h"
#include "kpo/zmqsocket.h"

namespace kpo {

/// Called with one whole message, whose frames it may take. If it throws, the exception is logged
/// and the message dropped; the next message is read all the same.
using MessageHandler = std::function<void(zmq::multipart_t&)>;

/// An event loop over named sockets. One thread calls `poll`, which runs the handlers; any thread,
/// and any handler, may call the other members.
///
/// A thread that blocks the moment it runs dry is woken once for every message of a steady
/// stream, and those wake-ups cost more than the messages. So a cycle that follows close on the
/// heels of a batch, more than one message, first pauses briefly to let the next gather. A lone
/// message never causes a pause, so a sparse stream goes through at once and an idle loop costs
/// nothing.
class Poller {
public:
    /// `read_limit` is the most messages that one socket gets to deliver in one cycle. Throws
    /// `zmq::error_t` when the factory cannot make a poll.
    Poller(IPollFactory& poll_factory, std::uint64_t read_limit);

    /// Takes effect with the next cycle, as does `remove_socket`; the current one ends early. An
    /// empty handler is logged and refused. A socket added twice is read through its first entry
    /// and known by its last name.
    void add_socket(const std::string& name, std::shared_ptr<ISocket> socket,
                    MessageHandler handler);

    /// False when the socket was not registered.
    bool remove_socket(const std::shared_ptr<ISocket>& socket);

    /// One cycle, waiting up to a second. Returns the number of readable sockets, or -1 after
    /// logging a failure. It throws nothing.
    int poll();

    /// Ends the wait of the current cycle, or else of the next one.
    void wake() { m_poll->wake(); }

    /// The registered names, in no particular order, joined by ", ".
    std::string socket_names() const;

private:
    void refresh_poll_set();
    void pause_if_traffic_is_dense();
    void read_socket(ISocket& socket, const MessageHandler& handler, const std::string& name);

    const std::uint64_t m_read_limit;
    const std::shared_ptr<IPoll> m_poll;

    std::atomic<bool> m_changed = false;
    mutable std::mutex m_mutex;
    std::vector<PollEntry> m_entries;
    std::map<std::shared_ptr<ISocket>, std::string> m_names;

    // The polling thread's own.
    std::vector<PollEntry> m_poll_entries;
    zmq::multipart_t m_message;
    using Clock = std::chrono::steady_clock;
    std::uint64_t m_messages_read = 0;
    bool m_left_messages_unread = false;
    Clock::time_point m_wait_began;
    bool m_wait_measured = false;
    /// From the start of the last cycle's wait to its first readable socket.
    Clock::duration m_last_wait{};
};

}  // namespace kpo
