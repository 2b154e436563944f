#include "session/keyexchange.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "openssl.h"

namespace Corvane::Ravimore {

namespace {

using Key = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using KeyContext = OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

constexpr std::size_t coordinate_size = 66;
constexpr std::size_t uncompressed_point_size = 1 + 2 * coordinate_size;

/// The big-endian bytes of a hexadecimal number, which may have any count of leading zeros.
std::optional<Bytes> number_bytes(std::string_view text) {
    text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
    std::string digits;
    digits.reserve(text.size() + 1);
    if (text.size() % 2 != 0) digits += '0';
    digits += text;
    Bytes bytes(digits.size() / 2);
    std::size_t size = 0;
    if (OPENSSL_hexstr2buf_ex(bytes.data(), bytes.size(), &size, digits.c_str(), '\0') != 1) {
        return std::nullopt;
    }
    bytes.resize(size);
    return bytes;
}

/// Null unless the text is a point on the curve of `own`.
Key decode_peer_key(const EVP_PKEY* own, const std::string& text) {
    const auto point = number_bytes(text);
    Key peer(EVP_PKEY_new());
    const bool decoded =
        point && peer && EVP_PKEY_copy_parameters(peer.get(), own) == 1 &&
        EVP_PKEY_set1_encoded_public_key(peer.get(), point->data(), point->size()) == 1;
    return decoded ? std::move(peer) : nullptr;
}

}  // namespace

int KeyExchange::generate_keys(std::string& error) {
    const OpensslOperation operation("key generation", error);
    const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key_pair = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(context.get(), SN_secp521r1) != 1 ||
        EVP_PKEY_keygen(context.get(), &key_pair) != 1) {
        return operation.fail();
    }
    m_key_pair = Key(key_pair);
    return 0;
}

int KeyExchange::public_key_hex(std::string& text, std::string& error) const {
    const OpensslOperation operation("public key export", error);
    std::array<std::uint8_t, uncompressed_point_size> point{};
    std::array<char, 2 * uncompressed_point_size + 1> digits{};
    std::size_t size = 0;
    if (!m_key_pair ||
        EVP_PKEY_get_octet_string_param(m_key_pair.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        point.data(), point.size(), &size) != 1 ||
        OPENSSL_buf2hexstr_ex(digits.data(), digits.size(), nullptr, point.data(), size, '\0') !=
            1) {
        return operation.fail();
    }
    text = digits.data();
    return 0;
}

int KeyExchange::derive_shared_key(const std::string& peer_key_hex, std::string& error) {
    const OpensslOperation operation("key derivation", error);
    if (!m_key_pair) return operation.fail();
    const Key peer = decode_peer_key(m_key_pair.get(), peer_key_hex);
    if (!peer) return operation.fail();

    const KeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key_pair.get(), nullptr));
    std::array<std::uint8_t, coordinate_size> secret{};
    std::size_t size = secret.size();
    Bytes digest(SHA256_DIGEST_LENGTH);
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(context.get(), secret.data(), &size) != 1 ||
        EVP_Digest(secret.data(), size, digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
        return operation.fail();
    }
    m_shared_key = std::make_shared<const Bytes>(std::move(digest));
    return 0;
}

}  // namespace Corvane::Ravimore
