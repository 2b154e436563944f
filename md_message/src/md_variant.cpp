/*
 * Gives a variant value its type code, an ordering and a printed form, and manages the byte copies
 * it may hold. All three operations visit the held alternative, so a new alternative needs a place
 * in each of them. The ordering looks at the alternative first and compares values only when both
 * sides hold the same one. Text and bytes are printed up to their first NUL, through one shared
 * helper.
 */
#include "md/md_variant.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string_view>

#include "md/md_fracker.h"

namespace MD {

namespace {

/// The value of a packed date and time, for ordering.
std::uint64_t packed(const MD_DateTime& value) {
    // The serialized bytes are copied into the integer with memcpy, which needs no alignment and
    // breaks no aliasing rule.
    char bytes[sizeof(std::uint64_t)];
    MD_DateTime::serialize(bytes, value);
    std::uint64_t result;
    std::memcpy(&result, bytes, sizeof result);
    return result;
}

/// Text up to its first NUL.
std::string_view up_to_nul(const char* text, std::size_t length) {
    // Four bytes "AB\0C" give "AB"; with no NUL the whole length is kept, so unterminated text is
    // not read past its end.
    const void* nul = std::memchr(text, '\0', length);
    return {text, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : length};
}

}  // namespace

BufferHolder::BufferHolder(unsigned int size, const void* source) {
    if (size == 0 || source == nullptr) return;
    m_bytes.reset(static_cast<char*>(std::malloc(size)));
    if (!m_bytes) {
        std::cerr << "BufferHolder::BufferHolder - unable to make allocation of size " << size
                  << std::endl;
        return;
    }
    // The size is set only after the copy, so an early return does not leave a size without bytes
    // behind it.
    std::memcpy(m_bytes.get(), source, size);
    m_size = size;
}

// The argument is already a copy or a moved value, so swapping cannot fail, self-assignment works,
// and the old bytes go when the argument dies.
BufferHolder& BufferHolder::operator=(BufferHolder other) noexcept {
    std::swap(m_size, other.m_size);
    std::swap(m_bytes, other.m_bytes);
    return *this;
}

// The map is moved into shared, constant storage, so copies of the variant share one map and none
// can change it.
MD_Variant::MD_Variant(Map value)
    : m_value(std::in_place_type<SharedMap>, std::make_shared<const Map>(std::move(value))) {}

int MD_Variant::type() const {
    struct Kind {
        int operator()(std::monostate) const { return empty_kind; }
        int operator()(char) const { return CHAR; }
        int operator()(int) const { return INT; }
        int operator()(short) const { return SHORT; }
        int operator()(float) const { return FLOAT; }
        int operator()(double) const { return DOUBLE; }
        int operator()(unsigned int) const { return UINT; }
        int operator()(std::uint64_t) const { return ULONG_INT; }
        int operator()(std::int64_t) const { return INT64; }
        int operator()(const MD_EpochNS&) const { return EPOCH_NSEC; }
        int operator()(const std::string&) const { return STRING; }
        int operator()(const BufferHolder&) const { return BUFFER; }
        int operator()(const MD_DateTime&) const { return DATETIME; }
        int operator()(const SharedMap&) const { return map_kind; }
    };
    return std::visit(Kind{}, m_value);
}

bool MD_Variant::operator<(const MD_Variant& other) const {
    // Values of different alternatives are ranked by type code alone: an int 9 and a double 1.0
    // are not compared as numbers.
    if (m_value.index() != other.m_value.index()) return type() < other.type();
    return std::visit(
        [&other](const auto& mine) -> bool {
            using T = std::decay_t<decltype(mine)>;
            // The indexes are equal here, so this get cannot throw.
            const T& theirs = std::get<T>(other.m_value);
            if constexpr (std::is_same_v<T, std::monostate>) {
                return false;
            } else if constexpr (std::is_same_v<T, BufferHolder>) {
                // Bytes are compared in order, and a buffer that is a prefix of another sorts
                // first.
                return std::lexicographical_compare(mine.data(), mine.data() + mine.size(),
                                                    theirs.data(), theirs.data() + theirs.size());
            } else if constexpr (std::is_same_v<T, MD_DateTime>) {
                return packed(mine) < packed(theirs);
            } else if constexpr (std::is_same_v<T, SharedMap>) {
                // Dereferencing compares the maps' contents; comparing the shared pointers would
                // order them by address.
                return *mine < *theirs;
            } else {
                return mine < theirs;
            }
        },
        m_value);
}

std::ostream& operator<<(std::ostream& out, const MD_Variant& value) {
    std::visit(
        [&out](const auto& held) {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out << "<VARIANT>";
            } else if constexpr (std::is_same_v<T, double>) {
                out << frac_double_to_string(held);
            } else if constexpr (std::is_same_v<T, MD_EpochNS>) {
                out << held.get();
            } else if constexpr (std::is_same_v<T, std::string>) {
                out << up_to_nul(held.data(), held.size());
            } else if constexpr (std::is_same_v<T, BufferHolder>) {
                // An empty buffer prints a marker, while one that starts with a NUL prints
                // nothing.
                if (held.size() == 0) {
                    out << "<BUFFER>";
                } else {
                    out << up_to_nul(held.data(), held.size());
                }
            } else if constexpr (std::is_same_v<T, MD_Variant::SharedMap>) {
                out << "<MAP>";
            } else {
                out << held;
            }
        },
        value.m_value);
    return out;
}

}  // namespace MD
