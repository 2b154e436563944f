#include "brio/brio_httpmessage.h"

#include <algorithm>
#include <ostream>

#include "brio/brio_secret.h"
#include "brio/brio_system.h"
#include "brio/utils/string.h"
#include "brio_httpsecrets.h"

namespace brio {
namespace {

/// Unlike `std::tolower`, independent of the locale that the host has set.
char ascii_lower(char letter) {
    return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
}

std::string escaped(std::string text) {
    sys_url_escape(text);
    return text;
}

}  // namespace

std::string_view name_of(HttpMethod method) {
    switch (method) {
        case HttpMethod::GET: return "GET";
        case HttpMethod::POST: return "POST";
        case HttpMethod::HEAD: return "HEAD";
        case HttpMethod::CONNECT: return "CONNECT";
        case HttpMethod::DELETE: return "DELETE";
        case HttpMethod::OPTIONS: return "OPTIONS";
        case HttpMethod::PUT: return "PUT";
        case HttpMethod::TRACE: return "TRACE";
        default: return "NO METHOD";
    }
}

std::string_view name_of(HttpVersion version) {
    switch (version) {
        case HttpVersion::HTTP_1_0: return "HTTP/1.0";
        case HttpVersion::HTTP_1_1: return "HTTP/1.1";
        default: return "NO VERSION";
    }
}

bool HttpNameLess::operator()(std::string_view left, std::string_view right) const {
    return std::lexicographical_compare(
        left.begin(), left.end(), right.begin(), right.end(),
        [](char a, char b) { return ascii_lower(a) < ascii_lower(b); });
}

void HttpUrl::set_path(std::string_view text) {
    path = std::string(text.starts_with('/') ? "" : "/").append(text);
    rebuild();
}

void HttpUrl::rebuild() {
    m_target = path;
    if (!query.empty()) m_target += '?' + query;
    if (!fragment.empty()) m_target += '#' + fragment;

    m_url = host.empty() ? m_target : (scheme.empty() ? "http" : scheme) + "://" + host + m_target;
}

std::string HttpQuery::to_string() const {
    std::string text;
    for (const auto& [name, values] : parameters) {
        const std::string start = escaped(name) + '=';
        const std::string between = separator != 0 ? std::string(1, separator) : '&' + start;

        if (!text.empty()) text += '&';
        text += start;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) text += between;
            text += escaped(values[i]);
        }
    }
    return text;
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
    if (const auto known = m_index.find(name); known != m_index.end()) {
        m_list[known->second].second.append(",").append(value);
        return;
    }
    m_list.emplace_back(name, value);
    m_index.emplace(name, m_list.size() - 1);
}

bool HttpHeaders::find(std::string_view name, std::string& value) const {
    const auto known = m_index.find(name);
    if (known == m_index.end()) return false;

    value = m_list[known->second].second;
    return true;
}

void HttpHeaders::clear() {
    m_list.clear();
    m_index.clear();
}

void HttpBuffer::reserve(std::size_t length) {
    if (length > capacity()) m_bytes.reserve(std::max(length, 2 * capacity()));
}

void HttpBuffer::append(const char* bytes, std::size_t count) {
    const auto lock = m_guard != nullptr ? sys_monitor_guard(*m_guard) : sys_monitor_guard();
    reserve(m_bytes.size() + count);
    m_bytes.insert(m_bytes.end(), bytes, bytes + count);
}

void HttpBuffer::clear() {
    wait_ready();
    m_bytes.clear();
}

std::string_view HttpBuffer::bytes() const {
    wait_ready();
    return {m_bytes.data(), m_bytes.size()};
}

void HttpBuffer::attach(sys_monitor& guard) {
    m_guard = &guard;
    m_ready = false;
}

void HttpBuffer::mark_ready() {
    if (m_guard == nullptr) return;

    const sys_monitor_guard lock(*m_guard);
    m_ready = true;
    sys_cond_broadcast(m_guard->condition);
}

void HttpBuffer::wait_ready() const {
    if (m_guard == nullptr) return;

    const sys_monitor_guard lock(*m_guard);
    while (!m_ready) sys_cond_wait(m_guard->condition, m_guard->mutex);
    m_guard = nullptr;
}

void HttpRequest::print(std::ostream& out, const HttpRequest& request, bool with_headers,
                        bool with_body) {
    out << name_of(request.method) << ' ' << request.url.url() << ' ' << name_of(request.version);
    if (with_headers) {
        for (const auto& [name, value] : request.headers.list()) {
            out << '\n' << name << ": " << (is_credential_header(name) ? SECRET_MASK : value);
        }
    }
    if (with_body) out << '\n' << std::to_string(request.body.bytes().size());
}

void HttpResponse::reset() {
    version = HttpVersion::HTTP_1_1;
    status = ok;
    reason = "OK";
    headers.clear();
    body.clear();
}

}  // namespace brio
