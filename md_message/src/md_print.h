#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include "md/md_message.h"

// The line layout that every printing of a message shares.
namespace MD::detail {

/// Writes the start of a field line: the name padded to its column, then " = ". Padding by hand
/// leaves the stream's settings alone.
void write_name(std::ostream& out, std::string_view name);

/// Writes the whole line of one field, its value printed as a variant.
void write_field(std::ostream& out, std::string_view name, const MD_Message& message,
                 std::uint16_t id);

}  // namespace MD::detail
