/*
 * Manages the growing byte block behind a message. Growth can move the block, so pointers into it
 * hold only until the next call that adds bytes.
 */
#include "md/md_msgdata.h"

#include <cstring>
#include <new>

namespace MD {

void MsgData::grow(std::size_t length) {
    // Rounds up to whole steps; with a step of 256, 300 would become 512. A sum that wraps shows
    // up as a capacity below length.
    const std::size_t capacity = (length + growth_step - 1) / growth_step * growth_step;
    if (capacity < length) throw std::bad_alloc();
    void* bytes = std::realloc(m_bytes.get(), capacity);
    if (bytes == nullptr) throw std::bad_alloc();
    // The old block is now the new one's, or freed.
    static_cast<void>(m_bytes.release());
    m_bytes.reset(static_cast<unsigned char*>(bytes));
    m_capacity = capacity;
}

void MsgData::assign(const unsigned char* bytes, std::size_t length) {
    reserve(length);
    // The bytes may be this buffer's own, which cannot have moved: they fit its capacity.
    if (length != 0) std::memmove(begin(), bytes, length);
    m_length = length;
}

void MsgData::insert(const unsigned char* position, const unsigned char* first,
                     const unsigned char* last) {
    // Taken as an offset first, because append may move the block and leave position dangling.
    const auto at = static_cast<std::size_t>(position - begin());
    const auto count = static_cast<std::size_t>(last - first);
    const std::size_t tail = m_length - at;
    append(count);
    std::memmove(begin() + at + count, begin() + at, tail);
    std::memcpy(begin() + at, first, count);
}

void MsgData::erase(const unsigned char* first, const unsigned char* last) {
    const auto at = static_cast<std::size_t>(first - begin());
    const auto count = static_cast<std::size_t>(last - first);
    // Erasing bytes 2 to 4 of 10 moves 5 bytes down and leaves a length of 7.
    std::memmove(begin() + at, last, static_cast<std::size_t>(end() - last));
    m_length -= count;
}

}  // namespace MD
