#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "md/md_export.h"
#include "md/md_fieldmap.h"

namespace MD {

/// A message's field index: where in the buffer each field starts, by the field's compact id. Every
/// encoding has its header at offset 0, so 0 stands for an absent field and is never set. Offsets
/// are 32 bits wide, as a message's size is.
class MD_EXPORT Optimizer {
public:
    /// Sized to the process's dictionary as it is now.
    Optimizer();
    Optimizer(const Optimizer&) = default;

    /// Costs the number of fields present, not the size of the dictionary.
    Optimizer& operator=(const Optimizer& other);

    /// False when the dictionary does not know the id, or gives it another type.
    bool set(std::uint16_t id, std::uint32_t offset);
    bool set(std::uint16_t id, std::uint8_t type, std::uint32_t offset);

    /// For a caller that has looked the id up already and found it known.
    void set(MD_FieldMap::Slot slot, std::uint32_t offset) {
        if (slot.compact >= m_offsets.size()) return;
        std::uint32_t& entry = m_offsets[slot.compact];
        if (entry == 0) {
            m_present.push_back(slot.compact);
            ++m_count;
        }
        entry = offset;
    }

    std::uint32_t get(std::uint16_t id) const { return get(m_dictionary->slot(id)); }
    std::uint32_t get(MD_FieldMap::Slot slot) const {
        return slot.known && slot.compact < m_offsets.size() ? m_offsets[slot.compact] : 0;
    }

    void erase(std::uint16_t id) { erase(m_dictionary->slot(id)); }
    void erase(MD_FieldMap::Slot slot) {
        if (get(slot) == 0) return;
        m_offsets[slot.compact] = 0;
        --m_count;
    }

    /// Costs the number of fields recorded since the last clear. Also fits the index to the
    /// dictionary as it is now, so that one which waited in a pool through a reload is safe to use.
    void clear();

    std::size_t get_field_count() const { return m_count; }

private:
    const MD_FieldMap* m_dictionary;
    std::vector<std::uint32_t> m_offsets;  ///< By compact id.
    /// The compact ids set since the last clear, in that order. One that was erased and set again
    /// is listed twice; one that was erased stays listed.
    std::vector<std::uint16_t> m_present;
    std::size_t m_count = 0;
};

}  // namespace MD
