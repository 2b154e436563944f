/*
 * Checks how a double is split into a whole part, a numerator and a power of ten as denominator,
 * and how that split is printed. One table drives the 64-bit split and the text together, so both
 * must agree on rounding and sign. The 32-bit overload is tested apart, because it keeps fewer
 * places and refuses values whose whole part does not fit.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "md/md_fracker.h"

namespace {

using MD::frac_double;
using MD::frac_double_to_string;

// The whole part given for values that 64 bits cannot hold, whatever their sign.
constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();

struct Split {
    double value;
    // The numerator carries the sign as well, because a whole part of 0 cannot: -0.5 is 0 and
    // -5/10.
    std::int64_t whole, numerator, denominator;
    // The return value, which is the number of zeros in the denominator. It is at least 1, so 2.0
    // has the denominator 10 and prints with one decimal.
    int places;
    const char* text;
};

class Fractions : public ::testing::TestWithParam<Split> {};

TEST_P(Fractions, SplitAndPrint) {
    const Split& expected = GetParam();
    // Starting from 1 shows that the zeros expected in many rows are really written.
    std::int64_t whole = 1, numerator = 1, denominator = 1;
    EXPECT_EQ(frac_double(expected.value, whole, numerator, denominator), expected.places);
    EXPECT_EQ(whole, expected.whole);
    EXPECT_EQ(numerator, expected.numerator);
    EXPECT_EQ(denominator, expected.denominator);
    EXPECT_EQ(frac_double_to_string(expected.value), expected.text);
}

constexpr std::int64_t e14 = 100'000'000'000'000;
constexpr std::int64_t e15 = 1'000'000'000'000'000;

// Large whole parts leave fewer places: 12345678901234.56 keeps one, so .56 becomes 6/10, and
// 123456789012345.7 rounds to a whole number. Rounding may carry over: 0.999999999999999 becomes 1
// and 0/10, not 0 and 10/10. 2.0/3.0 shows the last of 14 places rounded up.
INSTANTIATE_TEST_SUITE_P(
    Values, Fractions,
    ::testing::Values(Split{1.5, 1, 5, 10, 1, "1.5"}, Split{-0.5, 0, -5, 10, 1, "-0.5"},
                      Split{0.25, 0, 25, 100, 2, "0.25"}, Split{2.0, 2, 0, 10, 1, "2.0"},
                      Split{-2.0, -2, 0, 10, 1, "-2.0"}, Split{0.0, 0, 0, 10, 1, "0.0"},
                      Split{3.14159, 3, 14159, 100000, 5, "3.14159"},
                      Split{99.99, 99, 99, 100, 2, "99.99"}, Split{-1.25, -1, -25, 100, 2, "-1.25"},
                      Split{1.0 / 3.0, 0, 33333333333333, e14, 14, "0.33333333333333"},
                      Split{2.0 / 3.0, 0, 66666666666667, e14, 14, "0.66666666666667"},
                      Split{1e-7, 0, 1, 10'000'000, 7, "0.0000001"},
                      Split{1e-16, 0, 0, 10, 1, "0.0"},
                      Split{0.999999999999999, 1, 0, 10, 1, "1.0"},
                      Split{-0.999999999999999, -1, 0, 10, 1, "-1.0"},
                      Split{123456789012345.7, 123456789012346, 0, 10, 1, "123456789012346.0"},
                      Split{-123456789012345.7, -123456789012346, 0, 10, 1, "-123456789012346.0"},
                      Split{12345678901234.56, 12345678901234, 6, 10, 1, "12345678901234.6"},
                      Split{1234567.000000001, 1234567, 0, e15, 15, "1234567.000000000000000"},
                      Split{-7e-15, 0, -1, e14, 14, "-0.00000000000001"},
                      Split{1e15, 1'000'000'000'000'000, 0, 10, 1, "1000000000000000.0"},
                      // Beyond 64 bits, infinite and NaN: the lowest whole part, no fraction.
                      Split{1e20, lowest, 0, 10, 1, "-9223372036854775808.0"},
                      Split{-1e20, lowest, 0, 10, 1, "-9223372036854775808.0"},
                      Split{9223372036854775808.0, lowest, 0, 10, 1, "-9223372036854775808.0"},
                      Split{std::numeric_limits<double>::infinity(), lowest, 0, 10, 1,
                            "-9223372036854775808.0"},
                      Split{std::nan(""), lowest, 0, 10, 1, "-9223372036854775808.0"}));

TEST(Fractions32, CutsToNinePlaces) {
    int whole = 7, numerator = 7, denominator = 7;
    // The int arguments select the 32-bit overload. Nine places is the most it can give, as
    // 1,000,000,000 fits an int and ten times that does not.
    EXPECT_EQ(frac_double(1.0 / 3.0, whole, numerator, denominator), 9);
    EXPECT_EQ(whole, 0);
    EXPECT_EQ(numerator, 333333333);
    EXPECT_EQ(denominator, 1'000'000'000);

    EXPECT_EQ(frac_double(-1.25, whole, numerator, denominator), 2);
    EXPECT_EQ(whole, -1);
    EXPECT_EQ(numerator, -25);
    EXPECT_EQ(denominator, 100);

    // The lowest int is still accepted, because the fraction is split off before the range
    // matters.
    EXPECT_EQ(frac_double(-2147483648.5, whole, numerator, denominator), 1);
    EXPECT_EQ(whole, std::numeric_limits<int>::min());
}

TEST(Fractions32, RefusesWholePartsBeyond32BitsUntouched) {
    // 2147483648 and -2147483649 are the nearest whole numbers outside the range on either side. A
    // refusal returns -1, and the differing start values below show that no output was written.
    for (const double value :
         {12345678901234.56, 2147483648.0, -2147483649.0, 1e20, std::nan("")}) {
        int whole = 7, numerator = 8, denominator = 9;
        EXPECT_EQ(frac_double(value, whole, numerator, denominator), -1) << value;
        EXPECT_EQ(whole, 7);
        EXPECT_EQ(numerator, 8);
        EXPECT_EQ(denominator, 9);
    }
}

}  // namespace
