/*
 * Tests both text conversions through two helpers that copy the result into a string: round trips,
 * texts too long for the inline buffers, invalid input, empty input and the errors. Invalid text
 * is expected to give an empty result, whereas null and an excessive length must throw.
 */
#include "zra/private/convert/conversion.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/numeric/conversion/converter_policies.hpp>

namespace {

using ZRA::ConvertDetail::NarrowToWide;
using ZRA::ConvertDetail::WideToNarrow;
using ZRA::ConvertDetail::Private::NULLStringException;

// The copy is made before the temporary converter dies, as its view must not outlive it. Because
// of `c_str()`, a NUL inside the text would end it.
std::wstring widen(const std::string& text) {
    return std::wstring(NarrowToWide(text.c_str()).text());
}

std::string narrow(const std::wstring& text) {
    return std::string(WideToNarrow(text.data(), text.size()).text());
}

TEST(TextConversion, RoundTripsEveryEncodedLength) {
    // One, two, three and four bytes per character.
    const std::string text = "a/\xC3\xA9tc/\xE2\x82\xAC/\xF0\x9F\x98\x80";
    const std::wstring wide = widen(text);
    // The 15 bytes become 9 characters.
    EXPECT_EQ(wide, (std::wstring{L'a', L'/', 0xE9, L't', L'c', L'/', 0x20AC, L'/', 0x1F600}));
    EXPECT_EQ(narrow(wide), text);
}

TEST(TextConversion, LongTextsConvertWhole) {
    // Both directions pass the inline capacity of 128: 200 wide characters here, and 100
    // characters of three bytes each below.
    const std::string text(200, 'x');
    EXPECT_EQ(widen(text), std::wstring(200, L'x'));
    const std::wstring wide(100, 0x20AC);
    EXPECT_EQ(narrow(wide).size(), 300u);
}

TEST(TextConversion, InvalidNarrowTextGivesAnEmptyResult) {
    // One bad sequence discards everything, so the valid "ab" before the cut one is not returned
    // either.
    for (const char* text : {
             "\x80",              // a continuation byte without a lead
             "ab\xC3",            // cut short
             "\xC0\xAF",          // overlong "/"
             "\xED\xA0\x80",      // a surrogate
             "\xF4\x90\x80\x80",  // above the last code point
             "\xC3\x28",          // a lead followed by no continuation
         }) {
        EXPECT_TRUE(NarrowToWide(text).text().empty()) << ::testing::PrintToString(text);
    }
}

TEST(TextConversion, WideTextThatIsNoCharacterGivesAnEmptyResult) {
    for (const wchar_t code : {0xD800, 0xDFFF, 0x110000}) {
        // The valid 'a' in front shows that no partial result is kept.
        const std::wstring wide{L'a', code};
        EXPECT_TRUE(narrow(wide).empty()) << static_cast<unsigned long>(code);
    }
}

TEST(TextConversion, EmptyTextGivesAnEmptyResult) {
    EXPECT_TRUE(NarrowToWide("").text().empty());
    EXPECT_TRUE(WideToNarrow(L"", 0).text().empty());
}

TEST(TextConversion, NullIsRefused) {
    EXPECT_THAT([] { NarrowToWide converted(nullptr); },
                ::testing::ThrowsMessage<NULLStringException>(
                    ::testing::HasSubstr("convert/conversion.cpp: Input string is NULL")));
    // Null is refused even with length 0, so the null check has to stay ahead of the return for
    // empty text.
    EXPECT_THROW(WideToNarrow(nullptr, 0), NULLStringException);
}

TEST(TextConversion, WideTextBeyondThirtyOneBitsIsRefusedUnread) {
    const wchar_t one = L'a';
    // Only one character exists behind the pointer. The claimed length, one more than the limit,
    // must be refused before anything is read.
    EXPECT_THROW(WideToNarrow(&one, std::size_t{1} << 31), boost::numeric::positive_overflow);
}

}  // namespace
