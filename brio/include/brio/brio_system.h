#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <pthread.h>

/// Declares a thread-local variable of the library. Initial-exec: read without a call into the
/// dynamic loader, and kept in the thread's static storage, which a library loaded with `dlopen`
/// has room in for a few words. A dynamically allocated block there is what some leak checkers
/// misread when such a host exits.
#define BRIO_THREAD_LOCAL [[gnu::tls_model("initial-exec")]] thread_local

namespace brio {

// A sys_ function that can fail returns a status: 0, one of these four, or else the errno value.
inline constexpr int sys_interrupted = 10004;
inline constexpr int sys_invalid_argument = 10022;
inline constexpr int sys_would_block = 10035;
inline constexpr int sys_not_connected = 10057;

/// The status for a system error number; -1 for 0.
int sys_status(int error);

/// The status for the calling thread's errno.
int sys_last_error();

/// Runs the system initialisation, whether or not it ran before: it offers OpenSSL the system's
/// random generator.
int sys_init();

/// Runs `sys_init` until one run has succeeded. The first lock or socket used calls it. Any thread
/// may call it; a call made while the initialisation runs on the same thread returns 0 at once.
int sys_init_once();

/// A lock that is valid when zero-filled and sets itself up on first use. It has no destructor, so
/// a static one is safe to use while the process starts and exits. `sys_mutex{}` is plain;
/// `sys_mutex{sys_mutex::recursive}` may be taken again by its holder.
struct sys_mutex {
    enum Mode : std::int32_t { plain, plain_ready, recursive, recursive_ready };

    int lock();
    int unlock();

    std::atomic<Mode> mode{plain};
    pthread_mutex_t storage{};
};

/// Sets the lock up at once; nobody may use it meanwhile.
int sys_mutex_init(sys_mutex& mutex, bool recursive);

/// Sets the lock up on first use; fails, without locking, when that fails.
int sys_mutex_lock(sys_mutex& mutex);
int sys_mutex_unlock(sys_mutex& mutex);

/// For a lock that nobody holds. The lock keeps its kind and may be used again.
void sys_mutex_destroy(sys_mutex& mutex);

/// A condition that is valid when zero-filled. A signal wakes only a thread that already waits, so
/// change what is waited for, and signal, while holding the lock.
struct sys_cond {
    pthread_cond_t storage{};
};

void sys_cond_signal(sys_cond& condition);
void sys_cond_broadcast(sys_cond& condition);

/// The caller holds `mutex` exactly once, and tests its condition again on return.
int sys_cond_wait(sys_cond& condition, sys_mutex& mutex);

/// A lock and a condition used together. Zero-filled, it is valid and its lock is plain.
struct sys_monitor {
    int init(bool recursive = false);
    int lock();
    int unlock();
    void destroy();

    sys_mutex mutex;
    sys_cond condition;
};

// Scoped guards: `unlock()` lets go early and `lock()` takes the lock again.
using sys_mutex_guard = std::unique_lock<sys_mutex>;
using sys_monitor_guard = std::unique_lock<sys_monitor>;

/// A thread's handle; 0 is none.
using sys_thread = pthread_t;
using sys_thread_function = int (*)(void* argument);

/// `function` must not throw; if it does, the thread ends with -1. The handle is released by
/// `join_thread` or `detach_thread`. On failure the handle is 0.
int start_thread(sys_thread& thread, sys_thread_function function, void* argument);
/// Waits without limit; `exit_code` receives what the function returned.
int join_thread(sys_thread thread, std::int32_t* exit_code = nullptr);
int detach_thread(sys_thread thread);

/// Names the calling thread for debuggers and process listings, which keep 15 characters.
void sys_set_thread_name(const char* name);
bool sys_is_current_thread(sys_thread thread);

/// The id by which the operating system knows the calling thread.
std::uint32_t sys_thread_id();
std::int32_t sys_process_id();

/// Has `prepare` run before every fork, `parent` after it in the parent and `child` in the child,
/// whose only thread is the one that forked. Returns 0 or the system's status.
int sys_on_fork(void (*prepare)(), void (*parent)(), void (*child)());

/// The wall clock, counted from 1970 UTC. Always returns 0.
int sys_time_now(std::uint64_t& seconds, std::int32_t& microseconds);

}  // namespace brio
