#include "brio/brio_cancellation.h"

#include <utility>

namespace brio {

void Cancellation::cancel() {
    const LockGuard lock(m_mutex);
    if (m_cancelled.exchange(true)) return;
    // Under the lock, so that no watch ends while its function runs.
    for (Watch* watch : m_watches) watch->m_wake();
}

Cancellation::Watch::Watch(const Cancellation& cancellation, std::function<void()> wake)
    : m_cancellation(cancellation), m_wake(std::move(wake)) {
    const LockGuard lock(m_cancellation.m_mutex);
    m_entry = m_cancellation.m_watches.insert(m_cancellation.m_watches.end(), this);
    if (m_cancellation.cancelled()) m_wake();
}

Cancellation::Watch::~Watch() {
    const LockGuard lock(m_cancellation.m_mutex);
    m_cancellation.m_watches.erase(m_entry);
}

}  // namespace brio
