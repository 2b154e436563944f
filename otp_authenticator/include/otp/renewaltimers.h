#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace Corvane::Ravimore {

/// The times at which sessions are due for renewal. It only keeps them: it has no thread and calls
/// nobody.
class RenewalTimers {
public:
    struct Timer {
        std::int32_t id;
        std::chrono::milliseconds period;
        std::chrono::sys_time<std::chrono::milliseconds> due;
    };

    /// Adds a timer that is due `period` from now and returns its id. Ids count up from 0, but
    /// those of removed timers are used first, the latest first.
    std::int32_t add(std::chrono::milliseconds period);

    /// False when no timer has this id.
    bool remove(std::int32_t id);

    /// The earliest first.
    const std::vector<Timer>& pending() const { return m_timers; }

private:
    std::int32_t take_id();

    std::vector<Timer> m_timers;
    std::vector<std::int32_t> m_free_ids;
    std::int32_t m_next_id = 0;
};

}  // namespace Corvane::Ravimore
