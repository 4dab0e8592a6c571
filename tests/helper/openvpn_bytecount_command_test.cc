/*
 * Runs a table through OpenvpnBytecountCommand::create and checks whether each line parses and, if
 * it does, the two counts it yields. The cases show that the tag matches in any letter case and
 * that text before '>' is skipped. Leading zeros are accepted, and INT64_MAX fits while one more
 * is refused. Signs, spaces, missing or extra fields and digits outside ASCII are refused.
 */
#include "helper/openvpn_bytecount_command.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

TEST(OpenvpnBytecountCommandTest, ParsesAsciiCountsWithinInt64) {
  static const struct {
    std::string_view line;
    bool parses;
    int64_t bytesIn;
    int64_t bytesOut;
  } kCases[] = {
      {">BYTECOUNT:1234,5678", true, 1234, 5678},
      {">BYTECOUNT:0,000", true, 0, 0},
      {">bytecount:007,8", true, 7, 8},
      {">BYTECOUNT:9223372036854775807,9223372036854775807", true, INT64_MAX, INT64_MAX},
      {"\U0001F600>BYTECOUNT:1,2", true, 1, 2},
      {"x>>BYTECOUNT:3,4", true, 3, 4},
      {"1234,5678", false},
      {">BYTECOUNT:9223372036854775808,1", false},
      {">BYTECOUNT:1,99999999999999999999999", false},
      {">BYTECOUNT:1234,5678,9", false},
      {">BYTECOUNT:-1,2", false},
      {">BYTECOUNT:1, 2", false},
      {">BYTECOUNT:1,", false},
      {">BYTECOUNT:1,2 ", false},
      {">BYTECOUNT:\u0663,2", false},           // ARABIC-INDIC DIGIT THREE
      {">BYTECOUNT:1,\u096B\u096B", false},     // DEVANAGARI DIGIT FIVE
      {">BYTECOUNT:1,\U0001D7CE", false},       // MATHEMATICAL BOLD DIGIT ZERO
  };
  for (const auto& c : kCases) {
    const auto command = OpenvpnBytecountCommand::create(c.line);
    ASSERT_EQ(command.has_value(), c.parses) << c.line;
    // Rows that must be refused leave bytesIn and bytesOut at zero, so those fields are not
    // compared for them.
    if (!command) continue;
    EXPECT_EQ(command->bytesIn(), c.bytesIn) << c.line;
    EXPECT_EQ(command->bytesOut(), c.bytesOut) << c.line;
  }
}

}  // namespace
