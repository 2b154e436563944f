/*
 * Wraps a system thread in a movable owner that joins when destroyed. The name, body and group
 * travel to the new thread in one heap block, which the thread frees itself. A thread inherits the
 * group of the one that started it, and a ThreadGroup changes the group for a scope.
 */
#include "brio/brio_thread.h"

#include <exception>
#include <system_error>
#include <utility>

#include "brio/brio_logger.h"

namespace brio {
namespace {

// Each thread's own, set once as its body starts and changed only by a `ThreadGroup` on it.
BRIO_THREAD_LOCAL const void* this_thread_group = nullptr;

struct ThreadStart {
    std::string name;
    std::function<void()> body;
    const void* group;
};

// Exceptions end here, logged under the thread's name, because one that left the thread's body
// would bring down the process.
int run_body(void* raw) {
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    this_thread_group = start->group;
    sys_set_thread_name(start->name.c_str());
    try {
        start->body();
        return 0;
    } catch (const std::exception& error) {
        BRIO_ERROR("Thread " << start->name << " ended by an exception: " << error.what());
    } catch (...) {
        BRIO_ERROR("Thread " << start->name << " ended by an exception");
    }
    return -1;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept : m_handle(std::exchange(other.m_handle, sys_thread{})) {}

// May block: the thread held so far is joined before its handle is replaced.
Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        join();
        m_handle = std::exchange(other.m_handle, sys_thread{});
    }
    return *this;
}

Thread::~Thread() {
    join();
}

bool Thread::is_current() const {
    return sys_is_current_thread(m_handle);
}

const void* Thread::current_group() noexcept {
    return this_thread_group;
}

// The handle is cleared first, so a second call does nothing. A thread that drops its own Thread
// object is detached, since waiting for itself would never end.
void Thread::join() noexcept {
    if (!joinable()) return;
    const sys_thread handle = std::exchange(m_handle, sys_thread{});
    if (sys_is_current_thread(handle))
        detach_thread(handle);
    else
        join_thread(handle);
}

// The object must not hold a running thread, because its handle is overwritten without a join. The
// group is read here, on the starting thread, as the new one begins with none.
void Thread::start(std::string name, std::function<void()> body) {
    auto start = std::make_unique<ThreadStart>(
        ThreadStart{std::move(name), std::move(body), this_thread_group});
    sys_thread handle{};
    if (const int status = start_thread(handle, run_body, start.get()); status != 0)
        throw std::system_error(status, std::generic_category(), "Cannot start " + start->name);
    // Until the start has succeeded the unique_ptr keeps the block, which frees it and keeps the
    // name valid for the error message.
    static_cast<void>(start.release());  // The thread owns it now.
    m_handle = handle;
}

// Scopes nest, each putting back the group it replaced, so they must end in reverse order and on
// the thread that opened them.
ThreadGroup::ThreadGroup(const void* group) noexcept
    : m_replaced(std::exchange(this_thread_group, group)) {}

ThreadGroup::~ThreadGroup() {
    this_thread_group = m_replaced;
}

}  // namespace brio
