#include "brio/brio_system.h"

#include <cerrno>
#include <ctime>
#include <exception>
#include <new>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "brio/brio_capi_rand_engine.h"

namespace brio {
namespace {

std::atomic<bool> initialised{false};

// Serialises the one-time initialisation. It is statically initialised, so it never needs setting
// up and is safe to take while another thread holds it.
pthread_mutex_t initialisation_lock = PTHREAD_MUTEX_INITIALIZER;

// Serialises the first use of every lazy lock, so that two threads that meet on a new lock set it
// up once.
pthread_mutex_t lazy_lock = PTHREAD_MUTEX_INITIALIZER;

// The thread that runs `sys_init`, so that a lock taken during initialisation does not wait for
// the initialisation to end.
BRIO_THREAD_LOCAL bool initialising = false;

struct StartBlock {
    sys_thread_function function;
    void* argument;
};

void* run_thread(void* raw) noexcept {
    const StartBlock block = *static_cast<StartBlock*>(raw);
    delete static_cast<StartBlock*>(raw);
    std::intptr_t result = -1;
    try {
        result = block.function(block.argument);
    } catch (...) {
        // The function was promised not to throw; the thread ends with a failure instead of the
        // host's process.
    }
    // The exit code travels as the thread's result, which is a pointer.
    return reinterpret_cast<void*>(result);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

int sys_status(int error) {
    switch (error) {
        case 0: return -1;
        case EINTR: return sys_interrupted;
        case EINVAL: return sys_invalid_argument;
        case EAGAIN: return sys_would_block;
        case ENOTCONN: return sys_not_connected;
        default: return error;
    }
}

int sys_last_error() {
    return sys_status(errno);
}

int sys_init() {
    // Sockets need no start-up here, and there is no window class to register.
    return register_capi_rand_engine();
}

int sys_init_once() {
    if (initialised.load(std::memory_order_acquire)) return 0;
    if (initialising) return 0;

    pthread_mutex_lock(&initialisation_lock);
    int status = 0;
    if (!initialised.load(std::memory_order_relaxed)) {
        initialising = true;
        status = sys_init();
        initialising = false;
        if (status == 0) initialised.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&initialisation_lock);
    return status;
}

int sys_mutex_init(sys_mutex& mutex, bool recursive) {
    pthread_mutexattr_t attributes;
    if (const int status = pthread_mutexattr_init(&attributes); status != 0)
        return sys_status(status);
    pthread_mutexattr_settype(&attributes,
                              recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
    const int status = pthread_mutex_init(&mutex.storage, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (status != 0) return sys_status(status);

    mutex.mode.store(recursive ? sys_mutex::recursive_ready : sys_mutex::plain_ready,
                     std::memory_order_release);
    return 0;
}

int sys_mutex_lock(sys_mutex& mutex) {
    auto mode = mutex.mode.load(std::memory_order_acquire);
    if (mode == sys_mutex::plain || mode == sys_mutex::recursive) {
        sys_init_once();
        pthread_mutex_lock(&lazy_lock);
        mode = mutex.mode.load(std::memory_order_acquire);
        int status = 0;
        if (mode == sys_mutex::plain || mode == sys_mutex::recursive)
            status = sys_mutex_init(mutex, mode == sys_mutex::recursive);
        pthread_mutex_unlock(&lazy_lock);
        if (status != 0) return status;
    }
    const int status = pthread_mutex_lock(&mutex.storage);
    return status == 0 ? 0 : sys_status(status);
}

int sys_mutex_unlock(sys_mutex& mutex) {
    pthread_mutex_unlock(&mutex.storage);
    return 0;
}

void sys_mutex_destroy(sys_mutex& mutex) {
    pthread_mutex_lock(&lazy_lock);
    const auto mode = mutex.mode.load(std::memory_order_acquire);
    if (mode == sys_mutex::plain_ready || mode == sys_mutex::recursive_ready) {
        pthread_mutex_destroy(&mutex.storage);
        mutex.storage = pthread_mutex_t{};
        mutex.mode.store(
            mode == sys_mutex::recursive_ready ? sys_mutex::recursive : sys_mutex::plain,
            std::memory_order_release);
    }
    pthread_mutex_unlock(&lazy_lock);
}

int sys_mutex::lock() {
    return sys_mutex_lock(*this);
}

int sys_mutex::unlock() {
    return sys_mutex_unlock(*this);
}

void sys_cond_signal(sys_cond& condition) {
    pthread_cond_signal(&condition.storage);
}

void sys_cond_broadcast(sys_cond& condition) {
    pthread_cond_broadcast(&condition.storage);
}

int sys_cond_wait(sys_cond& condition, sys_mutex& mutex) {
    const int status = pthread_cond_wait(&condition.storage, &mutex.storage);
    return status == 0 ? 0 : sys_status(status);
}

int sys_monitor::init(bool recursive) {
    return sys_mutex_init(mutex, recursive);
}

int sys_monitor::lock() {
    return sys_mutex_lock(mutex);
}

int sys_monitor::unlock() {
    return sys_mutex_unlock(mutex);
}

void sys_monitor::destroy() {
    pthread_cond_destroy(&condition.storage);
    condition.storage = pthread_cond_t{};
    sys_mutex_destroy(mutex);
}

int start_thread(sys_thread& thread, sys_thread_function function, void* argument) {
    thread = sys_thread{};
    auto* block = new (std::nothrow) StartBlock{function, argument};
    if (block == nullptr) return sys_status(ENOMEM);

    const int status = pthread_create(&thread, nullptr, run_thread, block);
    if (status != 0) {
        delete block;
        thread = sys_thread{};
        return sys_status(status);
    }
    return 0;
}

int join_thread(sys_thread thread, std::int32_t* exit_code) {
    void* result = nullptr;
    if (const int status = pthread_join(thread, &result); status != 0) return sys_status(status);
    if (exit_code != nullptr)
        *exit_code = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(result));
    return 0;
}

int detach_thread(sys_thread thread) {
    const int status = pthread_detach(thread);
    return status == 0 ? 0 : sys_status(status);
}

void sys_set_thread_name(const char* name) {
    char shortened[16] = {};
    for (std::size_t i = 0; i + 1 < sizeof shortened && name[i] != '\0'; ++i)
        shortened[i] = name[i];
    pthread_setname_np(pthread_self(), shortened);
}

bool sys_is_current_thread(sys_thread thread) {
    return thread != sys_thread{} && pthread_equal(thread, pthread_self()) != 0;
}

std::uint32_t sys_thread_id() {
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

std::int32_t sys_process_id() {
    return static_cast<std::int32_t>(::getpid());
}

int sys_time_now(std::uint64_t& seconds, std::int32_t& microseconds) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    seconds = static_cast<std::uint64_t>(now.tv_sec);
    microseconds = static_cast<std::int32_t>(now.tv_nsec / 1000);
    return 0;
}

int sys_on_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
    const int status = pthread_atfork(prepare, parent, child);
    return status == 0 ? 0 : sys_status(status);
}

}  // namespace brio
