#pragma once

// What every section of the table needs to turn its runs into figures.

#include <string>
#include <vector>

namespace bench {

double median(std::vector<double> values);

/// A ratio over the runs of a row: their median, with the lowest and the highest beside it so
/// that a reader can tell a change from noise.
struct Spread {
    double median = 0;
    double lowest = 0;
    double highest = 0;
};

Spread spread_of(const std::vector<double>& values);

/// The value in a printf pattern.
std::string format(const char* pattern, double value);

/// "0.71 (0.65-0.80)", each figure in the pattern.
std::string format_spread(const Spread& spread, const char* pattern);

}  // namespace bench
