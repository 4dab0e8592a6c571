/*
 * Recognises the two password notifications about the 'Auth' credentials. The pattern is compiled
 * once, in a function-local static shared by all calls, and the whole match decides the state.
 */
#include "helper/openvpn_password_command.h"

#include "helper/openvpn_notification_pattern.h"
#include "platform/text/text.h"

namespace {
constexpr std::string_view kPattern = R"(>PASSWORD:([\w\s\S]+)$)";
constexpr size_t kMinimumTexts = 1;
}  // namespace

OpenvpnPasswordCommand::OpenvpnPasswordCommand() : pattern_(kPattern) {}

std::optional<OpenvpnPasswordCommand> OpenvpnPasswordCommand::create(std::string_view line) {
  static const OpenvpnNotificationPattern pattern(kPattern);
  const auto texts = pattern.match(line, kMinimumTexts);
  if (!texts) return std::nullopt;
  const std::string& match = (*texts)[0];
  OpenvpnPasswordCommand command;
  // The refusal is tested first, so a line holding both phrases counts as an AuthError. Any other
  // password notification gives nothing.
  if (platform::text::contains(match, "Verification Failed: 'Auth'")) {
    command.state_ = OpenvpnPasswordState::AuthError;
  } else if (platform::text::contains(match, "Need 'Auth' username/password")) {
    command.state_ = OpenvpnPasswordState::WaitingForAuthData;
  } else {
    return std::nullopt;
  }
  return command;
}
