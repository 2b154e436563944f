#include "feedsim/https_server.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "net.h"
#include "tls.h"

namespace feedsim {
namespace {

constexpr std::string_view line_end = "\r\n";
constexpr std::string_view head_end = "\r\n\r\n";

bool equal_ignoring_case(std::string_view left, std::string_view right) {
    return std::equal(
        left.begin(), left.end(), right.begin(), right.end(),
        [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

HttpRequest parse_head(const std::string& head) {
    HttpRequest request;
    std::istringstream input(head);
    input >> request.method >> request.target >> request.version;
    std::string name;
    std::string value;
    while (std::getline(input >> std::ws, name, ':') && std::getline(input, value, '\r')) {
        request.headers.emplace_back(name, value.erase(0, value.find_first_not_of(' ')));
    }
    return request;
}

/// Nothing when the client leaves before its request is whole.
std::optional<HttpRequest> read_request(TlsStream& stream) {
    std::string input;
    while (input.find(head_end) == std::string::npos) {
        if (!stream.receive_some(input)) return std::nullopt;
    }
    const std::size_t head_size = input.find(head_end) + head_end.size();
    HttpRequest request = parse_head(input.substr(0, head_size));
    if (request.header("Expect") == "100-continue")
        stream.send_all("HTTP/1.1 100 Continue\r\n\r\n");

    request.body = input.substr(head_size);
    const std::size_t body_size = std::stoull(request.header("Content-Length").value_or("0"));
    while (request.body.size() < body_size) {
        if (!stream.receive_some(request.body)) return std::nullopt;
    }
    return request;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [each, value] : headers) {
        if (equal_ignoring_case(each, name)) return value;
    }
    return std::nullopt;
}

Reply http_reply(std::string_view status, std::string_view body, const HttpHeaders& headers) {
    std::ostringstream text;
    text << "HTTP/1.1 " << status << line_end;
    for (const auto& [name, value] : headers) text << name << ": " << value << line_end;
    text << "Content-Length: " << body.size() << line_end;
    text << "Connection: close" << head_end << body;
    return Reply::raw(text.str());
}

class HttpsServer::Impl {
public:
    Impl(Handler handler, const std::string& certified_host)
        : m_handler(std::move(handler)),
          m_identity(certified_host),
          m_server(m_port, [this](int socket) { serve(socket); }) {}

    std::uint16_t port() const { return m_port.number(); }
    const TlsIdentity& identity() const { return m_identity; }

private:
    void serve(int socket) const {
        TlsStream stream(m_identity, socket);
        const auto request = read_request(stream);
        if (!request) return;
        const Reply reply = m_handler(*request);
        stream.send_all(reply.bytes);
        if (reply.stalls) wait_until_closed(socket);
        stream.close();
    }

    Handler m_handler;
    TlsIdentity m_identity;
    ReservedPort m_port;
    TcpServer m_server;
};

HttpsServer::HttpsServer(Handler handler, const std::string& certified_host)
    : m_impl(std::make_unique<Impl>(std::move(handler), certified_host)) {}

HttpsServer::~HttpsServer() = default;

std::uint16_t HttpsServer::port() const {
    return m_impl->port();
}

std::string HttpsServer::address() const {
    return loopback_address(port());
}

const std::filesystem::path& HttpsServer::certificate_file() const {
    return m_impl->identity().certificate_file();
}

}  // namespace feedsim
