/*
 * Writes each byte as two lower-case hex digits, high half first: 175 gives 175 / 16 = 10, 'a',
 * then 175 % 16 = 15, 'f'.
 */
#include "core/hex.h"

#include <string_view>

namespace Corvane::Ravimore {

std::string toHex(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const std::uint8_t byte : bytes) {
        text += digits[byte / digits.size()];
        text += digits[byte % digits.size()];
    }
    return text;
}

}  // namespace Corvane::Ravimore
