#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace Corvane::Ravimore {

/// A request id or a connection id. The default value is the nil id, which stands for none.
struct Uuid {
    static constexpr std::size_t size = 16;

    std::array<std::uint8_t, size> bytes{};

    /// Reads 32 hexadecimal digits, with or without the four dashes, optionally in braces.
    static std::optional<Uuid> parse(std::string_view text);

    bool is_nil() const { return *this == Uuid{}; }

    /// The 36-character lower-case form.
    std::string to_string() const;

    // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 flags the 0 of the comparison it writes
    auto operator<=>(const Uuid&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Uuid& id);

/// A new random version-4 id. Any thread may call it.
Uuid new_request_id();

}  // namespace Corvane::Ravimore
