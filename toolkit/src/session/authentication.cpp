/*
 * Holds the client's side of the talks with the authentication server, which end in a session key
 * and a connection id. get_endpoints stores the service addresses that authenticate_otp reads, and
 * authenticate takes its token from the authenticator that authenticate_otp sets up, so the calls
 * belong in that order. Each talk with this server uses a Dialogue of its own, and the helpers
 * turn transport, cryptographic and reply failures into Error values. Addresses, connection id and
 * authenticated flag are accessed under m_state_mutex, which is not held during network traffic.
 */
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "brio/brio_logger.h"
#include "brio/utils/string.h"
#include "core/hex.h"
#include "session/blockingtcpclient.h"
#include "session/connectioninfo.h"
#include "session/keyexchange.h"
#include "wire/jsonmessages.h"

namespace Corvane::Ravimore {

namespace {

using namespace JsonMessages;

// A relative path, so the file is looked for in the working directory of the process.
constexpr const char* override_file = "./endpoints_override.cfg";
constexpr const char* token_header = "X-Tov-Auth-Token";

/// One connection to the authentication server.
class Dialogue {
public:
    // The limit applies to each step afresh, not to the whole dialogue: with 5 seconds, ask() may
    // spend up to 5 on writing and another 5 on reading. The cancellation may be null, which means
    // that nothing can interrupt the steps; otherwise it has to outlive this object.
    Dialogue(BlockingTcpClient::Timeout step_limit, const brio::Cancellation* cancellation)
        : m_step_limit(step_limit), m_client(cancellation) {}

    // The host must have the form name:port; without a colon the client returns bad_argument and
    // opens no connection.
    Error connect(const std::string& host) { return m_client.connect(host, m_step_limit); }

    Error send(const JsonMessage& message) {
        std::string text;
        return m_client.write_message(message.to_string(text), m_step_limit);
    }

    Error receive(std::string& answer) { return m_client.read_message(m_step_limit, answer); }

    // When sending fails, nothing is read and the answer stays as the caller passed it.
    Error ask(const JsonMessage& request, std::string& answer) {
        if (Error error = send(request); error.failed()) return error;
        return receive(answer);
    }

private:
    const BlockingTcpClient::Timeout m_step_limit;
    BlockingTcpClient m_client;
};

// The actual cause goes to the log, while the caller gets a general message with the transport
// code.
Error communication_failure(const Error& cause) {
    BRIO_ERROR(cause.description());
    return {errc::transport, "Could not communicate with authentication server"};
}

Error cryptographic_failure(int code, const char* activity, const std::string& text) {
    return {errc::failed, "Error " + std::to_string(code) + " " + activity + ": " + text};
}

Error bad_reply() {
    return {errc::failed, "Server sent bad reply message"};
}

/// Empty when there is no such file.
std::string read_endpoints_override() {
    const std::ifstream file(override_file, std::ios::binary);
    if (!file) return {};
    std::ostringstream contents;
    contents << file.rdbuf();
    BRIO_INFO("Overriding endpoints response with the contents of endpoints_override.cfg: "
              << contents.str());
    return contents.str();
}

// All seven values are required, because get_endpoints replaces them as a set; a single empty one
// makes the whole response invalid.
bool is_complete(const EndpointsResponse& response) {
    return !response.broadcast_host.empty() && !response.broadcast_control.empty() &&
           !response.broadcast_recovery.empty() && !response.otp_auth_host.empty() &&
           !response.otp_auth_service.empty() && !response.nubo_auth_host.empty() &&
           !response.nubo_auth_service.empty();
}

// The read_answer overloads are chosen by message type, which lets receive_result serve different
// answers. The server's own error is looked at before the missing key, so that a reply with an
// error and no key reports the server's reason instead of a bad reply.
Error read_answer(const std::string& answer, PublicKeyMessage& message) {
    if (Error error = message.from_string(answer); error.failed()) return error;
    if (!message.error.empty()) return {errc::failed, message.error};
    return message.public_key.empty() ? bad_reply() : Error::NoError;
}

// This message brings no data that is needed later, so the absence of an error text is all that
// success takes.
Error read_answer(const std::string& answer, KeyExchangeComplete& message) {
    if (Error error = message.from_string(answer); error.failed()) return error;
    return message.error.empty() ? Error::NoError : Error(errc::failed, message.error);
}

// Text that cannot be parsed is reported as a bad reply here, without the parser's own
// description.
Error read_answer(const std::string& answer, AuthenticationResponse& message) {
    if (message.from_string(answer).failed()) return bad_reply();
    if (!message.error.empty()) return {errc::failed, message.error};
    const bool complete = !message.connection_id.empty() && !message.expire_time.empty();
    return complete ? Error::NoError : bad_reply();
}

/// Receives one of the answers that follow the server's public key.
template <typename Message>
Error receive_result(Dialogue& server, Message& message) {
    std::string answer;
    if (Error error = server.receive(answer); error.failed()) return communication_failure(error);
    Error error = read_answer(answer, message);
    // The answer is logged with its control characters escaped, since it is text from the network
    // and could otherwise break up the log.
    if (error.failed()) {
        BRIO_ERROR("Bad key_exchange_result from server: " << brio::escape_controls(answer));
    }
    return error;
}

Error request_server_key(Dialogue& server, PublicKeyMessage& server_key) {
    std::string answer;
    if (Error error = server.ask(LoginRequest(), answer); error.failed()) return error;
    Error error = read_answer(answer, server_key);
    if (error.failed()) {
        BRIO_ERROR("Bad public_key message from server: " << brio::escape_controls(answer));
    }
    return error;
}

// The steps depend on each other: the server's public key comes first, our own is sent in return,
// both sides derive the secret, and the server then confirms. The cipher is touched only at the
// very end.
Error agree_session_key(Dialogue& server, SessionCipher& cipher) {
    PublicKeyMessage server_key;
    if (Error error = request_server_key(server, server_key); error.failed()) return error;

    KeyExchange exchange;
    PublicKeyMessage own_key;
    std::string text;
    // The KeyExchange calls return 0 for success, which skips the branch; any other code is
    // reported together with the text they filled in.
    if (const int code = exchange.generate_keys(text)) {
        return cryptographic_failure(code, "generating keys", text);
    }
    if (const int code = exchange.public_key_hex(own_key.public_key, text)) {
        return cryptographic_failure(code, "retrieving keys", text);
    }
    if (Error error = server.send(own_key); error.failed()) return communication_failure(error);
    if (const int code = exchange.derive_shared_key(server_key.public_key, text)) {
        return cryptographic_failure(code, "generating shared secret", text);
    }

    KeyExchangeComplete completion;
    if (Error error = receive_result(server, completion); error.failed()) return error;
    // Reached only after the key was derived and the server confirmed the exchange, so an earlier
    // failure leaves the cipher's previous key in place. The dereference relies on
    // derive_shared_key having succeeded.
    cipher.set_key(*exchange.shared_key());
    return Error::NoError;
}

// Needs a cipher that already has the session key, so agree_session_key must have succeeded on the
// same connection.
Error send_token(Dialogue& server, OtpAuthenticator& authenticator, const SessionCipher& cipher,
                 const brio::Cancellation* cancellation) {
    std::string token;
    std::string text;
    if (!authenticator.requestWithSession(token, text, cancellation)) {
        return {errc::refused, text};
    }

    // encrypt supplies the iv along with the ciphertext, and the server is sent both. They travel
    // as hex because raw bytes do not fit into JSON text.
    Bytes ciphertext;
    Bytes iv;
    if (const int code = cipher.encrypt(token, ciphertext, iv, text)) {
        return cryptographic_failure(code, "encrypting ravimore token", text);
    }
    const Error error = server.send(AuthenticationRequest(toHex(iv), toHex(ciphertext)));
    return error.failed() ? communication_failure(error) : Error::NoError;
}

}  // namespace

Error ConnectionInfo::get_endpoints(const std::string& host, bool inhouse,
                                    const brio::Cancellation* cancellation) {
    std::string answer = read_endpoints_override();
    // An override file that exists but is empty has the same effect as none: the server is asked.
    // Text from the file goes through the same parsing and completeness check as a server's
    // answer.
    if (answer.empty()) {
        Dialogue server(m_step_limit, cancellation);
        if (Error error = server.connect(host); error.failed()) return error;
        if (Error error = server.ask(EndpointsRequest(inhouse), answer); error.failed())
            return error;
    }
    BRIO_DEBUG(DEB_TRACE, "Endpoints response: " << brio::escape_controls(answer));

    EndpointsResponse response;
    if (Error error = response.from_string(answer); error.failed()) return error;
    if (!is_complete(response)) {
        Error error(errc::bad_argument, "Invalid response from authentication server");
        BRIO_ERROR(error.description() << ": " << brio::escape_controls(answer));
        return error;
    }

    // The lock is taken only once the response is known to be complete. All seven fields change
    // under it, so authenticate_otp cannot copy a mixture of old and new addresses.
    const brio::LockGuard lock(m_state_mutex);
    m_broadcast_host = std::move(response.broadcast_host);
    m_broadcast_control = std::move(response.broadcast_control);
    m_broadcast_recovery = std::move(response.broadcast_recovery);
    m_otp_auth_host = std::move(response.otp_auth_host);
    m_otp_auth_service = std::move(response.otp_auth_service);
    m_nubo_auth_host = std::move(response.nubo_auth_host);
    m_nubo_auth_service = std::move(response.nubo_auth_service);
    return Error::NoError;
}

Error ConnectionInfo::authenticate_otp(const OtpConfig& config, bool force_input,
                                       RenewalFailureCallback callback,
                                       const brio::Cancellation* cancellation) {
    m_otp_authenticator.init(config, force_input);

    // The addresses are copied under the lock, which is released before the authenticator is
    // called, so that other users of the state need not wait for the authentication.
    brio::UniqueLock lock(m_state_mutex);
    std::string otp_host = m_otp_auth_host;
    std::string otp_path = m_otp_auth_service;
    std::string token_host = m_nubo_auth_host;
    std::string token_path = m_nubo_auth_service;
    lock.unlock();
    m_otp_authenticator.set_otp_service(std::move(otp_host), std::move(otp_path), token_header);
    m_otp_authenticator.set_token_service(std::move(token_host), std::move(token_path));

    std::string text;
    if (!m_otp_authenticator.authenticate(text, std::move(callback), cancellation)) {
        return {errc::refused, text};
    }
    return Error::NoError;
}

// One connection carries the whole login: key exchange, encrypted token, then the result. Any
// failure returns before the connection id and the authenticated flag are changed.
Error ConnectionInfo::authenticate(const std::string& host,
                                   const brio::Cancellation* cancellation) {
    Dialogue server(m_step_limit, cancellation);
    AuthenticationResponse response;
    if (Error error = server.connect(host); error.failed()) return communication_failure(error);
    if (Error error = agree_session_key(server, m_session_cipher); error.failed()) return error;
    if (Error error = send_token(server, m_otp_authenticator, m_session_cipher, cancellation);
        error.failed()) {
        return error;
    }
    if (Error error = receive_result(server, response); error.failed()) return error;

    // The nil id stands for no session, so nothing could connect under it.
    const std::optional<Uuid> id = Uuid::parse(response.connection_id);
    if (!id || id->is_nil()) {
        BRIO_ERROR(brio::escape_controls(response.connection_id) << " is not a valid uuid");
        return bad_reply();
    }
    {
        // Both are set under one lock, so that a reader holding the mutex never sees the flag
        // raised together with the former id.
        const brio::LockGuard lock(m_state_mutex);
        m_connection_id = *id;
        m_authenticated = true;
    }
    BRIO_INFO("Authenticated successfully, connection id: "
              << *id << ", expires " << brio::escape_controls(response.expire_time));
    return Error::NoError;
}

}  // namespace Corvane::Ravimore
