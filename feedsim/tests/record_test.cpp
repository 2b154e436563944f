/*
 * Pins down the bytes that three record encodings produce, and the lengths at which they refuse a
 * value. The layout cases form a table that one parameterised test runs through `encode`; a
 * separate test covers the limits. The expected bytes are written out by hand, so a change in byte
 * order, field width or terminator shows up.
 */
#include "feedsim/record.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using feedsim::Buffer;
using feedsim::Encoding;
using feedsim::EpochNs;
using feedsim::Record;

std::string bytes(std::initializer_list<unsigned char> values) {
    return {values.begin(), values.end()};
}

struct Layout {
    // Becomes part of the test's name, so gtest allows only letters, digits and underscores, and
    // no duplicates.
    const char* name;
    Record record;
    Encoding encoding;
    std::string expected;
};

class RecordLayout : public testing::TestWithParam<Layout> {};

TEST_P(RecordLayout, MatchesTheEncodingByteForByte) {
    EXPECT_EQ(feedsim::encode(GetParam().record, GetParam().encoding), GetParam().expected);
}

// Field 1010 is 0x03F2: F2 03 in iter_map and m_int, 03 F2 in msg_t. Text counts its closing zero,
// so "AB" has length 3; a buffer has none. m_int gives 127 one byte, 128 two and 32768 four, while
// -1 takes four. In msg_t only the epoch's value is little-endian.
INSTANTIATE_TEST_SUITE_P(
    Encodings, RecordLayout,
    testing::Values(
        Layout{"IterMapIntAndText",
               {{17, std::int32_t{5}}, {1010, std::string("AB")}},
               Encoding::iter_map,
               bytes({0x01, 0x11, 0x00, 0x05, 0x00, 0x00, 0x00, 0xF2, 0x03, 0x03, 0x00, 0x41, 0x42,
                      0x00})},
        Layout{"IterMapBufferHasFourByteLength",
               {{7, Buffer{"xy"}}},
               Encoding::iter_map,
               bytes({0x01, 0x07, 0x00, 0x02, 0x00, 0x00, 0x00, 'x', 'y'})},
        Layout{"MIntIntAndText",
               {{4, std::int32_t{5}}, {1010, std::string("AB")}},
               Encoding::m_int,
               bytes({0x06, 0x04, 0x00, 0x01, 0x05, 0xF2, 0x03, 0x03, 0x41, 0x42, 0x00})},
        Layout{"MIntIntWidths",
               {{1, std::int32_t{-1}},
                {2, std::int32_t{127}},
                {3, std::int32_t{128}},
                {4, std::int32_t{32768}}},
               Encoding::m_int,
               bytes({0x06, 0x01, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x01, 0x7F,
                      0x03, 0x00, 0x02, 0x80, 0x00, 0x04, 0x00, 0x04, 0x00, 0x80, 0x00, 0x00})},
        Layout{
            "MsgTIntAndText",
            {{4, std::int32_t{5}}, {1010, std::string("AB")}},
            Encoding::msg_t,
            "TOV1" + bytes({0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05,
                            0x03, 0xF2, 0x00, 0x06, 0x00, 0x00, 0x00, 0x03, 0x41, 0x42, 0x00})},
        Layout{"MsgTInt64BigEndianEpochLittleEndian",
               {{1, std::int64_t{0x0102030405060708}}, {2, EpochNs{0x0102030405060708}}},
               Encoding::msg_t,
               "TOV1" + bytes({0x00, 0x01, 0x00, 0x13, 0x00, 0x00, 0x00, 0x08, 0x01, 0x02, 0x03,
                               0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x02, 0x00, 0x16, 0x00, 0x00,
                               0x00, 0x08, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})},
        Layout{"MsgTDoubleBigEndian",
               {{1, 1.0}},
               Encoding::msg_t,
               "TOV1" + bytes({0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x08, 0x3F, 0xF0, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordEncoding, RefusesValuesTooLongForTheEncoding) {
    // With its closing zero the text takes 255 bytes, the most a one-byte length can hold; one
    // character more is refused.
    EXPECT_NO_THROW(feedsim::encode({{1, std::string(254, 'a')}}, Encoding::m_int));
    EXPECT_THROW(feedsim::encode({{1, std::string(255, 'a')}}, Encoding::m_int), std::length_error);
    // A buffer has no closing zero, so it takes 256 bytes to pass the same limit.
    EXPECT_THROW(feedsim::encode({{1, Buffer{std::string(256, 'a')}}}, Encoding::m_int),
                 std::length_error);
    // The length has two bytes here, and the closing zero brings the text to 65536.
    EXPECT_THROW(feedsim::encode({{1, std::string(65535, 'a')}}, Encoding::iter_map),
                 std::length_error);
}

}  // namespace
