#pragma once

#include <cstdint>
#include <string>

#include "md/md_export.h"

namespace MD {

/// How many decimal digits the whole part and the fraction of a price share.
inline constexpr std::int64_t base_double_places = 15;

/// Splits `value` into whole + numerator / denominator, both with the value's sign, and returns the
/// decimal places of the denominator, 1 to 15. NaN and values beyond 64 bits give the lowest whole
/// part and no fraction.
MD_EXPORT int frac_double(double value, std::int64_t& whole, std::int64_t& numerator,
                          std::int64_t& denominator);

/// The same, cut to nine places. Returns -1 and sets nothing when the whole part does not fit.
MD_EXPORT int frac_double(double value, int& whole, int& numerator, int& denominator);

/// The value as decimal text, with the places that the 64-bit `frac_double` gives.
MD_EXPORT std::string frac_double_to_string(double value);

}  // namespace MD
