/*
 * Prints one measured case as a single JSON object on one line of standard output. It flushes at
 * once, so a reader sees each case as soon as it ends.
 */
#include "bench/samples.h"

#include <cstdio>

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

void Samples::print() const {
  std::string line = "{\"name\":" + quoted(name) + ",\"unit\":" + quoted(unit) + ",\"values\":[";
  for (size_t i = 0; i < values.size(); ++i) {
    char number[64];
    // Commas go before every value but the first; %.6g keeps six significant digits, so 1234.5678
    // prints as 1234.57.
    std::snprintf(number, sizeof number, "%s%.6g", i ? "," : "", values[i]);
    line += number;
  }
  line += "],\"floor\":" + quoted(floor) + ",\"target\":" + std::to_string(target) +
          ",\"note\":" + quoted(note) + ",\"paired_ratios\":[";
  for (size_t i = 0; i < pairedRatios.size(); ++i) {
    char number[64];
    std::snprintf(number, sizeof number, "%s%.6g", i ? "," : "", pairedRatios[i]);
    line += number;
  }
  line += "]}";
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}
