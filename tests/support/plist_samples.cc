/*
 * Builds a binary property list by hand: the objects after the "bplist00" header, then an offset
 * table, then the 32-byte trailer that locates that table.
 */
#include "tests/support/plist_samples.h"

#include <vector>

namespace test_support {

std::string binaryArrayChain(int links, const std::optional<std::string>& key, size_t leafBytes) {
  std::string bytes = "bplist00";
  std::vector<size_t> offsets;
  int first = 0;  // object number of the first array
  if (key) {
    offsets.push_back(bytes.size());
    bytes += {'\xD1', 1, 2};  // {object 1: object 2}
    offsets.push_back(bytes.size());
    // 0x50 marks an ASCII string with its length in the low four bits, so a key fits here only
    // when it is shorter than 15 bytes.
    bytes.push_back(static_cast<char>(0x50 | key->size()));
    bytes += *key;
    first = 2;
  }
  for (int i = 0; i <= links; ++i) {
    offsets.push_back(bytes.size());
    const char next = static_cast<char>(first + i + 1);
    if (i < links) {
      // 0xA2 is a two-element array; both references name the next object, so each link doubles
      // the number of values reached.
      bytes += {'\xA2', next, next};
    } else if (leafBytes == 0) {
      bytes.push_back('\xA0');
    } else {
      // An ASCII string whose length follows as a two-byte integer.
      bytes += {'\x5F', '\x11', static_cast<char>(leafBytes >> 8), static_cast<char>(leafBytes)};
      bytes += std::string(leafBytes, 'x');
    }
  }
  const size_t table = bytes.size();
  // One-byte offsets while the table starts below 256; two bytes otherwise.
  const int offsetSize = table < 256 ? 1 : 2;
  for (size_t offset : offsets) {
    if (offsetSize == 2) bytes.push_back(static_cast<char>(offset >> 8));
    bytes.push_back(static_cast<char>(offset));
  }
  std::string trailer(32, '\0');
  // Bytes 6 and 7 give the offset and reference sizes, byte 15 the low byte of the object count,
  // and bytes 30 and 31 the table offset; the top object stays 0, the first one written.
  trailer[6] = static_cast<char>(offsetSize);
  trailer[7] = 1;  // one-byte references
  trailer[15] = static_cast<char>(offsets.size());
  trailer[30] = static_cast<char>(table >> 8);
  trailer[31] = static_cast<char>(table);
  return bytes + trailer;
}

}  // namespace test_support
