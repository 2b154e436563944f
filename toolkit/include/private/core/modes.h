#pragma once

#include <cstdint>

namespace Corvane::Ravimore {

// Hosts pass both modes as plain numbers, so either may hold a value that is not listed.

/// Every value but `SNAPSHOT` means live updates only.
enum class SnapshotMode : std::int32_t { NO_SNAPSHOT = 0, SNAPSHOT = 1 };

enum class DataMode : std::int32_t { REAL_TIME = 0, DELAYED = 1, CANNED = 2 };

}  // namespace Corvane::Ravimore
