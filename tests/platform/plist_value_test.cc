#include "platform/plist/plist_value.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

PlistValue sample() {
  PlistValue::Dictionary meta{{"com.quillon.Quillon.ResolverHook", true}};
  return PlistValue(PlistValue::Dictionary{
      {"ServerAddresses", PlistValue::stringArray({"10.8.0.1", "10.8.0.2"})},
      {"DomainName", "example.test"},
      {"MetaData", meta},
      {"Count", int64_t{1} << 40},
      {"Negative", int64_t{-5}},
      {"Ratio", 0.5},
      {"Blob", PlistValue::Data{std::string("\0\1\2", 3)}},
      {"Empty", PlistValue::Array{}},
      {"Text", "caf\xC3\xA9 \xF0\x9F\x98\x80 <&>"},
  });
}

TEST(PlistValue, RoundTripsThroughXmlAndBinary) {
  const PlistValue value = sample();
  for (const std::string& bytes : {value.toXml(), value.toBinary()}) {
    const auto back = PlistValue::fromBytes(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
  }
  EXPECT_EQ(value.toBinary().substr(0, 8), "bplist00");
  EXPECT_NE(value.toXml().find("<plist version=\"1.0\">"), std::string::npos);
}

TEST(PlistValue, BytesThatAreNoPropertyListAreAbsent) {
  static const std::string_view kBad[] = {
      "", "garbage", "bplist00", "<plist version=\"1.0\"><dict><key>a</key></plist>",
      "bplist00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"};
  for (auto bytes : kBad)
    EXPECT_FALSE(PlistValue::fromBytes(bytes)) << testing::PrintToString(std::string(bytes));
}

// Text that a property list cannot give back unchanged is refused whole, and libplist never sees a
// key holding NUL (it aborts on one).
TEST(PlistValue, RefusesTextItCannotCarry) {
  std::string binaryKeyWithNul = PlistValue(PlistValue::Dictionary{{"keyXwith", 1}}).toBinary();
  binaryKeyWithNul[binaryKeyWithNul.find("keyXwith") + 3] = '\0';
  std::string binaryValueWithNul = PlistValue(PlistValue::Dictionary{{"k", "valXue"}}).toBinary();
  binaryValueWithNul[binaryValueWithNul.find("valXue") + 3] = '\0';
  // A UTF-16 key (it has a character outside ASCII) whose second unit is U+0000.
  std::string utf16Key = PlistValue(PlistValue::Dictionary{{"\xC3\xA9z", 1}}).toBinary();
  const size_t unit = utf16Key.find(std::string("\0\xE9\0z", 4));
  ASSERT_NE(unit, std::string::npos);
  utf16Key[unit + 3] = '\0';
  const std::string xml = PlistValue(PlistValue::Dictionary{{"kXy", "v"}}).toXml();
  std::string xmlKeyWithNul = xml, xmlHexNul = xml, xmlBadUtf8 = xml;
  xmlKeyWithNul.replace(xml.find("kXy"), 3, "k&#0;y");
  xmlHexNul.replace(xml.find("kXy"), 3, "k&#x000;y");
  xmlBadUtf8.replace(xml.find("kXy"), 3, "k\xFFy");

  static const struct {
    const char* name;
    const std::string* bytes;
  } kCases[] = {
      {"binary key with NUL", &binaryKeyWithNul},
      {"binary value with NUL", &binaryValueWithNul},
      {"binary UTF-16 key with NUL", &utf16Key},
      {"XML key with &#0;", &xmlKeyWithNul},
      {"XML key with &#x000;", &xmlHexNul},
      {"XML key not UTF-8", &xmlBadUtf8},
  };
  for (const auto& c : kCases) EXPECT_FALSE(PlistValue::fromBytes(*c.bytes)) << c.name;

  // The same shapes without the fault still parse.
  EXPECT_TRUE(PlistValue::fromBytes(PlistValue(PlistValue::Dictionary{{"\xC3\xA9z", 1}}).toBinary()));
  std::string xmlReference = xml;
  xmlReference.replace(xml.find("kXy"), 3, "k&#10;y&#x30;");
  EXPECT_TRUE(PlistValue::fromBytes(xmlReference));
}

TEST(PlistValue, TypedAccessAnswersOnlyForItsKind) {
  const PlistValue s("x"), n(int64_t{3}), list = PlistValue::stringArray({"a"});
  EXPECT_NE(s.asString(), nullptr);
  EXPECT_EQ(s.asDictionary(), nullptr);
  EXPECT_EQ(n.asString(), nullptr);
  EXPECT_EQ(*n.asInteger(), 3);
  EXPECT_EQ(list.asStringArray(), std::vector<std::string>{"a"});
  EXPECT_FALSE(PlistValue(PlistValue::Array{PlistValue(1)}).asStringArray());
}

}  // namespace
}  // namespace platform
