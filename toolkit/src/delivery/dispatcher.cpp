#include "delivery/dispatcher.h"

#include <algorithm>
#include <string>
#include <utility>

namespace Corvane::Ravimore {

bool Dispatcher::add(std::uint64_t descriptor, Handler handler) {
    const std::lock_guard lock(m_mutex);
    if (find(descriptor) != m_fds_mutable.size()) return false;

    m_fds_mutable.push_back({static_cast<brio::sys_socket>(descriptor), brio::poll_readable, 0});
    m_handlers_mutable.push_back(std::move(handler));
    m_dirty = true;
    return true;
}

bool Dispatcher::remove(std::uint64_t descriptor) {
    const std::lock_guard lock(m_mutex);
    const std::size_t position = find(descriptor);
    if (position == m_fds_mutable.size()) return false;

    m_fds_mutable.erase(m_fds_mutable.begin() + position);
    m_handlers_mutable.erase(m_handlers_mutable.begin() + position);
    m_dirty = true;
    return true;
}

std::size_t Dispatcher::size() const {
    const std::lock_guard lock(m_mutex);
    return m_fds_mutable.size();
}

Error Dispatcher::dispatch(std::int32_t timeout_ms) {
    activate_changes();

    std::int32_t ready = 0;
    const int error =
        brio::sys_poll(m_fds.data(), static_cast<std::int32_t>(m_fds.size()), ready, timeout_ms);
    if (error != 0) return {errc::bad_state, "Poll returned error " + std::to_string(error)};

    for (std::size_t i = 0; i < m_fds.size(); ++i) {
        if ((std::exchange(m_fds[i].revents, 0) & brio::poll_readable) == 0) continue;
        // A handler's failure is its own to report.
        static_cast<void>(m_handlers[i](static_cast<std::uint64_t>(m_fds[i].socket)));
    }
    return Error::NoError;
}

std::size_t Dispatcher::find(std::uint64_t descriptor) const {
    const auto matches = [&](const brio::PollItem& item) {
        return static_cast<std::uint64_t>(item.socket) == descriptor;
    };
    return std::find_if(m_fds_mutable.begin(), m_fds_mutable.end(), matches) -
           m_fds_mutable.begin();
}

void Dispatcher::activate_changes() {
    const std::lock_guard lock(m_mutex);
    if (!m_dirty) return;

    m_fds = m_fds_mutable;
    m_handlers = m_handlers_mutable;
    m_dirty = false;
}

}  // namespace Corvane::Ravimore
