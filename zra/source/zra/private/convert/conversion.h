#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ZRA::ConvertDetail {

namespace Private {

/// The text of each error begins with the name of the unit that raised it.
class NULLStringException : public std::runtime_error {
public:
    NULLStringException();
};

class InputOverflowException : public std::runtime_error {
public:
    InputOverflowException();
};

}  // namespace Private

/// Converts narrow text (UTF-8) to wide text (one code point per `wchar_t`) on construction. Text
/// that is not valid UTF-8 gives an empty result. The result carries no terminating NUL and lives
/// as long as this object.
class NarrowToWide {
public:
    /// Throws `NULLStringException` for null, `InputOverflowException` for a text of more than
    /// 2^31 - 1 bytes.
    explicit NarrowToWide(const char* text);
    NarrowToWide(const NarrowToWide&) = delete;
    NarrowToWide& operator=(const NarrowToWide&) = delete;

    std::wstring_view text() const { return {m_result, m_length}; }

private:
    static constexpr std::size_t inline_capacity = 128;

    wchar_t m_inline[inline_capacity];
    std::unique_ptr<wchar_t[]> m_heap;
    const wchar_t* m_result = m_inline;
    std::size_t m_length = 0;
};

/// Converts wide text to narrow text (UTF-8) on construction. A character that is not a Unicode
/// scalar value gives an empty result. The result carries no terminating NUL and lives as long as
/// this object.
class WideToNarrow {
public:
    /// Throws `NULLStringException` for null, `boost::numeric::positive_overflow` for a text of
    /// more than 2^31 - 1 characters.
    WideToNarrow(const wchar_t* text, std::size_t length);
    WideToNarrow(const WideToNarrow&) = delete;
    WideToNarrow& operator=(const WideToNarrow&) = delete;

    std::string_view text() const { return {m_result, m_length}; }

private:
    static constexpr std::size_t inline_capacity = 128;

    char m_inline[inline_capacity];
    std::unique_ptr<char[]> m_heap;
    const char* m_result = m_inline;
    std::size_t m_length = 0;
};

}  // namespace ZRA::ConvertDetail
