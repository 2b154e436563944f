#pragma once

#include <algorithm>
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
            if (m_listed == m_present.size()) grow_present();
            m_present[m_listed++] = slot.compact;
            ++m_count;
        }
        entry = offset;
    }

    /// Sets the fields of one pass over a buffer, holding the index's arrays in locals so that
    /// they stay in registers across the pass. Nothing else may use the index while it lives; the
    /// index is complete again when it ends.
    class Batch {
    public:
        /// Makes room to list at most `fields` more, as many as the pass can find.
        Batch(Optimizer& index, std::size_t fields)
            : m_index(index), m_listed(index.m_listed), m_first_listed(index.m_listed) {
            // A pass lists each compact id once at most: a set never clears an offset.
            const std::size_t room = m_listed + std::min(fields, index.m_offsets.size());
            if (index.m_present.size() < room) index.m_present.resize(room);
            m_offsets = index.m_offsets.data();
            m_size = index.m_offsets.size();
            m_present = index.m_present.data();
        }
        ~Batch() {
            // Every field that this batch listed is one more present.
            m_index.m_count += m_listed - m_first_listed;
            m_index.m_listed = m_listed;
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        /// As `Optimizer::set` with a known slot.
        void set(MD_FieldMap::Slot slot, std::uint32_t offset) {
            if (slot.compact >= m_size) return;
            std::uint32_t& entry = m_offsets[slot.compact];
            if (entry == 0) m_present[m_listed++] = slot.compact;
            entry = offset;
        }

    private:
        Optimizer& m_index;
        std::uint32_t* m_offsets;
        std::size_t m_size;
        std::uint16_t* m_present;
        std::size_t m_listed;
        const std::size_t m_first_listed;
    };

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
    /// dictionary as it is now, so that one which waited in a pool through a reload, or through
    /// `MD_FieldMap::destroy` and a new dictionary, is safe to use.
    void clear();

    /// As `clear`, for the index of a live message, whose dictionary cannot have changed since
    /// the index was fitted to it (no dictionary changes while a message exists). Costs the
    /// number of fields recorded since the last clear, and nothing more.
    void clear_fields() {
        std::uint32_t* const offsets = m_offsets.data();
        const std::uint16_t* const present = m_present.data();
        for (std::size_t i = 0; i < m_listed; ++i) offsets[present[i]] = 0;
        m_listed = 0;
        m_count = 0;
    }

    std::size_t get_field_count() const { return m_count; }

private:
    void grow_present();

    const MD_FieldMap* m_dictionary;
    std::uint64_t m_generation;  ///< `MD_FieldMap::generation` when `m_dictionary` was current.
    std::vector<std::uint32_t> m_offsets;  ///< By compact id.
    /// The compact ids set since the last clear, in that order: the first `m_listed` entries. One
    /// that was erased and set again is listed twice; one that was erased stays listed. The rest
    /// is room, so that listing one more writes a number and never the vector's own pointers.
    std::vector<std::uint16_t> m_present;
    std::size_t m_listed = 0;
    std::size_t m_count = 0;
};

}  // namespace MD
