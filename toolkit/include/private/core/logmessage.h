#pragma once

#include <cstdint>
#include <string>

namespace Corvane::Ravimore {

/// A log record as the host receives it.
struct LogMessage {
    std::string file_name;
    std::string text;
    std::uint64_t thread_id = 0;
    std::int64_t seconds = 0;  ///< Since 1970.
    std::int32_t level = 0;
    std::int32_t line = 0;
    std::int32_t microseconds = 0;
};

}  // namespace Corvane::Ravimore
