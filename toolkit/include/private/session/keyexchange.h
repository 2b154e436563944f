#pragma once

#include <memory>
#include <string>

#include "core/hex.h"

struct evp_pkey_st;

namespace Corvane::Ravimore {

/// One side of an elliptic-curve Diffie-Hellman agreement on secp521r1.
///
/// Each step returns 0, or returns a non-zero code and changes nothing but `error`.
class KeyExchange {
public:
    [[nodiscard]] int generate_keys(std::string& error);

    /// The uncompressed point, as 266 upper-case hexadecimal digits.
    [[nodiscard]] int public_key_hex(std::string& text, std::string& error) const;

    /// Refuses a text that is not a point of the curve, written as one hexadecimal number.
    [[nodiscard]] int derive_shared_key(const std::string& peer_key_hex, std::string& error);

    /// The SHA-256 of the shared secret; null until one has been derived.
    std::shared_ptr<const Bytes> shared_key() const { return m_shared_key; }

private:
    std::shared_ptr<evp_pkey_st> m_key_pair;
    std::shared_ptr<const Bytes> m_shared_key;
};

}  // namespace Corvane::Ravimore
