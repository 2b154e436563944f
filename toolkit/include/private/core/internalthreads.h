#pragma once

#include <cstdint>

namespace Corvane::Ravimore {

// Commands depend on the internal threads (the command thread and the threads of the components
// that answer it) to complete, so a synchronous call made on one of them would wait for itself.
// The registry names those threads by their operating-system id. Any thread may use it.

/// Adds the id; an id that is there already stays once.
void register_internal_thread(std::uint32_t thread_id);

/// Removes the id. A thread leaves before it ends, since the system may give its id to a new one.
void unregister_internal_thread(std::uint32_t thread_id);

/// Whether the calling thread is registered.
bool is_internal_thread();

/// Registers the thread that makes it, for as long as it lives: the first object of a thread body.
class InternalThread {
public:
    InternalThread();
    ~InternalThread();
    InternalThread(const InternalThread&) = delete;
    InternalThread& operator=(const InternalThread&) = delete;

private:
    const std::uint32_t m_thread_id;
};

}  // namespace Corvane::Ravimore
