/*
 * Keeps used buffers and indexes for later messages. A wrapper takes an object from its pool, or
 * from one default pool per type, and gives it back on unset or destruction. Takers and givers
 * work on separate stacks with a mutex each, so they meet only when the takers' stack runs empty.
 * Objects are handed on as they were left; nothing here clears them.
 */
#include "md/md_pool.h"

#include <mutex>
#include <utility>

namespace MD {

template <typename T>
ReusableContainer<T>::ReusableContainer() {
    const std::lock_guard lock(m_mutex);
    m_idle.reserve(1);
}

template <typename T>
std::unique_ptr<T> ReusableContainer<T>::take() {
    const std::lock_guard lock(m_take_mutex);
    // Both locks are held together only here, m_take_mutex first and then m_mutex; code that took
    // them the other way round could deadlock.
    if (m_taken.empty()) {
        // The emptied stack goes the other way, so that neither side allocates to make room.
        const std::lock_guard idle_lock(m_mutex);
        m_taken.swap(m_idle);
    }
    if (m_taken.empty()) return std::make_unique<T>();
    std::unique_ptr<T> object = std::move(m_taken.back());
    m_taken.pop_back();
    return object;
}

template <typename T>
void ReusableContainer<T>::give_back(std::unique_ptr<T> object) noexcept {
    const std::lock_guard lock(m_mutex);
    try {
        m_idle.push_back(std::move(object));
    } catch (...) {
        // Without room to keep it, the object is freed instead of pooled.
    }
}

template <typename T>
ReusableContainerWrapper<T>::ReusableContainerWrapper(bool take,
                                                      std::shared_ptr<ReusableContainer<T>> pool)
    : m_pool(std::move(pool)) {
    if (take) set();
}

template <typename T>
ReusableContainerWrapper<T>::~ReusableContainerWrapper() {
    unset();
}

template <typename T>
void ReusableContainerWrapper<T>::set() {
    if (!m_object) m_object = rcInstance().take();
}

template <typename T>
void ReusableContainerWrapper<T>::unset() noexcept {
    if (m_object) rcInstance().give_back(std::move(m_object));
}

template <typename T>
void ReusableContainerWrapper<T>::swap(ReusableContainerWrapper& other) noexcept {
    m_object.swap(other.m_object);
    // The pools go along so that each object returns to the one it came from.
    m_pool.swap(other.m_pool);
}

template <typename T>
ReusableContainer<T>& ReusableContainerWrapper<T>::rcInstance() const {
    if (m_pool) return *m_pool;
    static ReusableContainer<T> default_pool;
    return default_pool;
}

// The templates are defined here, so another element type needs its own lines.
template class ReusableContainer<MsgData>;
template class ReusableContainer<Optimizer>;
template class ReusableContainerWrapper<MsgData>;
template class ReusableContainerWrapper<Optimizer>;

}  // namespace MD
