/*
 * Turns lists of field ids into shared schema entries, so that equal sets of ids lead to one
 * entry. A list is copied, sorted, stripped of duplicates and capped, and only then hashed and
 * looked up, which is why the order of ids in a request does not matter. Entries hang in singly
 * linked bucket chains and are counted by reference; at zero they stay in their chain, ready to be
 * found again, until a clean unlinks them. The cache changes its state without locking, except
 * that the release for records takes the mutex itself.
 */
#include "brio_schema.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "brio/brio_immortal.h"
#include "brio/brio_logger.h"

namespace brio {

namespace {

// The bucket array (2048 eight-byte heads) and the cache itself.
constexpr std::uint32_t initial_bytes = 16440;

// An entry's own size with its index, plus two bytes per field id.
std::uint32_t entry_bytes(std::uint32_t count) {
    return 2080 + 2 * count;
}

// Hands out the owning pointer, not the cache, so that schema_entry_release can reset it and
// schema_db_instance can make a new cache at its next call.
std::unique_ptr<SchemaDBImpl>& instance_pointer() {
    static Immortal<std::unique_ptr<SchemaDBImpl>> pointer;
    return *pointer;
}

}  // namespace

sys_mutex schema_db_mutex;

// Empty input hashes to 0. The single byte 1 goes through 1, 1025 and 1041 in the loop, then 9369,
// 9373 and 307143837.
std::uint32_t rt_hash(const void* data, std::size_t length) {
    // The shifts act on all 64 bits, so the high half feeds back into the low half.
    std::uint64_t h = 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        h += bytes[i];
        h *= 1025;
        h ^= h >> 6;
    }
    h *= 9;
    h ^= h >> 11;
    h *= 32769;
    return static_cast<std::uint32_t>(h);
}

// Positions run from 0 to 254, as a list holds at most 255 ids, which leaves 255 free to mark an
// empty slot. With ids 5 and 2053 listed, both in slot 5, the slot holds 1: 2053 is answered at
// once, 5 by the scan, and 4101 gets -1 only after the scan.
std::int32_t SchemaEntry::position(std::uint16_t fid) const {
    const std::uint8_t slot = m_index[fid & (index_slots - 1)];
    if (slot == no_position) return -1;
    if (m_fids[slot] == fid) return slot;
    // Another id with the same low bits took the slot.
    for (std::uint16_t i = 0; i < m_num_fids; ++i) {
        if (m_fids[i] == fid) return i;
    }
    return -1;
}

std::ostream& operator<<(std::ostream& stream, const SchemaEntry& entry) {
    stream << "id: " << static_cast<std::uint32_t>(entry.m_id)
           << " ref:" << static_cast<std::uint32_t>(entry.m_ref_count) << " [ ";
    for (const std::uint16_t fid : entry.fids()) stream << fid << " ";
    return stream << " ]\n";
}

SchemaDBImpl::SchemaDBImpl() : m_buckets(new SchemaEntry*[bucket_count]()) {
    m_counters.bytes = initial_bytes;
}

SchemaDBImpl::~SchemaDBImpl() {
    m_closed = true;
    clean();
    if (m_counters.num_schemas != 0) {
        BRIO_ERROR("~SchemaDBImpl referenced Schema entries exist, leaking memory");
        if (Logger::m_severity.load(std::memory_order_relaxed) == BRIO_LOG_ALL) {
            // An exception that left the destructor would end the process, so a dump that fails is
            // given up.
            try {
                std::ostringstream dump;
                dump << "SchemaDB\n";
                print_stats(dump);
                for (std::uint32_t b = 0; b < bucket_count; ++b) {
                    for (const SchemaEntry* e = m_buckets[b]; e != nullptr; e = e->m_next) {
                        dump << "  bkt: " << b << " " << *e;
                    }
                }
                Logger::write(LogRecord(dump.str(), BRIO_LOG_ALL, __FILE__, __LINE__));
            } catch (...) {
            }
        }
        // Records still point at the remaining entries, so they are left allocated on purpose.
    }
}

SchemaEntry* SchemaDBImpl::allocate(std::uint32_t count, const std::uint16_t* fids) {
    if (m_closed) throw std::runtime_error("SchemaDBImpl::allocate called on a closed DB");
    std::unique_ptr<std::uint16_t[]> scratch(new std::uint16_t[std::max<std::uint32_t>(count, 1)]);
    // With a count of 0, fids is not read and may be null.
    if (count != 0) std::memcpy(scratch.get(), fids, count * sizeof(std::uint16_t));
    ++m_counters.allocs;
    return normalise_and_find(std::move(scratch), count);
}

// Expanding 4, 17 by 17, 9 looks up 4, 9, 17. When the entry already has all the new ids, the
// lookup ends at that same entry and gives it one more reference.
SchemaEntry* SchemaDBImpl::expand(const SchemaEntry* entry, std::uint32_t count,
                                  const std::uint16_t* fids) {
    if (m_closed) throw std::runtime_error("SchemaDBImpl::expand called on a closed DB");
    // Added as std::size_t, since a 32-bit sum could wrap and make the buffer too small.
    const std::size_t total = entry->m_num_fids + std::size_t{count};
    std::unique_ptr<std::uint16_t[]> scratch(new std::uint16_t[std::max<std::size_t>(total, 1)]);
    std::copy(entry->fids().begin(), entry->fids().end(), scratch.get());
    if (count != 0) std::copy(fids, fids + count, scratch.get() + entry->m_num_fids);
    ++m_counters.expansions;
    return normalise_and_find(std::move(scratch), total);
}

SchemaEntry* SchemaDBImpl::normalise_and_find(std::unique_ptr<std::uint16_t[]> scratch,
                                              std::size_t count) {
    std::uint16_t* first = scratch.get();
    // std::unique drops only equal neighbours, so the sort must come first: 17, 4, 17 becomes 4,
    // 17, 17 and then 4, 17.
    std::sort(first, first + count);
    std::size_t distinct = static_cast<std::size_t>(std::unique(first, first + count) - first);
    if (distinct > max_fids) {
        BRIO_ERROR("SchemaCache: NUM_FIDS > 255 " << distinct << " capping to 255");
        distinct = max_fids;
    }
    return find_or_create(static_cast<std::uint16_t>(distinct), distinct == 0 ? nullptr : first);
}

SchemaEntry* SchemaDBImpl::find_or_create(std::uint16_t count, const std::uint16_t* fids) {
    const std::size_t length = count * sizeof(std::uint16_t);
    const std::uint32_t hash = count == 0 ? 0 : rt_hash(fids, length);
    // A reference to the bucket's own head, so that assigning to it below links the new entry into
    // the chain.
    SchemaEntry*& head = m_buckets[hash & m_mask];
    for (SchemaEntry* e = head; e != nullptr; e = e->m_next) {
        // Different lists can share a hash, so hash and length only filter; the ids themselves
        // decide.
        if (e->m_hash != hash || e->m_num_fids != count) continue;
        if (count != 0 && std::memcmp(e->m_fids.get(), fids, length) != 0) continue;
        if (++e->m_ref_count == 1) {
            --m_counters.unreferenced;
            ++m_counters.rereferenced;
        }
        return e;
    }

    // Held by a unique_ptr until it is linked, so that it is freed if allocating the id list
    // throws.
    auto entry = std::make_unique<SchemaEntry>();
    if (count != 0) {
        entry->m_fids.reset(new std::uint16_t[count]);
        std::memcpy(entry->m_fids.get(), fids, length);
    }
    entry->m_num_fids = count;
    entry->m_hash = hash;
    entry->m_index.fill(SchemaEntry::no_position);
    // The ids ascend, so of those that share a slot the greatest is written last and stays.
    for (std::uint16_t i = 0; i < count; ++i) {
        entry->m_index[fids[i] & (SchemaEntry::index_slots - 1)] = static_cast<std::uint8_t>(i);
    }
    entry->m_ref_count = 1;
    entry->m_id = m_next_id++;
    entry->m_next = head;
    head = entry.release();
    m_counters.bytes += entry_bytes(count);
    ++m_counters.num_schemas;
    return head;
}

void SchemaDBImpl::release(SchemaEntry* entry) {
    ++m_counters.deallocs;
    // One release too many is reported and changes neither the reference count nor the
    // unreferenced counter.
    if (entry->m_ref_count <= 0) {
        BRIO_ERROR("Assertion Failed: "
                   << "se->m_ref_count > 0");
        return;
    }
    if (--entry->m_ref_count == 0) ++m_counters.unreferenced;
    if (m_closed && m_counters.num_schemas == m_counters.unreferenced) clean();
}

// The source must still hold its reference: a count raised from 0 here would leave the entry in
// the unreferenced counter, which only find_or_create lowers on reuse.
void SchemaDBImpl::add_copy(SchemaEntry* entry) {
    ++entry->m_ref_count;
    ++m_counters.allocs;
}

void SchemaDBImpl::clean() {
    for (std::uint32_t b = 0; b < bucket_count; ++b) {
        // The link is whichever pointer leads to the entry, the bucket head or a predecessor's
        // m_next, so one assignment unlinks either. After a removal it stays put, as it already
        // points at the follower.
        SchemaEntry** link = &m_buckets[b];
        while (SchemaEntry* e = *link) {
            BRIO_INFO(" clean " << b << *e);
            if (e->m_ref_count != 0) {
                link = &e->m_next;
                continue;
            }
            *link = e->m_next;
            // Must take off exactly what find_or_create added for this entry, or the estimate
            // drifts.
            m_counters.bytes -= entry_bytes(e->m_num_fids);
            --m_counters.num_schemas;
            --m_counters.unreferenced;
            delete e;
        }
    }
}

void SchemaDBImpl::print_stats(std::ostream& stream) const {
    const Counters& c = m_counters;
    stream << "SchemaStats:\n"
           << "  NumSchemas = " << c.num_schemas << " Schema(Bytes) = " << c.bytes << "\n"
           << "  Allocs = " << c.allocs << " Expansions = " << c.expansions
           << " Deallocs = " << c.deallocs << "\n"
           << "  Unreferenced = " << c.unreferenced << " Rereferenced = " << c.rereferenced << "\n";
}

SchemaDBImpl& schema_db_instance() {
    auto& pointer = instance_pointer();
    if (!pointer) pointer = std::make_unique<SchemaDBImpl>();
    return *pointer;
}

void schema_entry_release(SchemaEntry* entry) {
    sys_mutex_guard lock(schema_db_mutex);
    SchemaDBImpl& db = schema_db_instance();
    // A count of 0 is passed over silently. A negative one is large when read as unsigned, so it
    // reaches release, which reports it.
    if (static_cast<std::uint32_t>(entry->m_ref_count) > 0) db.release(entry);
    if (db.closed() && db.counters().num_schemas == 0) instance_pointer().reset();
}

}  // namespace brio
