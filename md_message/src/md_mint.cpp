#include "md/md_mint.h"

#include "md_encoding_impl.h"

namespace MD::detail {

// Fields carry a one-byte length and no type. An INT takes the fewest of 1, 2 or 4 bytes that
// hold it when it is appended, and keeps 4 bytes once it has them.
template <>
struct Layout<mInt> {
    static constexpr unsigned char code = mInt::code;
    static constexpr std::uint32_t header_size = 1;

    static constexpr const char* prefix = "mInt Error: ";
    static constexpr const char* get_text = nullptr;  // Refused reads are silent.
    static constexpr const char* add_text = "Attempting to ADD a field with incorrect id!";
    static constexpr const char* update_text = add_text;
    static constexpr bool update_reports_value_type = true;
    static inline BadFieldReports bad_fields;

    static constexpr std::uint32_t field_head_size = 3;
    /// The bytes of a field that `head` reads.
    static constexpr std::uint32_t peek_size = field_head_size;
    /// The fewest bytes a sound field takes: a head with a length of 0.
    static constexpr std::uint32_t smallest_field = field_head_size;

    static void write_header(unsigned char* bytes) { bytes[0] = code; }

    static std::uint64_t longest(std::uint8_t) { return std::numeric_limits<std::uint8_t>::max(); }

    static std::uint32_t head_size(std::uint8_t) { return field_head_size; }

    static std::uint64_t number_length(std::uint8_t type, std::uint64_t bits, bool in_place) {
        if (type != INT || in_place) return scalar_width(type);
        const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
        if (value >= 0 && value <= 127) return 1;
        if (value >= 128 && value <= 32767) return 2;
        return 4;
    }

    static void write_head(unsigned char* field, std::uint16_t id, std::uint8_t,
                           std::uint32_t length) {
        store_le(field, id, 2);
        field[2] = static_cast<unsigned char>(length);
    }

    static void write_number(unsigned char* stored, std::uint8_t, std::uint64_t bits,
                             std::uint32_t length) {
        store_le(stored, bits, length);
    }

    static bool read_number(std::uint8_t type, const unsigned char* stored, std::uint64_t length,
                            std::uint64_t& bits) {
        if (type == INT) {
            if (length != 1 && length != 2 && length != 4) return false;
            const auto width = static_cast<std::uint32_t>(length);
            const std::uint64_t sign = std::uint64_t{1} << (width * 8 - 1);
            const std::uint64_t raw = load_le(stored, width);
            bits = (raw ^ sign) - sign;  // Sign-extended from the stored width.
            return true;
        }
        if (length < scalar_width(type)) return false;
        bits = load_le(stored, scalar_width(type));
        return true;
    }

    static std::uint16_t id_of(const unsigned char* field) { return load_le16(field); }

    /// `slot` is the dictionary's entry for the field's id.
    static Head head(const unsigned char* field, std::size_t available, MD_FieldMap::Slot slot) {
        Head head;
        head.id = id_of(field);
        head.slot = slot;
        head.type = head.slot.known ? head.slot.type : std::uint8_t{RAW};
        head.value_at = field_head_size;
        head.length = field[2];
        head.extent = field_head_size + head.length;
        head.good = head.slot.known && head.extent <= available;
        return head;
    }
};

}  // namespace MD::detail

namespace MD {

template class Encoding<mInt>;

mInt::mInt(const Allocator& allocator) : Encoding(allocator) {}

}  // namespace MD
