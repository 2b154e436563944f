#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "openssl.h"

namespace feedsim {

/// A new key and a self-signed certificate for one host. The certificate is also kept in a
/// temporary file while this object lives.
class TlsIdentity {
public:
    explicit TlsIdentity(const std::string& host);
    ~TlsIdentity();

    SSL_CTX* context() const { return m_context.get(); }
    const std::filesystem::path& certificate_file() const { return m_certificate_file; }

private:
    Owned<SSL_CTX, SSL_CTX_free> m_context;
    std::filesystem::path m_certificate_file;
};

/// The server's end of a TLS connection on a blocking socket. The first read shakes hands.
class TlsStream {
public:
    TlsStream(const TlsIdentity& identity, int socket);

    /// Appends what arrives next. False once the connection has ended or the handshake has failed.
    bool receive_some(std::string& input);
    void send_all(std::string_view bytes);
    void close();

private:
    Owned<SSL, SSL_free> m_ssl;
};

}  // namespace feedsim
