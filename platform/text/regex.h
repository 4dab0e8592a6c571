#pragma once
// Regex: a compiled ICU regular expression (ICU syntax, as the patterns are written), searched
// over UTF-8 text. Compile once and share: a compiled Regex is immutable and may be searched from
// any number of threads at once.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace platform {

class Regex {
 public:
  struct Group {
    bool matched = false;  // false for a group that took no part in the match
    size_t begin = 0;      // byte offsets into the searched text
    size_t end = 0;
    std::string text;      // the group's text, "" when it did not take part
  };

  // Absent when the pattern does not compile.
  static std::optional<Regex> compile(std::string_view pattern, bool caseInsensitive = false);

  // Every group (0 is the whole match) of the first, leftmost match anywhere in the whole text,
  // or absent when there is none. Characters of several UTF-16 units do not shorten the search.
  std::optional<std::vector<Group>> firstMatch(std::string_view text) const;

  // The number of non-overlapping matches in the whole text.
  size_t countMatches(std::string_view text) const;

 private:
  explicit Regex(std::shared_ptr<const icu::RegexPattern> pattern)
      : pattern_(std::move(pattern)) {}
  std::shared_ptr<const icu::RegexPattern> pattern_;
};

}  // namespace platform
