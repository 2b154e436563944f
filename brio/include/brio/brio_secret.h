#pragma once

namespace brio {

/// Stands for a secret wherever one would be logged or shown. It is the same for every secret, so
/// it tells nothing of one, not even its length.
inline constexpr const char* SECRET_MASK = "********";

}  // namespace brio
