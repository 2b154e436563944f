/*
 * Converts between UTF-8 and wide text in two passes. The first pass validates the whole input and
 * counts the output elements, the second writes them into the object's inline buffer or, if they
 * do not fit, into a heap one. The result pointer and length are set last, so an early return for
 * empty or invalid input leaves the empty view set up by the member initializers. Null and
 * overlong input throw instead.
 */
#include "zra/private/convert/conversion.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include <boost/numeric/conversion/converter_policies.hpp>

namespace ZRA::ConvertDetail {

namespace Private {

namespace {
constexpr const char* unit_name = "zra/source/zra/private/convert/conversion.cpp: ";
}

NULLStringException::NULLStringException()
    : std::runtime_error(std::string(unit_name) + "Input string is NULL") {}

InputOverflowException::InputOverflowException()
    : std::runtime_error(std::string(unit_name) + "Input string is too long") {}

}  // namespace Private

namespace {

// Lies above 0x10FFFF, so it can never equal a decoded code point.
constexpr char32_t no_code_point = 0xFFFFFFFF;

// Continuation bytes have the bit form 10xxxxxx.
bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

bool is_scalar_value(char32_t code_point) {
    return code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF);
}

/// Decodes the code point that begins at `text[position]` and moves `position` past it. Overlong
/// forms, surrogates and cut sequences give `no_code_point`.
char32_t decode(const unsigned char* text, std::size_t length, std::size_t& position) {
    // Needs `position < length`. At least one byte is consumed even on failure, but `position` may
    // then stand inside a sequence, so callers stop at the first failure.
    const unsigned char lead = text[position++];
    if (lead < 0x80) return lead;

    std::size_t trailing = 0;
    char32_t code_point = 0;
    // The lowest value that needs this many bytes; anything below it is overlong. C0 AF, for
    // example, decodes to 0x2F, which is less than 0x80.
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        trailing = 1, code_point = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        trailing = 2, code_point = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        trailing = 3, code_point = lead & 0x07, smallest = 0x10000;
    } else {
        return no_code_point;
    }
    // Checked before any trailing byte is read. For "ab" followed by C3, `position` is 3 of 3, and
    // 0 remaining bytes are fewer than the 1 needed.
    if (length - position < trailing) return no_code_point;
    for (std::size_t i = 0; i < trailing; ++i) {
        const unsigned char byte = text[position++];
        if (!is_continuation(byte)) return no_code_point;
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code_point = (code_point << 6) | (byte & 0x3F);
    }
    if (code_point < smallest || !is_scalar_value(code_point)) return no_code_point;
    return code_point;
}

std::size_t encoded_length(char32_t code_point) {
    if (code_point < 0x80) return 1;
    if (code_point < 0x800) return 2;
    if (code_point < 0x10000) return 3;
    return 4;
}

// Writes without a bounds check, so the buffer must have been sized with `encoded_length`. For
// example, 0xE9 becomes C3 A9. Returns the position after the last byte written.
char* encode(char32_t code_point, char* out) {
    switch (encoded_length(code_point)) {
        case 1: *out++ = static_cast<char>(code_point); break;
        case 2:
            *out++ = static_cast<char>(0xC0 | (code_point >> 6));
            *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
            break;
        case 3:
            *out++ = static_cast<char>(0xE0 | (code_point >> 12));
            *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
            break;
        default:
            *out++ = static_cast<char>(0xF0 | (code_point >> 18));
            *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
            break;
    }
    return out;
}

/// The buffer for `needed` elements: the inline one when they fit, else a heap one.
template <typename Char, std::size_t Inline>
Char* buffer_for(std::size_t needed, Char (&inline_buffer)[Inline], std::unique_ptr<Char[]>& heap) {
    // No room is kept for a terminator, so a text that fills the inline buffer exactly still fits.
    if (needed <= Inline) return inline_buffer;
    heap = std::make_unique<Char[]>(needed);
    return heap.get();
}

}  // namespace

NarrowToWide::NarrowToWide(const char* text) {
    if (text == nullptr) throw Private::NULLStringException();
    const std::size_t length = std::strlen(text);
    if (length == 0) return;
    // Comes before the loops, so neither pass runs over a text beyond the limit.
    if (length > static_cast<std::size_t>(INT_MAX)) throw Private::InputOverflowException();

    // Validate and count first, so that a text we cannot convert leaves the result empty.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t needed = 0;
    for (std::size_t position = 0; position < length; ++needed) {
        if (decode(bytes, length, position) == no_code_point) return;
    }

    wchar_t* out = buffer_for(needed, m_inline, m_heap);
    for (std::size_t position = 0, i = 0; position < length; ++i) {
        // The first pass accepted these same bytes, so decoding cannot fail here. The cast relies
        // on a `wchar_t` wide enough for 0x10FFFF.
        out[i] = static_cast<wchar_t>(decode(bytes, length, position));
    }
    m_result = out;
    m_length = needed;
}

WideToNarrow::WideToNarrow(const wchar_t* text, std::size_t length) {
    if (text == nullptr) throw Private::NULLStringException();
    // Tested before any character is read, as `length` is only the caller's word.
    if (length > static_cast<std::size_t>(INT_MAX)) throw boost::numeric::positive_overflow();
    if (length == 0) return;

    std::size_t needed = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // The conversion to an unsigned type turns a negative `wchar_t` into a huge value, which
        // the next check refuses.
        const auto code_point = static_cast<char32_t>(text[i]);
        if (!is_scalar_value(code_point)) return;
        needed += encoded_length(code_point);
    }

    // The size in bytes decides, not the number of characters: 100 characters of three bytes need
    // 300 and go to the heap.
    char* const first = buffer_for(needed, m_inline, m_heap);
    char* out = first;
    for (std::size_t i = 0; i < length; ++i) out = encode(static_cast<char32_t>(text[i]), out);
    m_result = first;
    m_length = needed;
}

}  // namespace ZRA::ConvertDetail
