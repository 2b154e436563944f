#include "feedsim/otp_service.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <rapidjson/document.h>

#include "feedsim/https_server.h"
#include "openssl.h"

namespace feedsim {
namespace {

constexpr std::size_t key_size = 64;
constexpr std::size_t id_size = 16;
constexpr std::time_t session_seconds = 12 * 60 * 60;

constexpr std::string_view unauthorized = "401 Unauthorized";
constexpr std::string_view bad_request = "400 Bad Request";

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr std::string_view digits = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4U];
        text += digits[bytes[i] & 0xFU];
    }
    return text;
}

std::string random_hex(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    require(RAND_bytes(bytes.data(), static_cast<int>(size)) == 1);
    return hex(bytes.data(), size);
}

std::vector<unsigned char> unhex(std::string_view text) {
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(
            static_cast<unsigned char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

/// The password of one counter, written the way the service expects it back.
std::string password(const std::vector<unsigned char>& key, std::int64_t counter) {
    std::array<unsigned char, sizeof counter> message{};
    auto bits = static_cast<std::uint64_t>(counter);
    for (auto byte = message.rbegin(); byte != message.rend(); ++byte, bits >>= 8U) {
        *byte = static_cast<unsigned char>(bits & 0xFFU);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int size = 0;
    require(HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), message.data(),
                 message.size(), mac.data(), &size) != nullptr);
    return hex(mac.data(), size);
}

std::string cookie_date(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    std::array<char, 64> text{};
    return {text.data(),
            std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc)};
}

/// The members of a flat object of strings, in their order; nothing when the text is not one.
std::optional<std::vector<std::pair<std::string, std::string>>> string_members(
    const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) return std::nullopt;

    // Counted, because comparing this version's member iterators is ambiguous in C++20.
    std::vector<std::pair<std::string, std::string>> members;
    for (rapidjson::SizeType i = 0; i < document.MemberCount(); ++i) {
        const auto& member = *(document.MemberBegin() + i);
        if (!member.value.IsString()) return std::nullopt;
        members.emplace_back(member.name.GetString(),
                             std::string(member.value.GetString(), member.value.GetStringLength()));
    }
    return members;
}

void check_step(Step step) {
    if (step != Step::otp_login && step != Step::token) {
        throw std::invalid_argument("feedsim: the one-time-password service has no such step");
    }
}

}  // namespace

struct OtpService::Impl {
    enum class Kind { none, refuse, ignore, hold, reply };

    struct Fault {
        Step step = Step::otp_login;
        Kind kind = Kind::none;
        Reply reply = Reply::close();
        Scope scope = {};
    };

    struct Key {
        Account account;
        std::vector<unsigned char> bytes;
        std::int64_t next_counter = 0;
    };

    struct Login {
        std::string user;
        std::string auth_token;
    };

    Impl() : server([this](const HttpRequest& request) { return serve(request); }) {}

    ~Impl() {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        released.notify_all();
    }

    Reply serve(const HttpRequest& request) {
        std::unique_lock lock(mutex);
        std::optional<Step> step;
        if (request.method == "POST" && request.target == login_path) step = Step::otp_login;
        if (request.method == "GET" && request.target == token_path) step = Step::token;
        if (!step) return http_reply("404 Not Found");

        const std::string user =
            *step == Step::otp_login ? login_user(request) : session_user(request);
        log.push_back(
            {*step, *step == Step::otp_login ? request.body : std::string(), {}, {}, user});

        const Fault fault = take_fault(*step, user);
        if (fault.kind == Kind::reply) return fault.reply;
        if (fault.kind == Kind::ignore) return Reply::stall();
        if (fault.kind == Kind::refuse) return refusal(*step, fault.reply.bytes);

        Reply answer = *step == Step::otp_login ? log_in(request) : issue_token(request);
        if (fault.kind == Kind::hold) {
            const std::uint64_t generation = releases[*step];
            released.wait(lock, [&] { return stopping || releases[*step] != generation; });
            if (stopping) return Reply::close();
        }
        return answer;
    }

    /// The fault that applies to this request, of kind `none` when there is none.
    Fault take_fault(Step step, const std::string& user) {
        for (auto fault = faults.rbegin(); fault != faults.rend(); ++fault) {
            if (fault->step != step || fault->scope.times == 0) continue;
            if (!fault->scope.topic.empty() && fault->scope.topic != user) continue;
            --fault->scope.times;
            return *fault;
        }
        return {};
    }

    static Reply refusal(Step step, const std::string& status) {
        if (step == Step::otp_login && status.starts_with("401")) {
            return http_reply(status, {}, {{"X-Vandelorix-Request-Key", random_hex(4)}});
        }
        return http_reply(status);
    }

    /// Notes the password as a secret, whatever becomes of the request.
    std::string login_user(const HttpRequest& request) {
        const auto members = string_members(request.body);
        if (!members) return {};
        for (const auto& [name, value] : *members) {
            if (name == "otp") secrets.push_back(value);
        }
        if (members->empty() || members->front().first != "username") return {};
        return members->front().second;
    }

    std::string session_user(const HttpRequest& request) const {
        const auto login = logins.find(request.header("X-Tov-TovSessionId").value_or(""));
        if (login == logins.end()) return {};
        if (request.header("X-Tov-Auth-Token") != login->second.auth_token) return {};
        return login->second.user;
    }

    Reply log_in(const HttpRequest& request) {
        const auto members = string_members(request.body);
        if (request.header("Content-Type") != "application/json" || !members) {
            return http_reply(bad_request);
        }
        const std::vector<std::string> with_key_id{"username", "serial", "otp", "keyId"};
        std::vector<std::string> names;
        for (const auto& [name, value] : *members) names.push_back(name);
        if (names != with_key_id &&
            names != std::vector(with_key_id.begin(), with_key_id.end() - 1)) {
            return http_reply(bad_request);
        }
        const std::string& user = (*members)[0].second;
        const std::string& serial = (*members)[1].second;
        const std::string& otp = (*members)[2].second;

        Key* key = find_key(user, members->size() > 3 ? (*members)[3].second : std::string());
        if (key == nullptr || key->account.serial != serial || !accept(*key, otp)) {
            return refusal(Step::otp_login, std::string(unauthorized));
        }

        const std::string session_id = random_hex(id_size);
        Login login{user, random_hex(id_size)};
        secrets.insert(secrets.end(), {login.auth_token, session_id});
        const std::string cookie = "TovSessionId=" + session_id + "; Expires=" +
                                   cookie_date(std::time(nullptr) + session_seconds) + "; Path=/";
        Reply answer = http_reply("200 OK", {},
                                  {{"X-Tov-Auth-Token", login.auth_token}, {"Set-Cookie", cookie}});
        logins.emplace(session_id, std::move(login));
        return answer;
    }

    Key* find_key(const std::string& user, const std::string& key_id) {
        for (Key& key : keys) {
            if (key.account.user != user) continue;
            if (key_id.empty() || key.account.key_id == key_id) return &key;
        }
        return nullptr;
    }

    /// Retires the counter of the password and those before it.
    static bool accept(Key& key, const std::string& otp) {
        for (std::int64_t counter = key.next_counter; counter < key.next_counter + look_ahead;
             ++counter) {
            if (password(key.bytes, counter) != otp) continue;
            key.next_counter = counter + 1;
            return true;
        }
        return false;
    }

    Reply issue_token(const HttpRequest& request) {
        const std::string user = session_user(request);
        if (user.empty()) return http_reply(unauthorized);

        std::string token = random_hex(key_size / 2);
        secrets.push_back(token);
        tokens.emplace(token, user);
        return http_reply("200 OK", token, {{"Content-Type", "text/plain"}});
    }

    mutable std::mutex mutex;
    std::condition_variable released;
    bool stopping = false;
    std::map<Step, std::uint64_t> releases;
    std::vector<Fault> faults;
    std::vector<Key> keys;
    std::map<std::string, Login> logins;                     ///< By session id.
    std::map<std::string, std::string, std::less<>> tokens;  ///< The user of each feed token.
    std::vector<Request> log;
    std::vector<std::string> secrets;

    // Last, so that it stops serving before the rest goes.
    HttpsServer server;
};

OtpService::OtpService() : m_impl(std::make_unique<Impl>()) {}

OtpService::~OtpService() = default;

std::string OtpService::address() const {
    return m_impl->server.address();
}

const std::filesystem::path& OtpService::certificate_file() const {
    return m_impl->server.certificate_file();
}

void OtpService::fill(Endpoints& endpoints) const {
    endpoints.otp_auth_host = address();
    endpoints.otp_auth_service = login_path;
    endpoints.nubo_auth_host = address();
    endpoints.nubo_auth_service = token_path;
}

Account OtpService::add_account(const std::string& user) {
    const std::lock_guard lock(m_impl->mutex);
    Account account{user, "S" + random_hex(4), "key" + std::to_string(m_impl->keys.size()),
                    random_hex(key_size), "0"};
    m_impl->secrets.push_back(account.key);
    m_impl->keys.push_back({account, unhex(account.key)});
    return account;
}

std::optional<std::string> OtpService::issued_to(std::string_view feed_token) const {
    const std::lock_guard lock(m_impl->mutex);
    const auto token = m_impl->tokens.find(feed_token);
    if (token == m_impl->tokens.end()) return std::nullopt;
    return token->second;
}

std::vector<Request> OtpService::requests(Step step) const {
    check_step(step);
    const std::lock_guard lock(m_impl->mutex);
    std::vector<Request> requests;
    for (const Request& request : m_impl->log) {
        if (request.step == step) requests.push_back(request);
    }
    return requests;
}

std::vector<std::string> OtpService::secrets() const {
    const std::lock_guard lock(m_impl->mutex);
    return m_impl->secrets;
}

void OtpService::refuse(Step step, const std::string& status, const Scope& scope) {
    check_step(step);
    const std::lock_guard lock(m_impl->mutex);
    m_impl->faults.push_back({step, Impl::Kind::refuse, Reply::raw(status), scope});
}

void OtpService::ignore(Step step, const Scope& scope) {
    check_step(step);
    const std::lock_guard lock(m_impl->mutex);
    m_impl->faults.push_back({step, Impl::Kind::ignore, Reply::close(), scope});
}

void OtpService::hold(Step step, const Scope& scope) {
    check_step(step);
    const std::lock_guard lock(m_impl->mutex);
    m_impl->faults.push_back({step, Impl::Kind::hold, Reply::close(), scope});
}

void OtpService::release(Step step) {
    check_step(step);
    {
        const std::lock_guard lock(m_impl->mutex);
        std::erase_if(m_impl->faults, [step](const Impl::Fault& fault) {
            return fault.step == step && fault.kind == Impl::Kind::hold;
        });
        ++m_impl->releases[step];
    }
    m_impl->released.notify_all();
}

void OtpService::reply(Step step, const Reply& reply, const Scope& scope) {
    check_step(step);
    const std::lock_guard lock(m_impl->mutex);
    m_impl->faults.push_back({step, Impl::Kind::reply, reply, scope});
}

void OtpService::clear_faults() {
    {
        const std::lock_guard lock(m_impl->mutex);
        m_impl->faults.clear();
        for (const Step step : {Step::otp_login, Step::token}) ++m_impl->releases[step];
    }
    m_impl->released.notify_all();
}

}  // namespace feedsim
