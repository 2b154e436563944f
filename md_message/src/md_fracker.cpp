#include "md/md_fracker.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace MD {

namespace {

constexpr std::array<std::int64_t, 19> powers_of_ten = [] {
    std::array<std::int64_t, 19> powers{};
    std::int64_t power = 1;
    for (auto& entry : powers) {
        entry = power;
        if (&entry != &powers.back()) power *= 10;
    }
    return powers;
}();

constexpr std::int64_t scale = powers_of_ten[base_double_places];
constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
constexpr int places_32 = 9;

/// The value truncated toward zero; the lowest number for NaN and for what does not fit 64 bits.
std::int64_t whole_part(double value) {
    // 2^63 is exact in a double, so the test is exact too.
    constexpr double limit = 9223372036854775808.0;
    if (!(value >= -limit && value < limit)) return lowest;
    return static_cast<std::int64_t>(value);
}

int digit_count(std::int64_t magnitude) {
    int digits = 1;
    while (digits < 19 && magnitude >= powers_of_ten[digits]) ++digits;
    return digits;
}

/// A result without a fraction.
int no_fraction(std::int64_t& numerator, std::int64_t& denominator) {
    numerator = 0;
    denominator = 10;
    return 1;
}

}  // namespace

int frac_double(double value, std::int64_t& whole, std::int64_t& numerator,
                std::int64_t& denominator) {
    whole = whole_part(value);
    if (whole >= scale || whole <= -scale) return no_fraction(numerator, denominator);

    const auto scaled = static_cast<std::int64_t>((value - static_cast<double>(whole)) *
                                                  static_cast<double>(scale));
    if (scaled == 0) return no_fraction(numerator, denominator);

    // The whole part and the fraction share the fifteen significant digits, so the fraction keeps
    // as many places as the whole part leaves. Halves round toward positive infinity.
    const std::int64_t unit = powers_of_ten[digit_count(std::llabs(whole))];
    const std::int64_t units = scaled / unit;
    const std::int64_t rest = scaled - units * unit;
    const auto carry = static_cast<std::int64_t>(std::floor(
        (static_cast<double>(unit) * 0.5 + static_cast<double>(rest)) / static_cast<double>(unit)));
    std::int64_t rounded = (units + carry) * unit;
    if (rounded == 0) {
        numerator = 0;
        denominator = scale;
        return static_cast<int>(base_double_places);
    }

    int places = static_cast<int>(base_double_places);
    while (rounded % 10 == 0) {
        rounded /= 10;
        --places;
    }
    if (places == 0) {
        // The fraction rounded to a whole unit, which is now ±1.
        whole += rounded;
        return no_fraction(numerator, denominator);
    }
    numerator = rounded;
    denominator = powers_of_ten[places];
    return places;
}

int frac_double(double value, int& whole, int& numerator, int& denominator) {
    std::int64_t whole_64, numerator_64, denominator_64;
    int places = frac_double(value, whole_64, numerator_64, denominator_64);
    if (whole_64 < std::numeric_limits<int>::min() || whole_64 > std::numeric_limits<int>::max()) {
        return -1;
    }
    if (places > places_32) {
        numerator_64 /= powers_of_ten[places - places_32];
        denominator_64 = powers_of_ten[places_32];
        places = places_32;
    }
    whole = static_cast<int>(whole_64);
    numerator = static_cast<int>(numerator_64);
    denominator = static_cast<int>(denominator_64);
    return places;
}

std::string frac_double_to_string(double value) {
    std::int64_t whole, numerator, denominator;
    const int places = frac_double(value, whole, numerator, denominator);

    // The lowest whole part stands for a value out of range and prints as it is.
    char text[64];
    if ((whole >= 0 && numerator >= 0) || whole == lowest) {
        std::snprintf(text, sizeof text, "%lld.%0*lld", static_cast<long long>(whole), places,
                      static_cast<long long>(numerator));
    } else {
        std::snprintf(text, sizeof text, "-%lld.%0*lld", static_cast<long long>(std::llabs(whole)),
                      places, static_cast<long long>(std::llabs(numerator)));
    }
    return text;
}

}  // namespace MD
