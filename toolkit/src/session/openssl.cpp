#include "openssl.h"

#include <array>
#include <cstddef>

#include <openssl/err.h>

namespace Corvane::Ravimore {

namespace {

constexpr std::size_t max_error_text = 256;
constexpr int unexplained_failure = -1;

}  // namespace

int openssl_error_text(std::string& text) {
    const unsigned long code = ERR_get_error();
    if (code == 0) return 0;
    std::array<char, max_error_text> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text = buffer.data();
    return static_cast<int>(code);
}

OpensslOperation::OpensslOperation(std::string_view name, std::string& error)
    : m_name(name), m_error(error) {
    ERR_clear_error();
}

OpensslOperation::~OpensslOperation() {
    ERR_clear_error();
}

int OpensslOperation::fail() const {
    if (const int code = openssl_error_text(m_error)) return code;
    m_error = std::string(m_name) + " failed";
    return unexplained_failure;
}

}  // namespace Corvane::Ravimore
