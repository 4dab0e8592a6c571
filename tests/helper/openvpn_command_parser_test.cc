/*
 * Checks that OpenvpnCommandParser::parse sorts a management line by searching anywhere in it,
 * case-sensitively, for the >STATE:, >HOLD:, >PASSWORD: and >BYTECOUNT: markers, giving Unknown
 * when none appears.
 */
#include "helper/openvpn_command_parser.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// Position in the line does not decide a tie: ">HOLD:x >STATE:1,WAIT" is State and ">BYTECOUNT:1,2
// >PASSWORD:x" is Password, so State is tried before Hold and Password before Bytecount.
TEST(OpenvpnCommandParserTest, ClassifiesByFirstPrefixFound) {
  static const struct {
    std::string_view line;
    OpenvpnCommand expected;
  } kCases[] = {
      {">STATE:123,CONNECTED,SUCCESS,10.8.0.6,203.0.113.5", OpenvpnCommand::State},
      {">HOLD:Waiting for hold release", OpenvpnCommand::Hold},
      {">PASSWORD:Need 'Auth' username/password", OpenvpnCommand::Password},
      {">BYTECOUNT:1234,5678", OpenvpnCommand::Bytecount},
      {">INFO:OpenVPN Management Interface Version 1 -- type 'help' for more info",
       OpenvpnCommand::Unknown},
      {"", OpenvpnCommand::Unknown},
      {">state:123,CONNECTED,SUCCESS,10.8.0.6,203.0.113.5", OpenvpnCommand::Unknown},
      {"noise >HOLD:Waiting", OpenvpnCommand::Hold},
      {">HOLD:x >STATE:1,WAIT", OpenvpnCommand::State},
      {">BYTECOUNT:1,2 >PASSWORD:x", OpenvpnCommand::Password},
      {"STATE:1,CONNECTED,,,", OpenvpnCommand::Unknown},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(OpenvpnCommandParser::parse(c.line), c.expected) << c.line;
}

}  // namespace
