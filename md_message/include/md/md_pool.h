#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "md/md_export.h"
#include "md/md_msgdata.h"
#include "md/md_optimizer.h"

namespace MD {

template <typename T>
class MD_EXPORT ReusableContainerWrapper;

/// A pool of idle `MsgData` or `Optimizer` objects, which any thread may take and give back through
/// a `ReusableContainerWrapper`. It has no bound, frees none of them while it lives, and does not
/// reset them: whoever takes one makes it fit for its use.
template <typename T>
class MD_EXPORT ReusableContainer {
public:
    ReusableContainer();
    ReusableContainer(const ReusableContainer&) = delete;
    ReusableContainer& operator=(const ReusableContainer&) = delete;

private:
    friend class ReusableContainerWrapper<T>;

    /// A new object when none is idle; it is made under the takers' lock, so other takers wait
    /// for it, and those who give back do not.
    std::unique_ptr<T> take();
    void give_back(std::unique_ptr<T> object) noexcept;

    /// Guards a few moves of pointers, which every record makes: an uncontended lock is one
    /// exchange and one store, where a system mutex costs a record several times that. One who
    /// finds it held gives the processor up, as the holder may have been preempted.
    class Lock {
    public:
        void lock() noexcept {
            while (m_held.exchange(true, std::memory_order_acquire)) {
                while (m_held.load(std::memory_order_relaxed)) std::this_thread::yield();
            }
        }
        void unlock() noexcept { m_held.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> m_held{false};
    };

    // Records are mostly taken on one thread and given back on another. Takers move every idle
    // object over at once, so that the lock that both sides share is taken once a batch on the
    // taking side, not once an object. Each side's lock and stack have a cache line of their own,
    // so that neither side's work takes the line from under the other. Lock order: m_take_mutex,
    // then m_mutex.
    static constexpr std::size_t cache_line = 64;
    alignas(cache_line) Lock m_take_mutex;
    std::vector<std::unique_ptr<T>> m_taken;  ///< A stack: the warmest object is taken first.
    alignas(cache_line) Lock m_mutex;
    std::vector<std::unique_ptr<T>> m_idle;  ///< Given back since takers last moved them over.
};

/// Holds one object of a pool, and keeps that pool alive. An empty pool pointer stands for the
/// process's default pool of `T`, which lives until the library is unloaded.
template <typename T>
class MD_EXPORT ReusableContainerWrapper {
public:
    explicit ReusableContainerWrapper(bool take = false,
                                      std::shared_ptr<ReusableContainer<T>> pool = {});
    ~ReusableContainerWrapper();
    ReusableContainerWrapper(const ReusableContainerWrapper&) = delete;
    ReusableContainerWrapper& operator=(const ReusableContainerWrapper&) = delete;

    /// Takes an object, unless one is held.
    void set();

    /// Gives the object back, if one is held.
    void unset() noexcept;

    /// Exchanges the objects and the pools they go back to.
    void swap(ReusableContainerWrapper& other) noexcept;

    T* operator->() const { return m_object.get(); }
    T& operator*() const { return *m_object; }

private:
    ReusableContainer<T>& rcInstance() const;

    std::unique_ptr<T> m_object;
    std::shared_ptr<ReusableContainer<T>> m_pool;
};

extern template class ReusableContainer<MsgData>;
extern template class ReusableContainer<Optimizer>;
extern template class ReusableContainerWrapper<MsgData>;
extern template class ReusableContainerWrapper<Optimizer>;

}  // namespace MD
