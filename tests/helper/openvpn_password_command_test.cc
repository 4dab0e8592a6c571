/*
 * Checks, line by line, which texts OpenvpnPasswordCommand::create turns into a command and which
 * password state each one yields. A table of input lines with their expected states drives a
 * single loop.
 */
#include "helper/openvpn_password_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

TEST(OpenvpnPasswordCommandTest, RecognisesAuthRequestAndFailure) {
  // The marker matches in either case, but the request text after it is case-sensitive. Text
  // before the marker is ignored, however far it runs, and a failure phrase after the marker wins
  // over the request phrase on the same line.
  static const struct {
    std::string_view line;
    std::optional<OpenvpnPasswordState> expected;
  } kCases[] = {
      {">PASSWORD:Need 'Auth' username/password", OpenvpnPasswordState::WaitingForAuthData},
      {">PASSWORD:Verification Failed: 'Auth'", OpenvpnPasswordState::AuthError},
      {">password:Need 'Auth' username/password", OpenvpnPasswordState::WaitingForAuthData},
      {">PASSWORD:Need 'Auth' username/password Verification Failed: 'Auth'",
       OpenvpnPasswordState::AuthError},
      {"\U0001F600a\u0301>PASSWORD:Need 'Auth' username/password",
       OpenvpnPasswordState::WaitingForAuthData},
      {">PASSWORD:\U0001F600\U0001F600 Verification Failed: 'Auth'",
       OpenvpnPasswordState::AuthError},
      {">PASSWORD:Need 'Private Key' password", std::nullopt},
      {">PASSWORD:need 'auth' username/password", std::nullopt},
      {">PASSWORD:", std::nullopt},
      {"Need 'Auth' username/password >PASSWORD:x", std::nullopt},
      {"a>b>PASSWORD:Need 'Auth' username/password", OpenvpnPasswordState::WaitingForAuthData},
      {"Need 'Auth' username/password", std::nullopt},
      {">HOLD:Need 'Auth' username/password", std::nullopt},
  };
  for (const auto& c : kCases) {
    const auto command = OpenvpnPasswordCommand::create(c.line);
    // ASSERT ends the whole test at the first line whose parse result disagrees, so the state is
    // compared only for lines that both sides expect to parse.
    ASSERT_EQ(command.has_value(), c.expected.has_value()) << c.line;
    if (command) {
      EXPECT_EQ(command->state(), *c.expected) << c.line;
    }
  }
}

}  // namespace
