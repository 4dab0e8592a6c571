#pragma once
// Samples: the raw timings of one measured case, printed as one JSON line that scripts/bench.sh
// turns into a table row (median, spread, ratio to the floor's median, target).

#include <string>
#include <vector>

struct Samples {
  std::string name;
  std::string unit;                // "us", "ms", "ticks", "MiB"
  std::vector<double> values;
  std::string floor;               // name of the floor case to divide by; empty for none
  double target = 0;               // the figure to reach: a ratio when floor is set, else absolute
  std::string note;
  // When set: each value divided by the floor's value measured right beside it. The ratio shown
  // is then their median, which a machine that drifts between runs moves far less than the
  // ratio of two medians.
  std::vector<double> pairedRatios;

  void print() const;
};
