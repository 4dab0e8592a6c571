#pragma once
// PlistLimits: what a property list from outside may hold before any of it is expanded, and the
// verdict of the checks that enforce it (BinaryPlistWalker, XmlPlistScanner).

#include <cstddef>
#include <cstdint>

namespace platform {

struct PlistLimits {
  // Containers nested deeper than this are refused: libplist recurses without limit.
  static constexpr int kMaxDepth = 128;
  // The expanded tree (every shared reference copied, as libplist does) may hold at most this
  // many values and this many bytes of text and data, counting a fixed cost per value.
  static constexpr uint64_t kMaxValues = uint64_t{1} << 17;
  static constexpr uint64_t kMaxBytes = uint64_t{16} << 20;
  static constexpr uint64_t kValueCost = 64;
};

// Fits: the list may be handed to libplist, and `values` says how many values it will yield.
// Unrepresentable: a well-formed list holding something PlistValue cannot carry exactly (NUL or
// ill-formed text, an integer outside 64 bits, a date libplist would change, nesting or expansion
// past the limits). Malformed: not a property list at all.
enum class PlistVerdict { Fits, Unrepresentable, Malformed };

struct PlistCheck {
  PlistVerdict verdict = PlistVerdict::Malformed;
  uint64_t values = 0;
};

}  // namespace platform
