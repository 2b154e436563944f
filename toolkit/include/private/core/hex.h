#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Corvane::Ravimore {

using Bytes = std::vector<std::uint8_t>;

/// Two lower-case hexadecimal digits per byte, without separators.
std::string toHex(std::span<const std::uint8_t> bytes);

}  // namespace Corvane::Ravimore
