#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/hex.h"

namespace Corvane::Ravimore {

/// The session key, and AES-256-CBC with PKCS#7 padding under it. Any thread may call any member.
///
/// `encrypt` and `decrypt` return 0 and write their outputs, or return a non-zero code and write
/// only `error`. Before a key is set that is 1 and "EMPTY SHARED KEY".
class SessionCipher {
public:
    /// Takes a copy of the 32 bytes. A call in progress finishes under the key it began with.
    void set_key(std::span<const std::uint8_t> key);

    /// Draws a new random 16-byte `iv` for every call.
    [[nodiscard]] int encrypt(std::string_view plaintext, Bytes& ciphertext, Bytes& iv,
                              std::string& error) const;

    /// Refuses an `iv` that is not 16 bytes long.
    [[nodiscard]] int decrypt(std::span<const std::uint8_t> ciphertext,
                              std::span<const std::uint8_t> iv, std::string& plaintext,
                              std::string& error) const;

private:
    Bytes current_key() const;

    mutable std::mutex m_mutex;
    Bytes m_key;
};

}  // namespace Corvane::Ravimore
