/*
 * Checks a binary property list on its raw bytes before libplist parses it. run reads the 32-byte
 * trailer (offset width, reference width, object count, top object, offset table) and checks that
 * it fits the file, then visit walks depth-first from the top object through every reference.
 * measure reads one object's marker and payload and returns its Cost, which visit caches in costs_
 * so an object referenced again adds its whole expanded cost without being walked again. state_
 * marks an object Open while its children are walked, so a cycle is refused. The first failure
 * records its verdict in verdict_ and unwinds the walk; run returns it with zero values, or Fits
 * with the expanded value count.
 */
#include "platform/plist/binary_plist_walker.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace platform {
namespace {

// A file shorter than the magic plus the trailer cannot hold either, and run refuses it at once.
constexpr size_t kHeader = 8;
constexpr size_t kTrailer = 32;

// Callers keep size at most 8, so the result fits; bytes 01 02 read as 0x0102.
uint64_t readBigEndian(const unsigned char* p, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
}

// Clamps instead of wrapping, so a heavily shared tree still exceeds the limits; max - 10 plus 20
// gives max, not 9.
uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

// Expanded size of one object with every reference copied: values counts it and each descendant
// value, and bytes counts kValueCost per value plus text and data length.
struct Cost {
  uint64_t values = 0;
  uint64_t bytes = 0;
  int height = 0;  // levels below and including the object
};

class Walk {
 public:
  explicit Walk(std::string_view bytes)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  PlistCheck run() {
    if (size_ < kHeader + kTrailer || std::memcmp(data_, "bplist00", kHeader) != 0) return {};
    const unsigned char* trailer = data_ + size_ - kTrailer;
    // Trailer bytes 6 and 7 give the offset and reference widths, 8 to 15 the object count, 16 to
    // 23 the top object and 24 to 31 where the offset table starts.
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    count_ = readBigEndian(trailer + 8, 8);
    const uint64_t top = readBigEndian(trailer + 16, 8);
    table_ = readBigEndian(trailer + 24, 8);
    end_ = size_ - kTrailer;
    // Checking count_ against end_ first keeps count_ * offsetSize_ below 8 * end_, so the table
    // bound cannot overflow.
    if (offsetSize_ == 0 || offsetSize_ > 8 || refSize_ == 0 || refSize_ > 8 || count_ == 0 ||
        count_ > end_ || table_ < kHeader || table_ > end_ ||
        count_ * offsetSize_ > end_ - table_ || top >= count_)
      return {};
    // One state and one cost per object, the only allocation the walk makes.
    state_.assign(count_, State::Unseen);
    costs_.assign(count_, Cost{});
    const auto cost = visit(top, 0);
    // visit fails only through fail, so verdict_ already names the reason here.
    if (verdict_ != PlistVerdict::Fits) return {verdict_, 0};
    return {PlistVerdict::Fits, cost->values};
  }

 private:
  enum class State : unsigned char { Unseen, Open, Done };

  std::optional<Cost> fail(PlistVerdict verdict) {
    // Malformed outranks Unrepresentable: the file as a whole is then no property list.
    if (verdict_ != PlistVerdict::Malformed) verdict_ = verdict;
    return std::nullopt;
  }

  // Length of a string, data or container object starting at `at`; advances `start` past it.
  std::optional<uint64_t> length(uint64_t at, uint64_t& start) {
    // A low nibble of 0xF means the length follows as an integer object. Marker 0x5F then 0x10
    // 0x14 gives 20 ASCII units starting at at + 3.
    uint64_t n = data_[at] & 0x0F;
    start = at + 1;
    if (n != 0x0F) return n;
    if (start >= end_ || (data_[start] >> 4) != 0x1) return std::nullopt;
    const size_t intSize = size_t{1} << (data_[start] & 0x0F);
    if (intSize > 8 || start + 1 + intSize > end_) return std::nullopt;
    n = readBigEndian(data_ + start + 1, intSize);
    start += 1 + intSize;
    return n;
  }

  // Callers check that the refSize_ bytes lie before end_; an index past the object count is
  // refused.
  std::optional<uint64_t> reference(uint64_t at) {
    const uint64_t ref = readBigEndian(data_ + at, refSize_);
    if (ref >= count_) return std::nullopt;
    return ref;
  }

  // Text as libplist yields it: ASCII without NUL, or UTF-16 (big-endian) of whole characters
  // without U+0000. Adds its UTF-8 size to `bytes`.
  bool textFits(unsigned kind, uint64_t start, uint64_t units, uint64_t& bytes) {
    // ASCII: each byte nonzero and below 0x80, so its UTF-8 size equals its length.
    if (kind == 0x5) {
      for (uint64_t i = 0; i < units; ++i) {
        const unsigned char c = data_[start + i];
        if (c == 0 || c >= 0x80) return false;
      }
      bytes = units;
      return true;
    }
    // UTF-16 units map to UTF-8 sizes: 0x00E9 gives 2 bytes, 0x20AC gives 3, and the pair D83D
    // DE00 gives 4. A lone low surrogate, or a high surrogate not followed by a low one, is
    // refused.
    bytes = 0;
    for (uint64_t i = 0; i < units; ++i) {
      const uint32_t unit = static_cast<uint32_t>(readBigEndian(data_ + start + 2 * i, 2));
      if (unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (++i >= units) return false;
        const uint32_t low = static_cast<uint32_t>(readBigEndian(data_ + start + 2 * i, 2));
        if (low < 0xDC00 || low > 0xDFFF) return false;
        bytes += 4;
      } else {
        bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
      }
    }
    return true;
  }

  std::optional<Cost> visit(uint64_t index, int depth) {
    if (depth > PlistLimits::kMaxDepth) return fail(PlistVerdict::Unrepresentable);
    // A cached object may be reached again at a greater depth. Height 3 at depth 126 gives 129 and
    // passes, but at depth 127 it gives 130 and is refused, as a leaf at depth 129 is.
    if (state_[index] == State::Done) {
      if (depth + costs_[index].height > PlistLimits::kMaxDepth + 1)
        return fail(PlistVerdict::Unrepresentable);
      return costs_[index];
    }
    // A reference back to an object still being walked: libplist would never finish copying.
    if (state_[index] == State::Open) return fail(PlistVerdict::Unrepresentable);
    state_[index] = State::Open;
    auto cost = measure(index, depth);
    // On failure the object stays Open, but the whole walk has already ended.
    if (!cost) return std::nullopt;
    // The limits apply to each object's whole expanded subtree, not only to the top object.
    if (cost->values > PlistLimits::kMaxValues || cost->bytes > PlistLimits::kMaxBytes ||
        depth + cost->height > PlistLimits::kMaxDepth + 1)
      return fail(PlistVerdict::Unrepresentable);
    state_[index] = State::Done;
    costs_[index] = *cost;
    return cost;
  }

  std::optional<Cost> measure(uint64_t index, int depth) {
    const uint64_t at = readBigEndian(data_ + table_ + index * offsetSize_, offsetSize_);
    // Objects must lie between the header and the offset table, so a marker never comes from the
    // table or the trailer.
    if (at < kHeader || at >= table_) return fail(PlistVerdict::Malformed);
    const unsigned marker = data_[at];
    const unsigned kind = marker >> 4;
    // Every object starts as one value of kValueCost bytes and height 1.
    Cost cost{1, PlistLimits::kValueCost, 1};
    switch (kind) {
      case 0x0:
        // 0x08 is false and 0x09 is true.
        if (marker == 0x08 || marker == 0x09) return cost;
        return fail(PlistVerdict::Unrepresentable);  // null and fill: nothing PlistValue holds
      case 0x1: {
        // Nibbles 0 to 4 give widths of 1 to 16 bytes. A 16-byte -1 (all 0xFF) fits, but 2^64 has
        // a high half of 1 and is refused.
        const size_t width = size_t{1} << (marker & 0x0F);
        if (width > 16 || at + 1 + width > end_) return fail(PlistVerdict::Malformed);
        if (width == 16) {
          // Signed 128 bits: only values whose high half merely extends the low half's sign fit.
          const uint64_t high = readBigEndian(data_ + at + 1, 8);
          const bool negative = (data_[at + 9] & 0x80) != 0;
          if (high != (negative ? ~uint64_t{0} : 0)) return fail(PlistVerdict::Unrepresentable);
        }
        return cost;
      }
      case 0x2: {
        const size_t width = size_t{1} << (marker & 0x0F);
        if ((width != 4 && width != 8) || at + 1 + width > end_)
          return fail(PlistVerdict::Malformed);
        return cost;
      }
      case 0x3: {
        // 1.5 is refused as fractional and 3e9 as above 2147483647.
        if (marker != 0x33 || at + 9 > end_) return fail(PlistVerdict::Malformed);
        // PlistValue keeps whole seconds in 32 bits exactly; anything else would be changed.
        const uint64_t bits = readBigEndian(data_ + at + 1, 8);
        double seconds;
        std::memcpy(&seconds, &bits, sizeof seconds);
        if (!std::isfinite(seconds) || seconds != std::floor(seconds) ||
            seconds < std::numeric_limits<int32_t>::min() ||
            seconds > std::numeric_limits<int32_t>::max())
          return fail(PlistVerdict::Unrepresentable);
        return cost;
      }
      case 0x4:
      case 0x5:
      case 0x6: {
        uint64_t start = 0;
        const auto n = length(at, start);
        // Data and ASCII count one byte per unit, UTF-16 two. The *n > end_ test keeps *n * unit
        // from overflowing.
        const uint64_t unit = kind == 0x6 ? 2 : 1;
        if (!n || *n > end_ || start + *n * unit > end_) return fail(PlistVerdict::Malformed);
        uint64_t bytes = *n;
        if (kind != 0x4 && !textFits(kind, start, *n, bytes))
          return fail(PlistVerdict::Unrepresentable);
        cost.bytes = saturatingAdd(cost.bytes, bytes);
        return cost;
      }
      case 0x8: {
        // A UID holds the low nibble plus one bytes, 1 to 16; only 1, 2, 4 or 8 are accepted.
        const size_t width = (marker & 0x0F) + 1;
        if (at + 1 + width > end_) return fail(PlistVerdict::Malformed);
        if (width != 1 && width != 2 && width != 4 && width != 8)
          return fail(PlistVerdict::Unrepresentable);
        return cost;
      }
      case 0xA:
      case 0xD: {
        uint64_t start = 0;
        const auto n = length(at, start);
        // A dictionary stores n key references and then n value references, so it holds 2n
        // references.
        const uint64_t refs = kind == 0xD ? 2 : 1;
        if (!n || *n > end_ || start + *n * refs * refSize_ > end_)
          return fail(PlistVerdict::Malformed);
        for (uint64_t i = 0; i < *n * refs; ++i) {
          const auto ref = reference(start + i * refSize_);
          if (!ref) return fail(PlistVerdict::Malformed);
          if (kind == 0xD && i < *n) {
            // Keys are text; libplist aborts on one holding NUL, which measure refuses.
            const uint64_t keyAt = readBigEndian(data_ + table_ + *ref * offsetSize_, offsetSize_);
            if (keyAt < kHeader || keyAt >= table_) return fail(PlistVerdict::Malformed);
            if ((data_[keyAt] >> 4) != 0x5 && (data_[keyAt] >> 4) != 0x6)
              return fail(PlistVerdict::Malformed);
            auto key = visit(*ref, depth + 1);
            if (!key) return std::nullopt;
            // A key adds its bytes but neither a value nor height, matching countValues, which
            // counts only dictionary values.
            cost.bytes = saturatingAdd(cost.bytes, key->bytes);
            continue;
          }
          auto child = visit(*ref, depth + 1);
          if (!child) return std::nullopt;
          cost.values = saturatingAdd(cost.values, child->values);
          cost.bytes = saturatingAdd(cost.bytes, child->bytes);
          cost.height = std::max(cost.height, child->height + 1);
          // Checked inside the loop, so a container with a huge fan-out stops at its first child
          // past a limit.
          if (cost.values > PlistLimits::kMaxValues || cost.bytes > PlistLimits::kMaxBytes)
            return fail(PlistVerdict::Unrepresentable);
        }
        return cost;
      }
      default:
        return fail(PlistVerdict::Unrepresentable);  // sets and unassigned kinds
    }
  }

  const unsigned char* data_;
  size_t size_;
  size_t offsetSize_ = 0;
  size_t refSize_ = 0;
  uint64_t count_ = 0;
  uint64_t table_ = 0;
  uint64_t end_ = 0;
  PlistVerdict verdict_ = PlistVerdict::Fits;
  std::vector<State> state_;
  std::vector<Cost> costs_;
};

}  // namespace

// A new Walk per call, so nothing is carried between checks.
PlistCheck BinaryPlistWalker::check(std::string_view bytes) { return Walk(bytes).run(); }

}  // namespace platform
