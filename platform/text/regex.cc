/*
 * Compiles ICU patterns from UTF-8 and searches UTF-8 text by converting it to UTF-16 for ICU,
 * then mapping ICU's UTF-16 indices back to byte offsets so callers can slice the original string.
 * Each search builds its own matcher from the shared compiled pattern, so a search leaves no state
 * in the Regex.
 */
#include "platform/text/regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace platform {

std::optional<Regex> Regex::compile(std::string_view pattern, bool caseInsensitive) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  const auto source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  // A shared_ptr lets every copy of the Regex share the one compiled pattern.
  std::shared_ptr<const icu::RegexPattern> compiled(icu::RegexPattern::compile(
      source, caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
  if (U_FAILURE(status) || !compiled) return std::nullopt;
  return Regex(std::move(compiled));
}

std::optional<std::vector<Regex::Group>> Regex::firstMatch(std::string_view text) const {
  const auto input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
  // Both a plain miss and a failure reported by find give absent.
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;

  // Group 0 is the whole match, so there is one more slot than the pattern's capturing groups.
  const int32_t count = matcher->groupCount() + 1;
  std::vector<int32_t> starts(count), ends(count);
  for (int32_t g = 0; g < count; ++g) {
    // A group that took no part in the match reports -1 for both start and end.
    starts[g] = matcher->start(g, status);
    ends[g] = matcher->end(g, status);
    if (U_FAILURE(status)) return std::nullopt;
  }

  // Map UTF-16 indices to UTF-8 byte offsets in one walk over the text.
  std::vector<int32_t> wanted;
  for (int32_t g = 0; g < count; ++g) {
    if (starts[g] >= 0) {
      wanted.push_back(starts[g]);
      wanted.push_back(ends[g]);
    }
  }
  // Sorted and deduplicated so the single forward walk below visits each needed index once, in
  // order.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<size_t> offsets(wanted.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t byte = 0, unit = 0;
  for (size_t w = 0; w < wanted.size(); ++w) {
    while (unit < wanted[w] && byte < length) {
      UChar32 c;
      U8_NEXT(s, byte, length, c);
      // A supplementary character such as U+1F600 is 4 bytes but 2 UTF-16 units, so UTF-16 index 2
      // after it maps to byte 4; "é" is 2 bytes and 1 unit.
      unit += (c >= 0x10000) ? 2 : 1;
    }
    offsets[w] = static_cast<size_t>(byte);
  }
  auto offsetOf = [&](int32_t index) {
    // Every start and end of a matched group was put in `wanted`, so lower_bound lands on that
    // exact index.
    return offsets[std::lower_bound(wanted.begin(), wanted.end(), index) - wanted.begin()];
  };

  std::vector<Group> groups(count);
  for (int32_t g = 0; g < count; ++g) {
    if (starts[g] < 0) continue;
    Group& group = groups[g];
    group.matched = true;
    group.begin = offsetOf(starts[g]);
    group.end = offsetOf(ends[g]);
    group.text.assign(text.substr(group.begin, group.end - group.begin));
  }
  return groups;
}

size_t Regex::countMatches(std::string_view text) const {
  const auto input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
  // A matcher that cannot be built counts as no matches.
  if (U_FAILURE(status)) return 0;
  // Each find resumes after the previous match, so matches never overlap; a failing status ends
  // the count with those found so far.
  size_t n = 0;
  while (matcher->find(status) && U_SUCCESS(status)) ++n;
  return n;
}

}  // namespace platform
