#pragma once

#include <cstdint>

namespace MD::detail {

/// `MD_FieldMap::generation`, for the library's own units: not exported, so that an index's check
/// of it on every clear is a direct call and not one through the shared library's tables.
std::uint64_t dictionary_generation();

}  // namespace MD::detail
