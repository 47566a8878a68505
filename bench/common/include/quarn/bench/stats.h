#pragma once
// Figures shared by the benchmarks.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace quarn::bench {

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// "median (low to high)", each figure printed with `format` (one printf conversion, "%.2f" say).
inline std::string median_with_range(const std::vector<double>& values, const char* format) {
  if (values.empty()) return "none";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  auto figure = [format](double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return std::string(text);
  };
  return figure(median(values)) + " (" + figure(*low) + " to " + figure(*high) + ")";
}

}  // namespace quarn::bench
