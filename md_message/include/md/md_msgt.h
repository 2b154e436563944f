#pragma once

#include "md/md_encoding.h"
#include "md/md_export.h"

namespace MD {

class MD_EXPORT MsgT;
extern template class Encoding<MsgT>;

/// The self-describing encoding. Numbers are big-endian, except DATETIME and EPOCH_NSEC values.
///
///     message  "TOV1" field...
///     field    id:2 type:2 length:4 value
///
/// Only the low byte of the type counts. A STRING is stored with a terminating NUL.
class MD_EXPORT MsgT final : public Encoding<MsgT> {
public:
    static constexpr unsigned char code = 84;

    explicit MsgT(const Allocator& allocator = DEFAULT_ALLOCATOR);
};

}  // namespace MD
