#pragma once

#include <cstdint>

#include "brio/brio_networking.h"

namespace Corvane::Ravimore {

/// Owns a loopback socket pair through which one thread makes another's wait end. Nothing blocks.
/// Each operation returns 0 or a socket status. One thread at a time may use it; the sockets of an
/// open pipe may be written to and drained from any thread, through the static `notify` and
/// `drain`.
class WakePipe {
public:
    /// Call it once. Logs a failure.
    int open();

    /// Writes one byte, which makes the drain socket readable.
    int notify() { return notify(notify_socket()); }
    /// As `notify`, to the notify socket of a pipe that stays open meanwhile.
    static int notify(std::uint64_t socket);

    /// Takes up what `notify` wrote to the drain socket of a pipe that stays open meanwhile.
    /// Finding nothing is a failure.
    static int drain(std::uint64_t socket);

    /// Both are all ones until `open` succeeds.
    std::uint64_t notify_socket() const { return static_cast<std::uint64_t>(m_notify.get()); }
    std::uint64_t drain_socket() const { return static_cast<std::uint64_t>(m_drain.get()); }

private:
    // The notify side closes first.
    brio::Socket m_drain;
    brio::Socket m_notify;
};

}  // namespace Corvane::Ravimore
