#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/err.h>

namespace feedsim {

template <auto Free>
struct Deleter {
    void operator()(auto* object) const { Free(object); }
};

/// Owns an OpenSSL object.
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

/// For the OpenSSL calls that no input of a client can make fail.
inline void require(bool succeeded) {
    if (succeeded) return;
    const char* reason = ERR_reason_error_string(ERR_get_error());
    throw std::runtime_error(std::string("feedsim: OpenSSL failed: ") + (reason ? reason : "?"));
}

}  // namespace feedsim
