/*
 * Maps each dictionary field to its offset in a message buffer, in an array addressed by the
 * dictionary's compact number, with a list of the numbers in use. The list lets a copy touch only
 * the listed fields instead of the whole array. A generation number tells whether the dictionary
 * is still the one the index was built for.
 */
#include "md/md_optimizer.h"

#include <algorithm>
#include <cstddef>

#include "md_generation.h"

namespace MD {

Optimizer::Optimizer()
    : m_dictionary(&MD_FieldMap::instance()),
      m_generation(detail::dictionary_generation()),
      m_offsets(m_dictionary->size(), 0) {}

Optimizer& Optimizer::operator=(const Optimizer& other) {
    if (this == &other) return *this;
    clear();
    if (m_offsets.size() != other.m_offsets.size()) {
        m_offsets = other.m_offsets;
    } else {
        // After clear the offsets here are all 0, so copying the listed ones is enough to match
        // other.
        for (std::size_t i = 0; i < other.m_listed; ++i) {
            const std::uint16_t compact = other.m_present[i];
            m_offsets[compact] = other.m_offsets[compact];
        }
    }
    m_dictionary = other.m_dictionary;
    m_generation = other.m_generation;
    const auto listed = static_cast<std::ptrdiff_t>(other.m_listed);
    m_present.assign(other.m_present.begin(), other.m_present.begin() + listed);
    m_listed = other.m_listed;
    m_count = other.m_count;
    return *this;
}

bool Optimizer::set(std::uint16_t id, std::uint32_t offset) {
    const MD_FieldMap::Slot slot = m_dictionary->slot(id);
    // A compact number can lie past the array when the dictionary grew after the array was sized;
    // such a field is refused until clear resizes it.
    if (!slot.known || slot.compact >= m_offsets.size()) return false;
    set(slot, offset);
    return true;
}

bool Optimizer::set(std::uint16_t id, std::uint8_t type, std::uint32_t offset) {
    const MD_FieldMap::Slot slot = m_dictionary->slot(id);
    if (!slot.known || slot.type != type || slot.compact >= m_offsets.size()) return false;
    set(slot, offset);
    return true;
}

void Optimizer::clear() {
    const bool current = m_generation == detail::dictionary_generation();
    // The short way needs both the same dictionary and an unchanged size.
    if (current && m_offsets.size() == m_dictionary->size()) return clear_fields();

    if (!current) {
        // The dictionary this index was made for may be gone, so not a word of it is read.
        m_dictionary = &MD_FieldMap::instance();
        m_generation = detail::dictionary_generation();
    }
    m_offsets.assign(m_dictionary->size(), 0);
    m_listed = 0;
    m_count = 0;
}

void Optimizer::grow_present() {
    // A record rarely lists more than a few dozen fields; double from there.
    m_present.resize(std::max<std::size_t>(64, 2 * m_present.size()));
}

}  // namespace MD
