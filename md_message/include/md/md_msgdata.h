#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "md/md_export.h"

namespace MD {

/// A message's bytes. The storage grows in steps of 1024 bytes and never shrinks; whatever makes it
/// grow throws `std::bad_alloc`, with nothing changed, when it cannot.
class MD_EXPORT MsgData {
public:
    static constexpr std::size_t growth_step = 1024;

    unsigned char* begin() { return m_bytes.get(); }
    unsigned char* end() { return begin() + m_length; }
    const unsigned char* begin() const { return m_bytes.get(); }
    const unsigned char* end() const { return begin() + m_length; }
    std::size_t size() const { return m_length; }
    std::size_t capacity() const { return m_capacity; }

    void reserve(std::size_t length) {
        if (length > m_capacity) grow(length);
    }

    /// Bytes that this adds are left for the caller to write.
    void resize(std::size_t length) {
        reserve(length);
        m_length = length;
    }

    /// Adds `count` bytes for the caller to write, and returns the first.
    unsigned char* append(std::size_t count) {
        resize(m_length + count);
        return end() - count;
    }

    /// Replaces the contents with a copy of the bytes, which may be this buffer's own.
    void assign(const unsigned char* bytes, std::size_t length);

    /// Inserts bytes from outside this buffer at `position`, which lies within it.
    void insert(const unsigned char* position, const unsigned char* first,
                const unsigned char* last);

    /// Removes a range that lies within the buffer, moving what follows it down.
    void erase(const unsigned char* first, const unsigned char* last);

private:
    struct Free {
        void operator()(unsigned char* bytes) const { std::free(bytes); }
    };

    void grow(std::size_t length);

    std::unique_ptr<unsigned char, Free> m_bytes;
    std::size_t m_capacity = 0;
    std::size_t m_length = 0;
};

}  // namespace MD
