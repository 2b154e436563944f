#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feedsim/reply.h"

namespace feedsim {

/// Names and values, in the order of the wire.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;   ///< The path and the query.
    std::string version;  ///< "HTTP/1.1", say.
    HttpHeaders headers;
    std::string body;

    /// The first header of that name, in any case.
    std::optional<std::string> header(std::string_view name) const;
};

/// A whole response. `status` is the code and the reason phrase, as in "200 OK". Content-Length is
/// added to the headers, and so is "Connection: close", since the server ends every connection
/// after one answer.
Reply http_reply(std::string_view status, std::string_view body = {},
                 const HttpHeaders& headers = {});

/// Serves one request per connection on 127.0.0.1, on a port that the system picks, under a
/// self-signed certificate whose key never leaves memory. Destruction ends every connection.
class HttpsServer {
public:
    /// Runs on a thread of the connection, so possibly several times at once.
    using Handler = std::function<Reply(const HttpRequest&)>;

    /// `certified_host` is the one name or address for which the certificate is valid. Throws when
    /// the server cannot start.
    explicit HttpsServer(Handler handler, const std::string& certified_host = "127.0.0.1");
    ~HttpsServer();

    std::uint16_t port() const;

    /// "127.0.0.1:" and the port.
    std::string address() const;

    /// The certificate in PEM form, for SSL_CERT_FILE. The file is removed with the server.
    const std::filesystem::path& certificate_file() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace feedsim
