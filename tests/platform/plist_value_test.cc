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
