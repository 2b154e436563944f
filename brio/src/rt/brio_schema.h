#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>

#include "brio/brio_system.h"

// Records with the same set of fields share one schema: a sorted, duplicate-free list of field ids.
// Schemas are counted by reference and kept for reuse when no record refers to them; they are freed
// only when the cache is cleaned after it has been closed.

namespace brio {

/// One-at-a-time hash with a 64-bit accumulator, of which the low 32 bits are kept. Schemas and the
/// keys of a record table share it.
std::uint32_t rt_hash(const void* data, std::size_t length);

/// One schema, owned by the cache.
struct SchemaEntry {
    static constexpr std::size_t index_slots = 2048;
    static constexpr std::uint8_t no_position = 255;

    /// The position of `fid` in the list, or -1.
    std::int32_t position(std::uint16_t fid) const;

    std::span<const std::uint16_t> fids() const { return {m_fids.get(), m_num_fids}; }

    std::unique_ptr<std::uint16_t[]> m_fids;
    std::uint16_t m_num_fids = 0;
    std::int32_t m_id = 0;
    std::int32_t m_ref_count = 0;
    std::uint32_t m_hash = 0;
    /// Slot fid & 0x7FF: the position of the last listed id with those low bits, or `no_position`.
    std::array<std::uint8_t, index_slots> m_index{};
    SchemaEntry* m_next = nullptr;
};

/// "id: 3 ref:1 [ 4 17  ]\n"
std::ostream& operator<<(std::ostream& stream, const SchemaEntry& entry);

/// The schema cache. None of its members locks: callers hold `schema_db_mutex` around every call.
class SchemaDBImpl {
public:
    static constexpr std::uint32_t max_fids = 255;
    static constexpr std::uint32_t bucket_count = 2048;

    struct Counters {
        std::uint32_t num_schemas = 0;
        std::uint32_t allocs = 0;  ///< Allocations plus record copies.
        std::uint32_t deallocs = 0;
        std::uint32_t unreferenced = 0;
        std::uint32_t rereferenced = 0;  ///< Finds that took an entry from 0 back to 1.
        std::uint32_t bytes = 0;         ///< An estimate of the memory held.
        std::uint32_t expansions = 0;
    };

    SchemaDBImpl();
    /// Closes and cleans. Entries still referenced are reported and left allocated, since records
    /// still point at them.
    ~SchemaDBImpl();
    SchemaDBImpl(const SchemaDBImpl&) = delete;
    SchemaDBImpl& operator=(const SchemaDBImpl&) = delete;

    /// The entry for the sorted, duplicate-free form of `fids`, with one more reference. Lists of
    /// more than 255 distinct ids keep the 255 smallest. Throws `std::runtime_error` once closed.
    SchemaEntry* allocate(std::uint32_t count, const std::uint16_t* fids);

    /// The entry for the union of `entry`'s list and `fids`, with one more reference; `entry` keeps
    /// its own. Throws `std::runtime_error` once closed.
    SchemaEntry* expand(const SchemaEntry* entry, std::uint32_t count, const std::uint16_t* fids);

    /// Gives back one reference. An entry left unreferenced stays findable until `clean`.
    void release(SchemaEntry* entry);

    /// Frees every unreferenced entry.
    void clean();

    /// A record copy shares its source's entry: counts the reference it takes.
    void add_copy(SchemaEntry* entry);

    /// Writes the "SchemaStats:" block.
    void print_stats(std::ostream& stream) const;

    const Counters& counters() const { return m_counters; }
    bool closed() const { return m_closed; }

private:
    SchemaEntry* normalise_and_find(std::unique_ptr<std::uint16_t[]> scratch, std::size_t count);
    SchemaEntry* find_or_create(std::uint16_t count, const std::uint16_t* fids);

    Counters m_counters;
    std::int32_t m_next_id = 1;
    bool m_closed = false;
    std::uint32_t m_mask = bucket_count - 1;
    std::unique_ptr<SchemaEntry*[]> m_buckets;
};

/// Guards the process-wide cache and every reference taken or given back on it.
extern sys_mutex schema_db_mutex;

/// The process-wide cache, made on first use. The caller holds `schema_db_mutex`.
SchemaDBImpl& schema_db_instance();

/// The release that records use: takes `schema_db_mutex` itself and ignores an unreferenced entry.
void schema_entry_release(SchemaEntry* entry);

}  // namespace brio
