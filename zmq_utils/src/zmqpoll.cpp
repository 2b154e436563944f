#include "kpo/zmqpoll.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "wakesignal.h"

namespace kpo {

namespace {

class ZmqPoll final : public IPoll {
public:
    bool set(const std::vector<PollEntry>& entries) override;
    int poll(int timeout_ms) override;
    void wake() override { m_wake.raise(); }

private:
    void prepare_items();
    void wait(int timeout_ms);

    WakeSignal m_wake;
    std::vector<PollEntry> m_entries;
    /// Those of the entries that the poll can watch: all of them, or those before the first that
    /// it cannot.
    std::vector<ZmqSocketAdapter*> m_sockets;
    /// One for each open socket and the wake signal's last; `m_item_entries` tells whose they are.
    std::vector<zmq_pollitem_t> m_items;
    std::vector<std::size_t> m_item_entries;
};

bool ZmqPoll::set(const std::vector<PollEntry>& entries) {
    if (&entries != &m_entries) m_entries = entries;
    m_sockets.clear();
    for (const PollEntry& entry : m_entries) {
        auto* socket = dynamic_cast<ZmqSocketAdapter*>(entry.socket.get());
        if (socket == nullptr) return false;
        m_sockets.push_back(socket);
    }
    return true;
}

int ZmqPoll::poll(int timeout_ms) {
    prepare_items();
    wait(timeout_ms);
    if (m_items.back().revents & ZMQ_POLLIN) m_wake.clear();

    int ready = 0;
    for (std::size_t i = 0; i < m_item_entries.size(); ++i) {
        if ((m_items[i].revents & ZMQ_POLLIN) == 0) continue;
        ++ready;
        const PollEntry& entry = m_entries[m_item_entries[i]];
        if (entry.callback) entry.callback(entry.socket);
    }
    return ready;
}

// Made afresh for every wait: a socket closed since the last one has no handle to wait on.
void ZmqPoll::prepare_items() {
    m_items.clear();
    m_item_entries.clear();
    for (std::size_t i = 0; i < m_sockets.size(); ++i) {
        void* handle = m_sockets[i]->handle();
        if (handle == nullptr) continue;
        m_items.push_back({handle, 0, ZMQ_POLLIN, 0});
        m_item_entries.push_back(i);
    }
    m_items.push_back({nullptr, static_cast<zmq_fd_t>(m_wake.descriptor()), ZMQ_POLLIN, 0});
}

void ZmqPoll::wait(int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (zmq_poll(m_items.data(), static_cast<int>(m_items.size()), timeout_ms) >= 0) return;
        if (zmq_errno() != EINTR) throw zmq::error_t();
        // A signal ends the wait early; it goes on for the time that is left.
        if (timeout_ms > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            timeout_ms =
                static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
    }
}

}  // namespace

std::shared_ptr<IPoll> ZmqPollFactory::create() {
    return std::make_shared<ZmqPoll>();
}

}  // namespace kpo
