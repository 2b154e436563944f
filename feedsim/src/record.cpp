#include "feedsim/record.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace feedsim {
namespace {

// The type codes that a field carries in the self-describing encoding.
enum TypeCode : std::uint8_t {
    char_type = 1,
    int_type = 2,
    float_type = 4,
    double_type = 5,
    string_type = 6,
    buffer_type = 14,
    int64_type = 19,
    datetime_type = 20,
    epoch_type = 22,
};

// The first bytes of each encoding.
constexpr char iter_map_tag = 1;
constexpr char m_int_tag = 6;
constexpr std::string_view msg_t_header = "TOV1";

// The compact encoding keeps a length in one byte.
constexpr std::size_t m_int_max_length = 255;
// The index map keeps a text's length, its end included, in two bytes.
constexpr std::size_t iter_map_max_text = 0xfffe;

[[noreturn]] void too_long(std::uint16_t id) {
    throw std::length_error("feedsim: the value of field " + std::to_string(id) +
                            " is too long for the encoding");
}

template <typename T>
void put_little(std::string& out, T value) {
    using Unsigned = std::make_unsigned_t<T>;
    auto bits = static_cast<Unsigned>(value);
    for (std::size_t byte = 0; byte < sizeof(T); ++byte) {
        out += static_cast<char>(bits & 0xffU);
        bits = static_cast<Unsigned>(bits >> 8U);
    }
}

template <typename T>
void put_big(std::string& out, T value) {
    using Unsigned = std::make_unsigned_t<T>;
    const auto bits = static_cast<Unsigned>(value);
    for (std::size_t byte = sizeof(T); byte-- > 0;) {
        out += static_cast<char>((bits >> (8 * byte)) & 0xffU);
    }
}

std::uint32_t float_bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

std::uint64_t double_bits(double value) {
    return std::bit_cast<std::uint64_t>(value);
}

/// The value bytes of the fixed-width types, in little-endian order; text and bytes as they are.
struct LittleValue {
    std::string operator()(char value) const { return {value}; }
    std::string operator()(std::int32_t value) const { return little(value); }
    std::string operator()(std::int64_t value) const { return little(value); }
    std::string operator()(float value) const { return little(float_bits(value)); }
    std::string operator()(double value) const { return little(double_bits(value)); }
    std::string operator()(const std::string& value) const { return value + '\0'; }
    std::string operator()(const Buffer& value) const { return value.bytes; }
    std::string operator()(DateTime value) const { return little(value.packed); }
    std::string operator()(EpochNs value) const { return little(value.nanoseconds); }

    template <typename T>
    static std::string little(T value) {
        std::string out;
        put_little(out, value);
        return out;
    }
};

/// Numbers big-endian, except the two 64-bit time values, which stay little-endian.
struct MsgTValue {
    std::string operator()(std::int32_t value) const { return big(value); }
    std::string operator()(std::int64_t value) const { return big(value); }
    std::string operator()(float value) const { return big(float_bits(value)); }
    std::string operator()(double value) const { return big(double_bits(value)); }
    template <typename T>
    std::string operator()(const T& value) const {
        return LittleValue{}(value);
    }

    template <typename T>
    static std::string big(T value) {
        std::string out;
        put_big(out, value);
        return out;
    }
};

struct TypeOf {
    std::uint8_t operator()(char) const { return char_type; }
    std::uint8_t operator()(std::int32_t) const { return int_type; }
    std::uint8_t operator()(std::int64_t) const { return int64_type; }
    std::uint8_t operator()(float) const { return float_type; }
    std::uint8_t operator()(double) const { return double_type; }
    std::uint8_t operator()(const std::string&) const { return string_type; }
    std::uint8_t operator()(const Buffer&) const { return buffer_type; }
    std::uint8_t operator()(DateTime) const { return datetime_type; }
    std::uint8_t operator()(EpochNs) const { return epoch_type; }
};

void put_iter_map_field(std::string& out, std::uint16_t id, const Value& value) {
    put_little(out, id);
    const std::string bytes = std::visit(LittleValue{}, value);
    if (const auto* text = std::get_if<std::string>(&value)) {
        if (text->size() > iter_map_max_text) too_long(id);
        put_little(out, static_cast<std::uint16_t>(bytes.size()));
    } else if (std::holds_alternative<Buffer>(value)) {
        if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) too_long(id);
        put_little(out, static_cast<std::uint32_t>(bytes.size()));
    }
    out += bytes;
}

/// An integer takes the fewest of one, two or four bytes that a reader sign-extends back to it.
std::string m_int_int(std::int32_t value) {
    std::string out;
    if (value >= 0 && value <= 0x7f) {
        put_little(out, static_cast<std::int8_t>(value));
    } else if (value >= 0 && value <= 0x7fff) {
        put_little(out, static_cast<std::int16_t>(value));
    } else {
        put_little(out, value);
    }
    return out;
}

void put_m_int_field(std::string& out, std::uint16_t id, const Value& value) {
    const auto* number = std::get_if<std::int32_t>(&value);
    const std::string bytes = number ? m_int_int(*number) : std::visit(LittleValue{}, value);
    if (bytes.size() > m_int_max_length) too_long(id);
    put_little(out, id);
    out += static_cast<char>(bytes.size());
    out += bytes;
}

void put_msg_t_field(std::string& out, std::uint16_t id, const Value& value) {
    const std::string bytes = std::visit(MsgTValue{}, value);
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) too_long(id);
    put_big(out, id);
    put_big(out, static_cast<std::uint16_t>(std::visit(TypeOf{}, value)));
    put_big(out, static_cast<std::uint32_t>(bytes.size()));
    out += bytes;
}

}  // namespace

std::string encode(const Record& record, Encoding encoding) {
    std::string out;
    switch (encoding) {
        case Encoding::iter_map:
            out += iter_map_tag;
            for (const auto& [id, value] : record) put_iter_map_field(out, id, value);
            break;
        case Encoding::m_int:
            out += m_int_tag;
            for (const auto& [id, value] : record) put_m_int_field(out, id, value);
            break;
        case Encoding::msg_t:
            out += msg_t_header;
            for (const auto& [id, value] : record) put_msg_t_field(out, id, value);
            break;
    }
    return out;
}

std::string default_field_map() {
    return "SOURCE 4 INT\n"
           "ASSET_CLASS 13129 STRING\n"
           "ISO_CODE 17 STRING\n"
           "VENDOR_SYMBOL 1010 STRING\n"
           "MSG_GENESIS 1409 INT64\n"
           "BID 2001 DOUBLE\n"
           "ASK 2002 DOUBLE\n"
           "BID_SIZE 2003 INT\n"
           "ASK_SIZE 2004 INT\n"
           "LAST 2005 DOUBLE\n"
           "VOLUME 2006 INT64\n"
           "SEQUENCE 2007 INT64\n"
           "DESCRIPTION 2008 STRING\n";
}

}  // namespace feedsim
