/*
 * Turns the figures of repeated runs into a median with its range, and prints them as text.
 */
#include "table.h"

#include <algorithm>
#include <cstdio>

namespace bench {

// Sorts its own copy, and needs at least one value; of 1, 2, 4 and 9 the median is 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Spread spread_of(const std::vector<double>& values) {
    // Keeps an empty list from median(), which would index outside it.
    if (values.empty()) return {};
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    return {median(values), *lowest, *highest};
}

// Text beyond 63 characters is cut off.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string format_spread(const Spread& spread, const char* pattern) {
    return format(pattern, spread.median) + " (" + format(pattern, spread.lowest) + "-" +
           format(pattern, spread.highest) + ")";
}

}  // namespace bench
