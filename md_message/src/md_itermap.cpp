#include "md/md_itermap.h"

#include "md_encoding_impl.h"

namespace MD::detail {

/// The one type code without a name that has a fixed size: 4 bytes.
constexpr std::uint8_t unnamed_type = 15;

// Fields carry no type; the dictionary gives it, and with it the size of every value but a STRING's
// and a BUFFER's, which have a length of their own.
template <>
struct Layout<IterMap> {
    static constexpr unsigned char code = IterMap::code;
    static constexpr std::uint32_t header_size = 1;

    static constexpr const char* prefix = "IterMap Error: ";
    static constexpr const char* get_text =
        "Attempting to GET a field of incorrect type OR overflow error";
    static constexpr const char* add_text = "Attempting to ADD a field with incorrect id or type";
    static constexpr const char* update_text = "Attempting to UPDATE a field with incorrect type";
    static constexpr bool update_reports_value_type = false;
    static inline BadFieldReports bad_fields;

    static constexpr std::uint32_t id_size = 2;
    /// The bytes of a field that `head` reads: the id and the longest length.
    static constexpr std::uint32_t peek_size = id_size + 4;
    /// The fewest bytes a sound field takes: the id alone, for a type without a size or a length.
    static constexpr std::uint32_t smallest_field = id_size;

    /// The value size of each type that has a fixed one; 0 for the others. The next field's
    /// position depends on it: read from a table, it would wait for the dictionary at every field,
    /// while a branch lets the processor guess it and run ahead. `fixed` keeps the compiler from
    /// folding the branches back into a table.
    static std::uint32_t size_of(std::uint8_t type) {
        switch (type) {
            case CHAR: return fixed(1);
            case SHORT: return fixed(2);
            case INT:
            case FLOAT:
            case DATE:
            case TIME:
            case unnamed_type:
            case UINT:
            case LONG_INT:
            case ULONG_INT: return fixed(4);
            case DOUBLE:
            case INT64:
            case DATETIME:
            case EPOCH_NSEC: return fixed(8);
            case FRACTION: return fixed(12);
            default: return 0;
        }
    }

    static std::uint32_t fixed(std::uint32_t size) {
        asm("" : "+r"(size));
        return size;
    }

    static void write_header(unsigned char* bytes) { bytes[0] = code; }

    /// The STRING's 16-bit length counts its NUL.
    static std::uint64_t longest(std::uint8_t type) {
        return type == STRING ? std::numeric_limits<std::uint16_t>::max()
                              : std::numeric_limits<std::uint32_t>::max();
    }

    static std::uint32_t length_size(std::uint8_t type) {
        return type == STRING ? 2 : type == BUFFER ? 4 : 0;
    }

    static std::uint32_t head_size(std::uint8_t type) { return id_size + length_size(type); }

    static std::uint64_t number_length(std::uint8_t type, std::uint64_t, bool) {
        return scalar_width(type);
    }

    static void write_head(unsigned char* field, std::uint16_t id, std::uint8_t type,
                           std::uint32_t length) {
        store_le(field, id, id_size);
        store_le(field + id_size, length, length_size(type));
    }

    static void write_number(unsigned char* stored, std::uint8_t type, std::uint64_t bits,
                             std::uint32_t) {
        store_le(stored, bits, scalar_width(type));
    }

    static bool read_number(std::uint8_t type, const unsigned char* stored, std::uint64_t length,
                            std::uint64_t& bits) {
        if (length < scalar_width(type)) return false;
        bits = load_le(stored, scalar_width(type));
        return true;
    }

    static std::uint16_t id_of(const unsigned char* field) { return load_le16(field); }

    /// `slot` is the dictionary's entry for the field's id.
    static Head head(const unsigned char* field, std::size_t available, MD_FieldMap::Slot slot) {
        const unsigned char* bytes = field;
        Head head;
        head.id = id_of(bytes);
        head.slot = slot;
        if (!head.slot.known) {
            // Only the id can be trusted, so only the id goes.
            head.extent = id_size;
            return head;
        }
        head.type = head.slot.type;
        switch (head.type) {
            case STRING:
                head.value_at = id_size + 2;
                head.length = load_le16(bytes + id_size);
                break;
            case BUFFER:
                head.value_at = id_size + 4;
                head.length = load_le32(bytes + id_size);
                break;
            default:
                head.value_at = id_size;
                head.length = size_of(head.type);
                break;
        }
        head.extent = head.value_at + head.length;
        head.good = head.extent <= available;
        return head;
    }
};

}  // namespace MD::detail

namespace MD {

template class Encoding<IterMap>;

IterMap::IterMap(const Allocator& allocator) : Encoding(allocator) {}

namespace {

using IterMapLayout = detail::Layout<IterMap>;

// A field view knows no buffer end; it stands for a field that the message has checked, so its
// length bytes are there to read.
std::uint64_t stored_length(const unsigned char* field, std::uint8_t type) {
    const std::uint32_t length_bytes = IterMapLayout::length_size(type);
    return length_bytes != 0 ? detail::load_le(field + IterMapLayout::id_size, length_bytes)
                             : IterMapLayout::size_of(type);
}

}  // namespace

std::uint16_t IterMap::Field::id() const {
    return static_cast<std::uint16_t>(detail::load_le(m_start, IterMapLayout::id_size));
}

unsigned char IterMap::Field::type() const {
    const MD_FieldMap::Slot slot = MD_FieldMap::instance().slot(id());
    return slot.known ? slot.type : std::uint8_t{RAW};
}

const char* IterMap::Field::data_ptr() const {
    return reinterpret_cast<const char*>(m_start + IterMapLayout::head_size(type()));
}

unsigned int IterMap::Field::size() const {
    return static_cast<unsigned int>(stored_length(m_start, type()));
}

namespace {

template <typename T>
T number(const IterMap::Field& field) {
    if (field.type() != detail::type_of<T>) return T{};
    T value{};
    detail::assign(value, detail::load_le(reinterpret_cast<const unsigned char*>(field.data_ptr()),
                                          detail::scalar_width(detail::type_of<T>)));
    return value;
}

}  // namespace

IterMap::Field::operator char() const {
    return number<char>(*this);
}
IterMap::Field::operator int() const {
    return number<int>(*this);
}
IterMap::Field::operator std::int64_t() const {
    return number<std::int64_t>(*this);
}
IterMap::Field::operator float() const {
    return number<float>(*this);
}
IterMap::Field::operator double() const {
    return number<double>(*this);
}
IterMap::Field::operator MD_EpochNS() const {
    return number<MD_EpochNS>(*this);
}

IterMap::Field::operator String() const {
    const std::uint64_t length = size();
    if (type() != STRING || length == 0 || length - 1 > detail::longest_view) return {"", 0};
    return {data_ptr(), static_cast<std::uint16_t>(length - 1)};
}

IterMap::Field::operator Buffer() const {
    const std::uint64_t length = size();
    if (type() != BUFFER || length > detail::longest_view) return {"", 0};
    return {data_ptr(), static_cast<std::uint16_t>(length)};
}

}  // namespace MD
