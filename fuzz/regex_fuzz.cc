// The project's fixed patterns searched over outside text: every group reported lies on
// character boundaries of the UTF-8 text and its text is exactly the bytes at its offsets, also
// with characters outside the basic multilingual plane in front of the match.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/text/regex.h"
#include "platform/text/text.h"

namespace {

const std::vector<platform::Regex>& patterns() {
  static const std::vector<platform::Regex> compiled = [] {
    std::vector<platform::Regex> all;
    for (const char* source : {
             ">STATE:(\\d*),([^,]+),([^,]*),([\\d\\.]*),([\\d\\.]*).*$",
             ">BYTECOUNT:([\\d]+),([\\d]+)$",
             ">PASSWORD:([\\w\\s\\S]+)$",
             "(\\d{1,4}\\.\\d{1,4}\\.\\d{1,4}\\.\\d{1,4})",
             "dhcp-option DNS (.*)",
         }) {
      all.push_back(*platform::Regex::compile(source, true));
    }
    return all;
  }();
  return compiled;
}

bool onBoundary(std::string_view text, size_t offset) {
  return offset == text.size() || (static_cast<uint8_t>(text[offset]) & 0xC0) != 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = platform::text::decodeUtf8(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!text) return 0;
  for (const auto& pattern : patterns()) {
    const auto groups = pattern.firstMatch(*text);
    FUZZ_CHECK(groups.has_value() == (pattern.countMatches(*text) > 0));
    if (!groups) continue;
    FUZZ_CHECK(!groups->empty() && (*groups)[0].matched);
    for (const auto& group : *groups) {
      if (!group.matched) continue;
      FUZZ_CHECK(group.begin <= group.end && group.end <= text->size());
      FUZZ_CHECK(onBoundary(*text, group.begin) && onBoundary(*text, group.end));
      FUZZ_CHECK(std::string_view(*text).substr(group.begin, group.end - group.begin) == group.text);
      FUZZ_CHECK(group.begin >= (*groups)[0].begin && group.end <= (*groups)[0].end);
    }
    // The same match found behind a prefix of characters outside the BMP moves by its length.
    const std::string prefix = "\xF0\x9F\x98\x80\xF0\x90\x8D\x88";
    const auto shifted = pattern.firstMatch(prefix + *text);
    FUZZ_CHECK(shifted.has_value());
    FUZZ_CHECK(shifted->size() == groups->size());
    for (size_t g = 0; g < groups->size(); ++g) {
      FUZZ_CHECK((*shifted)[g].text == (*groups)[g].text);
      if ((*groups)[g].matched) FUZZ_CHECK((*shifted)[g].begin == (*groups)[g].begin + prefix.size());
    }
  }
  return 0;
}
