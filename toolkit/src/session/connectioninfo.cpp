#include "session/connectioninfo.h"

#include <algorithm>

#include "brio/brio_logger.h"

namespace Corvane::Ravimore {

bool ConnectionInfo::is_connected() const {
    const brio::LockGuard lock(m_state_mutex);
    return m_connected;
}

bool ConnectionInfo::is_authenticated() const {
    const brio::LockGuard lock(m_state_mutex);
    return m_authenticated;
}

bool ConnectionInfo::is_logged_in() const {
    const brio::LockGuard lock(m_state_mutex);
    return m_logged_in;
}

void ConnectionInfo::set_connected(bool connected) {
    const brio::LockGuard lock(m_state_mutex);
    m_connected = connected;
}

void ConnectionInfo::set_authenticated(bool authenticated) {
    const brio::LockGuard lock(m_state_mutex);
    m_authenticated = authenticated;
}

void ConnectionInfo::set_logged_in(bool logged_in) {
    const brio::LockGuard lock(m_state_mutex);
    m_logged_in = logged_in;
}

Uuid ConnectionInfo::get_connection_id() const {
    const brio::LockGuard lock(m_state_mutex);
    return m_connection_id;
}

std::string ConnectionInfo::get_broadcast_host() const {
    const brio::LockGuard lock(m_state_mutex);
    return m_broadcast_host;
}

std::string ConnectionInfo::get_broadcast_control() const {
    const brio::LockGuard lock(m_state_mutex);
    return m_broadcast_control;
}

std::string ConnectionInfo::get_broadcast_recovery() const {
    const brio::LockGuard lock(m_state_mutex);
    return m_broadcast_recovery;
}

bool ConnectionInfo::add_component(std::int32_t id, bool connected) {
    const brio::LockGuard lock(m_components_mutex);
    return m_component_states.emplace(id, connected).second;
}

void ConnectionInfo::set_component_state(std::int32_t id, bool connected) {
    const brio::LockGuard lock(m_components_mutex);
    m_component_states[id] = connected;
}

std::vector<std::pair<std::int32_t, bool>> ConnectionInfo::get_component_states() const {
    const brio::LockGuard lock(m_components_mutex);
    return {m_component_states.begin(), m_component_states.end()};
}

bool ConnectionInfo::all_components_connected() const {
    return std::ranges::all_of(get_component_states(),
                               [](const auto& state) { return state.second; });
}

void ConnectionInfo::check_invariants() const {
    brio::UniqueLock lock(m_state_mutex);
    const std::pair<bool, const char*> violations[] = {
        {m_logged_in && !(m_authenticated && m_connected),
         "logged in, but not both authenticated and connected"},
        {all_components_connected() && !m_connected,
         "every component is connected, but the session is not"},
        {m_connected && !m_authenticated, "connected, but not authenticated"},
        {m_authenticated && (m_connection_id.is_nil() || m_broadcast_host.empty()),
         "authenticated, but without a connection id or a broadcast host"},
    };
    // The host's logging callback may ask for the state.
    lock.unlock();
    for (const auto& violation : violations) {
        if (violation.first) BRIO_ERROR("Session invariant violated: " << violation.second);
    }
}

}  // namespace Corvane::Ravimore
