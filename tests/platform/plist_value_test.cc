/*
 * Checks that PlistValue encodes to XML and binary property lists, reads them back equal, and
 * refuses to decode any input it cannot represent exactly. PlistValue::decode reports a verdict
 * (Fits, Unrepresentable or Malformed) with an optional value, while fromBytes gives only the
 * optional value. BinaryPlistWalker::check measures a binary list without building it. Several
 * cases encode a valid value and then patch single bytes, so each fault sits inside an otherwise
 * well-formed list.
 */
#include "platform/plist/plist_value.h"
#include "platform/plist/binary_plist_walker.h"
#include "tests/support/plist_samples.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>

namespace platform {
namespace {

// Covers each kind the round trip must keep: a nested dictionary, a string array, an integer above
// 32 bits, a negative one, a real, bytes holding NUL, an empty array, and UTF-8 text with a
// four-byte character and XML-special characters.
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
  // Each encoding is decoded on its own, so an inequality pins the loss of a field of sample() to
  // that encoding.
  for (const std::string& bytes : {value.toXml(), value.toBinary()}) {
    const auto back = PlistValue::fromBytes(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
  }
  EXPECT_EQ(value.toBinary().substr(0, 8), "bplist00");
  EXPECT_NE(value.toXml().find("<plist version=\"1.0\">"), std::string::npos);
}

TEST(PlistValue, BytesThatAreNoPropertyListAreAbsent) {
  // Covers empty input, text that is no plist, a binary header with no body, an XML dict whose key
  // has no value, and a binary header followed by filler bytes; each must give an empty result,
  // not a crash.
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
  // Overwrites the 'X' at offset 3 of the encoded key with NUL, keeping every length and offset
  // intact so the NUL is the only fault.
  binaryKeyWithNul[binaryKeyWithNul.find("keyXwith") + 3] = '\0';
  std::string binaryValueWithNul = PlistValue(PlistValue::Dictionary{{"k", "valXue"}}).toBinary();
  binaryValueWithNul[binaryValueWithNul.find("valXue") + 3] = '\0';
  // A UTF-16 key (it has a character outside ASCII) whose second unit is U+0000.
  std::string utf16Key = PlistValue(PlistValue::Dictionary{{"\xC3\xA9z", 1}}).toBinary();
  // In big-endian UTF-16 the key is the units 00 E9 and 00 7A; offset 3 is the low byte of 'z', so
  // zeroing it turns the second unit into U+0000.
  const size_t unit = utf16Key.find(std::string("\0\xE9\0z", 4));
  ASSERT_NE(unit, std::string::npos);
  utf16Key[unit + 3] = '\0';
  const std::string xml = PlistValue(PlistValue::Dictionary{{"kXy", "v"}}).toXml();
  std::string xmlKeyWithNul = xml, xmlHexNul = xml, xmlBadUtf8 = xml;
  // Decimal and hex character references to zero put NUL into XML text without a literal NUL byte.
  xmlKeyWithNul.replace(xml.find("kXy"), 3, "k&#0;y");
  xmlHexNul.replace(xml.find("kXy"), 3, "k&#x000;y");
  // The byte 0xFF never occurs in UTF-8, so this key is not valid UTF-8.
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
  // Nonzero references in both decimal and hex form are accepted, so the refusals above apply to
  // NUL alone.
  xmlReference.replace(xml.find("kXy"), 3, "k&#10;y&#x30;");
  EXPECT_TRUE(PlistValue::fromBytes(xmlReference));
}

// A binary list of `links` arrays, each naming the next one twice; the last is an empty array.
// libplist would copy 2^links arrays.
// A binary list holding one integer of `width` bytes (big-endian) as its top object.
std::string binaryInteger(const std::string& bigEndian) {
  // In the binary format the high nibble 1 marks an integer and the low nibble is log2 of its byte
  // count, so 0x13 is 8 bytes and 0x14 is 16.
  const unsigned char marker = bigEndian.size() == 16 ? 0x14 : 0x13;
  std::string bytes = "bplist00" + std::string(1, static_cast<char>(marker)) + bigEndian;
  // In the 32-byte trailer, byte 6 is the offset size and byte 7 the reference size (both 1),
  // bytes 8-15 the object count (1), bytes 16-23 the top object (0), and bytes 24-31 the start of
  // the offset table, right after the integer. The table's one entry, 0x08, is the integer's
  // offset just past the 8-byte header.
  std::string trailer(32, '\0');
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = 1;
  trailer[31] = static_cast<char>(bytes.size());
  return bytes + std::string(1, '\x08') + trailer;
}

// ru_maxrss is the peak resident size, in KiB on Linux; because a peak never falls, the difference
// of two readings bounds what the code between them added.
long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(PlistValue, RefusesExpansionBombsAtOnceWithMemoryFlat) {
  // Per the comment on binaryArrayChain, 34 links would expand to 2^34 arrays, yet the encoded
  // bytes stay under 180, so the refusal must come from counting rather than from input size.
  const std::string bomb = test_support::binaryArrayChain(34);
  EXPECT_LE(bomb.size(), 180u);
  const long before = peakRssKiB();
  const auto decoded = PlistValue::decode(bomb);
  // A refusal alone is not enough: the RSS check below also shows that no expansion was attempted
  // first.
  EXPECT_EQ(decoded.verdict, PlistVerdict::Unrepresentable);
  EXPECT_FALSE(decoded.value);
  // Expanding even a millionth of it would take more than this.
  EXPECT_LT(peakRssKiB() - before, 16 * 1024);
  // A short chain is an ordinary list and still reads.
  const auto small = PlistValue::fromBytes(test_support::binaryArrayChain(3));
  ASSERT_TRUE(small);
  // With 3 links the top array names the next one twice, so it holds 2 elements.
  EXPECT_EQ(small->asArray()->size(), 2u);
}

// The expansion bound counts bytes as well as values: 2^12 copies of one string stay far below
// the value bound, and fit or not by the string's length alone.
TEST(PlistValue, ExpansionBoundCountsTheBytesOfCopiedText) {
  static const struct {
    size_t leafBytes;
    PlistVerdict verdict;
  } kCases[] = {
      {1024, PlistVerdict::Fits},            // 4 MiB of text once copied
      {4096, PlistVerdict::Unrepresentable},  // 16 MiB, past PlistLimits::kMaxBytes
  };
  for (const auto& c : kCases) {
    const std::string chain = test_support::binaryArrayChain(12, std::nullopt, c.leafBytes);
    const auto check = BinaryPlistWalker::check(chain);
    EXPECT_EQ(check.verdict, c.verdict) << c.leafBytes;
    if (c.verdict == PlistVerdict::Fits) {
      // A 12-link chain expands to a full binary tree of 13 levels, 1 + 2 + ... + 4096 = 2^13 - 1
      // = 8191 values, while 4096 leaves of 1024 bytes make the 4 MiB that decides the verdict.
      EXPECT_EQ(check.values, (uint64_t{1} << 13) - 1) << "far below the value bound";
    }
    // decode must reach the walker's verdict, so the byte bound also holds on the decoding path.
    EXPECT_EQ(PlistValue::decode(chain).verdict, c.verdict) << c.leafBytes;
  }
}

TEST(PlistValue, ReadsOnlyWhatItCanWriteBackExactly) {
  // be8 is 5 as an 8-byte big-endian integer; after 8 zero bytes it is 5 in 16 bytes, and with
  // 0x01 as byte 7 of the high half it becomes 2^64+5.
  const std::string be8 = std::string("\0\0\0\0\0\0\0\x05", 8);
  const std::string ones(8, '\xFF');
  const std::string zeros(8, '\0');
  std::string deepXml = "<plist version=\"1.0\">", deepTail;
  for (int i = 0; i < 200; ++i) deepXml += "<array>", deepTail += "</array>";
  deepXml += deepTail + "</plist>";
  auto xml = [](const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body +
           "</plist>";
  };
  // A 16-byte integer reads back only as a value int64 can hold: all ones is -1 and fits, while
  // zeros then ones is 2^64-1 and does not. XML integers follow the same range, so -2^63 reads and
  // 2^63 is refused. Repeated dict keys, CDATA, dates in 1900 or 2100 and 200 levels of nesting
  // are refused too.
  static const struct {
    const char* name;
    std::string bytes;
    std::optional<PlistValue> value;  // absent: refused as unrepresentable
  } kCases[] = {
      {"16-byte 2^64+5", binaryInteger(std::string(7, '\0') + "\x01" + be8), std::nullopt},
      {"16-byte 2^64-1", binaryInteger(zeros + ones), std::nullopt},
      {"16-byte 5", binaryInteger(zeros + be8), PlistValue(int64_t{5})},
      {"16-byte -1", binaryInteger(ones + ones), PlistValue(int64_t{-1})},
      {"8-byte -1", binaryInteger(ones), PlistValue(int64_t{-1})},
      {"XML 2^64-1", xml("<integer>18446744073709551615</integer>"), std::nullopt},
      {"XML 2^63", xml("<integer>9223372036854775808</integer>"), std::nullopt},
      {"XML -2^63", xml("<integer>-9223372036854775808</integer>"),
       PlistValue(std::numeric_limits<int64_t>::min())},
      {"XML date 1900", xml("<date>1900-01-01T00:00:00Z</date>"), std::nullopt},
      {"XML date 2100", xml("<date>2100-01-01T00:00:00Z</date>"), std::nullopt},
      {"XML date 2020", xml("<date>2020-01-01T00:00:00Z</date>"),
       PlistValue(PlistValue::Date{599529600, 0})},
      {"XML repeated key", xml("<dict><key>a</key><true/><key>a</key><false/></dict>"),
       std::nullopt},
      {"XML nesting 200", deepXml, std::nullopt},
      {"XML CDATA", xml("<string><![CDATA[x]]></string>"), std::nullopt},
  };
  for (const auto& c : kCases) {
    const auto decoded = PlistValue::decode(c.bytes);
    EXPECT_EQ(decoded.verdict, c.value ? PlistVerdict::Fits : PlistVerdict::Unrepresentable)
        << c.name;
    EXPECT_EQ(decoded.value, c.value) << c.name;
  }
  // Input that is no property list at all is Malformed, which is kept apart from Unrepresentable,
  // a valid list that this type cannot hold exactly.
  EXPECT_EQ(PlistValue::decode("garbage").verdict, PlistVerdict::Malformed);
}

TEST(PlistValue, TypedAccessAnswersOnlyForItsKind) {
  // Each as* accessor gives null or an empty optional unless the value holds that kind, and
  // asStringArray further needs every element to be a string.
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
