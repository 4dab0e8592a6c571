#include "tests/support/plist_samples.h"

namespace test_support {

std::string binaryArrayChain(int links, const std::optional<std::string>& key) {
  std::string bytes = "bplist00";
  std::string offsets;
  int first = 0;  // object number of the first array
  if (key) {
    offsets.push_back(static_cast<char>(bytes.size()));
    bytes += {'\xD1', 1, 2};  // {object 1: object 2}
    offsets.push_back(static_cast<char>(bytes.size()));
    bytes.push_back(static_cast<char>(0x50 | key->size()));
    bytes += *key;
    first = 2;
  }
  for (int i = 0; i <= links; ++i) {
    offsets.push_back(static_cast<char>(bytes.size()));
    const char next = static_cast<char>(first + i + 1);
    if (i == links) bytes.push_back('\xA0');
    else bytes += {'\xA2', next, next};
  }
  const size_t table = bytes.size();
  bytes += offsets;
  std::string trailer(32, '\0');
  trailer[6] = 1;  // one-byte offsets
  trailer[7] = 1;  // one-byte references
  trailer[15] = static_cast<char>(offsets.size());
  trailer[31] = static_cast<char>(table);
  return bytes + trailer;
}

}  // namespace test_support
