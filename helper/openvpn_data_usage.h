#pragma once
// OpenvpnDataUsage: one byte-count notification's pair. Immutable; a driver replaces the whole
// object, so whoever holds one keeps a consistent pair.

#include <cstdint>

class OpenvpnDataUsage {
 public:
  OpenvpnDataUsage(int64_t bytesIn, int64_t bytesOut) : bytesIn_(bytesIn), bytesOut_(bytesOut) {}

  int64_t bytesIn() const { return bytesIn_; }
  int64_t bytesOut() const { return bytesOut_; }

 private:
  const int64_t bytesIn_;
  const int64_t bytesOut_;
};
