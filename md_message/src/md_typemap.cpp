/*
 * Finds a field type's row by its name with a binary search over a constant table, so nothing is
 * built at run time.
 */
#include "md/md_typemap.h"

#include <algorithm>
#include <array>

namespace MD {

namespace {

// Sorted by name, for the binary search.
constexpr std::array<TypeMap::Entry, 22> entries{{
    {BUFFER, "BUFFER", 0},
    {CHAR, "CHAR", 1},
    {CHILD_MSG, "CHILD_MSG", 0},
    {DATE, "DATE", 4},
    {DATETIME, "DATETIME", 8},
    {DOUBLE, "DOUBLE", 8},
    {EPOCH_NSEC, "EPOCH_NSEC", 8},
    {FLOAT, "FLOAT", 4},
    {FOLDED_INT, "FOLDED_INT", 0},
    {FRACTION, "FRACTION", 12},
    {INT, "INT", 4},
    {INT64, "INT64", 8},
    {LONG_INT, "LONG_INT", 4},
    {MSG_T, "MSG_T", 0},
    {OPTI_PRICE, "OPTI_PRICE", 4},
    {RAW, "RAW", 0},
    {SHORT, "SHORT", 2},
    {STRING, "STRING", 0},
    {TIME, "TIME", 4},
    {UINT, "UINT", 4},
    {ULONG_INT, "ULONG_INT", 4},
    {VECTOR, "VECTOR", 0},
}};

constexpr bool by_name(const TypeMap::Entry& left, const TypeMap::Entry& right) {
    return left.name < right.name;
}

// A row added out of order stops the build here; otherwise the search could miss names that are in
// the table.
static_assert(std::is_sorted(entries.begin(), entries.end(), by_name));

}  // namespace

const TypeMap::Entry* TypeMap::find(std::string_view name) {
    const auto found =
        std::lower_bound(entries.begin(), entries.end(), name,
                         [](const Entry& entry, std::string_view key) { return entry.name < key; });
    // lower_bound gives the first name not less than the key, so the name must still be compared:
    // "DAT" lands on DATE and yields null.
    return found != entries.end() && found->name == name ? &*found : nullptr;
}

}  // namespace MD
