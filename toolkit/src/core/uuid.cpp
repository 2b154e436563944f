/*
 * Converts ids between bytes and text and draws random ones for requests. Parsing accepts plain or
 * hyphenated digits in either case, with or without braces. The text that to_string writes has
 * lower-case digits, hyphens and no braces, and parse reads it back to the same id.
 */
#include "core/uuid.h"

#include <algorithm>
#include <ostream>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "core/hex.h"

namespace Corvane::Ravimore {

namespace {

constexpr std::size_t digit_count = 2 * Uuid::size;
constexpr std::size_t hyphenated_length = digit_count + 4;

// The bytes after which the text form has a hyphen.
constexpr bool hyphen_follows(std::size_t index) {
    return index == 3 || index == 5 || index == 7 || index == 9;
}

int digit_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // Braces must come as a pair, so a lone "{" fails here and the substr below has at least two
    // characters to work on.
    if (text.starts_with('{') != text.ends_with('}')) return std::nullopt;
    if (text.starts_with('{')) text = text.substr(1, text.size() - 2);
    // The length alone picks the form. It also keeps the reads in the loop within range: two
    // characters per byte, plus four if hyphenated.
    const bool hyphenated = text.size() == hyphenated_length;
    if (!hyphenated && text.size() != digit_count) return std::nullopt;

    Uuid id;
    std::size_t position = 0;
    for (std::size_t index = 0; index < size; ++index) {
        const int high = digit_value(text[position]);
        const int low = digit_value(text[position + 1]);
        // A hyphen out of place fails here too, since digit_value gives -1 for it.
        if (high < 0 || low < 0) return std::nullopt;
        // For "3f" this is 3 * 16 + 15 = 63.
        id.bytes[index] = static_cast<std::uint8_t>(high * 16 + low);
        position += 2;
        if (hyphenated && hyphen_follows(index)) {
            if (text[position] != '-') return std::nullopt;
            ++position;
        }
    }
    return id;
}

std::string Uuid::to_string() const {
    std::string text;
    text.reserve(hyphenated_length);
    for (std::size_t index = 0; index < size; ++index) {
        text += toHex(std::span(bytes).subspan(index, 1));
        if (hyphen_follows(index)) text += '-';
    }
    return text;
}

std::ostream& operator<<(std::ostream& out, const Uuid& id) {
    return out << id.to_string();
}

Uuid new_request_id() {
    // This generator draws straight from the operating system, so it has no state to share.
    const boost::uuids::uuid source = boost::uuids::random_generator()();
    Uuid id;
    std::copy(source.begin(), source.end(), id.bytes.begin());
    return id;
}

}  // namespace Corvane::Ravimore
