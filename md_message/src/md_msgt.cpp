#include "md/md_msgt.h"

#include "md_encoding_impl.h"

namespace MD::detail {

// Fields carry their own type and a 32-bit length, so every one is checked against the dictionary.
// Numbers are big-endian, but for the packed date and time and the nanosecond time stamp.
template <>
struct Layout<MsgT> {
    static constexpr unsigned char code = MsgT::code;
    static constexpr std::uint32_t header_size = 4;

    static constexpr const char* prefix = "MsgT Error: ";
    static constexpr const char* get_text = "Attempting to GET a field of incorrect type!";
    static constexpr const char* add_text = "Attempting to ADD a field with incorrect id or type!";
    static constexpr const char* update_text =
        "Attempting to UPDATE a field with an incorrect type!";
    static constexpr bool update_reports_value_type = false;
    static inline BadFieldReports bad_fields;

    static constexpr std::uint32_t field_head_size = 8;
    /// The bytes of a field that `head` reads.
    static constexpr std::uint32_t peek_size = field_head_size;
    /// The fewest bytes a sound field takes: a head with a length of 0.
    static constexpr std::uint32_t smallest_field = field_head_size;

    static void write_header(unsigned char* bytes) { std::memcpy(bytes, "TOV1", header_size); }

    static std::uint64_t longest(std::uint8_t) { return std::numeric_limits<std::uint32_t>::max(); }

    static std::uint32_t head_size(std::uint8_t) { return field_head_size; }

    static std::uint64_t number_length(std::uint8_t type, std::uint64_t, bool) {
        return scalar_width(type);
    }

    static bool little_endian(std::uint8_t type) { return type == DATETIME || type == EPOCH_NSEC; }

    static void write_head(unsigned char* field, std::uint16_t id, std::uint8_t type,
                           std::uint32_t length) {
        store_be(field, id, 2);
        store_be(field + 2, type, 2);
        store_be(field + 4, length, 4);
    }

    static void write_number(unsigned char* stored, std::uint8_t type, std::uint64_t bits,
                             std::uint32_t) {
        if (little_endian(type)) {
            store_le(stored, bits, scalar_width(type));
        } else {
            store_be(stored, bits, scalar_width(type));
        }
    }

    static bool read_number(std::uint8_t type, const unsigned char* stored, std::uint64_t length,
                            std::uint64_t& bits) {
        const std::uint32_t width = scalar_width(type);
        if (length < width) return false;
        bits = little_endian(type) ? load_le(stored, width) : load_be(stored, width);
        return true;
    }

    static std::uint16_t id_of(const unsigned char* field) { return load_be16(field); }

    /// `slot` is the dictionary's entry for the field's id.
    static Head head(const unsigned char* field, std::size_t available, MD_FieldMap::Slot slot) {
        const unsigned char* bytes = field;
        Head head;
        head.id = id_of(bytes);
        head.slot = slot;
        head.type = bytes[3];  // Only the low byte of the type counts.
        head.value_at = field_head_size;
        head.length = load_be32(bytes + 4);
        head.extent = field_head_size + head.length;
        head.good = head.slot.known && head.slot.type == head.type && head.extent <= available;
        return head;
    }
};

}  // namespace MD::detail

namespace MD {

template class Encoding<MsgT>;

MsgT::MsgT(const Allocator& allocator) : Encoding(allocator) {}

}  // namespace MD
