/*
 * Text helpers for case, trimming, splitting, numbers, escaping and the matching of dotted bus
 * subjects. They work byte by byte and know nothing of multi-byte characters. The functions that
 * return a string_view point into the caller's text, which must outlive the result, while the
 * converters either change their argument in place or return a new string.
 */
#include "brio/utils/string.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace brio {
namespace {

// The cast matters: std::isspace is undefined for a negative value, which a plain char holds for
// bytes from 0x80 up where char is signed.
bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Tested by range rather than by the C library, whose answer depends on the host's locale.
bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!()*-._`~").find(c) != std::string_view::npos;
}

// A pattern token is judged by its first character.
bool is_tail(std::string_view pattern) {
    return !pattern.empty() && (pattern.front() == '>' || pattern.front() == '+');
}

// '+' also matches when no tokens are left, whereas '>' needs at least one.
bool is_optional_tail(std::string_view pattern) {
    return !pattern.empty() && pattern.front() == '+';
}

}  // namespace

void to_upper(std::string& text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void to_lower(std::string& text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string upper_cased(std::string_view text) {
    std::string copy(text);
    to_upper(copy);
    return copy;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Cuts the front off text and drops the separator: "a|b" returns "a" and leaves "b". Without a
// separator it returns everything and leaves text empty, which is what ends the loop in
// split_words().
std::string_view take_until(std::string_view& text, char separator) {
    const auto end = text.find(separator);
    const auto taken = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return taken;
}

// Adds to words without clearing it and returns how many were added. Blank parts are skipped, so "
// a | | b" adds "a" and "b" and returns 2.
std::size_t split_words(std::string_view text, std::vector<std::string>& words) {
    std::size_t appended = 0;
    while (!text.empty()) {
        const auto word = trimmed(take_until(text, '|'));
        if (word.empty()) continue;
        words.emplace_back(word);
        ++appended;
    }
    return appended;
}

std::string to_text(std::uint32_t number) {
    return std::to_string(number);
}

std::string to_text(std::int32_t number) {
    return std::to_string(number);
}

std::uint32_t sys_parse_uint(const char* text, std::size_t length) {
    // Leading zeros are dropped so that the length reflects the size of the number: "0000000042"
    // is left with two digits and takes the short path.
    while (length > 0 && (*text == '0' || is_space(*text))) {
        ++text;
        --length;
    }
    // Nine digits reach at most 999,999,999, which fits 32 bits, so this loop needs no overflow
    // check for a decimal number.
    if (length < 10) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < length; ++i)
            value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
        return value;
    }

    // The text may come from the wire: never read more than the buffer holds.
    char digits[32];
    // Cutting a longer number to 31 digits does not change the result: with no leading zero it is
    // still beyond 64 bits and ends at the maximum.
    const auto count = std::min(length, sizeof digits - 1);
    std::memcpy(digits, text, count);
    digits[count] = '\0';
    // strtoull sets errno on overflow but does not clear it on success, so an earlier ERANGE would
    // be mistaken for this call's.
    errno = 0;
    const unsigned long long value = std::strtoull(digits, nullptr, 10);
    // Too large a value is clamped instead of wrapping: "4294967296" gives 4294967295, not 0.
    if (errno == ERANGE || value > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

// Compares one dot-separated token per round, case-sensitively. '*' stands for one token, a final
// '>' for one or more and a final '+' for none or more. "A.B.C" matches "A.>" but not "A.*": after
// the first round "B.C" is left against "*", which has no further token for "C".
bool sys_subject_match(std::string_view subject, std::string_view pattern) {
    for (;;) {
        if (subject.empty() && pattern.empty()) return true;

        const auto subject_dot = subject.find('.');
        const auto pattern_dot = pattern.find('.');
        if (subject_dot == std::string_view::npos) {
            // The subject's last token.
            if (pattern_dot == std::string_view::npos)
                return is_tail(pattern) || pattern.starts_with('*') || pattern == subject;
            // The subject ends here while the pattern goes on, which only an optional tail allows:
            // "A" matches "A.+" but not "A.>".
            if (!is_optional_tail(pattern.substr(pattern_dot + 1))) return false;
            return pattern.starts_with('*') || pattern.substr(0, pattern_dot) == subject;
        }
        if (pattern_dot == std::string_view::npos) return is_tail(pattern);
        if (is_tail(pattern)) return true;
        if (!pattern.starts_with('*') &&
            pattern.substr(0, pattern_dot) != subject.substr(0, subject_dot))
            return false;
        subject.remove_prefix(subject_dot + 1);
        pattern.remove_prefix(pattern_dot + 1);
    }
}

// Keeps a line break in received text from starting a new line in the log: a newline becomes the
// four characters \x0a. Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
std::string escape_controls(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    constexpr unsigned char first_printable = 0x20;
    constexpr unsigned char delete_character = 0x7f;
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= first_printable && byte != delete_character) {
            escaped += c;
            continue;
        }
        escaped += "\\x";
        escaped += digits[byte >> 4];
        escaped += digits[byte & 0xf];
    }
    return escaped;
}

// Changes the text in place: "a b/c" becomes "a%20b%2Fc". '%' is escaped too, so a second call
// would turn "%20" into "%2520".
void sys_url_escape(std::string& text) {
    if (std::all_of(text.begin(), text.end(), is_unreserved)) return;

    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string escaped;
    // Each escape adds two characters, so 40 of them fit before the buffer has to grow.
    escaped.reserve(text.size() + 80);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_unreserved(c)) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += hex_digits[byte >> 4];
            escaped += hex_digits[byte & 0xF];
        }
    }
    text = std::move(escaped);
}

}  // namespace brio
