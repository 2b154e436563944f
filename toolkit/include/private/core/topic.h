#pragma once

#include <string>

namespace Corvane::Ravimore {

/// Separates the parts of a topic, and ends it.
inline constexpr char topic_separator = '|';

/// Brings a topic into the form that the feed uses: upper case, ending in the separator.
void normalize_topic(std::string& topic);

}  // namespace Corvane::Ravimore
