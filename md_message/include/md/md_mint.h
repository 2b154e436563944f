#pragma once

#include "md/md_encoding.h"
#include "md/md_export.h"

namespace MD {

class MD_EXPORT mInt;
extern template class Encoding<mInt>;

/// The compact encoding. Numbers are little-endian, and an INT takes one, two or four bytes.
///
///     message  06 field...
///     field    id:2 length:1 value
///
/// A BUFFER holds at most 255 bytes; a STRING, stored with a terminating NUL, 254 characters.
class MD_EXPORT mInt final : public Encoding<mInt> {
public:
    static constexpr unsigned char code = 6;

    explicit mInt(const Allocator& allocator = DEFAULT_ALLOCATOR);
};

}  // namespace MD
