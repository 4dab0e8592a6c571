/*
 * Checks how OpenvpnStateCommand::create splits a state line into time, state, description and two
 * addresses. The input comes both from a table of lines with expected fields and from lines led by
 * long runs of four-byte characters. Each parsed command also reports the regular expression it
 * was matched with, and the table cases show where that expression decides the outcome.
 */
#include "helper/openvpn_state_command.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(OpenvpnStateCommandTest, ParsesStateLines) {
  // Cases with parses false leave the other fields value-initialised, and the loop never reads
  // them. The state word maps only in upper case, even though the marker matches in any case. An
  // address group takes only digits and dots, so an IPv6 remote is cut at its first colon ("2001")
  // or left empty ("fe80::1"). An IPv6 local address instead makes the whole line fail, because a
  // comma must follow that group.
  static const struct {
    std::string_view line;
    bool parses;
    std::string_view time;
    OpenvpnState state;
    std::string_view description;
    std::string_view localIp;
    std::string_view remoteIp;
  } kCases[] = {
      {">STATE:123,CONNECTED,SUCCESS,10.8.0.6,203.0.113.5", true, "123", OpenvpnState::Connected,
       "SUCCESS", "10.8.0.6", "203.0.113.5"},
      {">STATE:123,CONNECTED,SUCCESS,10.8.0.6,203.0.113.5,1194,,", true, "123",
       OpenvpnState::Connected, "SUCCESS", "10.8.0.6", "203.0.113.5"},
      {">STATE:123,RECONNECTING,SIGUSR1,,,,,", true, "123", OpenvpnState::Reconnecting, "SIGUSR1",
       "", ""},
      {">STATE:123,EXITING,SIGTERM,,,,,", true, "123", OpenvpnState::Exiting, "SIGTERM", "", ""},
      {">STATE:123,WAIT,,,,,,", true, "123", OpenvpnState::Unknown, "", "", ""},
      {">STATE:123,connected,SUCCESS,10.8.0.6,203.0.113.5", true, "123", OpenvpnState::Unknown,
       "SUCCESS", "10.8.0.6", "203.0.113.5"},
      {">STATE:123, CONNECTED,SUCCESS,,", true, "123", OpenvpnState::Unknown, "SUCCESS", "", ""},
      {">state:1,CONNECTED,x,,", true, "1", OpenvpnState::Connected, "x", "", ""},
      {">STATE:123,CONNECTED,SUCCESS,10.8.0.6,2001:db8::1,1194,,", true, "123",
       OpenvpnState::Connected, "SUCCESS", "10.8.0.6", "2001"},
      {">STATE:1,CONNECTED,SUCCESS,10.8.0.6,fe80::1", true, "1", OpenvpnState::Connected,
       "SUCCESS", "10.8.0.6", ""},
      {">STATE:1,CONNECTED,SUCCESS,10.8.0.6,203.0", true, "1", OpenvpnState::Connected, "SUCCESS",
       "10.8.0.6", "203.0"},
      {">STATE:,CONNECTED,SUCCESS,10.8.0.6,1.2.3.4", true, "", OpenvpnState::Connected, "SUCCESS",
       "10.8.0.6", "1.2.3.4"},
      {"noise>STATE:7,CONNECTED,SUCCESS,10.8.0.6,1.2.3.4", true, "7", OpenvpnState::Connected,
       "SUCCESS", "10.8.0.6", "1.2.3.4"},
      {"a>b >HOLD:x>STATE:7,CONNECTED,SUCCESS,10.8.0.6,1.2.3.4", true, "7",
       OpenvpnState::Connected, "SUCCESS", "10.8.0.6", "1.2.3.4"},
      {"no marker here", false},
      // Characters of two UTF-16 units in front and inside do not shorten the search.
      {"\U0001F600\U0001F600>STATE:5,CONNECTED,e\u0301\U0001F600,10.0.0.1,10.0.0.2", true, "5",
       OpenvpnState::Connected, "e\u0301\U0001F600", "10.0.0.1", "10.0.0.2"},
      {">STATE:123,WAIT,,", false},
      {">STATE:123,,SUCCESS,10.8.0.6,203.0.113.5", false},
      {">STATE:12a,CONNECTED,SUCCESS,10.8.0.6,1.2.3.4", false},
      {">STATE:1,CONNECTED,SUCCESS,fe80::1,1.2.3.4", false},
      {">STATE:1,CONNECTED,SUCCESS,10.8.0.6", false},
      {">HOLD:Waiting for hold release", false},
  };
  for (const auto& c : kCases) {
    const auto command = OpenvpnStateCommand::create(c.line);
    ASSERT_EQ(command.has_value(), c.parses) << c.line;
    // Fields are compared only for lines that parsed; a refused line has no command to read.
    if (!command) continue;
    EXPECT_EQ(command->time(), c.time) << c.line;
    EXPECT_EQ(command->state(), c.state) << c.line;
    EXPECT_EQ(command->description(), c.description) << c.line;
    EXPECT_EQ(command->localIp(), c.localIp) << c.line;
    EXPECT_EQ(command->remoteIp(), c.remoteIp) << c.line;
    // Every line is expected to report this same expression. For example, ">STATE:123,WAIT,,"
    // fails because three more commas must follow the state, and "12a" fails because the time
    // group takes only digits before its comma.
    EXPECT_EQ(command->pattern(), R"(>STATE:(\d*),([^,]+),([^,]*),([\d\.]*),([\d\.]*).*$)");
  }
}

// The 2000 prefix characters each take four bytes in UTF-8 and two units in UTF-16, so the marker
// sits 8000 bytes into the line.
TEST(OpenvpnStateCommandTest, ParsesAfterLongTextOutsideTheBmp) {
  std::string outside;
  for (int i = 0; i < 2000; ++i) outside += "\U0001F600";
  const std::string state = ">STATE:123,CONNECTED,SUCCESS,10.8.0.6,203.0.113.5,1194,,";
  // The second line puts a lone '>' between the two runs, so an earlier start of a marker must not
  // stop the search for the real one.
  for (const std::string& line : {outside + state, outside + ">" + outside + state}) {
    const auto command = OpenvpnStateCommand::create(line);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->time(), "123");
    EXPECT_EQ(command->state(), OpenvpnState::Connected);
    EXPECT_EQ(command->description(), "SUCCESS");
    EXPECT_EQ(command->localIp(), "10.8.0.6");
    EXPECT_EQ(command->remoteIp(), "203.0.113.5");
  }
  // The same long prefix does not make a state line with too few fields acceptable.
  EXPECT_FALSE(OpenvpnStateCommand::create(outside + ">STATE:123,WAIT,,"));
}

}  // namespace
