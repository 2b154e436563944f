#pragma once

#include <optional>
#include <string>
#include <string_view>

// The session cipher of the control channel: AES-256-CBC with PKCS#7 padding under the 32-byte
// session key, a new random IV for each encryption.

namespace feedsim {

struct Sealed {
    std::string iv;
    std::string ciphertext;
};

/// Throws when the key is not 32 bytes.
Sealed seal(std::string_view key, std::string_view plaintext);

/// Nothing when the ciphertext does not decrypt under the key and IV.
std::optional<std::string> unseal(std::string_view key, std::string_view iv,
                                  std::string_view ciphertext);

/// The text form of a UUID's 16 bytes, in lower case.
std::string uuid_text(std::string_view bytes);

}  // namespace feedsim
