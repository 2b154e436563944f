#include "otp/otpauthenticator.h"

#include <array>

#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/sha.h>

#include "brio/brio_logger.h"
#include "brio/brio_secret.h"

namespace Corvane::Ravimore {
namespace {

constexpr std::size_t key_size = 64;

using Key = std::array<CryptoPP::byte, key_size>;
using Mac = std::array<CryptoPP::byte, CryptoPP::SHA512::DIGESTSIZE>;

/// Skips whatever is not a hexadecimal digit, and an unpaired last one.
Key decode_key(const std::string& text) {
    CryptoPP::HexDecoder decoder;
    decoder.Put(CryptoPP::ConstBytePtr(text), text.size());
    decoder.MessageEnd();

    Key key{};
    decoder.Get(key.data(), key.size());
    return key;
}

Mac sign(const Key& key, std::uint64_t counter) {
    std::array<CryptoPP::byte, sizeof counter> message{};
    CryptoPP::PutWord(false, CryptoPP::BIG_ENDIAN_ORDER, message.data(), counter);

    Mac mac{};
    CryptoPP::HMAC<CryptoPP::SHA512>(key.data(), key.size())
        .CalculateDigest(mac.data(), message.data(), message.size());
    return mac;
}

std::string encode(const Mac& mac) {
    CryptoPP::HexEncoder encoder;
    encoder.Put(mac.data(), mac.size());
    encoder.MessageEnd();

    std::string text(encoder.MaxRetrievable(), '\0');
    encoder.Get(CryptoPP::BytePtr(text), text.size());
    return text;
}

}  // namespace

std::string OtpAuthenticator::generateOtp(std::int64_t counter, std::int64_t& next) const {
    const auto bits = static_cast<std::uint64_t>(counter);
    next = static_cast<std::int64_t>(bits + 1);

    BRIO_DEBUG(DEB_APP, "Generated OTP: " << brio::SECRET_MASK);
    return encode(sign(decode_key(m_key), bits));
}

}  // namespace Corvane::Ravimore
