#include "brio/brio_thread.h"

#include <exception>
#include <system_error>

#include "brio/brio_logger.h"

namespace brio {
namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

int run_body(void* raw) {
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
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

void Thread::join() noexcept {
    if (!joinable()) return;
    const sys_thread handle = std::exchange(m_handle, sys_thread{});
    if (sys_is_current_thread(handle))
        detach_thread(handle);
    else
        join_thread(handle);
}

void Thread::start(std::string name, std::function<void()> body) {
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
    sys_thread handle{};
    if (const int status = start_thread(handle, run_body, start.get()); status != 0)
        throw std::system_error(status, std::generic_category(), "Cannot start " + start->name);
    static_cast<void>(start.release());  // The thread owns it now.
    m_handle = handle;
}

}  // namespace brio
