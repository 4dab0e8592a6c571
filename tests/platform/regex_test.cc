/*
 * Checks the Regex wrapper against its callers' needs. A pattern that fails to compile gives an
 * empty result. firstMatch returns every capture group with its text and byte offsets into the
 * UTF-8 input. A group that took no part is flagged rather than only left empty. countMatches
 * scans the whole input.
 */
#include "platform/text/regex.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Regex, PatternThatDoesNotCompileIsAbsent) {
  EXPECT_FALSE(Regex::compile("(unclosed"));
  EXPECT_FALSE(Regex::compile("[z-a]"));
}

TEST(Regex, FirstMatchGivesEveryGroupWithByteOffsets) {
  static const struct {
    std::string_view pattern;
    bool caseInsensitive;
    std::string_view text;
    std::vector<std::string> groups;  // empty: no match
    size_t begin = 0;                 // byte offset of the whole match
  } kCases[] = {
      {"b(\\d+)", false, "a b12 b34", {"b12", "12"}, 2},
      {"x", false, "abc", {}},
      {"ABC", true, "xabcx", {"abc"}, 1},
      {"ABC", false, "xabcx", {}},
      // The match lies after characters of two UTF-16 units: the search covers the whole text.
      {">STATE:(\\d*),([^,]+)", false,
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80>STATE:1,CONNECTED", {">STATE:1,CONNECTED", "1", "CONNECTED"}, 12},
      {"(a)|(b)", false, "b", {"b", "", "b"}},
      {"\\d+", false, "\xD9\xA3\xD9\xA4", {"\xD9\xA3\xD9\xA4"}},  // Arabic-Indic digits are \d
  };
  for (const auto& c : kCases) {
    const auto regex = Regex::compile(c.pattern, c.caseInsensitive);
    ASSERT_TRUE(regex) << c.pattern;
    const auto match = regex->firstMatch(c.text);
    if (c.groups.empty()) {
      EXPECT_FALSE(match) << c.pattern;
      continue;
    }
    ASSERT_TRUE(match) << c.pattern;
    ASSERT_EQ(match->size(), c.groups.size()) << c.pattern;
    for (size_t g = 0; g < c.groups.size(); ++g) EXPECT_EQ((*match)[g].text, c.groups[g]);
    // In the four-byte-character case begin is 12: three four-byte sequences precede '>', so
    // offsets count bytes of the input, not UTF-16 units.
    EXPECT_EQ((*match)[0].begin, c.begin) << c.pattern;
    // Slicing the input by begin and end must give back group 0, which ties both offsets to
    // positions in the given text.
    EXPECT_EQ(c.text.substr((*match)[0].begin, (*match)[0].end - (*match)[0].begin), c.groups[0]);
  }
}

TEST(Regex, GroupThatTookNoPartIsMarked) {
  // Group 1 still has an entry here, with empty text; only matched tells it apart from a group
  // that captured an empty string.
  const auto match = Regex::compile("(a)|(b)")->firstMatch("b");
  ASSERT_TRUE(match);
  EXPECT_FALSE((*match)[1].matched);
  EXPECT_TRUE((*match)[2].matched);
}

TEST(Regex, CountMatchesCoversTheWholeText) {
  const auto regex = Regex::compile("\\bforeign_option_[\\d]*\\b");
  ASSERT_TRUE(regex);
  EXPECT_EQ(regex->countMatches("foreign_option_1"), 1u);
  // No word boundary lies between '1' and 'x', so the trailing \b fails and nothing is counted.
  EXPECT_EQ(regex->countMatches("foreign_option_1x"), 0u);
  EXPECT_EQ(Regex::compile("a")->countMatches("\xF0\x9F\x98\x80 a a"), 2u);
}

}  // namespace
}  // namespace platform
