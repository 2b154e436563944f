#include "md/md_fieldmap.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <tinyxml2.h>

#include "md_generation.h"
#include "md_search.h"

namespace MD {

namespace {

/// Builds the records of one load: a record per new id, with the next compact id.
class RecordsBuilder {
public:
    void add(std::uint16_t id, std::string name, std::string_view type_name) {
        const TypeMap::Entry* type = TypeMap::find(type_name);
        if (type == nullptr) return;
        const auto compact = static_cast<std::uint16_t>(m_records.size());
        m_records.insert({id, compact, type->code, std::move(name)});
    }

    std::set<FIELDS::field_rec> take() { return std::move(m_records); }

private:
    std::set<FIELDS::field_rec> m_records;
};

/// An id of a text file, as a stream reads an unsigned 16-bit number: decimal digits, leading
/// zeros allowed, after an optional plus sign. The whole word must be the number.
std::optional<std::uint16_t> text_id(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

/// A Code of an XML file, read as `atoi` reads a number and kept in 16 bits; nothing when the text
/// does not begin with one.
std::optional<std::uint16_t> xml_code(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    if (!std::isdigit(static_cast<unsigned char>(*text))) return std::nullopt;
    std::uint16_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = static_cast<std::uint16_t>(value * 10 + (*text - '0'));
    }
    return negative ? static_cast<std::uint16_t>(-value) : value;
}

/// The text of the named child element; null when it is missing or empty.
const char* child_text(const tinyxml2::XMLElement& parent, const char* name) {
    const tinyxml2::XMLElement* child = parent.FirstChildElement(name);
    const char* text = child ? child->GetText() : nullptr;
    return text && *text ? text : nullptr;
}

/// Written under the dictionary's mutex; read unlocked by pooled indexes, once a message.
constinit std::atomic<std::uint64_t> current_generation{0};

}  // namespace

struct MD_FieldMap::Shared {
    std::mutex mutex;
    std::unique_ptr<MD_FieldMap> current;  ///< Guarded by `mutex`.

    /// The current dictionary once `get_or_create` has made it, for `instance` to read unlocked.
    std::atomic<const MD_FieldMap*> ready{nullptr};
};

MD_FieldMap::Shared& MD_FieldMap::shared() {
    // Never destroyed: a message may be used by a thread that outlives the static destructors.
    static Shared* const state = new Shared;
    return *state;
}

MD_FieldMap& MD_FieldMap::get_or_create() {
    Shared& state = shared();
    const std::lock_guard lock(state.mutex);
    if (!state.current) {
        // Current before loading, so that a load that throws still leaves a dictionary.
        state.current.reset(new MD_FieldMap);
        current_generation.fetch_add(1, std::memory_order_release);
        state.current->load_defaults();
    }
    state.ready.store(state.current.get(), std::memory_order_release);
    return *state.current;
}

const MD_FieldMap& MD_FieldMap::instance() {
    if (const MD_FieldMap* ready = shared().ready.load(std::memory_order_acquire)) return *ready;
    return get_or_create();
}

int MD_FieldMap::load_file(const std::string& path) {
    Shared& state = shared();
    const std::lock_guard lock(state.mutex);
    if (state.current) return -1;
    state.current.reset(new MD_FieldMap);
    current_generation.fetch_add(1, std::memory_order_release);
    try {
        state.current->load_xml(path);
    } catch (const std::exception&) {
        return -2;
    }
    return 0;
}

void MD_FieldMap::destroy() {
    Shared& state = shared();
    const std::lock_guard lock(state.mutex);
    state.ready.store(nullptr, std::memory_order_release);
    state.current.reset();
}

std::uint64_t MD_FieldMap::generation() {
    return detail::dictionary_generation();
}

std::uint64_t detail::dictionary_generation() {
    return current_generation.load(std::memory_order_acquire);
}

void MD_FieldMap::reload(const std::string& path) {
    MD_FieldMap& dictionary = get_or_create();
    clear_data_structures(dictionary);
    if (path.empty()) {
        dictionary.load_defaults();
    } else {
        dictionary.load_xml(path);
    }
}

void MD_FieldMap::reload_xml(const std::string& path) {
    MD_FieldMap& dictionary = get_or_create();
    clear_data_structures(dictionary);
    dictionary.load_xml(path);
}

void MD_FieldMap::reload_text(const std::string& path) {
    MD_FieldMap& dictionary = get_or_create();
    clear_data_structures(dictionary);
    dictionary.load_text(path);
}

void MD_FieldMap::clear_data_structures(MD_FieldMap& dictionary) {
    dictionary.m_by_name.clear();
    dictionary.m_by_compact.clear();
    dictionary.m_by_id.clear();
    dictionary.m_records.clear();
}

void MD_FieldMap::load_defaults() {
    for (const char* file : {"field_map.txt", "message/field_map.txt"}) {
        const std::string path = find_library_file(file);
        if (!path.empty()) return load_text(path);
    }
    const std::string path = find_library_file("FieldDefinition.xml");
    if (!path.empty()) load_xml(path);
}

void MD_FieldMap::load_text(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("Unable to open file: " + path);

    RecordsBuilder records;
    std::string name, id_word, type_name;
    while (file >> name >> id_word >> type_name) {
        const std::optional<std::uint16_t> id = text_id(id_word);
        if (!id) break;
        records.add(*id, std::move(name), type_name);
    }
    build_indexes(records.take());
}

void MD_FieldMap::load_xml(const std::string& path) {
    if (path.empty()) return;

    // Surrounding blanks and line breaks in an element's text are layout, not content.
    tinyxml2::XMLDocument document(true, tinyxml2::COLLAPSE_WHITESPACE);
    const tinyxml2::XMLElement* definitions = nullptr;
    if (document.LoadFile(path.c_str()) == tinyxml2::XML_SUCCESS) {
        if (const tinyxml2::XMLElement* root = document.FirstChildElement()) {
            definitions = root->FirstChildElement("FieldDefinition");
        }
    }
    if (definitions == nullptr) throw std::runtime_error("Failed to load field def file: " + path);

    RecordsBuilder records;
    for (const tinyxml2::XMLElement* entry = definitions->FirstChildElement("Entry"); entry;
         entry = entry->NextSiblingElement("Entry")) {
        const char* name = child_text(*entry, "Name");
        const char* code = child_text(*entry, "Code");
        const char* type_name = child_text(*entry, "Type");
        if (!name || !code || !type_name) continue;
        const std::optional<std::uint16_t> id = xml_code(code);
        if (!id) continue;
        records.add(*id, name, type_name);
    }
    build_indexes(records.take());
}

void MD_FieldMap::build_indexes(Records records) {
    m_records = std::move(records);
    m_by_id.clear();
    m_by_compact.assign(m_records.size() + 1, m_records.end());
    m_by_name.clear();
    if (m_records.empty()) return;

    m_by_id.resize(std::size_t{m_records.rbegin()->id} + 1);
    for (auto record = m_records.begin(); record != m_records.end(); ++record) {
        m_by_id[record->id] = Slot{record->compact, record->type, true};
        m_by_compact[record->compact] = record;
        // In ascending id order, so the highest id of a shared name is the one kept.
        m_by_name[record->name] = record;
    }
}

MD_FieldMap::const_iterator MD_FieldMap::findById(std::uint16_t id) const {
    const Slot found = slot(id);
    return found.known ? m_by_compact[found.compact] : end();
}

MD_FieldMap::const_iterator MD_FieldMap::findByCompact(std::uint16_t compact) const {
    return compact < m_by_compact.size() ? m_by_compact[compact] : end();
}

MD_FieldMap::const_iterator MD_FieldMap::findByName(const std::string& name) const {
    const auto found = m_by_name.find(name);
    return found != m_by_name.end() ? found->second : end();
}

std::uint8_t MD_FieldMap::idToType(std::uint16_t id) const {
    const Slot found = slot(id);
    if (!found.known) throw std::domain_error("Invalid id passed to MD_FieldMap::idToType()");
    return found.type;
}

const std::string& MD_FieldMap::idToName(std::uint16_t id) const {
    const auto found = findById(id);
    if (found == end()) throw std::domain_error("Invalid id passed to MD_FieldMap::idToName()");
    return found->name;
}

std::uint16_t MD_FieldMap::nameToId(const std::string& name) const {
    const auto found = findByName(name);
    if (found == end()) throw std::domain_error("Invalid id passed to MD_FieldMap::nameToId()");
    return found->id;
}

std::uint8_t MD_FieldMap::nameToType(const std::string& name) const {
    const auto found = findByName(name);
    if (found == end()) throw std::domain_error("Invalid id passed to MD_FieldMap::nameToType()");
    return found->type;
}

}  // namespace MD
