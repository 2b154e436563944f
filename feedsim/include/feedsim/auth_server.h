#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feedsim/reply.h"
#include "feedsim/types.h"

namespace feedsim {

/// The authentication server, on 127.0.0.1 at a port that the system picks and keeps for it from
/// construction (which throws when it cannot start) to destruction. Plain TCP, one JSON object per
/// message, each answer an object of the same kind:
///
///     "endpoints_request"       -> "endpoints_response" with the seven endpoints
///     "login_request"           -> "public_key": a new secp521r1 key of the server's own
///     "public_key"              -> "key_exchange_complete"; the session key is the SHA-256 of the
///                                  shared secret
///     "authentication_request"  -> "authentication_response" with a new connection id, when the
///                                  token decrypts under the session key and `TokenCheck` knows it
///
/// An answer that refuses holds the reason in "error". A message out of order, or one that is not
/// JSON, is refused too. Any thread may call any member.
class AuthServer {
public:
    /// The user to whom the token service gave this feed token; nothing when it gave it to nobody.
    using TokenCheck = std::function<std::optional<std::string>(std::string_view feed_token)>;

    AuthServer(Endpoints endpoints, TokenCheck check);
    ~AuthServer();
    AuthServer(const AuthServer&) = delete;
    AuthServer& operator=(const AuthServer&) = delete;

    /// "127.0.0.1:" and the port: the host of a client's authenticate call.
    std::string address() const;

    const Endpoints& endpoints() const;

    /// The text with which "endpoints_request" is answered.
    std::string endpoints_response() const;

    /// Every request of the step (`endpoints`, `server_key`, `key_exchange` or `authentication`),
    /// answered or not, oldest first. `text` is the JSON as received; for `authentication` the
    /// decrypted token is in `topic`, and `connection_id` is the id given, if any.
    std::vector<Request> requests(Step step) const;

    /// Every connection id given, with its session key and the token's user.
    std::vector<Session> sessions() const;

    /// Every session key (as raw bytes and in hexadecimal of both cases) and token decrypted.
    std::vector<std::string> secrets() const;

    // Faults, for the four steps above alone; another step throws std::invalid_argument. A scope's
    // topic is not looked at. Of several faults for one request, the one added last counts.

    /// Answers with `code` as the "error" member of its answer, and does nothing else.
    void refuse(Step step, const std::string& code, const Scope& scope = {});

    /// Neither acts nor answers: the connection stays open and silent until the client leaves.
    void ignore(Step step, const Scope& scope = {});

    /// Answers with `reply` and nothing else.
    void reply(Step step, const Reply& reply, const Scope& scope = {});

    /// Ends every fault.
    void clear_faults();

    /// Ends every connection. The port stays reserved and refuses connections.
    void stop();

    /// Listens again, on the same port.
    void start();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace feedsim
