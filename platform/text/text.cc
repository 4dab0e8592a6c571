/*
 * Implements the UTF-8 helpers by stepping through the bytes one character at a time with ICU's
 * strict U8_NEXT and U8_PREV, which report an ill-formed sequence as a negative code point; each
 * function chooses how to treat that case. replaceAll, splitNonEmpty and join work on plain byte
 * substrings.
 */
#include "platform/text/text.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace platform::text {
namespace {

// Besides the listed line ends, characters such as U+00A0 and U+3000 qualify through category Zs.
bool isTrimmed(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
         u_charType(c) == U_SPACE_SEPARATOR;
}

}  // namespace

std::optional<std::string> decodeUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = static_cast<int32_t>(bytes.size());
  if (bytes.size() > INT32_MAX) return std::nullopt;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT is strict: ill-formed sequences, surrogates and overlong forms give a negative value.
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::nullopt;
  }
  // Only a fully well-formed input is returned, as an unchanged copy.
  return std::string(bytes);
}

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Each ill-formed sequence U8_NEXT steps over becomes one U+FFFD, written as its three UTF-8
    // bytes.
    if (c < 0)
      out.append("\xEF\xBF\xBD");
    else
      out.append(bytes.substr(start, i - start));
  }
  return out;
}

std::string escapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || c < 0x20 || c == 0x7F) {
      // Only the first byte of an ill-formed sequence is taken; the rest are looked at again.
      const uint8_t byte = s[start];
      // Resuming at the byte after the start means a lead byte followed by ASCII, as in 0xC3 then
      // "A", gives "\xC3A" with the "A" kept.
      if (c < 0) i = start + 1;
      // A negative c matches no case, so an ill-formed byte always takes the \x form.
      switch (c) {
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\x");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
      }
    } else if (c == '\\') {
      out.append("\\\\");
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      out.append("\\u{");
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
      out.push_back('}');
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

std::string trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // An ill-formed character stops trimming at that end, as any non-space does.
    if (c < 0 || !isTrimmed(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // Using `begin` as the lower bound keeps the backward scan out of the already trimmed prefix;
    // text made only of spaces yields "".
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !isTrimmed(c)) break;
    end = previous;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t lineStart = 0;
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029) {
      lines.emplace_back(text.substr(lineStart, at - lineStart));
      // CR followed by LF is one terminator: "a\r\nb" gives {"a", "b"}, while "a\n\rb" gives {"a",
      // "", "b"}.
      if (c == '\r' && i < length && s[i] == '\n') ++i;
      lineStart = i;
    }
  }
  // A trailing terminator leaves nothing here, so "a\n" gives just {"a"}.
  if (lineStart < length) lines.emplace_back(text.substr(lineStart));
  return lines;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty `from` would match at every position without advancing, so the text is returned
  // unchanged.
  if (from.empty()) return std::string(text);
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Scanning resumes past the whole hit, so matches never overlap: replacing "aa" in "aaa" with
    // "X" gives "Xa".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string> splitNonEmpty(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The `<=` lets the piece after the final separator be taken; start then passes the size and the
  // loop ends. For "a,,b," the pieces are "a" and "b", the empty ones skipped.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts, so one part yields that part and none yields "".
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace platform::text
