#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brio {

void to_upper(std::string& text);
void to_lower(std::string& text);

/// `to_upper` of a copy.
std::string upper_cased(std::string_view text);

/// The text without the white space at its ends.
std::string_view trimmed(std::string_view text);

/// Removes from `text` everything up to and including the first separator, or all of it when there
/// is none, and returns what stood before the separator.
std::string_view take_until(std::string_view& text, char separator);

/// Appends the "|"-separated pieces that are not empty once trimmed, and returns how many.
std::size_t split_words(std::string_view text, std::vector<std::string>& words);

std::string to_text(std::uint32_t number);
std::string to_text(std::int32_t number);

/// Reads a decimal number after any leading white space and zeros. Up to nine characters are taken
/// as digits unchecked; of a longer text at most 31 are read, and the value saturates.
std::uint32_t sys_parse_uint(const char* text, std::size_t length);

/// Matches "."-separated tokens, case-sensitively. In the pattern "*" stands for one token, ">" for
/// one or more remaining tokens and "+" for zero or more.
bool sys_subject_match(std::string_view subject, std::string_view pattern);

/// The text with each control character written as "\x" and two lower-case hexadecimal digits,
/// so that a text from outside the process stays on one line of the log and cannot pass for lines
/// of its own.
std::string escape_controls(std::string_view text);

/// Percent-escapes every byte but letters, digits and the characters of "!()*-._`~".
void sys_url_escape(std::string& text);

}  // namespace brio
