#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace brio {

/// Holds an object that is never destroyed, for process-wide state that the library's threads may
/// still use while the host runs its static destructors. Declare it as a function-local static.
template <typename T>
class Immortal {
public:
    template <typename... Arguments>
    explicit Immortal(Arguments&&... arguments)
        : m_object(::new (static_cast<void*>(m_storage)) T(std::forward<Arguments>(arguments)...)) {
    }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;

    T& operator*() const { return *m_object; }
    T* operator->() const { return m_object; }

private:
    alignas(T) std::byte m_storage[sizeof(T)];
    T* m_object;
};

}  // namespace brio
