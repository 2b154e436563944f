#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "brio/brio_networking.h"
#include "core/error.h"

namespace Corvane::Ravimore {

/// Waits on a changing set of sockets and runs the handler of each that is readable. One thread at
/// a time may dispatch; any thread, and any handler, may call the other members. A change takes
/// effect with the next dispatch, so a handler may still run once after its removal.
class Dispatcher {
public:
    /// Is given its descriptor. What it returns is ignored.
    using Handler = std::function<Error(std::uint64_t descriptor)>;

    /// False when the descriptor has a handler already, which stays.
    bool add(std::uint64_t descriptor, Handler handler);
    /// False when the descriptor has no handler.
    bool remove(std::uint64_t descriptor);
    std::size_t size() const;

    /// Waits once, without limit when the timeout is negative, and runs the handlers in the order
    /// in which they were added. Fails only when the wait does.
    Error dispatch(std::int32_t timeout_ms);

private:
    /// The position in the mutable sets, or their size.
    std::size_t find(std::uint64_t descriptor) const;
    void activate_changes();

    /// The dispatching thread's own copies.
    std::vector<brio::PollItem> m_fds;
    std::vector<Handler> m_handlers;

    mutable std::mutex m_mutex;
    std::vector<brio::PollItem> m_fds_mutable;
    std::vector<Handler> m_handlers_mutable;
    bool m_dirty = false;
};

}  // namespace Corvane::Ravimore
