#include "otp/renewaltimers.h"

#include <algorithm>

namespace Corvane::Ravimore {

std::int32_t RenewalTimers::add(std::chrono::milliseconds period) {
    const auto now =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const Timer timer{take_id(), period, now + period};
    const auto later = std::find_if(m_timers.begin(), m_timers.end(),
                                    [&](const Timer& other) { return other.due >= timer.due; });
    m_timers.insert(later, timer);
    return timer.id;
}

bool RenewalTimers::remove(std::int32_t id) {
    if (std::erase_if(m_timers, [id](const Timer& timer) { return timer.id == id; }) == 0) {
        return false;
    }
    m_free_ids.push_back(id);
    return true;
}

std::int32_t RenewalTimers::take_id() {
    if (m_free_ids.empty()) return m_next_id++;

    const std::int32_t id = m_free_ids.back();
    m_free_ids.pop_back();
    return id;
}

}  // namespace Corvane::Ravimore
