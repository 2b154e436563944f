#include "session/sessioncipher.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "openssl.h"

namespace Corvane::Ravimore {

namespace {

constexpr std::size_t key_size = 32;
constexpr std::size_t iv_size = 16;
constexpr std::size_t block_size = 16;
constexpr std::size_t max_input_size = std::numeric_limits<int>::max() - block_size;

constexpr int no_key = 1;
constexpr int bad_iv = 2;

enum class Direction { DECRYPT = 0, ENCRYPT = 1 };

int refuse(int code, const char* text, std::string& error) {
    error = text;
    return code;
}

std::optional<Bytes> run_cipher(Direction direction, const Bytes& key,
                                std::span<const std::uint8_t> iv,
                                std::span<const std::uint8_t> input) {
    if (key.size() != key_size || input.size() > max_input_size) return std::nullopt;

    const OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context(EVP_CIPHER_CTX_new());
    Bytes output(input.size() + block_size);
    int body = 0;
    int tail = 0;
    if (!context ||
        EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                          static_cast<int>(direction)) != 1 ||
        EVP_CipherUpdate(context.get(), output.data(), &body, input.data(),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), output.data() + body, &tail) != 1) {
        return std::nullopt;
    }
    output.resize(body + tail);
    return output;
}

}  // namespace

void SessionCipher::set_key(std::span<const std::uint8_t> key) {
    const std::lock_guard lock(m_mutex);
    m_key.assign(key.begin(), key.end());
}

int SessionCipher::encrypt(std::string_view plaintext, Bytes& ciphertext, Bytes& iv,
                           std::string& error) const {
    const Bytes key = current_key();
    if (key.empty()) return refuse(no_key, "EMPTY SHARED KEY", error);

    const OpensslOperation operation("encryption", error);
    Bytes new_iv(iv_size);
    if (RAND_bytes(new_iv.data(), iv_size) != 1) return operation.fail();
    auto output =
        run_cipher(Direction::ENCRYPT, key, new_iv, Bytes(plaintext.begin(), plaintext.end()));
    if (!output) return operation.fail();
    ciphertext = std::move(*output);
    iv = std::move(new_iv);
    return 0;
}

int SessionCipher::decrypt(std::span<const std::uint8_t> ciphertext,
                           std::span<const std::uint8_t> iv, std::string& plaintext,
                           std::string& error) const {
    const Bytes key = current_key();
    if (key.empty()) return refuse(no_key, "EMPTY SHARED KEY", error);
    if (iv.size() != iv_size) return refuse(bad_iv, "INVALID IV LENGTH", error);

    const OpensslOperation operation("decryption", error);
    const auto output = run_cipher(Direction::DECRYPT, key, iv, ciphertext);
    if (!output) return operation.fail();
    plaintext.assign(output->begin(), output->end());
    return 0;
}

Bytes SessionCipher::current_key() const {
    const std::lock_guard lock(m_mutex);
    return m_key;
}

}  // namespace Corvane::Ravimore
