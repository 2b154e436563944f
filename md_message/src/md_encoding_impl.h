#pragma once

// The shared implementation of the three encodings. Each encoding's unit includes this after its
// `Layout` and instantiates `Encoding` once; nothing here calls a virtual function per field.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "md/md_encoding.h"
#include "md/md_fieldmap.h"

namespace MD::detail {

/// A value of one of the nine typed types, before an encoding lays it out.
struct Value {
    std::uint8_t type;
    std::uint64_t bits = 0;       ///< A number's bits, as the low bytes of little-endian order.
    const char* bytes = nullptr;  ///< A STRING's text or a BUFFER's bytes.
    std::uint32_t count = 0;      ///< Their number, without a STRING's NUL.
};

/// What an encoding reads from the start of one field.
struct Head {
    std::uint16_t id = 0;
    MD_FieldMap::Slot slot;
    std::uint8_t type = RAW;     ///< The type the encoding checks and reports.
    std::uint32_t value_at = 0;  ///< From the field's start.
    std::uint64_t length = 0;    ///< Of the value, as stored.
    std::uint64_t extent = 0;    ///< Of the whole field; beyond the buffer for one that is cut.
    bool good = false;           ///< Known, agreeing with the dictionary and wholly in the buffer.
};

/// The width of a number of each typed type; 0 for the others.
constexpr std::uint32_t scalar_width(std::uint8_t type) {
    switch (type) {
        case CHAR: return 1;
        case INT:
        case FLOAT: return 4;
        case INT64:
        case DOUBLE:
        case DATETIME:
        case EPOCH_NSEC: return 8;
        default: return 0;
    }
}

/// A number of `U`'s width from unaligned bytes, in little-endian (`Little`) or big-endian order.
template <typename U, bool Little>
U load_ordered(const unsigned char* bytes) {
    U value;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr ((std::endian::native == std::endian::little) != Little && sizeof(U) > 1) {
        if constexpr (sizeof(U) == 2) value = __builtin_bswap16(value);
        if constexpr (sizeof(U) == 4) value = __builtin_bswap32(value);
        if constexpr (sizeof(U) == 8) value = __builtin_bswap64(value);
    }
    return value;
}

/// The `width` bytes as an unsigned number; a width of 1, 2, 4 or 8 is one load.
template <bool Little>
std::uint64_t load_number(const unsigned char* bytes, std::uint32_t width) {
    switch (width) {
        case 1: return bytes[0];
        case 2: return load_ordered<std::uint16_t, Little>(bytes);
        case 4: return load_ordered<std::uint32_t, Little>(bytes);
        case 8: return load_ordered<std::uint64_t, Little>(bytes);
        default: break;
    }
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < width; ++i) {
        value = value << 8 | bytes[Little ? width - 1 - i : i];
    }
    return value;
}

inline std::uint64_t load_le(const unsigned char* bytes, std::uint32_t width) {
    return load_number<true>(bytes, width);
}

inline std::uint64_t load_be(const unsigned char* bytes, std::uint32_t width) {
    return load_number<false>(bytes, width);
}

inline void store_le(unsigned char* bytes, std::uint64_t value, std::uint32_t width) {
    for (std::uint32_t i = 0; i < width; ++i, value >>= 8)
        bytes[i] = static_cast<unsigned char>(value);
}

inline void store_be(unsigned char* bytes, std::uint64_t value, std::uint32_t width) {
    for (std::uint32_t i = width; i-- > 0; value >>= 8)
        bytes[i] = static_cast<unsigned char>(value);
}

inline std::uint16_t load_le16(const unsigned char* bytes) {
    return load_ordered<std::uint16_t, true>(bytes);
}

inline std::uint32_t load_le32(const unsigned char* bytes) {
    return load_ordered<std::uint32_t, true>(bytes);
}

inline std::uint16_t load_be16(const unsigned char* bytes) {
    return load_ordered<std::uint16_t, false>(bytes);
}

inline std::uint32_t load_be32(const unsigned char* bytes) {
    return load_ordered<std::uint32_t, false>(bytes);
}

/// Bad fields that each encoding has reported in this process's life. Reports stop after 101.
class BadFieldReports {
public:
    /// True, and counted, while reports are still due.
    bool admit() {
        int seen = m_count.load(std::memory_order_relaxed);
        while (seen <= last_reported &&
               !m_count.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
        }
        return seen <= last_reported;
    }
    bool due() const { return m_count.load(std::memory_order_relaxed) <= last_reported; }

private:
    static constexpr int last_reported = 100;
    std::atomic<int> m_count{0};
};

template <typename T>
constexpr std::uint8_t type_of = RAW;
template <>
inline constexpr std::uint8_t type_of<char> = CHAR;
template <>
inline constexpr std::uint8_t type_of<int> = INT;
template <>
inline constexpr std::uint8_t type_of<std::int64_t> = INT64;
template <>
inline constexpr std::uint8_t type_of<float> = FLOAT;
template <>
inline constexpr std::uint8_t type_of<double> = DOUBLE;
template <>
inline constexpr std::uint8_t type_of<MD_Message::String> = STRING;
template <>
inline constexpr std::uint8_t type_of<MD_Message::Buffer> = BUFFER;
template <>
inline constexpr std::uint8_t type_of<MD_DateTime> = DATETIME;
template <>
inline constexpr std::uint8_t type_of<MD_EpochNS> = EPOCH_NSEC;

inline Value value_of(char value) {
    return {CHAR, static_cast<unsigned char>(value)};
}
inline Value value_of(int value) {
    return {INT, static_cast<std::uint32_t>(value)};
}
inline Value value_of(std::int64_t value) {
    return {INT64, static_cast<std::uint64_t>(value)};
}
inline Value value_of(float value) {
    return {FLOAT, std::bit_cast<std::uint32_t>(value)};
}
inline Value value_of(double value) {
    return {DOUBLE, std::bit_cast<std::uint64_t>(value)};
}
inline Value value_of(MD_EpochNS value) {
    return {EPOCH_NSEC, value.get()};
}
inline Value value_of(MD_DateTime value) {
    unsigned char packed[8];
    MD_DateTime::serialize(reinterpret_cast<char*>(packed), value);
    return {DATETIME, load_le(packed, 8)};
}
inline Value value_of(MD_Message::String value) {
    return {STRING, 0, value.data, value.length};
}
inline Value value_of(MD_Message::Buffer value) {
    return {BUFFER, 0, value.data, value.length};
}

inline void assign(char& value, std::uint64_t bits) {
    value = static_cast<char>(bits);
}
inline void assign(int& value, std::uint64_t bits) {
    value = static_cast<int>(static_cast<std::uint32_t>(bits));
}
inline void assign(std::int64_t& value, std::uint64_t bits) {
    value = static_cast<std::int64_t>(bits);
}
inline void assign(float& value, std::uint64_t bits) {
    value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
}
inline void assign(double& value, std::uint64_t bits) {
    value = std::bit_cast<double>(bits);
}
inline void assign(MD_EpochNS& value, std::uint64_t bits) {
    value.set(bits);
}
inline void assign(MD_DateTime& value, std::uint64_t bits) {
    unsigned char packed[8];
    store_le(packed, bits, 8);
    MD_DateTime::deserialize(value, reinterpret_cast<const char*>(packed));
}

// The longest STRING or BUFFER that the 16-bit views can show.
constexpr std::uint64_t longest_view = std::numeric_limits<std::uint16_t>::max();

/// The number of value bytes that `Layout` stores for the value, written in place of one that is
/// present or appended.
template <typename Layout>
std::uint64_t stored_length(const Value& value, bool in_place) {
    switch (value.type) {
        case STRING: return std::uint64_t{value.count} + 1;
        case BUFFER: return value.count;
        default: return Layout::number_length(value.type, value.bits, in_place);
    }
}

template <typename Layout>
void store_value(unsigned char* stored, const Value& value, std::uint32_t length) {
    if (value.type == STRING || value.type == BUFFER) {
        if (value.count != 0) std::memcpy(stored, value.bytes, value.count);
        if (value.type == STRING) stored[value.count] = '\0';
    } else {
        Layout::write_number(stored, value.type, value.bits, length);
    }
}

/// A stored value of `T`'s type as a typed read gives it; false where the read must refuse it.
template <typename Layout, typename T>
bool take_value(const unsigned char* stored, std::uint64_t length, T& value) {
    constexpr std::uint8_t type = type_of<T>;
    if constexpr (type == STRING) {
        // The view leaves out the NUL, so there must be one to leave out.
        if (length == 0 || length - 1 > longest_view) return false;
        value = {reinterpret_cast<const char*>(stored), static_cast<std::uint16_t>(length - 1)};
    } else if constexpr (type == BUFFER) {
        if (length > longest_view) return false;
        value = {reinterpret_cast<const char*>(stored), static_cast<std::uint16_t>(length)};
    } else {
        std::uint64_t bits = 0;
        if (!Layout::read_number(type, stored, length, bits)) return false;
        assign(value, bits);
    }
    return true;
}

/// The dictionary's entry for the field at `field`: looked up by the id it holds, or, where the
/// caller has looked that id up already, the entry it found. A field that the index lists holds
/// the id that it is listed under, so a read need not wait a second time for the dictionary.
template <typename Layout>
MD_FieldMap::Slot slot_of(const unsigned char* field, const MD_FieldMap& dictionary) {
    return dictionary.slot(Layout::id_of(field));
}
template <typename Layout>
MD_FieldMap::Slot slot_of(const unsigned char*, MD_FieldMap::Slot slot) {
    return slot;
}

/// Reads the head of a field cut short from a copy padded with zeros, never past the buffer's end.
/// Out of line, as only a message's last field can be cut: the copy would slow every loop down.
template <typename Layout, typename Lookup>
[[gnu::noinline]] Head read_cut_head(const unsigned char* field, std::size_t available,
                                     const Lookup& lookup) {
    unsigned char padded[Layout::peek_size] = {};
    std::memcpy(padded, field, available);
    return Layout::head(padded, available, slot_of<Layout>(padded, lookup));
}

/// The head of the field at `field`, of which `available` bytes lie in the buffer, with its
/// dictionary entry found through `lookup` (the dictionary, or the entry itself). The layout
/// reads its first `Layout::peek_size` bytes, whatever the field's extent. Inlined into each
/// caller, as every typed read goes through it and the call would cost as much as the work.
template <typename Layout, typename Lookup>
[[gnu::always_inline]] inline Head read_head(const unsigned char* field, std::size_t available,
                                             const Lookup& lookup) {
    if (available >= Layout::peek_size) {
        return Layout::head(field, available, slot_of<Layout>(field, lookup));
    }
    return read_cut_head<Layout>(field, available, lookup);
}

}  // namespace MD::detail

namespace MD {

template <typename Self>
Encoding<Self>::Encoding(const Allocator& allocator) : MD_Message(allocator) {
    reset();
}

template <typename Self>
void Encoding<Self>::reset() {
    if (m_buffer->capacity() < MsgData::growth_step) m_buffer->reserve(MsgData::growth_step);
    m_buffer->resize(Layout::header_size);
    Layout::write_header(m_buffer->begin());
    m_index->clear();
}

template <typename Self>
unsigned char Encoding<Self>::encoding() const {
    return Layout::code;
}

template <typename Self>
const char* Encoding<Self>::get_raw(std::uint16_t id, unsigned char& type,
                                    unsigned int& size) const {
    const MD_FieldMap::Slot slot = m_dictionary->slot(id);
    const std::uint32_t offset = m_index->get(slot);
    if (offset == 0) return nullptr;
    const detail::Head head =
        detail::read_head<Layout>(m_buffer->begin() + offset, m_buffer->size() - offset, slot);
    type = head.type;
    size = static_cast<unsigned int>(head.length);
    return reinterpret_cast<const char*>(m_buffer->begin() + offset + head.value_at);
}

template <typename Self>
std::unique_ptr<MD_Message> Encoding<Self>::create_empty() const {
    return std::make_unique<Self>();
}

template <typename Self>
std::unique_ptr<MD_Message> Encoding<Self>::clone() const {
    auto copy = std::make_unique<Self>();
    copy->m_buffer->assign(m_buffer->begin(), m_buffer->size());
    *copy->m_index = *m_index;
    return copy;
}

template <typename Self>
std::unique_ptr<MD_Message> Encoding<Self>::move_out() {
    auto taker = std::make_unique<Self>();
    taker->m_buffer.swap(m_buffer);
    taker->m_index.swap(m_index);
    reset();
    return taker;
}

template <typename Self>
template <typename T>
bool Encoding<Self>::read(std::uint16_t id, T& value) const {
    constexpr std::uint8_t type = detail::type_of<T>;
    const MD_FieldMap::Slot slot = m_dictionary->slot(id);
    const std::uint32_t offset = m_index->get(slot);
    if (offset == 0) return false;
    // Nearly every read asks for the type that the dictionary gives the field, and finds it whole:
    // knowing its type, the compiler folds the layout's reading of the head to that type's. Any
    // other read goes out of line, so that this path keeps no registers for it.
    const unsigned char* const field = m_buffer->begin() + offset;
    const std::size_t available = m_buffer->size() - offset;
    if (slot.type == type && available >= Layout::peek_size) {
        const detail::Head head = Layout::head(field, available, slot);
        if (head.type == type && head.good &&
            detail::take_value<Layout>(field + head.value_at, head.length, value)) {
            return true;
        }
    }
    return read_listed(id, slot, offset, value);
}

template <typename Self>
template <typename T>
bool Encoding<Self>::read_listed(std::uint16_t id, MD_FieldMap::Slot slot, std::uint32_t offset,
                                 T& value) const {
    constexpr std::uint8_t type = detail::type_of<T>;
    const unsigned char* field = m_buffer->begin() + offset;
    const detail::Head head = detail::read_head<Layout>(field, m_buffer->size() - offset, slot);
    if (head.type != type || !head.good ||
        !detail::take_value<Layout>(field + head.value_at, head.length, value)) {
        return refuse(Layout::get_text, id, head.type, head.length);
    }
    return true;
}

template <typename Self>
bool Encoding<Self>::write(std::uint16_t id, const detail::Value& value, bool replace) {
    if (value.bytes == nullptr && value.count != 0) return false;

    // A view into this message would move or vanish under the change; write a copy of it.
    const auto first = reinterpret_cast<std::uintptr_t>(m_buffer->begin());
    const auto at = reinterpret_cast<std::uintptr_t>(value.bytes);
    if (value.bytes != nullptr && at >= first && at < first + m_buffer->capacity()) {
        const std::string copy(value.bytes, value.count);
        detail::Value copied = value;
        copied.bytes = copy.data();
        return write(id, copied, replace);
    }

    const MD_FieldMap::Slot slot = m_dictionary->slot(id);
    const std::uint32_t offset = m_index->get(slot);
    if (offset == 0) return append(id, value);
    if (!replace) return false;

    unsigned char* field = m_buffer->begin() + offset;
    const detail::Head head = detail::read_head<Layout>(field, m_buffer->size() - offset, slot);
    const std::uint64_t length = detail::stored_length<Layout>(value, false);
    if (head.type != value.type) {
        return refuse(Layout::update_text, id,
                      Layout::update_reports_value_type ? value.type : head.type, length);
    }
    const std::uint64_t in_place = detail::stored_length<Layout>(value, true);
    if (head.length == in_place) {
        detail::store_value<Layout>(field + head.value_at, value,
                                    static_cast<std::uint32_t>(in_place));
        return true;
    }

    // Refuse before the old field is gone, and make room first, so that nothing fails after.
    if (!admit(slot, id, value)) return false;
    m_buffer->reserve(m_buffer->size() + Layout::head_size(value.type) + length);
    m_index->erase(slot);
    retain(offset, &offset, 1);
    return append(id, value);
}

template <typename Self>
bool Encoding<Self>::admit(MD_FieldMap::Slot slot, std::uint16_t id,
                           const detail::Value& value) const {
    const std::uint64_t length = detail::stored_length<Layout>(value, false);
    if (!slot.known || slot.type != value.type) {
        return refuse(Layout::add_text, id, value.type, length);
    }
    if (length > Layout::longest(value.type)) {
        std::cerr << Layout::prefix << "Attempting to ADD field of length " << length
                  << " which is > max length " << Layout::longest(value.type) << '\n';
        return false;
    }
    const std::uint64_t extent = Layout::head_size(value.type) + length;
    return m_buffer->size() + extent <= std::numeric_limits<std::uint32_t>::max();
}

template <typename Self>
bool Encoding<Self>::append(std::uint16_t id, const detail::Value& value) {
    const MD_FieldMap::Slot slot = m_dictionary->slot(id);
    if (!admit(slot, id, value)) return false;
    const auto length = static_cast<std::uint32_t>(detail::stored_length<Layout>(value, false));
    const std::size_t offset = m_buffer->size();
    unsigned char* field = m_buffer->append(Layout::head_size(value.type) + length);
    Layout::write_head(field, id, value.type, length);
    detail::store_value<Layout>(field + Layout::head_size(value.type), value, length);
    m_index->set(slot, static_cast<std::uint32_t>(offset));
    return true;
}

template <typename Self>
bool Encoding<Self>::refuse(const char* text, std::uint16_t id, unsigned char type,
                            std::uint64_t size) const {
    if (text == nullptr) return false;
    std::cerr << Layout::prefix << text << '\n';
    printError(id, type, size);
    return false;
}

template <typename Self>
void Encoding<Self>::retain(std::uint32_t from, const std::uint32_t* dropped,
                            std::size_t dropped_count, const unsigned char* copied) {
    if (index_from(from, dropped, dropped_count, copied) && Layout::bad_fields.due()) {
        std::cerr << "Remainder of message after stripping fields:" << '\n'
                  << "  " << *this << '\n';
    }
}

template <typename Self>
bool Encoding<Self>::index_from(std::uint32_t from, const std::uint32_t* dropped,
                                std::size_t dropped_count, const unsigned char* copied) {
    unsigned char* const bytes = m_buffer->begin();
    const std::size_t end = m_buffer->size();
    if (from >= end) return false;
    const MD_FieldMap& dictionary = *m_dictionary;
    // Only a whole, sound field is listed, and none takes fewer bytes than the smallest.
    Optimizer::Batch index(*m_index, (end - from) / Layout::smallest_field);
    std::size_t at = from;

    // A received message is nearly always sound: index it without the bookkeeping of gaps, and
    // without a call, so that the compiler keeps the tables in registers. A field near the end,
    // which may be cut short, is left to the loop below. The bytes just copied from are in the
    // cache already, where the copy's own may still be on their way.
    if (dropped_count == 0) {
        const unsigned char* const heads = copied != nullptr ? copied : bytes;
        while (end - at >= Layout::peek_size) {
            const unsigned char* const field = heads + at;
            const detail::Head head =
                Layout::head(field, end - at, detail::slot_of<Layout>(field, dictionary));
            if (!head.good) break;
            index.set(head.slot, static_cast<std::uint32_t>(at));
            at += static_cast<std::size_t>(head.extent);
        }
    }

    const std::uint32_t* const dropped_end = dropped + dropped_count;
    std::size_t gap = 0;   // Bytes dropped so far.
    std::size_t run = at;  // Start of the kept bytes that are still to move down by `gap`.
    bool stripped = false;
    while (at < end) {
        const detail::Head head = detail::read_head<Layout>(bytes + at, end - at, dictionary);
        const auto extent =
            static_cast<std::size_t>(std::min<std::uint64_t>(head.extent, end - at));
        bool keep = head.good;
        if (!keep) {
            stripped = true;
            report_bad_field(head);
        } else if (dropped != dropped_end && *dropped == at) {
            keep = false;
            ++dropped;
        }
        if (keep) {
            index.set(head.slot, static_cast<std::uint32_t>(at - gap));
        } else {
            if (gap != 0) std::memmove(bytes + run - gap, bytes + run, at - run);
            gap += extent;
            run = at + extent;
        }
        at += extent;
    }
    if (gap != 0) {
        std::memmove(bytes + run - gap, bytes + run, end - run);
        m_buffer->resize(end - gap);
    }
    return stripped;
}

template <typename Self>
void Encoding<Self>::report_bad_field(const detail::Head& head) const {
    if (!Layout::bad_fields.admit()) return;
    std::cerr << "Error: Bad Field on wire!  Skipping!" << '\n';
    printError(head.id, head.type, head.length);
}

template <typename Self>
bool Encoding<Self>::erase(std::uint16_t id) {
    if (empty()) return false;
    const MD_FieldMap::Slot slot = m_dictionary->slot(id);
    const std::uint32_t offset = m_index->get(slot);
    if (offset == 0) return false;
    m_index->erase(slot);
    retain(offset, &offset, 1);
    return true;
}

template <typename Self>
template <typename Ids>
bool Encoding<Self>::erase_listed(const Ids& ids) {
    if (empty()) return false;
    if (ids.empty()) return true;
    std::vector<std::uint32_t> offsets;
    offsets.reserve(ids.size());
    for (const std::uint16_t id : ids) {
        const std::uint32_t offset = m_index->get(m_dictionary->slot(id));
        if (offset != 0) offsets.push_back(offset);
    }
    if (offsets.empty()) return false;
    const bool all_present = offsets.size() == ids.size();
    for (const std::uint16_t id : ids) m_index->erase(m_dictionary->slot(id));
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    retain(offsets.front(), offsets.data(), offsets.size());
    return all_present;
}

template <typename Self>
bool Encoding<Self>::erase(const std::vector<std::uint16_t>& ids) {
    return erase_listed(ids);
}

template <typename Self>
bool Encoding<Self>::erase(const std::set<std::uint16_t>& ids) {
    return erase_listed(ids);
}

template <typename Self>
void Encoding<Self>::clear() {
    if (m_buffer->capacity() < MsgData::growth_step) m_buffer->reserve(MsgData::growth_step);
    m_buffer->resize(Layout::header_size);
    m_index->clear();
}

template <typename Self>
bool Encoding<Self>::empty() const {
    return m_buffer->size() <= Layout::header_size;
}

template <typename Self>
bool Encoding<Self>::has(std::uint16_t id) const {
    return m_index->get(m_dictionary->slot(id)) != 0;
}

template <typename Self>
const unsigned char* Encoding<Self>::data() const {
    return m_buffer->begin();
}

template <typename Self>
bool Encoding<Self>::setBytes(const unsigned char* bytes, unsigned int length) {
    if (bytes == nullptr || length < Layout::header_size) return false;
    const auto first = reinterpret_cast<std::uintptr_t>(m_buffer->begin());
    const auto at = reinterpret_cast<std::uintptr_t>(bytes);
    const bool own = at >= first && at < first + m_buffer->capacity();
    m_buffer->assign(bytes, length);
    m_index->clear_fields();
    // Bytes of this buffer's own may have moved within it.
    retain(Layout::header_size, nullptr, 0, own ? nullptr : bytes);
    return true;
}

template <typename Self>
unsigned int Encoding<Self>::size() const {
    return static_cast<unsigned int>(m_buffer->size());
}

template <typename Self>
void Encoding<Self>::append_field_ids(std::vector<std::uint16_t>& ids) const {
    const unsigned char* const bytes = m_buffer->begin();
    const std::size_t end = m_buffer->size();
    for (std::size_t at = Layout::header_size; at < end;) {
        const detail::Head head = detail::read_head<Layout>(bytes + at, end - at, *m_dictionary);
        ids.push_back(head.id);
        if (head.extent > end - at) break;
        at += static_cast<std::size_t>(head.extent);
    }
}

// The typed operations, one line each: the layout decides everything else.
// NOLINTBEGIN(bugprone-macro-parentheses): T names a type.
#define MD_ENCODING_TYPED(T)                                     \
    template <typename Self>                                     \
    bool Encoding<Self>::get(std::uint16_t id, T& value) const { \
        return read(id, value);                                  \
    }                                                            \
    template <typename Self>                                     \
    bool Encoding<Self>::add(std::uint16_t id, T value) {        \
        return write(id, detail::value_of(value), false);        \
    }                                                            \
    template <typename Self>                                     \
    bool Encoding<Self>::update(std::uint16_t id, T value) {     \
        return write(id, detail::value_of(value), true);         \
    }

MD_ENCODING_TYPED(char)
MD_ENCODING_TYPED(int)
MD_ENCODING_TYPED(std::int64_t)
MD_ENCODING_TYPED(float)
MD_ENCODING_TYPED(double)
MD_ENCODING_TYPED(MD_Message::String)
MD_ENCODING_TYPED(MD_Message::Buffer)
MD_ENCODING_TYPED(MD_DateTime)
MD_ENCODING_TYPED(MD_EpochNS)

#undef MD_ENCODING_TYPED
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace MD
