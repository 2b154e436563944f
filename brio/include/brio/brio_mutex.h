#pragma once

#include <condition_variable>
#include <mutex>

#include "brio/brio_thread_safety.h"

namespace brio {

/// A `std::mutex` that the thread-safety analysis knows as a lock, so that members can be marked
/// `GUARDED_BY` it. Take it through `LockGuard` or `UniqueLock`.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

private:
    friend class UniqueLock;
    std::mutex m_mutex;
};

/// Holds the mutex from construction to destruction.
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~LockGuard() RELEASE() { m_mutex.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& m_mutex;
};

/// Holds the mutex from construction until `unlock` or destruction, and waits on a
/// `std::condition_variable` with it.
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { m_lock.lock(); }
    void unlock() RELEASE() { m_lock.unlock(); }

    /// Gives the mutex back while it blocks and holds it again when it returns, so to the
    /// analysis it stays held throughout. It may wake without a notification: test the condition
    /// in a loop around it, which the analysis checks where it could not check a predicate.
    void wait(std::condition_variable& condition) { condition.wait(m_lock); }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace brio
