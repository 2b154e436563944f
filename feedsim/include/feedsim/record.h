#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace feedsim {

enum class Encoding { iter_map, m_int, msg_t };

struct Buffer {
    std::string bytes;
};

struct DateTime {
    std::uint64_t packed;
};

struct EpochNs {
    std::uint64_t nanoseconds;
};

/// Must be of the type that the client's dictionary gives the field.
using Value = std::variant<char, std::int32_t, std::int64_t, float, double, std::string, Buffer,
                           DateTime, EpochNs>;

/// Values by field id.
using Record = std::map<std::uint16_t, Value>;

/// The body of an update, its fields in the order of their ids, each value in the byte form that
/// the encoding gives its type. No dictionary is consulted. Throws `std::length_error` when a
/// value is too long for the encoding.
std::string encode(const Record& record, Encoding encoding);

/// The fields of `default_field_map`. A client fills the first five from the topic and the header.
namespace field {
inline constexpr std::uint16_t source = 4;            ///< INT
inline constexpr std::uint16_t asset_class = 13129;   ///< STRING
inline constexpr std::uint16_t iso_code = 17;         ///< STRING
inline constexpr std::uint16_t vendor_symbol = 1010;  ///< STRING
inline constexpr std::uint16_t msg_genesis = 1409;    ///< INT64
inline constexpr std::uint16_t bid = 2001;            ///< DOUBLE
inline constexpr std::uint16_t ask = 2002;            ///< DOUBLE
inline constexpr std::uint16_t bid_size = 2003;       ///< INT
inline constexpr std::uint16_t ask_size = 2004;       ///< INT
inline constexpr std::uint16_t last = 2005;           ///< DOUBLE
inline constexpr std::uint16_t volume = 2006;         ///< INT64
inline constexpr std::uint16_t sequence = 2007;       ///< INT64
inline constexpr std::uint16_t description = 2008;    ///< STRING
}  // namespace field

/// A dictionary of the fields above, under their names in upper case, as "field_map.txt" holds it.
std::string default_field_map();

}  // namespace feedsim
