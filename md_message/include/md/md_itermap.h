#pragma once

#include <cstdint>

#include "md/md_encoding.h"
#include "md/md_export.h"

namespace MD {

class MD_EXPORT IterMap;
extern template class Encoding<IterMap>;

/// The encoding that leaves types and fixed sizes to the dictionary. Numbers are little-endian.
///
///     message  01 field...
///     field    id:2 [length:2 for STRING, length:4 for BUFFER] value
///
/// A STRING is stored with a terminating NUL and holds at most 65,534 characters.
class MD_EXPORT IterMap final : public Encoding<IterMap> {
public:
    class Field;

    static constexpr unsigned char code = 1;

    explicit IterMap(const Allocator& allocator = DEFAULT_ALLOCATOR);
};

/// A view of one field inside a message's buffer, valid while that buffer is unchanged.
class MD_EXPORT IterMap::Field {
public:
    /// `start` points at the field's id.
    explicit Field(const unsigned char* start) : m_start(start) {}

    std::uint16_t id() const;

    /// 0 for an id that the dictionary does not know.
    unsigned char type() const;

    /// The value as it is stored; that of a STRING includes the NUL.
    const char* data_ptr() const;
    unsigned int size() const;

    /// Zero, or an empty view, where the message's `get` would refuse.
    operator char() const;
    operator int() const;
    operator std::int64_t() const;
    operator float() const;
    operator double() const;
    operator String() const;
    operator Buffer() const;
    operator MD_EpochNS() const;

private:
    const unsigned char* m_start;
};

}  // namespace MD
