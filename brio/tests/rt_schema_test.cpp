/*
 * Checks the schema cache, which maps each set of field ids to one reference-counted entry.
 * allocate and expand hand out a reference that the test returns with release; an entry at zero
 * stays cached until clean or the destructor frees it. Tests follow this cycle through the
 * counters, the printed statistics and the captured log. An entry still referenced when its cache
 * goes away is left to its holder, so tests release what they take unless they check that case.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <vector>

#include "brio_schema.h"
#include "support/log_capture.h"

namespace {

using brio::SchemaDBImpl;
using brio::SchemaEntry;

// The result carries one reference for the caller, also when an existing entry is returned.
SchemaEntry* allocate(SchemaDBImpl& db, const std::vector<std::uint16_t>& fids) {
    return db.allocate(static_cast<std::uint32_t>(fids.size()), fids.data());
}

std::vector<std::uint16_t> list(const SchemaEntry& entry) {
    return {entry.fids().begin(), entry.fids().end()};
}

std::string printed(const SchemaEntry& entry) {
    std::ostringstream out;
    out << entry;
    return out.str();
}

// The shifts act on the whole 64-bit accumulator; a 32-bit one would give 0x36D86351 for {4, 17}.
TEST(RtSchemaHash, UsesTheWholeAccumulator) {
    const std::uint16_t fids[] = {4, 17};
    EXPECT_EQ(brio::rt_hash(fids, sizeof fids), 0x66A8D551u);
    EXPECT_EQ(brio::rt_hash(fids, 0), 0u);
    // The low 11 bits choose the bucket: 0x551 is 1361, the bucket that the dump in the
    // destruction test shows for the same set.
    EXPECT_EQ(brio::rt_hash(fids, sizeof fids) & 2047, 1361u);
}

TEST(RtSchemaCache, SharesOneEntryPerFieldSet) {
    SchemaDBImpl db;
    // Ids are sorted and duplicates dropped before the lookup, so {17, 4, 17} and {4, 17} reach
    // the same entry and its count becomes 2.
    SchemaEntry* first = allocate(db, {17, 4, 17});
    SchemaEntry* second = allocate(db, {4, 17});
    ASSERT_EQ(first, second);
    EXPECT_EQ(list(*first), (std::vector<std::uint16_t>{4, 17}));
    EXPECT_EQ(first->m_ref_count, 2);
    EXPECT_EQ(db.counters().num_schemas, 1u);
    // 16440 bytes belong to the empty cache, 2080 to the entry and 2 to each of its two ids.
    EXPECT_EQ(db.counters().bytes, 16440u + 2080 + 4);
    EXPECT_EQ(printed(*first), "id: 1 ref:2 [ 4 17  ]\n");

    SchemaEntry* empty = allocate(db, {});
    EXPECT_EQ(empty->m_hash, 0u);
    EXPECT_EQ(empty->m_num_fids, 0);
    EXPECT_EQ(allocate(db, {}), empty);

    // The union with {22, 4} adds only 22. The temporary vector lives until the call has returned,
    // which is long enough for its data pointer.
    SchemaEntry* wider = db.expand(first, 2, std::vector<std::uint16_t>{22, 4}.data());
    EXPECT_EQ(list(*wider), (std::vector<std::uint16_t>{4, 17, 22}));
    EXPECT_EQ(first->m_ref_count, 2) << "the expanded entry keeps its references";
    EXPECT_EQ(db.counters().expansions, 1u);

    // One release for each allocate or expand above, so that the cache is destroyed without
    // referenced entries.
    for (int i = 0; i < 2; ++i) db.release(first);
    for (int i = 0; i < 2; ++i) db.release(empty);
    db.release(wider);
}

TEST(RtSchemaCache, CapsAListAt255FieldIds) {
    support::LogCapture log;
    SchemaDBImpl db;
    std::vector<std::uint16_t> fids;
    // The ids go in descending order to show that sorting comes before the cut: 1 to 255 remain,
    // whereas cutting the unsorted list would keep 300 down to 46.
    for (std::uint16_t fid = 300; fid > 0; --fid) fids.push_back(fid);
    SchemaEntry* entry = allocate(db, fids);
    EXPECT_TRUE(
        log.contains(brio::BRIO_LOG_ERROR, "SchemaCache: NUM_FIDS > 255 300 capping to 255"));
    ASSERT_EQ(entry->m_num_fids, 255);
    EXPECT_EQ(entry->fids().front(), 1);
    EXPECT_EQ(entry->fids().back(), 255);
    db.release(entry);
}

TEST(RtSchemaCache, KeepsUnreferencedEntriesForReuse) {
    SchemaDBImpl db;
    SchemaEntry* entry = allocate(db, {4, 17});
    const std::int32_t id = entry->m_id;
    db.release(entry);
    EXPECT_EQ(db.counters().unreferenced, 1u);
    EXPECT_EQ(db.counters().num_schemas, 1u);

    SchemaEntry* again = allocate(db, {17, 4});
    EXPECT_EQ(again, entry);
    EXPECT_EQ(again->m_id, id);
    EXPECT_EQ(again->m_ref_count, 1);
    EXPECT_EQ(db.counters().unreferenced, 0u);
    EXPECT_EQ(db.counters().rereferenced, 1u);

    {
        support::LogCapture log;
        db.release(again);
        // The count is already zero, so this release is reported and must not take it below zero.
        // It still counts as a call, which gives the 3 deallocs printed below, while the
        // unreferenced count stays at 1.
        db.release(again);
        EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR, "Assertion Failed: se->m_ref_count > 0"));
        EXPECT_EQ(again->m_ref_count, 0);
    }
    std::ostringstream stats;
    db.print_stats(stats);
    EXPECT_EQ(stats.str(),
              "SchemaStats:\n  NumSchemas = 1 Schema(Bytes) = 18524\n"
              "  Allocs = 2 Expansions = 0 Deallocs = 3\n  Unreferenced = 1 Rereferenced = 1\n");
}

// 2053 is 5 + 2048, so both ids share index slot 5. The sorted list is {5, 9, 2053}, and the slot
// holds position 2, where 2053 is stored, so finding 5 takes more than reading its slot. 2057
// leads to the slot of 9 and must be recognised as a different id.
TEST(RtSchemaCache, FindsAFieldWhoseIndexSlotAnotherTook) {
    SchemaDBImpl db;
    SchemaEntry* entry = allocate(db, {5, 2053, 9});
    EXPECT_EQ(entry->m_index[5], 2) << "the later id of a shared slot owns it";
    EXPECT_EQ(entry->position(5), 0);
    EXPECT_EQ(entry->position(9), 1);
    EXPECT_EQ(entry->position(2053), 2);
    EXPECT_EQ(entry->position(2057), -1);
    EXPECT_EQ(entry->position(6), -1);
    db.release(entry);
}

// Enough entries that buckets hold chains, so that cleaning unlinks heads, middles and ends.
TEST(RtSchemaCache, CleanFreesOnlyUnreferencedEntriesAndNeverReusesIds) {
    // Cleaning logs a line per entry.
    struct Quiet {
        std::uint32_t previous = brio::Logger::set_severity(brio::BRIO_LOG_WARN);
        ~Quiet() { brio::Logger::set_severity(previous); }
    } quiet;
    SchemaDBImpl db;
    std::vector<SchemaEntry*> kept;
    // 5000 entries in 2048 buckets make chains unavoidable. The second id is at least 7000 and the
    // first below 5000, so no two sets are equal.
    for (std::uint16_t i = 0; i < 5000; ++i) {
        SchemaEntry* entry = allocate(db, {i, static_cast<std::uint16_t>(i + 7000)});
        ASSERT_EQ(entry->m_id, i + 1);
        if (i % 3 == 0) {
            kept.push_back(entry);
        } else {
            db.release(entry);
        }
    }
    db.clean();
    EXPECT_EQ(db.counters().num_schemas, kept.size());
    EXPECT_EQ(db.counters().unreferenced, 0u);
    EXPECT_EQ(db.counters().bytes, 16440u + kept.size() * 2084);
    for (SchemaEntry* entry : kept) {
        const std::uint16_t first = entry->fids().front();
        EXPECT_EQ(allocate(db, {first, static_cast<std::uint16_t>(first + 7000)}), entry);
        // The lookup added a second reference to the one kept since the loop, hence two releases.
        db.release(entry);
        db.release(entry);
    }
    // This set belonged to id 2, which was released and cleaned, so a new entry is made and gets
    // the next number after 5000.
    SchemaEntry* fresh = allocate(db, {1, 7001});
    EXPECT_EQ(fresh->m_id, 5001) << "ids are never reused";
    db.release(fresh);
}

// Destroying the cache frees what no record refers to; entries that records still use are
// reported, dumped when everything is logged, and left for those records.
TEST(RtSchemaCache, DestroyingLeavesOnlyReferencedEntriesAndReportsThem) {
    support::LogCapture log;
    // The dump is written only at this severity, and the destructor writes it, so the old severity
    // returns only after the inner scope has ended.
    const std::uint32_t previous = brio::Logger::set_severity(brio::BRIO_LOG_ALL);
    SchemaEntry* kept = nullptr;
    {
        SchemaDBImpl db;
        // Gets id 1 and is freed before the dump, which is why the statistics show one schema and
        // the remaining entry has id 2.
        db.release(allocate(db, {1, 2}));
        kept = allocate(db, {4, 17});
    }
    brio::Logger::set_severity(previous);

    EXPECT_TRUE(log.contains(brio::BRIO_LOG_ERROR,
                             "~SchemaDBImpl referenced Schema entries exist, leaking memory"));
    EXPECT_TRUE(log.contains("SchemaDB\nSchemaStats:\n  NumSchemas = 1 Schema(Bytes) = 18524\n"));
    EXPECT_TRUE(log.contains("  bkt: 1361 id: 2 ref:1 [ 4 17  ]\n"));
    EXPECT_EQ(list(*kept), (std::vector<std::uint16_t>{4, 17})) << "still usable by its records";
    // With the cache gone nobody else frees the entry, so the test that held the reference deletes
    // it.
    delete kept;

    log.clear();
    {
        SchemaDBImpl db;
        db.release(allocate(db, {4, 17}));
    }
    EXPECT_FALSE(log.contains("leaking memory"));
}

}  // namespace
