#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/hex.h"
#include "session/keyexchange.h"
#include "session/sessioncipher.h"

namespace Corvane::Ravimore {
namespace {

using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

Bytes from_hex(const std::string& text) {
    Bytes bytes;
    for (std::size_t index = 0; index < text.size(); index += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(index, 2), nullptr, 16)));
    }
    return bytes;
}

const Bytes test_key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes test_iv = from_hex("f0e0d0c0b0a090807060504030201000");

// Made outside this code, with test_key and test_iv:
//     printf '%s' PLAINTEXT | openssl enc -aes-256-cbc -K KEY -iv IV | xxd -p
struct KnownAnswer {
    std::string plaintext;
    std::string ciphertext;
};
const KnownAnswer known_answers[] = {
    {"", "6dc2fa6c9d4838492909dcf4dd499097"},
    {"0123456789abcdef", "7e87929fae07012c810d8c1dc5559c84e1b3ee7727d90b1e04582fac30eabc95"},
    {"2f1e8c7a-5b3d-4e6f-9a0b-1c2d3e4f5a6b",
     "ead2f58a3454b0ee3c1fb45c12f763418b1a5b1a2b0c551303e878312ee113d9fd83efac71fcb3742da7259a3fc"
     "402bc"},
};

class SessionCipherTest : public ::testing::Test {
protected:
    SessionCipherTest() { cipher.set_key(test_key); }

    SessionCipher cipher;
};

TEST_F(SessionCipherTest, DecryptsKnownAnswers) {
    for (const auto& [plaintext, ciphertext] : known_answers) {
        std::string decrypted = "old";
        std::string error;
        EXPECT_EQ(cipher.decrypt(from_hex(ciphertext), test_iv, decrypted, error), 0) << error;
        EXPECT_EQ(decrypted, plaintext);
    }
}

// Decryption is pinned by the known answers, so a round trip pins encryption too.
TEST_F(SessionCipherTest, EncryptsUnderAFreshIvWithPadding) {
    const std::pair<std::string, std::size_t> sizes[] = {
        {"", 16},
        {std::string(15, 'a'), 16},
        {std::string(16, 'a'), 32},
        {std::string(36, 'a'), 48},
        {std::string("\0\xff\x80", 3), 16},
    };
    for (const auto& [plaintext, size] : sizes) {
        Bytes first;
        Bytes first_iv;
        Bytes second;
        Bytes second_iv;
        std::string error;
        ASSERT_EQ(cipher.encrypt(plaintext, first, first_iv, error), 0) << error;
        ASSERT_EQ(cipher.encrypt(plaintext, second, second_iv, error), 0) << error;
        EXPECT_EQ(first.size(), size);
        EXPECT_EQ(first_iv.size(), 16);
        EXPECT_NE(first_iv, second_iv);
        EXPECT_NE(first, second);

        std::string decrypted;
        ASSERT_EQ(cipher.decrypt(first, first_iv, decrypted, error), 0) << error;
        EXPECT_EQ(decrypted, plaintext);
        ASSERT_EQ(cipher.decrypt(second, second_iv, decrypted, error), 0) << error;
        EXPECT_EQ(decrypted, plaintext);
    }
}

TEST_F(SessionCipherTest, AnotherIvChangesOnlyTheFirstBlock) {
    const auto& [plaintext, ciphertext] = known_answers[2];
    Bytes iv = test_iv;
    iv[0] ^= 0x01;
    std::string decrypted;
    std::string error;
    ASSERT_EQ(cipher.decrypt(from_hex(ciphertext), iv, decrypted, error), 0) << error;
    EXPECT_EQ(decrypted[0], plaintext[0] ^ 0x01);
    EXPECT_EQ(decrypted.substr(1), plaintext.substr(1));
}

TEST(SessionCipher, RefusesWithoutKeyAndLeavesOutputs) {
    const SessionCipher cipher;
    Bytes ciphertext{1};
    Bytes iv{2};
    std::string plaintext = "old";
    std::string error;
    EXPECT_EQ(cipher.encrypt("text", ciphertext, iv, error), 1);
    EXPECT_EQ(error, "EMPTY SHARED KEY");
    EXPECT_EQ(ciphertext, Bytes{1});
    EXPECT_EQ(iv, Bytes{2});
    error.clear();
    EXPECT_EQ(cipher.decrypt(from_hex(known_answers[0].ciphertext), test_iv, plaintext, error), 1);
    EXPECT_EQ(error, "EMPTY SHARED KEY");
    EXPECT_EQ(plaintext, "old");
}

TEST_F(SessionCipherTest, ReportsItsOwnOpensslErrorAndLeavesNone) {
    const std::string& ciphertext = known_answers[1].ciphertext;
    Bytes wrong_key = test_key;
    wrong_key[31] ^= 0xff;
    SessionCipher wrong;
    wrong.set_key(wrong_key);

    const struct {
        const SessionCipher& cipher;
        Bytes ciphertext;
        Bytes iv;
    } failures[] = {
        {wrong, from_hex(ciphertext), test_iv},
        {cipher, from_hex(ciphertext.substr(0, 40)), test_iv},
        {cipher, {}, test_iv},
        {cipher, from_hex(ciphertext), Bytes(15)},
    };
    for (const auto& failure : failures) {
        // An error that someone else left behind is not ours to report.
        ERR_raise(ERR_LIB_SYS, 1);
        std::string plaintext = "old";
        std::string error;
        EXPECT_NE(failure.cipher.decrypt(failure.ciphertext, failure.iv, plaintext, error), 0);
        EXPECT_THAT(error, Not(IsEmpty()));
        EXPECT_THAT(error, Not(::testing::HasSubstr("system library")));
        EXPECT_EQ(plaintext, "old");

        // Nor does a failure leave errors of its own behind for the next user.
        ERR_clear_error();
        EXPECT_NE(failure.cipher.decrypt(failure.ciphertext, failure.iv, plaintext, error), 0);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(KeyExchange, TwoSidesAgreeOnAKey) {
    KeyExchange client;
    KeyExchange server;
    std::string client_key;
    std::string server_key;
    std::string error;
    ASSERT_EQ(client.generate_keys(error), 0) << error;
    ASSERT_EQ(server.generate_keys(error), 0) << error;
    ASSERT_EQ(client.public_key_hex(client_key, error), 0) << error;
    ASSERT_EQ(server.public_key_hex(server_key, error), 0) << error;
    EXPECT_THAT(client_key, MatchesRegex("04[0-9A-F]{264}"));
    EXPECT_NE(client_key, server_key);

    EXPECT_EQ(client.shared_key(), nullptr);
    ASSERT_EQ(client.derive_shared_key(server_key, error), 0) << error;
    // A peer's key is accepted in either case.
    std::string lower = client_key;
    for (char& digit : lower) digit = static_cast<char>(std::tolower(digit));
    ASSERT_EQ(server.derive_shared_key(lower, error), 0) << error;
    ASSERT_NE(client.shared_key(), nullptr);
    EXPECT_EQ(client.shared_key()->size(), 32);
    EXPECT_EQ(*client.shared_key(), *server.shared_key());
}

TEST(KeyExchange, RefusesWhatIsNotAPointOfTheCurveAndKeepsTheKey) {
    KeyExchange own;
    KeyExchange peer;
    std::string peer_key;
    std::string error;
    ASSERT_EQ(own.generate_keys(error), 0);
    ASSERT_EQ(peer.generate_keys(error), 0);
    ASSERT_EQ(peer.public_key_hex(peer_key, error), 0);
    ASSERT_EQ(own.derive_shared_key(peer_key, error), 0);
    const Bytes agreed = *own.shared_key();

    std::string off_curve = peer_key;
    off_curve.back() = off_curve.back() == '0' ? '1' : '0';
    for (const std::string& text :
         {off_curve, peer_key.substr(0, 200), peer_key + "00", std::string("04"), std::string(),
          "04" + std::string(264, 'G'), std::string(peer_key).replace(0, 2, "05")}) {
        ERR_raise(ERR_LIB_SYS, 1);
        error.clear();
        EXPECT_NE(own.derive_shared_key(text, error), 0) << text;
        EXPECT_THAT(error, Not(IsEmpty()));
        EXPECT_EQ(*own.shared_key(), agreed);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(KeyExchange, StepsBeforeKeyGenerationFail) {
    KeyExchange exchange;
    std::string text;
    std::string error;
    EXPECT_NE(exchange.public_key_hex(text, error), 0);
    EXPECT_THAT(error, Not(IsEmpty()));
    EXPECT_NE(exchange.derive_shared_key("04", error), 0);
    EXPECT_EQ(exchange.shared_key(), nullptr);
}

}  // namespace
}  // namespace Corvane::Ravimore
