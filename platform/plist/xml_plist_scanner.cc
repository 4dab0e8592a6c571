/*
 * Checks the raw text of an XML property list in one pass over its markup, without building a
 * tree. check first scans the whole text for character references that would decode badly. It then
 * visits every '<': comments, processing instructions and plain declarations are skipped; each
 * value element that opens is counted; dict and array nesting is checked against PlistLimits; and
 * the text inside integer and date elements is checked against what PlistValue can hold. Unclosed
 * markup returns the empty {} result, and anything PlistValue cannot carry returns
 * Unrepresentable.
 */
#include "platform/plist/xml_plist_scanner.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace platform {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer, optionally negative, or a 0x-prefixed hexadecimal one, within int64.
bool integerFits(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // The prefix needs at least one more character: "0x" alone stays base 10 and then fails on 'x'.
  // A leading '+' is never accepted.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  // A negative number may reach 2^63 in magnitude, a positive one only 2^63-1, so
  // "-9223372036854775808" fits and "9223372036854775808" does not.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (isDigit(c)) digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    // This ensures value * base + digit <= limit before it is computed, so the uint64 never wraps.
    if (value > (limit - digit) / base) return false;
    value = value * base + digit;
  }
  return true;
}

// Returns days since 1970-01-01; for example (1970, 1, 1) gives 0. dateFits only uses the
// difference of two results.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "YYYY-MM-DDTHH:MM:SSZ" whose seconds since 2001-01-01 fit PlistValue's 32 bits.
bool dateFits(std::string_view text) {
  text = trim(text);
  // Only whole seconds in UTC with a literal Z are accepted: fractions or offsets fail here.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(text[i]) : text[i] != kShape[i]) return false;
  }
  auto number = [&](size_t at, size_t n) {
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  const int64_t year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int64_t hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return false;
  // For example, "2001-01-02T00:00:00Z" gives 86400 and "2000-12-31T23:59:59Z" gives -1.
  const int64_t seconds =
      (daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
       daysFromCivil(2001, 1, 1)) * 86400 + hour * 3600 + minute * 60 + second;
  return seconds >= std::numeric_limits<int32_t>::min() &&
         seconds <= std::numeric_limits<int32_t>::max();
}

// "&#...;" references that would decode to NUL, a surrogate or past U+10FFFF.
bool referencesFit(std::string_view text) {
  // This scans the whole text, comments included. A reference without ';' before the end, with no
  // digits, or with a non-digit character fails.
  for (size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2)) {
    size_t i = at + 2;
    unsigned base = 10;
    if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
      base = 16;
      ++i;
    }
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] != ';'; ++i, ++digits) {
      const char c = text[i];
      unsigned digit;
      if (isDigit(c)) digit = static_cast<unsigned>(c - '0');
      else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
      else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
      else return false;
      value = value * base + digit;
      // The check runs after every digit, so value stays far below overflow, and "&#x110000;"
      // fails on its last digit.
      if (value > 0x10FFFF) return false;
    }
    if (i >= text.size() || digits == 0 || value == 0 || (value >= 0xD800 && value <= 0xDFFF))
      return false;
  }
  return true;
}

bool isValueElement(std::string_view name) {
  static constexpr std::string_view kNames[] = {"dict", "array", "string", "integer", "real",
                                                "true", "false", "date",   "data"};
  for (auto n : kNames)
    if (name == n) return true;
  return false;
}

}  // namespace

PlistCheck XmlPlistScanner::check(std::string_view text) {
  // References are checked before any markup, because libplist decodes them wherever they occur.
  if (!referencesFit(text)) return {PlistVerdict::Unrepresentable, 0};
  PlistCheck result{PlistVerdict::Fits, 0};
  int depth = 0;
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("<!--")) {
      const size_t close = text.find("-->", at + 4);
      // An unterminated comment returns the empty {} result, not Unrepresentable.
      if (close == std::string_view::npos) return {};
      at = close + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) return {PlistVerdict::Unrepresentable, 0};
    const size_t close = text.find('>', at);
    if (close == std::string_view::npos) return {};
    // The tag ends at the first '>' after '<'.
    const std::string_view tag = text.substr(at + 1, close - at - 1);
    at = close + 1;
    // A processing instruction such as the "<?xml" header is skipped.
    if (tag.starts_with('?')) continue;
    if (tag.starts_with('!')) {
      // A '[' means a document type with an internal subset, which could define markup this scan
      // never sees.
      if (tag.find('[') != std::string_view::npos) return {PlistVerdict::Unrepresentable, 0};
      continue;
    }
    const bool closing = tag.starts_with('/');
    const bool selfClosing = tag.ends_with('/');
    std::string_view name = tag.substr(closing ? 1 : 0);
    size_t nameEnd = 0;
    while (nameEnd < name.size() && !isSpace(name[nameEnd]) && name[nameEnd] != '/') ++nameEnd;
    name = name.substr(0, nameEnd);
    const bool container = name == "dict" || name == "array";
    if (closing) {
      // A closing tag of a non-container is ignored. Matching open and close names is left to
      // libplist.
      if (container && --depth < 0) return {};
      continue;
    }
    // key and plist elements are not counted, so values is the number of values libplist should
    // produce.
    if (!isValueElement(name)) continue;
    if (++result.values > PlistLimits::kMaxValues) return {PlistVerdict::Unrepresentable, 0};
    // An empty element like "<dict/>" or "<true/>" counts as a value but does not change depth.
    if (selfClosing) continue;
    if (container && ++depth > PlistLimits::kMaxDepth) return {PlistVerdict::Unrepresentable, 0};
    if (name == "integer" || name == "date") {
      // The content runs up to the next '<': in "<integer>12</integer>" it is "12".
      const size_t end = text.find('<', at);
      if (end == std::string_view::npos) return {};
      const std::string_view content = text.substr(at, end - at);
      if (!(name == "integer" ? integerFits(content) : dateFits(content)))
        return {PlistVerdict::Unrepresentable, 0};
    }
  }
  return result;
}

}  // namespace platform
