/*
 * Picks the message class for an encoding code and builds the text, variant, copy, print and
 * iteration operations on top of the typed get, add and update. Variant calls look up the field's
 * type in the dictionary, and with_typed turns that type into a C++ type that selects the typed
 * overload. The buffer holds the encoded fields and the index holds each field's offset in it,
 * with 0 for an absent field, so the two have to change together.
 */
#include "md/md_message.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <type_traits>

#include "md/md_itermap.h"
#include "md/md_mint.h"
#include "md/md_msgt.h"
#include "md_print.h"
#include "md_search.h"

namespace MD {

const MD_Message::Allocator MD_Message::DEFAULT_ALLOCATOR{};

MD_Message::MD_Message(const Allocator& allocator)
    : m_dictionary(&MD_FieldMap::instance()),
      m_buffer(true, allocator.buffers),
      m_index(true, allocator.indexes) {}

MD_Message::~MD_Message() = default;

namespace {

constexpr unsigned char first_preferred_code = MsgT::code;
constexpr std::size_t longest_text = 0xFFFF;
constexpr std::size_t name_width = 22;

template <typename Encoding>
std::unique_ptr<MD_Message> decode(const unsigned char* bytes, unsigned int length,
                                   const MD_Message::Allocator& allocator) {
    auto message = std::make_unique<Encoding>(allocator);
    if (!message->setBytes(bytes, length)) return nullptr;
    return message;
}

// The code that the last successful read of the file gave.
std::atomic<unsigned char> default_preferred_code{first_preferred_code};

// Falls back to the last good code on each failure: no file, no token, a code out of range or an
// exception. Text that is not a number parses as 0 and so is out of range too.
unsigned char read_preferred_code() {
    try {
        const std::string path = find_library_file("message/preferred.conf");
        std::ifstream file(path);
        std::string token;
        if (path.empty() || !(file >> token)) return default_preferred_code.load();
        // Only the low byte counts, as the file has always been read.
        const auto code = static_cast<unsigned char>(std::strtol(token.c_str(), nullptr, 10));
        // The check sees the byte after the cast, so 256 becomes 0 and is refused, while 257
        // counts as 1.
        if (code < 1 || code > first_preferred_code) return default_preferred_code.load();
        default_preferred_code.store(code);
        return code;
    } catch (const std::exception&) {
        return default_preferred_code.load();
    }
}

unsigned char cached_preferred_code() {
    // Set on the first call and then kept for the life of the process, even if the file changes.
    static const unsigned char code = read_preferred_code();
    return code;
}

// Makes a view that borrows the text, so the caller's text must outlive its use. A length of 65535
// passes; 65536 is refused, since the cast would turn it into 0. An empty text is accepted, a null
// pointer is not.
bool text_view(const char* text, std::size_t length, MD_Message::String& view) {
    if (text == nullptr || length > longest_text) return false;
    view = {text, static_cast<std::uint16_t>(length)};
    return true;
}

}  // namespace

std::unique_ptr<MD_Message> MD_Message::createFromBytes(const unsigned char* bytes,
                                                        unsigned int length) {
    return createFromBytes(bytes, length, DEFAULT_ALLOCATOR);
}

std::unique_ptr<MD_Message> MD_Message::createFromBytes(const unsigned char* bytes,
                                                        unsigned int length,
                                                        const Allocator& allocator) {
    if (bytes == nullptr || length == 0) return nullptr;
    switch (bytes[0]) {
        case IterMap::code: return decode<IterMap>(bytes, length, allocator);
        case mInt::code: return decode<mInt>(bytes, length, allocator);
        case MsgT::code: return decode<MsgT>(bytes, length, allocator);
        default: return nullptr;
    }
}

std::unique_ptr<MD_Message> MD_Message::createFromPB(unsigned char code) {
    return createFromPB(code, DEFAULT_ALLOCATOR);
}

std::unique_ptr<MD_Message> MD_Message::createFromPB(unsigned char code,
                                                     const Allocator& allocator) {
    switch (code) {
        case IterMap::code: return std::make_unique<IterMap>(allocator);
        case mInt::code: return std::make_unique<mInt>(allocator);
        case MsgT::code: return std::make_unique<MsgT>(allocator);
        default: return nullptr;
    }
}

// The cached code is fetched even when cached is false, so the first call of either kind fixes it.
// With cached false the file is then read anew, and a new code found there does not reach later
// cached calls.
std::unique_ptr<MD_Message> MD_Message::createPreferred(bool cached) {
    const unsigned char first = cached_preferred_code();
    return createFromPB(cached ? first : read_preferred_code());
}

bool MD_Message::get(std::uint16_t id, std::string& text) const {
    String view{};
    if (!get(id, view)) return false;
    text.assign(view.data, view.length);
    return true;
}

bool MD_Message::getString(std::uint16_t id, std::string& text) const {
    return get(id, text);
}

bool MD_Message::add(std::uint16_t id, const char* text) {
    String view{};
    return text_view(text, text == nullptr ? 0 : std::strlen(text), view) && add(id, view);
}

bool MD_Message::add(std::uint16_t id, const std::string& text) {
    String view{};
    return text_view(text.data(), text.size(), view) && add(id, view);
}

bool MD_Message::addString(std::uint16_t id, const char* text) {
    return add(id, text);
}

bool MD_Message::addString(std::uint16_t id, const std::string& text) {
    return add(id, text);
}

bool MD_Message::addString(std::uint16_t id, const char* data, std::uint16_t length) {
    String view{};
    return text_view(data, length, view) && add(id, view);
}

bool MD_Message::update(std::uint16_t id, const char* text) {
    String view{};
    return text_view(text, text == nullptr ? 0 : std::strlen(text), view) && update(id, view);
}

bool MD_Message::update(std::uint16_t id, const std::string& text) {
    String view{};
    return text_view(text.data(), text.size(), view) && update(id, view);
}

bool MD_Message::updateString(std::uint16_t id, const char* text) {
    return update(id, text);
}

bool MD_Message::updateString(std::uint16_t id, const std::string& text) {
    return update(id, text);
}

bool MD_Message::updateString(std::uint16_t id, const char* data, std::uint16_t length) {
    String view{};
    return text_view(data, length, view) && update(id, view);
}

namespace {

// Reads a field into a variant through the typed read of `T`.
template <typename T>
bool read_variant(const MD_Message& message, std::uint16_t id, MD_Variant& value) {
    T typed{};
    if (!message.get(id, typed)) return false;
    if constexpr (std::is_same_v<T, MD_Message::String>) {
        // A String only points at its characters, so the variant is given a string of its own.
        value = MD_Variant(std::string(typed.data, typed.length));
    } else if constexpr (std::is_same_v<T, MD_Message::Buffer>) {
        value = MD_Variant(BufferHolder(typed.length, typed.data));
    } else {
        value = MD_Variant(typed);
    }
    return true;
}

// Calls `use` with a default value of the C++ type that the typed interface has for `type`; false
// for a type that has none.
template <typename Use>
bool with_typed(std::uint8_t type, Use&& use) {
    // The value passed to use only carries a type; callers look at its decltype or overwrite it. A
    // new field type needs a case here, or variant calls will refuse it and copyMsg will skip it.
    switch (type) {
        case CHAR: return use(char{});
        case INT: return use(int{});
        case INT64: return use(std::int64_t{});
        case FLOAT: return use(float{});
        case DOUBLE: return use(double{});
        case STRING: return use(MD_Message::String{});
        case BUFFER: return use(MD_Message::Buffer{});
        case DATETIME: return use(MD_DateTime{});
        case EPOCH_NSEC: return use(MD_EpochNS{});
        default: return false;
    }
}

}  // namespace

bool MD_Message::get(std::uint16_t id, MD_Variant& value) const {
    const MD_FieldMap::Slot slot = m_dictionary->slot(id);
    if (!slot.known) return false;
    return with_typed(slot.type,
                      [&](auto typed) { return read_variant<decltype(typed)>(*this, id, value); });
}

namespace {

// Writes the value of a variant through `write`, which is the typed add or update.
template <typename Write>
bool write_variant(std::uint8_t type, const MD_Variant& value, Write&& write) {
    // No conversion takes place: an INT variant is refused for an INT64 field, even though the
    // number would fit.
    if (value.type() != type) return false;
    return with_typed(type, [&](auto typed) {
        using T = decltype(typed);
        if constexpr (std::is_same_v<T, MD_Message::String>) {
            // A named local, because the String below points into it until write returns.
            const auto text = value.get<std::string>();
            if (text.size() > longest_text) return false;
            return write(MD_Message::String{text.data(), static_cast<std::uint16_t>(text.size())});
        } else if constexpr (std::is_same_v<T, MD_Message::Buffer>) {
            const auto bytes = value.get<BufferHolder>();
            if (bytes.size() > longest_text) return false;
            return write(
                MD_Message::Buffer{bytes.data(), static_cast<std::uint16_t>(bytes.size())});
        } else {
            return write(value.get<T>());
        }
    });
}

}  // namespace

bool MD_Message::add(std::uint16_t id, const MD_Variant& value) {
    const MD_FieldMap::Slot slot = m_dictionary->slot(id);
    if (!slot.known) return false;
    // The lambda never receives an MD_Variant, so this calls a typed overload and does not come
    // back here.
    return write_variant(slot.type, value, [&](auto typed) { return add(id, typed); });
}

bool MD_Message::update(std::uint16_t id, const MD_Variant& value) {
    const MD_FieldMap::Slot slot = m_dictionary->slot(id);
    if (!slot.known) return false;
    return write_variant(slot.type, value, [&](auto typed) { return update(id, typed); });
}

void MD_Message::get_field_ids(std::vector<std::uint16_t>& ids) const {
    ids.clear();
    append_field_ids(ids);
}

// Swaps the buffer and the index together, since offsets fit only the buffer they were made for.
// The encodings have to match because the bytes would otherwise be read with the wrong layout. No
// field is copied.
bool MD_Message::swap(MD_Message& other) {
    if (encoding() != other.encoding()) return false;
    m_buffer.swap(other.m_buffer);
    m_index.swap(other.m_index);
    return true;
}

// Copies field by field through the typed calls, so the two messages may differ in encoding.
// Fields of this message that other lacks stay. A field that cannot be read or written is passed
// over without a report.
void MD_Message::copyMsg(const MD_Message& other) {
    std::vector<std::uint16_t> ids;
    other.get_field_ids(ids);
    for (const std::uint16_t id : ids) {
        const MD_FieldMap::Slot slot = m_dictionary->slot(id);
        if (!slot.known) continue;
        with_typed(slot.type, [&](auto typed) {
            if (!other.get(id, typed)) return false;
            return add(id, typed) || update(id, typed);
        });
    }
}

// Cuts the fields out of the buffer without the header and stores each offset relative to the
// first field. With fields at 4 and 20, first is 4 and the stored offsets are 0 and 16. Clearing
// comes before the early return, so an empty message gives an empty result and not an earlier one.
void MD_Message::encode_fields(EncodedFields& encoded) const {
    encoded.encoding = encoding();
    encoded.bytes.clear();
    encoded.fields.clear();
    std::vector<std::uint16_t> ids;
    get_field_ids(ids);
    if (ids.empty()) return;
    // The buffer holds nothing but the header before its first field.
    const std::uint32_t first = m_index->get(m_dictionary->slot(ids.front()));
    // This relies on the first id being the field with the lowest offset; otherwise bytes would be
    // lost and the subtraction below would wrap.
    encoded.bytes.assign(data() + first, data() + size());
    for (const std::uint16_t id : ids) {
        encoded.fields.emplace_back(id, m_index->get(m_dictionary->slot(id)) - first);
    }
}

// Appends all the fields in one copy, or none. The ids are all checked before the first byte is
// written, so a refusal leaves both buffer and index untouched.
bool MD_Message::append_encoded(const EncodedFields& encoded) {
    if (encoded.encoding != encoding()) return false;
    // Through locals, which the copy below cannot alias, so that they stay in registers.
    const MD_FieldMap& dictionary = *m_dictionary;
    for (const auto& [id, at] : encoded.fields) {
        const MD_FieldMap::Slot slot = dictionary.slot(id);
        if (!slot.known || m_index->get(slot) != 0) return false;
    }
    MsgData& buffer = *m_buffer;
    const std::size_t offset = buffer.size();
    const std::size_t length = encoded.bytes.size();
    // Offsets are 32-bit, so the end of the appended bytes has to fit as well.
    if (length > std::numeric_limits<std::uint32_t>::max() - offset) return false;
    if (length == 0) return true;

    std::memcpy(buffer.append(length), encoded.bytes.data(), length);
    Optimizer::Batch index(*m_index, encoded.fields.size());
    for (const auto& [id, at] : encoded.fields) {
        // Turns the relative offset into one for this buffer: 16, appended to a buffer of 40
        // bytes, becomes 56.
        index.set(dictionary.slot(id), static_cast<std::uint32_t>(offset + at));
    }
    return true;
}

void MD_Message::printError(std::uint16_t id, unsigned char type, std::uint64_t size) const {
    std::cerr << "  Field id:   " << id << '\n'
              << "  Field type: " << static_cast<unsigned int>(type) << '\n'
              << "  Field size: " << static_cast<std::uint32_t>(size) << '\n';
}

MD_Message::const_iterator MD_Message::begin() const {
    return const_iterator(*this);
}

MD_Message::const_iterator MD_Message::end() const {
    return const_iterator();
}

// Works on a snapshot of the ids, so fields added later are not visited. The end marker is pushed
// last and keeps m_ids from being empty even for an empty message.
MD_Message::const_iterator::const_iterator(const MD_Message& message) : m_message(&message) {
    message.get_field_ids(m_ids);
    m_ids.push_back(end_marker);
    read_current();
}

void MD_Message::const_iterator::read_current() {
    m_current.first = m_ids[m_position];
    // Reset first, so a failed read does not leave the previous field's value behind.
    m_current.second = MD_Variant();
    if (m_current.first != end_marker) m_message->get(m_current.first, m_current.second);
}

MD_Message::const_iterator& MD_Message::const_iterator::operator++() {
    if (m_position + 1 < m_ids.size()) {
        ++m_position;
        read_current();
    }
    return *this;
}

MD_Message::const_iterator MD_Message::const_iterator::operator++(int) {
    // This copies the whole id list as well, so the prefix form is cheaper in loops.
    const_iterator before = *this;
    ++*this;
    return before;
}

void detail::write_name(std::ostream& out, std::string_view name) {
    out << name;
    // A name of 5 characters gets 17 blanks; one of 22 or more gets none and is not cut.
    for (std::size_t i = name.size(); i < name_width; ++i) out.put(' ');
    out << " = ";
}

void detail::write_field(std::ostream& out, std::string_view name, const MD_Message& message,
                         std::uint16_t id) {
    MD_Variant value;
    message.get(id, value);
    write_name(out, name);
    out << value << '\n';
}

std::ostream& operator<<(std::ostream& out, const MD_Message& message) {
    const MD_FieldMap& dictionary = MD_FieldMap::instance();
    std::vector<std::uint16_t> ids;
    message.get_field_ids(ids);
    for (const std::uint16_t id : ids) {
        const auto record = dictionary.findById(id);
        const std::string name = record != dictionary.end() ? record->name : std::to_string(id);
        detail::write_field(out, name, message, id);
    }
    return out;
}

}  // namespace MD
