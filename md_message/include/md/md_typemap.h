#pragma once

#include <cstdint>
#include <string_view>

#include "md/md_export.h"

namespace MD {

/// The field types. The names are also the type names of the dictionary files.
enum DATATYPES : std::uint8_t {
    RAW = 0,
    CHAR = 1,
    INT = 2,
    SHORT = 3,
    FLOAT = 4,
    DOUBLE = 5,
    STRING = 6,
    VECTOR = 7,
    MSG_T = 8,
    DATE = 9,
    TIME = 10,
    FRACTION = 11,
    CHILD_MSG = 12,
    FOLDED_INT = 13,
    BUFFER = 14,
    OPTI_PRICE = INT,
    UINT = 16,
    LONG_INT = 17,
    ULONG_INT = 18,
    INT64 = 19,
    DATETIME = 20,
    EPOCH_NSEC = 22,
};

/// The table of type names.
class MD_EXPORT TypeMap {
public:
    struct Entry {
        DATATYPES code;
        std::string_view name;
        std::uint8_t wire_size;  ///< 0 for a type that has no fixed size.
    };

    /// Null when `name` is not a type name. Case matters.
    static const Entry* find(std::string_view name);
};

}  // namespace MD
