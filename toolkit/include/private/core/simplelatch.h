#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Corvane::Ravimore {

/// A count-down latch that, unlike `std::latch`, can be waited for with a time limit.
class SimpleLatch {
public:
    explicit SimpleLatch(std::uint64_t count) : m_count(count) {}

    /// Has no effect once the count is zero.
    void count_down() {
        const std::lock_guard lock(m_mutex);
        if (m_count > 0 && --m_count == 0) m_opened.notify_all();
    }

    void wait() {
        std::unique_lock lock(m_mutex);
        m_opened.wait(lock, [this] { return m_count == 0; });
    }

    /// False when the time ran out first.
    bool wait_for(std::chrono::seconds limit) {
        std::unique_lock lock(m_mutex);
        return m_opened.wait_for(lock, limit, [this] { return m_count == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    std::uint64_t m_count;
};

}  // namespace Corvane::Ravimore
