#include "tls.h"

#include <array>
#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "net.h"

namespace feedsim {
namespace {

constexpr long seconds_per_day = 24 * 60 * 60;
constexpr long days_valid = 30;

std::string alternative_name(const std::string& host) {
    in_addr address{};
    return (inet_pton(AF_INET, host.c_str(), &address) == 1 ? "IP:" : "DNS:") + host;
}

void add_extension(X509* certificate, int id, const std::string& value) {
    X509V3_CTX context{};
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const Owned<X509_EXTENSION, X509_EXTENSION_free> extension(
        X509V3_EXT_conf_nid(nullptr, &context, id, value.c_str()));
    require(extension && X509_add_ext(certificate, extension.get(), -1));
}

Owned<X509, X509_free> self_signed_certificate(const std::string& host, EVP_PKEY* key) {
    Owned<X509, X509_free> owner(X509_new());
    X509* certificate = owner.get();
    require(certificate != nullptr);
    X509_NAME* name = X509_get_subject_name(certificate);
    require(X509_set_version(certificate, X509_VERSION_3) &&
            ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1) &&
            X509_gmtime_adj(X509_getm_notBefore(certificate), -seconds_per_day) &&
            X509_gmtime_adj(X509_getm_notAfter(certificate), days_valid * seconds_per_day) &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("feedsim"), -1, -1,
                                       0) &&
            X509_set_issuer_name(certificate, name) && X509_set_pubkey(certificate, key));
    add_extension(certificate, NID_subject_alt_name, alternative_name(host));
    // The key ids tell our certificates apart when one file trusts several.
    add_extension(certificate, NID_subject_key_identifier, "hash");
    add_extension(certificate, NID_authority_key_identifier, "keyid:always");
    require(X509_sign(certificate, key, EVP_sha256()) > 0);
    return owner;
}

std::filesystem::path write_temporary_file(X509* certificate) {
    std::string path = std::filesystem::temp_directory_path() / "feedsim-certificate-XXXXXX";
    const Descriptor file(mkostemp(path.data(), O_CLOEXEC));
    const Owned<BIO, BIO_free> output(BIO_new_fd(file.get(), BIO_NOCLOSE));
    require(output && PEM_write_bio_X509(output.get(), certificate));
    return path;
}

}  // namespace

TlsIdentity::TlsIdentity(const std::string& host) : m_context(SSL_CTX_new(TLS_server_method())) {
    const Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    require(m_context && key);
    const auto certificate = self_signed_certificate(host, key.get());
    require(SSL_CTX_use_certificate(context(), certificate.get()) == 1 &&
            SSL_CTX_use_PrivateKey(context(), key.get()) == 1);
    m_certificate_file = write_temporary_file(certificate.get());
}

TlsIdentity::~TlsIdentity() {
    std::error_code ignored;
    std::filesystem::remove(m_certificate_file, ignored);
}

TlsStream::TlsStream(const TlsIdentity& identity, int socket) : m_ssl(SSL_new(identity.context())) {
    require(m_ssl && SSL_set_fd(m_ssl.get(), socket));
    SSL_set_accept_state(m_ssl.get());
}

bool TlsStream::receive_some(std::string& input) {
    std::array<char, SSL3_RT_MAX_PLAIN_LENGTH> buffer;
    std::size_t received = 0;
    if (!SSL_read_ex(m_ssl.get(), buffer.data(), buffer.size(), &received)) return false;
    input.append(buffer.data(), received);
    return true;
}

void TlsStream::send_all(std::string_view bytes) {
    std::size_t sent = 0;
    SSL_write_ex(m_ssl.get(), bytes.data(), bytes.size(), &sent);
}

void TlsStream::close() {
    SSL_shutdown(m_ssl.get());
}

}  // namespace feedsim
