// Bytes read from OpenVPN's pipes and management socket: strict UTF-8 decoding, line splitting
// and trimming, each checked against a plain reference written from the Unicode tables.

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/text/text.h"

namespace {

// Decodes one code point at `i` per Unicode Table 3-7; -1 for an ill-formed sequence.
int32_t next(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = b(i);
  int length;
  uint8_t low = 0x80, high = 0xBF;
  int32_t c;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++i;
    return -1;
  }
  ++i;
  for (int k = 1; k < length; ++k, ++i) {
    if (i >= s.size()) return -1;
    const uint8_t cont = b(i);
    if (cont < low || cont > high) return -1;
    low = 0x80, high = 0xBF;
    c = (c << 6) | (cont & 0x3F);
  }
  return c;
}

bool wellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (next(s, i) < 0) return false;
  return true;
}

bool isTerminator(int32_t c) {
  return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isTrimmed(int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
         u_charType(c) == U_SPACE_SEPARATOR;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto decoded = platform::text::decodeUtf8(bytes);
  FUZZ_CHECK(decoded.has_value() == wellFormed(bytes));
  if (decoded) FUZZ_CHECK(*decoded == bytes);

  const std::string lossy = platform::text::decodeUtf8Lossy(bytes);
  FUZZ_CHECK(wellFormed(lossy));
  if (decoded) FUZZ_CHECK(lossy == bytes);

  const std::string_view text = decoded ? std::string_view(*decoded) : std::string_view(lossy);

  // splitLines: the lines, each followed by one terminator (CR LF counting as one), give back
  // the text exactly; only the last line may lack its terminator; no line holds one.
  const auto lines = platform::text::splitLines(text);
  size_t at = 0;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    FUZZ_CHECK(text.substr(at, line.size()) == line);
    for (size_t i = 0; i < line.size();) FUZZ_CHECK(!isTerminator(next(line, i)));
    at += line.size();
    if (at == text.size()) {
      FUZZ_CHECK(n + 1 == lines.size() && !line.empty());
      break;
    }
    const int32_t c = next(text, at);
    FUZZ_CHECK(isTerminator(c));
    // A CR is never cut from its LF: the pair is one terminator, not an empty line.
    if (c == '\r' && at < text.size() && text[at] == '\n') ++at;
  }
  FUZZ_CHECK(at == text.size());

  // trim: a substring of the text, no trimmed character at either end, and idempotent.
  const std::string trimmed = platform::text::trim(text);
  FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);
  FUZZ_CHECK(platform::text::trim(trimmed) == trimmed);
  if (!trimmed.empty()) {
    size_t i = 0;
    FUZZ_CHECK(!isTrimmed(next(trimmed, i)));
    size_t last = trimmed.size() - 1;
    while ((static_cast<uint8_t>(trimmed[last]) & 0xC0) == 0x80) --last;
    FUZZ_CHECK(!isTrimmed(next(trimmed, last)));
  }
  return 0;
}
