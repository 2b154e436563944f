#include "cipher.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "openssl.h"

namespace feedsim {
namespace {

constexpr std::size_t key_size = 32;
constexpr std::size_t iv_size = 16;
constexpr std::size_t block_size = 16;
constexpr std::size_t uuid_size = 16;

using CipherContext = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* bytes_of(std::string& text) {
    return reinterpret_cast<unsigned char*>(text.data());
}

}  // namespace

Sealed seal(std::string_view key, std::string_view plaintext) {
    if (key.size() != key_size) throw std::invalid_argument("feedsim: a session key has 32 bytes");
    Sealed sealed{std::string(iv_size, '\0'), std::string(plaintext.size() + block_size, '\0')};
    require(RAND_bytes(bytes_of(sealed.iv), static_cast<int>(iv_size)) == 1);
    const CipherContext context(EVP_CIPHER_CTX_new());
    require(!!context);
    int body = 0;
    int tail = 0;
    require(EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, bytes_of(key),
                               bytes_of(sealed.iv)) == 1);
    require(EVP_EncryptUpdate(context.get(), bytes_of(sealed.ciphertext), &body,
                              bytes_of(plaintext), static_cast<int>(plaintext.size())) == 1);
    require(EVP_EncryptFinal_ex(context.get(), bytes_of(sealed.ciphertext) + body, &tail) == 1);
    sealed.ciphertext.resize(static_cast<std::size_t>(body) + static_cast<std::size_t>(tail));
    return sealed;
}

std::optional<std::string> unseal(std::string_view key, std::string_view iv,
                                  std::string_view ciphertext) {
    if (key.size() != key_size || iv.size() != iv_size) return std::nullopt;
    const CipherContext context(EVP_CIPHER_CTX_new());
    std::string plaintext(ciphertext.size() + block_size, '\0');
    int body = 0;
    int tail = 0;
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, bytes_of(key),
                           bytes_of(iv)) != 1 ||
        EVP_DecryptUpdate(context.get(), bytes_of(plaintext), &body, bytes_of(ciphertext),
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), bytes_of(plaintext) + body, &tail) != 1) {
        return std::nullopt;
    }
    plaintext.resize(static_cast<std::size_t>(body) + static_cast<std::size_t>(tail));
    return plaintext;
}

std::string uuid_text(std::string_view bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    for (std::size_t index = 0; index < bytes.size() && index < uuid_size; ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
        const auto value = static_cast<unsigned char>(bytes[index]);
        text += digits[value >> 4];
        text += digits[value & 0xf];
    }
    return text;
}

}  // namespace feedsim
