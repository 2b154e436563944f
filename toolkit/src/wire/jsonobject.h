#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Corvane::Ravimore::JsonMessages {

/// The members of one JSON object, in order. Messages are flat, so nothing nested is kept.
class JsonObject {
public:
    /// `std::monostate` stands for every JSON value that no message has a use for.
    using Value = std::variant<std::monostate, std::string, std::int32_t, bool>;

    /// Empty unless the text, up to its first NUL, is exactly one object. Safe on hostile text.
    static std::optional<JsonObject> parse(std::string text);

    /// A string ends at its first NUL.
    void add(std::string name, Value value);

    /// The first member of that name, or null.
    const Value* find(std::string_view name) const;

    std::string to_compact_text() const;

private:
    struct Member {
        std::string name;
        Value value;
    };

    std::vector<Member> m_members;
};

}  // namespace Corvane::Ravimore::JsonMessages
