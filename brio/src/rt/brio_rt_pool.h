#pragma once

#include "brio/brio_system.h"

namespace brio {

/// A process-wide free list of `Node`s, which link through `pool_next` and have `reset()`. Its
/// members may be used at any time, from any thread, also while the process exits: once closed it
/// frees what comes back instead of keeping it.
template <typename Node>
class RT_Pool {
public:
    /// A reset node, reused or new. Throws `std::bad_alloc`.
    Node* get() {
        {
            sys_mutex_guard lock(m_mutex);
            if (Node* node = m_free) {
                m_free = node->pool_next;
                lock.unlock();
                node->pool_next = nullptr;
                node->reset();
                return node;
            }
        }
        return new Node();
    }

    void put(Node* node) noexcept {
        if (node == nullptr) return;
        {
            // Checked under the lock, so that a node given back while the pool closes is freed.
            sys_mutex_guard lock(m_mutex);
            if (!m_closing) {
                node->pool_next = m_free;
                m_free = node;
                return;
            }
        }
        delete node;
    }

    /// Frees the free nodes; later returns are freed at once.
    void close() noexcept {
        sys_mutex_guard lock(m_mutex);
        m_closing = true;
        while (Node* node = m_free) {
            m_free = node->pool_next;
            delete node;
        }
    }

private:
    sys_mutex m_mutex;
    Node* m_free = nullptr;
    bool m_closing = false;
};

}  // namespace brio
