#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "brio/brio_system.h"

namespace brio {

/// Owns one thread, and joins it when destroyed or assigned to. An exception that escapes the body
/// is logged and ends only that thread.
///
/// A thread belongs to the group of the thread that started it (see `ThreadGroup`), so that an
/// owner can tell the threads it brought about, however many starts removed, from every other.
class Thread {
public:
    Thread() = default;

    /// Starts `body()`, which may be move-only. Throws `std::system_error` when it cannot.
    template <typename Body>
    Thread(std::string_view name, Body body) {
        start(std::string(name),
              [shared = std::make_shared<Body>(std::move(body))] { (*shared)(); });
    }

    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    ~Thread();

    bool joinable() const { return m_handle != sys_thread{}; }

    /// True when the caller runs on this thread.
    bool is_current() const;

    /// The group of the calling thread; null when none was named for it or its starters.
    static const void* current_group() noexcept;

    /// Waits for the body to end; does nothing without a thread. A thread cannot wait for itself,
    /// so called from the body it lets the thread run on unowned.
    void join() noexcept;

private:
    void start(std::string name, std::function<void()> body);

    sys_thread m_handle{};
};

/// Names the group of the calling thread while it lives, and so of every thread that it, and
/// the threads it starts, start meanwhile; then gives back the group it replaced. Null names none.
class ThreadGroup {
public:
    explicit ThreadGroup(const void* group) noexcept;
    ~ThreadGroup();
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

private:
    const void* m_replaced;
};

}  // namespace brio
