#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(DecodeUtf8, AcceptsWellFormedAndRejectsEveryIllFormedKind) {
  static const struct {
    std::string_view bytes;
    bool valid;
  } kCases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80 outside the BMP", true},
      {std::string_view("nul\0inside", 10), true},
      {"\xC3", false},                  // cut two-byte sequence
      {"\xE2\x82", false},              // cut three-byte sequence
      {"\x80", false},                  // lone continuation byte
      {"\xC0\xAF", false},              // overlong '/'
      {"\xE0\x80\xAF", false},          // overlong three-byte
      {"\xED\xA0\x80", false},          // UTF-16 surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xFF", false},                  // never valid
      {"ok\xC3(", false},               // bad continuation inside text
  };
  for (const auto& c : kCases) {
    const auto decoded = decodeUtf8(c.bytes);
    EXPECT_EQ(decoded.has_value(), c.valid) << testing::PrintToString(std::string(c.bytes));
    if (decoded) {
      EXPECT_EQ(*decoded, c.bytes);
    }
  }
  EXPECT_EQ(decodeUtf8Lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Trim, RemovesEveryWhiteSpaceAndLineEndCharacterAtBothEnds) {
  // Each trimmed character alone, on both sides of a word.
  static const std::string_view kTrimmed[] = {
      "\t", "\n", "\v", "\f", "\r", " ",
      "\xC2\x85",      // U+0085
      "\xC2\xA0",      // U+00A0 no-break space (Zs)
      "\xE1\x9A\x80",  // U+1680 ogham space mark (Zs)
      "\xE2\x80\x80",  // U+2000 en quad (Zs)
      "\xE2\x80\x8A",  // U+200A hair space (Zs)
      "\xE2\x80\xA8",  // U+2028
      "\xE2\x80\xA9",  // U+2029
      "\xE2\x80\xAF",  // U+202F narrow no-break space (Zs)
      "\xE2\x81\x9F",  // U+205F medium mathematical space (Zs)
      "\xE3\x80\x80",  // U+3000 ideographic space (Zs)
  };
  for (auto ws : kTrimmed) {
    const std::string padded = std::string(ws) + "a" + std::string(ws) + "b" + std::string(ws);
    EXPECT_EQ(trim(padded), std::string("a") + std::string(ws) + "b")
        << testing::PrintToString(std::string(ws));
  }
  // Not white space for this purpose: zero-width space U+200B, and U+001C (a separator control).
  EXPECT_EQ(trim("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");
  EXPECT_EQ(trim("\x1Cx"), "\x1Cx");
  EXPECT_EQ(trim(" \r\n\t "), "");
  EXPECT_EQ(trim(""), "");
}

TEST(SplitLines, SplitsAtEveryTerminator) {
  using Lines = std::vector<std::string>;
  static const struct {
    std::string_view text;
    Lines lines;
  } kCases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"a\rb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},             // CR LF is one terminator
      {"a\n\rb", {"a", "", "b"}},             // LF CR is two
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"a\xC2\x85" "b", {"a", "b"}},          // U+0085
      {"a\xE2\x80\xA8" "b", {"a", "b"}},      // U+2028
      {"a\xE2\x80\xA9" "b", {"a", "b"}},      // U+2029
      {"a\vb\fc", {"a\vb\fc"}},               // VT and FF are not terminators here
      {"\xF0\x9F\x98\x80\nz", {"\xF0\x9F\x98\x80", "z"}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(splitLines(c.text), c.lines) << testing::PrintToString(std::string(c.text));
}

TEST(ReplaceAllAndJoin, Basics) {
  EXPECT_EQ(replaceAll(R"(a"b\c)", "\\", "\\\\"), R"(a"b\\c)");
  EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replaceAll("x", "", "y"), "x");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"10.8.0.1"}, ","), "10.8.0.1");
  EXPECT_EQ(join({"a", "", "b"}, ","), "a,,b");
}

TEST(SplitNonEmpty, DropsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitNonEmpty("", ','), V{});
  EXPECT_EQ(splitNonEmpty(",,", ','), V{});
  EXPECT_EQ(splitNonEmpty("10.0.0.1", ','), V{"10.0.0.1"});
  EXPECT_EQ(splitNonEmpty(",a,,b,", ','), (V{"a", "b"}));
  EXPECT_EQ(splitNonEmpty("/usr//sbin/", '/'), (V{"usr", "sbin"}));
}

TEST(EscapeLine, GivesOneWellFormedLineThatKeepsWhatIsSafe) {
  static const struct {
    std::string_view bytes;
    std::string_view escaped;
  } kCases[] = {
      {"", ""},
      {"/run/dynamic-store.plist: lock not had", "/run/dynamic-store.plist: lock not had"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\x8F", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\x8F"},
      {"a\\nb", "a\\\\nb"},  // a backslash already there cannot pose as an escape
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string_view("nul\0x\x1B[2J\x1F\x7F~", 12), "nul\\x00x\\x1B[2J\\x1F\\x7F~"},
      {"\xC2\x85next \xE2\x80\xA8line \xE2\x80\xA9para", "\\u0085next \\u2028line \\u2029para"},
      {"\xC2\x80\xC2\x9F\xC2\xA0\xE2\x80\xA7", "\\u0080\\u009F\xC2\xA0\xE2\x80\xA7"},
      {"bad\xFF\xC3(\xED\xA0\x80", "bad\\xFF\\xC3(\\xED\\xA0\\x80"},
      {"cut\xE2\x80", "cut\\xE2\\x80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const std::string line = escapeLine(c.bytes);
    EXPECT_EQ(line, c.escaped);
    EXPECT_TRUE(decodeUtf8(line).has_value());
    EXPECT_LE(splitLines(line).size(), 1u);
  }
}

}  // namespace
}  // namespace platform::text
