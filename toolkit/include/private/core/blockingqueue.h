#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace Corvane::Ravimore {

/// An unbounded first-in, first-out queue between threads: any number of producers, one consumer.
template <typename Item>
class BlockingQueue {
public:
    /// What `pop` reports.
    static constexpr int popped = 0;
    static constexpr int timed_out = 1;

    void push(Item item) {
        const std::lock_guard lock(m_mutex);
        m_items.push_back(std::move(item));
        m_changed.notify_one();
    }

    /// Moves the front item into `out`, waiting for one up to `timeout_ms` (not at all when it is 0
    /// or less). `timed_out`, with `out` untouched, when none came.
    int pop(std::int64_t timeout_ms, Item& out) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_until(lock, deadline, [this] { return !m_items.empty(); })) {
            return timed_out;
        }
        out = std::move(m_items.front());
        m_items.pop_front();
        return popped;
    }

    std::size_t size() const {
        const std::lock_guard lock(m_mutex);
        return m_items.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_items;
};

}  // namespace Corvane::Ravimore
