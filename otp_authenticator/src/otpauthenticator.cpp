#include "otp/otpauthenticator.h"

#include <ctime>
#include <iomanip>
#include <sstream>
#include <utility>

#include <curl/curl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "brio/brio_httpclient2.h"
#include "brio/brio_logger.h"
#include "brio/brio_secret.h"
#include "brio/brio_system.h"
#include "brio/utils/string.h"

namespace Corvane::Ravimore {
namespace {

using brio::HttpClient;
using brio::HttpRequest;
using brio::HttpResponse;

constexpr int max_attempts = 5;
constexpr std::time_t default_session_seconds = 43199;

HttpRequest https_request(brio::HttpMethod method, const std::string& host,
                          const std::string& path) {
    HttpRequest request;
    request.method = method;
    request.url.scheme = "https";
    request.url.host = host;
    request.url.set_path(path);
    return request;
}

std::string printed(const HttpRequest& request) {
    std::ostringstream text;
    HttpRequest::print(text, request, /*with_headers=*/true, /*with_body=*/true);
    return text.str();
}

/// The text from the first "=" after `name` to the next ";"; empty when there is none.
std::string cookie_attribute(const std::string& cookie, std::string_view name) {
    const std::size_t equals = cookie.find('=', cookie.find(name));
    if (equals == std::string::npos) return {};

    const std::string rest = cookie.substr(equals + 1);
    return rest.substr(0, rest.find(';'));
}

/// Several cookies arrive joined by commas, so an expiry that ends one runs on into the value of
/// the next. A date itself has no "=".
std::string printed_expiry(const std::string& expiry) {
    const std::size_t equals = expiry.find('=');
    if (equals == std::string::npos) return expiry;
    return expiry.substr(0, equals + 1).append(brio::SECRET_MASK);
}

std::string cookie_date(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);

    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::put_time(&utc, "%a, %d-%b-%Y %H:%M:%S GMT");
    return text.str();
}

}  // namespace

void OtpAuthenticator::set_otp_service(std::string host, std::string path,
                                       std::string token_header) {
    const std::lock_guard lock(m_endpoints_mutex);
    m_endpoints.otp = {std::move(host), std::move(path)};
    m_endpoints.token_header = std::move(token_header);
}

void OtpAuthenticator::set_token_service(std::string host, std::string path) {
    const std::lock_guard lock(m_endpoints_mutex);
    m_endpoints.token = {std::move(host), std::move(path)};
}

OtpAuthenticator::Endpoints OtpAuthenticator::endpoints() const {
    const std::lock_guard lock(m_endpoints_mutex);
    return m_endpoints;
}

bool OtpAuthenticator::authenticate(std::string& error, RenewalFailureCallback callback,
                                    const brio::Cancellation* cancellation) {
    if (!callback) {
        error = "Callback must not be null";
        return false;
    }
    m_on_renewal_failure = std::move(callback);
    return authenticateWithRetries(error, cancellation) == logged_in;
}

std::int32_t OtpAuthenticator::authenticateWithRetries(std::string& error,
                                                       const brio::Cancellation* cancellation) {
    std::int32_t result = logged_in;
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        result = authenticateOnce(error, cancellation);
        if (result == logged_in) return result;
        // Whoever cancelled wants no login any more.
        if (cancellation != nullptr && cancellation->cancelled()) return result;
        BRIO_ERROR("Attempt #" << attempt
                               << " to perform OTP authentication failed, err: " << error);
    }
    BRIO_ERROR("OTP authentication failed "
               << max_attempts
               << " times, please check your credential or re-sync the OTP key and counter");
    return result;
}

std::int32_t OtpAuthenticator::authenticateOnce(std::string& error,
                                                const brio::Cancellation* cancellation) {
    std::int64_t counter = 0;
    if (!read_login_counter(counter, error)) return no_usable_answer;
    std::int64_t next = 0;
    const HttpRequest request = login_request(generateOtp(counter, next));

    HttpResponse response;
    if (const int result = HttpClient(m_exchange_limit, cancellation).send(response, request);
        result != 0) {
        error = "Error receiving response from OTP auth server";
        BRIO_ERROR(error << ", err:" << result
                         << ", request: " << brio::escape_controls(printed(request)));
        return no_usable_answer;
    }
    if (response.status == HttpResponse::internal_server_error) {
        error = "OTP auth server internal error";
        BRIO_ERROR(error << ", request: " << brio::escape_controls(printed(request)));
        return no_usable_answer;
    }

    // The service has seen this password and will not take it again, whatever it answered.
    writeCounterFile(m_key, next);
    m_counter = next;
    return handle_login_answer(response, error);
}

HttpRequest OtpAuthenticator::login_request(const std::string& password) const {
    BRIO_DEBUG(DEB_APP, "Body para is " << login_body(brio::SECRET_MASK));

    const Service service = endpoints().otp;
    const std::string body = login_body(password);
    HttpRequest request = https_request(brio::HttpMethod::POST, service.host, service.path);
    request.headers.add("Content-Type", "application/json");
    request.body.append(body.data(), body.size());
    return request;
}

std::string OtpAuthenticator::login_body(const std::string& password) const {
    rapidjson::StringBuffer text;
    rapidjson::Writer writer(text);
    const auto member = [&writer](const char* name, const std::string& value) {
        writer.Key(name);
        writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    };

    writer.StartObject();
    member("username", m_user);
    member("serial", m_serial);
    member("otp", password);
    if (m_send_key_id) member("keyId", m_key_id);
    writer.EndObject();
    return text.GetString();
}

std::int32_t OtpAuthenticator::handle_login_answer(const HttpResponse& response,
                                                   std::string& error) {
    if (response.status == HttpResponse::ok) {
        if (open_session(response)) return logged_in;
        error = "OTP Authentication failed";
    } else if (response.status == HttpResponse::unauthorized) {
        std::string request_key;
        response.headers.find("X-Vandelorix-Request-Key", request_key);
        BRIO_ERROR("OTP Authentication failed, nubo request key: "
                   << brio::escape_controls(request_key) << ", status:" << response.status);
        error = "OTP authentication failed";
    } else {
        BRIO_ERROR("Unknown status: " << response.status);
        // Left empty, the host would learn nothing of why the login failed.
        error = "Unexpected status from OTP auth server: " + std::to_string(response.status);
    }
    return not_logged_in;
}

bool OtpAuthenticator::open_session(const HttpResponse& response) {
    if (!response.headers.find(endpoints().token_header, m_session.auth_token) ||
        !response.headers.find("Set-Cookie", m_session.cookie)) {
        BRIO_ERROR(
            "OTP Authentication failed, No cookie or auth token found, status:" << response.status);
        return false;
    }
    BRIO_INFO("OTP Authentication successful");
    BRIO_DEBUG(DEB_APP, "OTP Cookie: " << brio::SECRET_MASK);

    m_session.expiry = cookie_attribute(m_session.cookie, "Expires");
    if (m_session.expiry.empty()) {
        BRIO_ERROR("No expire time found in the OTP cookie, use default value: "
                   << default_session_seconds << " seconds");
    } else {
        BRIO_INFO("Current OTP session expires at "
                  << brio::escape_controls(printed_expiry(m_session.expiry)));
    }
    if (addRenewalTimer() == already_expired) {
        BRIO_ERROR("OTP auth service returned cookie that was already expired");
        return false;
    }

    m_session.id = cookie_attribute(m_session.cookie, "TovSessionId");
    if (m_session.id.empty()) {
        BRIO_ERROR("No TovSessionId found in the OTP cookie");
        return false;
    }
    writeSessionFile(m_session.auth_token, m_session.id, m_session.expiry);
    return true;
}

bool OtpAuthenticator::requestWithSession(std::string& token, std::string& error,
                                          const brio::Cancellation* cancellation) {
    const Endpoints services = endpoints();
    HttpRequest request =
        https_request(brio::HttpMethod::GET, services.token.host, services.token.path);
    request.headers.add("X-Tov-TovSessionId", m_session.id);
    request.headers.add(services.token_header, m_session.auth_token);

    HttpResponse response;
    if (const int result = HttpClient(m_exchange_limit, cancellation).send(response, request);
        result != 0) {
        error = "Error receiving response from nubo";
        BRIO_ERROR(error << ", err:" << result);
        return false;
    }
    if (response.status != HttpResponse::ok) {
        error = response.status == HttpResponse::unauthorized
                    ? "Error authenticating: " + response.reason
                    : "Could not communicate with nubo";
        BRIO_ERROR(brio::escape_controls(error));
        return false;
    }
    const std::string_view body = response.body.bytes();
    token = body.substr(0, body.find('\0'));
    return true;
}

void OtpAuthenticator::clearSession() {
    m_session = {};
    removeRenewalTimer();
}

std::int32_t OtpAuthenticator::addRenewalTimer() {
    const std::time_t now = std::time(nullptr);
    std::time_t expiry = curl_getdate(m_session.expiry.c_str(), nullptr);
    const bool is_date = expiry >= 0;
    if (!is_date) {
        expiry = now + default_session_seconds;
        m_session.expiry = cookie_date(expiry);
    }
    if (now >= expiry) return already_expired;

    m_session_timer_id = m_renewal_timers.add(std::chrono::seconds(expiry - now));
    return is_date ? expiry_from_cookie : expiry_defaulted;
}

void OtpAuthenticator::removeRenewalTimer() {
    const std::int32_t id = std::exchange(m_session_timer_id, no_timer);
    if (id != no_timer && !m_renewal_timers.remove(id)) {
        BRIO_ERROR("Remove OTP timer failed, err:" << brio::sys_invalid_argument);
    }
}

void OtpAuthenticator::renewSession(std::int32_t timer_id) {
    std::string error;
    if (m_session_timer_id == no_timer) {
        error = "Session contains invalid timer id";
        BRIO_ERROR(error);
        clearSession();
    } else if (timer_id != m_session_timer_id) {
        BRIO_ERROR("Wrong timer call, passed timer id ("
                   << timer_id << ") does not match session's timer id (" << m_session_timer_id
                   << ")");
        return;
    } else {
        BRIO_INFO("Current OTP session expires! Trying to renew.");
        clearSession();
        if (authenticateWithRetries(error) == logged_in) {
            BRIO_INFO("OTP session is renewed, it will expire at "
                      << brio::escape_controls(printed_expiry(m_session.expiry)));
            return;
        }
        BRIO_ERROR("Renewing OTP session failed, disconnect the connection to server");
    }
    if (m_on_renewal_failure) m_on_renewal_failure(error);
}

}  // namespace Corvane::Ravimore
