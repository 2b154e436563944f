#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

namespace Corvane::Ravimore {

/// The codes of an `Error`. Hosts see these numbers, so they never change.
namespace errc {
inline constexpr std::int32_t bad_component_message = 1;
inline constexpr std::int32_t not_found = 3;
inline constexpr std::int32_t already_exists = 5;
inline constexpr std::int32_t failed = 7;
inline constexpr std::int32_t bad_argument = 8;
inline constexpr std::int32_t bad_state = 8;
inline constexpr std::int32_t no_descriptor = 9;
inline constexpr std::int32_t transport = 10;
inline constexpr std::int32_t refused = 13;
inline constexpr std::int32_t timed_out = 14;
inline constexpr std::int32_t unexpected_subscribe_response = 15;
inline constexpr std::int32_t unexpected_unsubscribe_response = 16;
}  // namespace errc

/// The outcome of an operation. Only a value equal to `NoError` is a success.
class Error {
public:
    static const Error NoError;

    Error() = default;
    Error(std::int32_t code, std::string description)
        : m_code(code), m_description(std::move(description)) {}

    std::int32_t error_code() const { return m_code; }
    const std::string& description() const { return m_description; }

    /// The same as `*this != NoError`.
    bool failed() const { return m_code != 0 || !m_description.empty(); }

    bool operator==(const Error&) const = default;

private:
    std::int32_t m_code = 0;
    std::string m_description;
};

/// Writes the code, ": " and the description.
std::ostream& operator<<(std::ostream& out, const Error& error);

}  // namespace Corvane::Ravimore
