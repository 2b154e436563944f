#pragma once

#include "brio/brio_networking.h"

namespace kpo {

/// A descriptor that a poll can watch, and that any thread can make readable to end the wait.
class WakeSignal {
public:
    /// Throws `zmq::error_t` when the process has no descriptors left.
    WakeSignal();

    /// Any thread. A signal that nobody has taken yet is not repeated.
    void raise();

    /// Takes every signal raised so far. Called by the thread that polls.
    void clear();

    brio::sys_socket descriptor() const { return m_readable_end.get(); }

private:
    brio::Socket m_writable_end;
    brio::Socket m_readable_end;
};

}  // namespace kpo
