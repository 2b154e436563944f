#include "md/md_optimizer.h"

namespace MD {

Optimizer::Optimizer()
    : m_dictionary(&MD_FieldMap::instance()), m_offsets(m_dictionary->size(), 0) {}

Optimizer& Optimizer::operator=(const Optimizer& other) {
    if (this == &other) return *this;
    clear();
    if (m_offsets.size() != other.m_offsets.size()) {
        m_offsets = other.m_offsets;
    } else {
        for (const std::uint16_t compact : other.m_present) {
            m_offsets[compact] = other.m_offsets[compact];
        }
    }
    m_dictionary = other.m_dictionary;
    m_present = other.m_present;
    m_count = other.m_count;
    return *this;
}

bool Optimizer::set(std::uint16_t id, std::uint32_t offset) {
    const MD_FieldMap::Slot slot = m_dictionary->slot(id);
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
    if (m_offsets.size() != m_dictionary->size()) {
        m_offsets.assign(m_dictionary->size(), 0);
    } else {
        for (const std::uint16_t compact : m_present) m_offsets[compact] = 0;
    }
    m_present.clear();
    m_count = 0;
}

}  // namespace MD
