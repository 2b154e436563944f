#pragma once

#include <chrono>
#include <cstdint>

namespace Corvane::Ravimore {

/// Nanoseconds since 1970, the unit of every timestamp on the wire.
inline std::uint64_t now_ns() {
    const std::chrono::nanoseconds now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(now.count());
}

}  // namespace Corvane::Ravimore
