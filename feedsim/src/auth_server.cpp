#include "feedsim/auth_server.h"

#include <array>
#include <cctype>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "net.h"
#include "openssl.h"

namespace feedsim {
namespace {

constexpr const char* curve = "secp521r1";
constexpr std::size_t session_key_size = 32;
constexpr std::size_t iv_size = 16;

// The client's messages are small; anything this long without an end is not one of them.
constexpr std::size_t max_message_size = 64 * 1024;

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using KeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherContext = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Number = Owned<BIGNUM, BN_free>;

void free_text(char* text) {
    OPENSSL_free(text);
}
void free_bytes(unsigned char* bytes) {
    OPENSSL_free(bytes);
}
using OpensslText = Owned<char, free_text>;
using OpensslBytes = Owned<unsigned char, free_bytes>;

bool is_authentication_step(Step step) {
    return step == Step::endpoints || step == Step::server_key || step == Step::key_exchange ||
           step == Step::authentication;
}

std::string utc_stamp(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    std::array<char, 32> text{};
    return {text.data(), std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%S", &utc)};
}

std::string lower_hex(std::string_view bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        text += digits[value >> 4];
        text += digits[value & 0xf];
    }
    return text;
}

std::string upper_hex(std::string_view bytes) {
    std::string text = lower_hex(bytes);
    for (char& digit : text) digit = static_cast<char>(std::toupper(digit));
    return text;
}

/// Nothing unless the text is an even number of hexadecimal digits.
std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t index = 0; index < text.size(); index += 2) {
        const std::string pair(text.substr(index, 2));
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
            return std::nullopt;
        }
        bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
    }
    return bytes;
}

std::string new_connection_id() {
    std::array<unsigned char, 16> bytes{};
    require(RAND_bytes(bytes.data(), bytes.size()) == 1);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const std::string digits =
        lower_hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' +
           digits.substr(16, 4) + '-' + digits.substr(20);
}

/// One answer of the server, with the members that every message has.
class Answer {
public:
    explicit Answer(const char* type) : m_writer(m_buffer) {
        m_writer.StartObject();
        add("message_type", type);
        m_writer.Key("protocol_version");
        m_writer.Int(2);
        add("message_timestamp", utc_stamp(std::time(nullptr)));
    }

    Answer& add(const char* name, const std::string& value) {
        m_writer.Key(name);
        m_writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
        return *this;
    }

    std::string text() {
        m_writer.EndObject();
        return {m_buffer.GetString(), m_buffer.GetSize()};
    }

private:
    rapidjson::StringBuffer m_buffer;
    rapidjson::Writer<rapidjson::StringBuffer> m_writer;
};

/// Takes the first whole object off the front of `input`. Nothing while it has not all arrived.
/// Throws when the input cannot be the start of an object.
std::optional<std::string> take_object(std::string& input) {
    const std::size_t start = input.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return std::nullopt;
    if (input[start] != '{') throw std::runtime_error("not a JSON object");
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t index = start; index < input.size(); ++index) {
        const char next = input[index];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (next == '\\') {
                escaped = true;
            } else if (next == '"') {
                in_string = false;
            }
            continue;
        }
        if (next == '"') in_string = true;
        if (next == '{' || next == '[') ++depth;
        if ((next == '}' || next == ']') && --depth == 0) {
            std::string object = input.substr(start, index + 1 - start);
            input.erase(0, index + 1);
            return object;
        }
    }
    if (input.size() > max_message_size) throw std::runtime_error("message too long");
    return std::nullopt;
}

std::string member(const rapidjson::Document& document, const char* name) {
    const auto found = document.FindMember(name);
    if (found == document.MemberEnd() || !found->value.IsString()) return {};
    return {found->value.GetString(), found->value.GetStringLength()};
}

/// The server's half of one key agreement.
class KeyAgreement {
public:
    KeyAgreement() : m_own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)) { require(!!m_own); }

    /// The uncompressed point in upper-case hexadecimal.
    std::string public_key() const {
        unsigned char* encoded = nullptr;
        const std::size_t size = EVP_PKEY_get1_encoded_public_key(m_own.get(), &encoded);
        const OpensslBytes owned(encoded);
        require(size > 0);
        const Number number(BN_bin2bn(encoded, static_cast<int>(size), nullptr));
        require(!!number);
        const OpensslText digits(BN_bn2hex(number.get()));
        require(!!digits);
        return digits.get();
    }

    /// SHA-256 of the shared secret; nothing when the text is not a point of the curve.
    std::optional<std::string> session_key(const std::string& peer_text) const {
        const Key peer = decode(peer_text);
        if (!peer) return std::nullopt;
        const KeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, m_own.get(), nullptr));
        std::size_t size = 0;
        if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
            EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
            EVP_PKEY_derive(context.get(), nullptr, &size) != 1) {
            return std::nullopt;
        }
        std::string secret(size, '\0');
        if (EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(secret.data()),
                            &size) != 1) {
            return std::nullopt;
        }
        secret.resize(size);
        std::string key(session_key_size, '\0');
        std::size_t key_size = 0;
        require(EVP_Q_digest(nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                             reinterpret_cast<unsigned char*>(key.data()), &key_size) == 1);
        return key;
    }

private:
    static Key decode(const std::string& text) {
        BIGNUM* parsed = nullptr;
        const int digits = BN_hex2bn(&parsed, text.c_str());
        const Number number(parsed);
        if (digits == 0 || static_cast<std::size_t>(digits) != text.size()) return nullptr;
        std::string point(BN_num_bytes(number.get()), '\0');
        BN_bn2bin(number.get(), reinterpret_cast<unsigned char*>(point.data()));

        std::array params{
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve),
                                             0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
            OSSL_PARAM_construct_end(),
        };
        const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY* peer = nullptr;
        if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
            EVP_PKEY_fromdata(context.get(), &peer, EVP_PKEY_PUBLIC_KEY, params.data()) != 1) {
            return nullptr;
        }
        Key key(peer);
        const KeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
        return key;
    }

    Key m_own;
};

/// Nothing when the ciphertext does not decrypt under the key.
std::optional<std::string> decrypt(const std::string& key, const std::string& iv,
                                   const std::string& ciphertext) {
    if (key.size() != session_key_size || iv.size() != iv_size) return std::nullopt;
    const CipherContext context(EVP_CIPHER_CTX_new());
    std::string plaintext(ciphertext.size() + iv_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    int body = 0;
    int tail = 0;
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_DecryptUpdate(context.get(), out, &body,
                          reinterpret_cast<const unsigned char*>(ciphertext.data()),
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out + body, &tail) != 1) {
        return std::nullopt;
    }
    plaintext.resize(body + tail);
    return plaintext;
}

struct Fault {
    enum class Kind { refuse, ignore, reply };

    Kind kind;
    std::string code;
    Reply reply;
    std::size_t times;
};

/// What one connection has agreed so far.
struct Conversation {
    std::optional<KeyAgreement> agreement;
    std::optional<std::string> session_key;
};

}  // namespace

struct AuthServer::Impl {
    Impl(Endpoints given, TokenCheck check)
        : endpoints(std::move(given)), check(std::move(check)) {}

    void serve(int socket);
    /// False when the connection is to end.
    bool handle(int socket, Conversation& conversation, const std::string& text);
    std::string answer(Step step, Conversation& conversation, const rapidjson::Document& message,
                       std::size_t request);
    std::string authenticate(Conversation& conversation, const rapidjson::Document& message,
                             std::size_t request);
    std::optional<Fault> take_fault(Step step);
    void add_fault(Step step, Fault fault);

    const Endpoints endpoints;
    const TokenCheck check;
    const ReservedPort port;

    mutable std::mutex mutex;
    std::map<Step, std::vector<Fault>> faults;
    std::vector<Request> requests;
    std::vector<Session> sessions;
    std::vector<std::string> secrets;

    std::mutex server_mutex;
    std::optional<TcpServer> server;
};

void AuthServer::Impl::serve(int socket) {
    Conversation conversation;
    std::string input;
    for (;;) {
        std::optional<std::string> message = take_object(input);
        while (!message) {
            if (!receive_some(socket, input)) return;
            message = take_object(input);
        }
        if (!handle(socket, conversation, *message)) return;
    }
}

bool AuthServer::Impl::handle(int socket, Conversation& conversation, const std::string& text) {
    rapidjson::Document message;
    message.Parse(text.c_str(), text.size());
    if (message.HasParseError() || !message.IsObject()) return false;

    static const std::map<std::string, Step> steps{
        {"endpoints_request", Step::endpoints},
        {"login_request", Step::server_key},
        {"public_key", Step::key_exchange},
        {"authentication_request", Step::authentication},
    };
    const auto found = steps.find(member(message, "message_type"));
    if (found == steps.end()) return false;
    const Step step = found->second;

    std::size_t request = 0;
    {
        const std::lock_guard lock(mutex);
        request = requests.size();
        requests.push_back({.step = step, .text = text});
    }

    const std::optional<Fault> fault = take_fault(step);
    if (!fault) {
        send_all(socket, answer(step, conversation, message, request));
        return true;
    }
    switch (fault->kind) {
        case Fault::Kind::refuse: {
            static const std::map<Step, const char*> answer_types{
                {Step::endpoints, "endpoints_response"},
                {Step::server_key, "public_key"},
                {Step::key_exchange, "key_exchange_complete"},
                {Step::authentication, "authentication_response"},
            };
            send_all(socket, Answer(answer_types.at(step)).add("error", fault->code).text());
            return true;
        }
        case Fault::Kind::ignore: wait_until_closed(socket); return false;
        case Fault::Kind::reply:
            send_all(socket, fault->reply.bytes);
            if (fault->reply.stalls) wait_until_closed(socket);
            return false;
    }
    return false;
}

std::string AuthServer::Impl::answer(Step step, Conversation& conversation,
                                     const rapidjson::Document& message, std::size_t request) {
    switch (step) {
        case Step::endpoints: {
            Answer answer("endpoints_response");
            answer.add("broadcast_host", endpoints.broadcast_host)
                .add("broadcast_control", endpoints.broadcast_control)
                .add("broadcast_recovery", endpoints.broadcast_recovery)
                .add("otp_auth_host", endpoints.otp_auth_host)
                .add("otp_auth_service", endpoints.otp_auth_service)
                .add("nubo_auth_host", endpoints.nubo_auth_host)
                .add("nubo_auth_service", endpoints.nubo_auth_service);
            return answer.text();
        }
        case Step::server_key:
            conversation.agreement.emplace();
            conversation.session_key.reset();
            return Answer("public_key")
                .add("public_key", conversation.agreement->public_key())
                .add("error", "")
                .text();
        case Step::key_exchange: {
            Answer answer("key_exchange_complete");
            if (!conversation.agreement) return answer.add("error", "No login_request").text();
            conversation.session_key =
                conversation.agreement->session_key(member(message, "public_key"));
            if (!conversation.session_key) return answer.add("error", "Bad public key").text();
            const std::lock_guard lock(mutex);
            secrets.push_back(*conversation.session_key);
            secrets.push_back(lower_hex(*conversation.session_key));
            secrets.push_back(upper_hex(*conversation.session_key));
            return answer.add("error", "").text();
        }
        case Step::authentication: return authenticate(conversation, message, request);
        default: return {};
    }
}

std::string AuthServer::Impl::authenticate(Conversation& conversation,
                                           const rapidjson::Document& message,
                                           std::size_t request) {
    Answer answer("authentication_response");
    if (!conversation.session_key) return answer.add("error", "No key exchange").text();
    const auto iv = from_hex(member(message, "iv"));
    const auto payload = from_hex(member(message, "payload"));
    const auto token =
        iv && payload ? decrypt(*conversation.session_key, *iv, *payload) : std::nullopt;
    if (!token) return answer.add("error", "Could not decrypt the token").text();
    const std::optional<std::string> user = check(*token);

    const std::lock_guard lock(mutex);
    requests[request].topic = *token;
    secrets.push_back(*token);
    if (!user) return answer.add("error", "Unknown token").text();

    const std::string id = new_connection_id();
    requests[request].connection_id = id;
    sessions.push_back({.connection_id = id, .key = *conversation.session_key, .user = *user});
    return answer.add("error", "")
        .add("connection_id", id)
        .add("expire_time", utc_stamp(std::time(nullptr) + 24 * 60 * 60))
        .text();
}

std::optional<Fault> AuthServer::Impl::take_fault(Step step) {
    const std::lock_guard lock(mutex);
    auto& listed = faults[step];
    for (auto fault = listed.rbegin(); fault != listed.rend(); ++fault) {
        if (fault->times == 0) continue;
        --fault->times;
        return *fault;
    }
    return std::nullopt;
}

void AuthServer::Impl::add_fault(Step step, Fault fault) {
    if (!is_authentication_step(step)) {
        throw std::invalid_argument("feedsim: the authentication server has no such step");
    }
    const std::lock_guard lock(mutex);
    faults[step].push_back(std::move(fault));
}

AuthServer::AuthServer(Endpoints endpoints, TokenCheck check)
    : m_impl(std::make_unique<Impl>(std::move(endpoints), std::move(check))) {
    start();
}

AuthServer::~AuthServer() {
    stop();
}

std::string AuthServer::address() const {
    return loopback_address(m_impl->port.number());
}

const Endpoints& AuthServer::endpoints() const {
    return m_impl->endpoints;
}

std::string AuthServer::endpoints_response() const {
    Conversation unused;
    return m_impl->answer(Step::endpoints, unused, rapidjson::Document(), 0);
}

std::vector<Request> AuthServer::requests(Step step) const {
    const std::lock_guard lock(m_impl->mutex);
    std::vector<Request> found;
    for (const Request& request : m_impl->requests) {
        if (request.step == step) found.push_back(request);
    }
    return found;
}

std::vector<Session> AuthServer::sessions() const {
    const std::lock_guard lock(m_impl->mutex);
    return m_impl->sessions;
}

std::vector<std::string> AuthServer::secrets() const {
    const std::lock_guard lock(m_impl->mutex);
    return m_impl->secrets;
}

void AuthServer::refuse(Step step, const std::string& code, const Scope& scope) {
    m_impl->add_fault(step, {Fault::Kind::refuse, code, {}, scope.times});
}

void AuthServer::ignore(Step step, const Scope& scope) {
    m_impl->add_fault(step, {Fault::Kind::ignore, {}, {}, scope.times});
}

void AuthServer::reply(Step step, const Reply& reply, const Scope& scope) {
    m_impl->add_fault(step, {Fault::Kind::reply, {}, reply, scope.times});
}

void AuthServer::clear_faults() {
    const std::lock_guard lock(m_impl->mutex);
    m_impl->faults.clear();
}

void AuthServer::stop() {
    const std::lock_guard lock(m_impl->server_mutex);
    m_impl->server.reset();
}

void AuthServer::start() {
    const std::lock_guard lock(m_impl->server_mutex);
    if (m_impl->server) return;
    m_impl->server.emplace(m_impl->port,
                           [impl = m_impl.get()](int socket) { impl->serve(socket); });
}

}  // namespace feedsim
