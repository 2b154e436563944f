#pragma once

#include <string_view>

namespace bench {

/// Prints one row of the table: what, measured, baseline, ratio, must reach, aim.
using Row = void(std::string_view, std::string_view, std::string_view, std::string_view,
                 std::string_view, std::string_view);

/// Decoding a record and reading five of its fields, beside parsing the same record into a reused
/// Protocol Buffers message and reading the same five: one row.
void decode(Row& row);

}  // namespace bench
