#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feedsim/reply.h"
#include "feedsim/types.h"

namespace feedsim {

/// The one-time-password service and the token service, both on one HTTPS server on 127.0.0.1, on a
/// port that the system picks, from construction (which throws when it cannot start) to
/// destruction.
///
/// The login service takes a POST of {"username", "serial", "otp", "keyId"} to `login_path`. It
/// checks the password for real: the HMAC-SHA512 of a counter under the account's key, in
/// upper-case hexadecimal. A password is good once, and retires those of the counters before it;
/// one of the next `look_ahead` counters is accepted. It answers "200 OK" with the auth token in
/// "X-Tov-Auth-Token" and the cookie "TovSessionId=ID; Expires=DATE; Path=/", else "401
/// Unauthorized" with "X-Vandelorix-Request-Key".
///
/// The token service takes a GET of `token_path` with the headers "X-Tov-TovSessionId" and
/// "X-Tov-Auth-Token" of one login, and answers "200 OK" with a new feed token as its body, else
/// "401 Unauthorized".
///
/// Any thread may call any member.
class OtpService {
public:
    static constexpr std::string_view login_path = "/otp/v2/login";
    static constexpr std::string_view token_path = "/nubo/v1/token";
    static constexpr int look_ahead = 100;

    OtpService();
    ~OtpService();
    OtpService(const OtpService&) = delete;
    OtpService& operator=(const OtpService&) = delete;

    /// "127.0.0.1:" and the port: the host of both services.
    std::string address() const;

    /// What a client must trust, through SSL_CERT_FILE.
    const std::filesystem::path& certificate_file() const;

    /// Sets the four endpoints of the two services, and leaves the others alone.
    void fill(Endpoints& endpoints) const;

    /// A new user with a key of its own (64 random bytes), a serial, a key id and counter "0".
    Account add_account(const std::string& user);

    /// The user to whom the token service gave this feed token; nothing when it gave it to nobody.
    std::optional<std::string> issued_to(std::string_view feed_token) const;

    /// Every request of the step (`Step::otp_login` or `Step::token`), answered or not, oldest
    /// first. `text` is the body of a login, and empty for a token request; `topic` is the user.
    std::vector<Request> requests(Step step) const;

    /// Every key, password, auth token, session id and feed token that has been in use.
    std::vector<std::string> secrets() const;

    // Faults, for `Step::otp_login` and `Step::token` alone; another step throws
    // std::invalid_argument. A scope's topic is the user of the login or of the session. Of several
    // faults for one request, the one added last counts.

    /// Answers with this status, as in "401 Unauthorized", and does nothing else.
    void refuse(Step step, const std::string& status, const Scope& scope = {});

    /// Neither acts nor answers: the connection stays open and silent until the client leaves.
    void ignore(Step step, const Scope& scope = {});

    /// Acts, but keeps the answer back until `release`, `clear_faults` or destruction (which closes
    /// the connection instead).
    void hold(Step step, const Scope& scope = {});

    /// Ends the step's holds and sends the answers held.
    void release(Step step);

    /// Answers with `reply` and does nothing else.
    void reply(Step step, const Reply& reply, const Scope& scope = {});

    /// Ends every fault, and sends what was held.
    void clear_faults();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace feedsim
