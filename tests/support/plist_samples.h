#pragma once
// Hostile property lists for the tests of every reader of outside bytes (IPC, store file).

#include <cstddef>
#include <optional>
#include <string>

namespace test_support {

// A binary property list of `links` arrays, each naming the next one twice: under 200 bytes for
// 34 links, yet 2^links values once every reference is copied. With `key`, the chain is the value
// of that key in a one-entry dictionary (the shape of a store file). With `leafBytes`, the last
// link is an ASCII string of that many bytes instead of an empty array, copied 2^links times.
std::string binaryArrayChain(int links, const std::optional<std::string>& key = std::nullopt,
                             size_t leafBytes = 0);

}  // namespace test_support
