#include "kpo/poller.h"

#include <exception>
#include <thread>
#include <utility>

#include "brio/brio_logger.h"

namespace kpo {

namespace {

constexpr int cycle_ms = 1000;

// The pause lets a batch of a dense stream gather. It is taken only when the last cycle found data
// after waiting less than that, and it is short enough to go unnoticed as latency.
constexpr auto batching_pause = std::chrono::microseconds(50);

constexpr int rep_socket_type = ZMQ_REP;

}  // namespace

Poller::Poller(IPollFactory& poll_factory, std::uint64_t read_limit)
    : m_read_limit(read_limit), m_poll(poll_factory.create()) {}

void Poller::add_socket(const std::string& name, std::shared_ptr<ISocket> socket,
                        MessageHandler handler) {
    if (!handler) {
        BRIO_ERROR("Cannot add socket to poller with null MessageHandler");
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        SocketCallback callback = [this, handler = std::move(handler),
                                   name](const std::shared_ptr<ISocket>& readable) {
            read_socket(*readable, handler, name);
        };
        m_entries.push_back({socket, std::move(callback)});
        m_names[std::move(socket)] = name;
        m_changed = true;
    }
    m_poll->wake();
}

bool Poller::remove_socket(const std::shared_ptr<ISocket>& socket) {
    {
        const std::lock_guard lock(m_mutex);
        auto entry = m_entries.begin();
        while (entry != m_entries.end() && entry->socket != socket) ++entry;
        if (entry == m_entries.end()) return false;
        m_entries.erase(entry);
        m_names.erase(socket);
        m_changed = true;
    }
    m_poll->wake();
    return true;
}

int Poller::poll() {
    try {
        refresh_poll_set();
        pause_if_traffic_is_dense();
        m_messages_read = 0;
        m_left_messages_unread = false;
        m_wait_measured = false;
        m_wait_began = Clock::now();
        // The callbacks run inside; the first of them measures the wait.
        const int ready = m_poll->poll(cycle_ms);
        if (!m_wait_measured) m_last_wait = Clock::now() - m_wait_began;
        return ready;
    } catch (const std::exception& error) {
        BRIO_ERROR("Error polling sockets (" << socket_names() << "): " << error.what());
        return -1;
    }
}

std::string Poller::socket_names() const {
    const std::lock_guard lock(m_mutex);
    std::string names;
    for (const auto& [socket, name] : m_names) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

void Poller::refresh_poll_set() {
    if (!m_changed) return;
    {
        const std::lock_guard lock(m_mutex);
        m_poll_entries = m_entries;
        m_changed = false;
    }
    m_poll->set(m_poll_entries);
}

void Poller::pause_if_traffic_is_dense() {
    // Messages left unread make the poll return at once anyway. A cycle that found a single
    // message shows no batch gathering: pausing after it would only hold the next one back.
    if (m_messages_read < 2 || m_left_messages_unread) return;
    // Data that took longer than the pause to come is sparse: pausing would only add a wake-up.
    if (m_last_wait >= batching_pause) return;
    std::this_thread::sleep_for(batching_pause);
}

void Poller::read_socket(ISocket& socket, const MessageHandler& handler, const std::string& name) {
    if (!m_wait_measured) {
        m_last_wait = Clock::now() - m_wait_began;
        m_wait_measured = true;
    }
    std::uint64_t limit = m_read_limit;
    std::uint64_t read = 0;
    try {
        if (get_int_option(socket, ZMQ_TYPE) == rep_socket_type) limit = 1;
        for (; read < limit; ++read) {
            if (!socket.recv(m_message, ZMQ_DONTWAIT)) break;
            try {
                handler(m_message);
            } catch (const std::exception& error) {
                BRIO_ERROR("Error in handler for " << name << ": " << error.what());
            } catch (...) {
                BRIO_ERROR("Error in handler for " << name << ": unknown exception");
            }
        }
    } catch (const std::exception& error) {
        BRIO_ERROR("Error reading from " << name << ": " << error.what());
    }
    m_messages_read += read;
    if (read == limit) m_left_messages_unread = true;
}

}  // namespace kpo
