#include "helper/openvpn_password_command.h"

#include "platform/text/regex.h"
#include "platform/text/text.h"

namespace {
constexpr std::string_view kPattern = R"(>PASSWORD:([\w\s\S]+)$)";
constexpr size_t kMinimumTexts = 1;
}  // namespace

OpenvpnPasswordCommand::OpenvpnPasswordCommand() : pattern_(kPattern) {}

std::optional<OpenvpnPasswordCommand> OpenvpnPasswordCommand::create(std::string_view line) {
  static const std::optional<platform::Regex> regex = platform::Regex::compile(kPattern, true);
  if (!regex) return std::nullopt;
  // The pattern begins with '>', so no match can start before the line's first '>'.
  const size_t from = line.find('>');
  if (from == std::string_view::npos) return std::nullopt;
  const auto groups = regex->firstMatch(line.substr(from));
  if (!groups || groups->size() < kMinimumTexts) return std::nullopt;
  const std::string& match = (*groups)[0].text;
  OpenvpnPasswordCommand command;
  if (platform::text::contains(match, "Verification Failed: 'Auth'")) {
    command.state_ = OpenvpnPasswordState::AuthError;
  } else if (platform::text::contains(match, "Need 'Auth' username/password")) {
    command.state_ = OpenvpnPasswordState::WaitingForAuthData;
  } else {
    return std::nullopt;
  }
  return command;
}
