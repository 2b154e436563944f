#pragma once

#include <chrono>
#include <thread>

namespace support {

/// How long a test waits for something that must happen. Only a failing test waits it out.
inline constexpr std::chrono::seconds patience{30};

/// True as soon as `condition` holds; false when it still does not at the deadline.
template <typename Condition>
[[nodiscard]] bool eventually(Condition&& condition, std::chrono::milliseconds limit = patience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace support
