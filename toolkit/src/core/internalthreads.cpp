/*
 * Keeps a process-wide set of internal thread ids, guarded by one mutex, so that
 * is_internal_thread can tell whether its caller is among them. An InternalThread object registers
 * the thread that constructs it and unregisters that thread when destroyed.
 */
#include "core/internalthreads.h"

#include <mutex>
#include <set>

#include "brio/brio_immortal.h"
#include "brio/brio_system.h"

namespace Corvane::Ravimore {
namespace {

struct Registry {
    std::mutex mutex;
    std::set<std::uint32_t> thread_ids;
};

// Component threads may still end while the host runs its static destructors.
Registry& registry() {
    static brio::Immortal<Registry> instance;
    return *instance;
}

}  // namespace

void register_internal_thread(std::uint32_t thread_id) {
    Registry& threads = registry();
    const std::lock_guard lock(threads.mutex);
    // The set holds an id once, so a single unregister undoes repeated registrations.
    threads.thread_ids.insert(thread_id);
}

void unregister_internal_thread(std::uint32_t thread_id) {
    Registry& threads = registry();
    const std::lock_guard lock(threads.mutex);
    threads.thread_ids.erase(thread_id);
}

bool is_internal_thread() {
    const std::uint32_t caller = brio::sys_thread_id();
    Registry& threads = registry();
    const std::lock_guard lock(threads.mutex);
    return threads.thread_ids.contains(caller);
}

// The id is stored so that the destructor removes the same one, whichever thread runs it.
InternalThread::InternalThread() : m_thread_id(brio::sys_thread_id()) {
    register_internal_thread(m_thread_id);
}

InternalThread::~InternalThread() {
    unregister_internal_thread(m_thread_id);
}

}  // namespace Corvane::Ravimore
