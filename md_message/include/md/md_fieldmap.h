#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "md/md_export.h"
#include "md/md_typemap.h"

namespace MD {

namespace FIELDS {

struct MD_EXPORT field_rec {
    std::uint16_t id;
    std::uint16_t compact;  ///< The record's position in the dictionary, from 0 in file order.
    std::uint8_t type;      ///< A `DATATYPES` code.
    std::string name;

    bool operator<(const field_rec& other) const { return id < other.id; }
};

}  // namespace FIELDS

/// The process-wide field dictionary: the name and the type of every field id.
///
/// Any number of threads may look fields up at once. Whatever changes a loaded dictionary (the
/// `reload` family, `clear_data_structures`, `destroy`) may be called only while no message exists
/// and no other thread uses the dictionary.
class MD_EXPORT MD_FieldMap {
public:
    using const_iterator = std::set<FIELDS::field_rec>::const_iterator;

    /// What a message needs of a record, small enough to keep a large dictionary in the cache.
    struct Slot {
        std::uint16_t compact = 0;
        std::uint8_t type = RAW;
        bool known = false;
    };

    MD_FieldMap(const MD_FieldMap&) = delete;
    MD_FieldMap& operator=(const MD_FieldMap&) = delete;

    /// When there is no dictionary yet, loads the first of "field_map.txt", "message/field_map.txt"
    /// and "FieldDefinition.xml" that is found along `CONFIG_PATH`; with none it stays empty.
    /// Throws `std::runtime_error` when the file cannot be read; the next call returns the empty
    /// dictionary. Takes no lock once a dictionary is made, and makes a new one after `destroy`.
    static const MD_FieldMap& instance();

    /// Makes the dictionary from an XML file, unless there is one already (-1). Returns 0, or -2
    /// when the file cannot be read or holds no field definitions, which leaves an empty one.
    static int load_file(const std::string& path);

    /// Leaves the process without a dictionary, as it started.
    static void destroy();

    /// Changes whenever a new dictionary is made, so that what kept a pointer to an earlier one,
    /// which `destroy` may have deleted, can tell without reading through it.
    static std::uint64_t generation();

    /// Replace the contents. They throw `std::runtime_error` when the file cannot be read, which
    /// leaves the dictionary empty. `reload` reads XML, or searches when the path is empty;
    /// `reload_xml` of an empty path leaves the dictionary empty.
    ///
    /// Text files hold words, three to a field: name, id, type name. Reading ends at the first id
    /// that is not a number of 16 bits. XML files hold Entry elements, each with a Name, a Code and
    /// a Type, in a FieldDefinition element below the first element. A field with an unknown type
    /// or a missing part is left out; of several with one id, the first counts.
    static void reload(const std::string& path);
    static void reload_xml(const std::string& path);
    static void reload_text(const std::string& path);

    /// Empties the dictionary: every lookup finds nothing until it is loaded again.
    static void clear_data_structures(MD_FieldMap& dictionary);

    /// The records, in the order of their ids.
    const_iterator begin() const { return m_records.begin(); }
    const_iterator end() const { return m_records.end(); }
    std::size_t size() const { return m_records.size(); }

    /// `end()` when there is no such record. Of several with one name, the highest id is found.
    const_iterator findById(std::uint16_t id) const;
    const_iterator findByCompact(std::uint16_t compact) const;
    const_iterator findByName(const std::string& name) const;

    /// Throw `std::domain_error` when there is no such record.
    std::uint8_t idToType(std::uint16_t id) const;
    const std::string& idToName(std::uint16_t id) const;
    std::uint16_t nameToId(const std::string& name) const;
    std::uint8_t nameToType(const std::string& name) const;

    /// The per-record lookup: one bounds test and one read from a flat table.
    Slot slot(std::uint16_t id) const { return id < m_by_id.size() ? m_by_id[id] : Slot{}; }

private:
    struct Shared;
    using Records = std::set<FIELDS::field_rec>;

    MD_FieldMap() = default;

    static Shared& shared();
    static MD_FieldMap& get_or_create();

    void load_defaults();
    void load_text(const std::string& path);
    void load_xml(const std::string& path);

    /// Takes the records of a load and indexes them.
    void build_indexes(Records records);

    Records m_records;
    std::vector<Slot> m_by_id;                 ///< By id; empty without records.
    std::vector<const_iterator> m_by_compact;  ///< By compact id, with `end()` after the last.
    std::map<std::string, const_iterator> m_by_name;
};

}  // namespace MD
