#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "otp/renewaltimers.h"

namespace brio {
class Cancellation;
struct HttpRequest;
struct HttpResponse;
}  // namespace brio

namespace Corvane::Ravimore {

/// The credentials of one authentication, as the host gave them.
struct OtpConfig {
    std::string user;  ///< "name", or "name-serial", which overrides `serial`.
    std::string serial;
    std::string key_id;   ///< Also names the counter file and the session file.
    std::string key;      ///< Hexadecimal.
    std::string counter;  ///< The next counter, in decimal.
    std::string path;     ///< The folder of the two files; empty for the working folder.
    bool send_key_id = false;
};

/// Receives the error text when a session could not be renewed.
using RenewalFailureCallback = std::function<void(const std::string& error)>;

/// Logs a user in with a one-time password and trades the session for the feed token, over HTTPS.
///
/// The order of use is `init`, the two `set_` calls, `authenticate`, `requestWithSession` and at
/// last `clearSession`, all on one thread. Two files, for the owning user only, are kept in the
/// configured folder:
///
///     KEY_ID.data          OtpCounterFile: the key and the next counter, a line each
///     KEY_ID-Session.data  OtpSessionFile: auth token, session id and expiry; never read back
class OtpAuthenticator {
public:
    /// Results of `authenticateOnce` and `authenticateWithRetries`.
    static constexpr std::int32_t logged_in = 0;
    static constexpr std::int32_t no_usable_answer = -61;
    static constexpr std::int32_t not_logged_in = -64;

    /// Results of `addRenewalTimer`.
    static constexpr std::int32_t expiry_from_cookie = 0;
    static constexpr std::int32_t expiry_defaulted = 1;
    static constexpr std::int32_t already_expired = 2;

    static constexpr std::chrono::seconds default_exchange_limit{10};

    OtpAuthenticator() = default;
    /// An HTTPS exchange that takes longer than `exchange_limit` has failed.
    explicit OtpAuthenticator(std::chrono::milliseconds exchange_limit)
        : m_exchange_limit(exchange_limit) {}

    /// Takes the identity from `config`. Its key and counter go into the counter file only when
    /// `force_input` is set or that file is missing: a file that is there but cannot be read, or
    /// is malformed, is kept, since it alone knows which passwords the service has used up, and
    /// logins fail until it can be used. Problems are logged.
    void init(const OtpConfig& config, bool force_input);

    /// `token_header` names the header that carries the auth token, from and to the services.
    void set_otp_service(std::string host, std::string path, std::string token_header);
    void set_token_service(std::string host, std::string path);

    // An exchange gives up within about a second of `cancellation`, which outlives the call, and
    // no attempt follows it; none when it is null.

    /// Logs in, in up to five attempts. On failure `error` says why the last one failed.
    bool authenticate(std::string& error, RenewalFailureCallback callback,
                      const brio::Cancellation* cancellation = nullptr);
    std::int32_t authenticateWithRetries(std::string& error,
                                         const brio::Cancellation* cancellation = nullptr);
    /// Uses up one counter, unless the service gave no answer or answered with status 500.
    std::int32_t authenticateOnce(std::string& error,
                                  const brio::Cancellation* cancellation = nullptr);

    /// Fetches the feed token for the current session.
    bool requestWithSession(std::string& token, std::string& error,
                            const brio::Cancellation* cancellation = nullptr);

    void clearSession();

    /// Schedules the session's renewal for its expiry, or for a default when that is not a date.
    std::int32_t addRenewalTimer();
    void removeRenewalTimer();
    /// What is to run when a renewal timer falls due. Nothing in the library watches the timers.
    void renewSession(std::int32_t timer_id);
    const RenewalTimers& renewal_timers() const { return m_renewal_timers; }

    bool readCounterFile(std::string& key, std::string& counter) const;
    bool readCounterFile(std::string& key, std::int64_t& counter) const;
    /// A failure leaves the old file whole.
    bool writeCounterFile(const std::string& key, const std::string& counter) const;
    bool writeCounterFile(const std::string& key, std::int64_t counter) const;
    bool writeSessionFile(const std::string& auth_token, const std::string& session_id,
                          const std::string& expiry) const;

    /// The HMAC-SHA512 of `counter` under the key, as 128 upper-case hexadecimal digits. A key of
    /// less than 64 bytes is padded with zeros. After the largest counter, `next` is the smallest.
    std::string generateOtp(std::int64_t counter, std::int64_t& next) const;

private:
    static constexpr std::int32_t no_timer = -1;

    struct Service {
        std::string host;
        std::string path;
    };

    struct Endpoints {
        Service otp;
        Service token;
        std::string token_header;
    };

    struct Session {
        std::string auth_token;
        std::string cookie;
        std::string id;
        std::string expiry;
    };

    enum class CounterFileState { read, missing, unreadable, malformed };

    CounterFileState read_counter_file(std::string& key, std::string& counter) const;
    /// Takes the key and the counter for a login from the file. When it cannot, `error` says why
    /// in words for the host.
    bool read_login_counter(std::int64_t& counter, std::string& error);
    void create_counter_file(const OtpConfig& config, bool force_input);
    Endpoints endpoints() const;
    std::string login_body(const std::string& password) const;
    brio::HttpRequest login_request(const std::string& password) const;
    std::int32_t handle_login_answer(const brio::HttpResponse& response, std::string& error);
    bool open_session(const brio::HttpResponse& response);

    const std::chrono::milliseconds m_exchange_limit = default_exchange_limit;

    std::string m_user;
    std::string m_serial;
    std::string m_key;
    std::string m_key_id;
    std::int64_t m_counter = 0;
    bool m_send_key_id = false;
    std::string m_counter_path;
    std::string m_session_path;

    mutable std::mutex m_endpoints_mutex;
    Endpoints m_endpoints;

    Session m_session;
    std::int32_t m_session_timer_id = 0;
    RenewalTimers m_renewal_timers;
    RenewalFailureCallback m_on_renewal_failure;
};

}  // namespace Corvane::Ravimore
