#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "brio/brio_cancellation.h"
#include "brio/brio_mutex.h"
#include "core/error.h"
#include "core/uuid.h"
#include "otp/otpauthenticator.h"
#include "session/sessioncipher.h"

namespace Corvane::Ravimore {

/// The state of one consumer's session, and the exchanges that authenticate it.
///
/// Any thread may use the flags, the connection id, the endpoints and the component states. No
/// lock is held during an exchange or while logging, so those calls never wait for a server.
class ConnectionInfo {
public:
    static constexpr std::chrono::seconds default_step_limit{10};

    /// `step_limit` bounds each connect, read and write with the authentication server.
    explicit ConnectionInfo(std::chrono::microseconds step_limit = default_step_limit)
        : m_step_limit(step_limit) {}

    // The three steps of an authentication, which one thread runs in this order. Once
    // `cancellation` comes, each fails within about a second, whatever the servers do; nothing
    // cancels them when it is null. It outlives the call.

    /// Replaces all of the endpoints or, on failure, none. `host` is "name:port"; it is not asked
    /// when "./endpoints_override.cfg" holds the answer.
    Error get_endpoints(const std::string& host, bool inhouse,
                        const brio::Cancellation* cancellation = nullptr);

    /// Logs in at the one-time-password service.
    Error authenticate_otp(const OtpConfig& config, bool force_input,
                           RenewalFailureCallback callback,
                           const brio::Cancellation* cancellation = nullptr);

    /// Agrees a session key and presents the feed token under it. The key is replaced as soon as
    /// it is agreed; the connection id and the authenticated flag change only on success.
    Error authenticate(const std::string& host, const brio::Cancellation* cancellation = nullptr);

    bool is_connected() const;
    bool is_authenticated() const;
    bool is_logged_in() const;
    void set_connected(bool connected);
    void set_authenticated(bool authenticated);
    void set_logged_in(bool logged_in);

    /// Nil until the first authentication. Like the endpoints and the key, it outlasts the session.
    Uuid get_connection_id() const;
    std::string get_broadcast_host() const;
    std::string get_broadcast_control() const;
    std::string get_broadcast_recovery() const;

    /// False, changing nothing, when the id is already known.
    bool add_component(std::int32_t id, bool connected);
    /// Adds the component when the id is new.
    void set_component_state(std::int32_t id, bool connected);
    /// In ascending order of id.
    std::vector<std::pair<std::int32_t, bool>> get_component_states() const;
    /// Also true while there are no components.
    bool all_components_connected() const;

    /// Logs an error for each way in which the state contradicts itself.
    void check_invariants() const;

    /// The key of the last key exchange, which outlasts the session like the connection id.
    const SessionCipher& session_cipher() const { return m_session_cipher; }

    /// Only for the thread that authenticates.
    OtpAuthenticator& otp_authenticator() { return m_otp_authenticator; }

private:
    const std::chrono::microseconds m_step_limit;
    OtpAuthenticator m_otp_authenticator;
    SessionCipher m_session_cipher;

    mutable brio::Mutex m_state_mutex;  // Taken first where both are held.
    bool m_connected GUARDED_BY(m_state_mutex) = false;
    bool m_authenticated GUARDED_BY(m_state_mutex) = false;
    bool m_logged_in GUARDED_BY(m_state_mutex) = false;
    Uuid m_connection_id GUARDED_BY(m_state_mutex);
    std::string m_broadcast_host GUARDED_BY(m_state_mutex);
    std::string m_broadcast_control GUARDED_BY(m_state_mutex);
    std::string m_broadcast_recovery GUARDED_BY(m_state_mutex);
    std::string m_otp_auth_host GUARDED_BY(m_state_mutex);
    std::string m_otp_auth_service GUARDED_BY(m_state_mutex);
    std::string m_nubo_auth_host GUARDED_BY(m_state_mutex);
    std::string m_nubo_auth_service GUARDED_BY(m_state_mutex);

    mutable brio::Mutex m_components_mutex;
    std::map<std::int32_t, bool> m_component_states GUARDED_BY(m_components_mutex);
};

}  // namespace Corvane::Ravimore
