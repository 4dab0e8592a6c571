#include "helper/openvpn_state_command.h"

#include "platform/text/regex.h"

namespace {
constexpr std::string_view kPattern = R"(>STATE:(\d*),([^,]+),([^,]*),([\d\.]*),([\d\.]*).*$)";
constexpr size_t kMinimumTexts = 6;

OpenvpnState stateFromWord(std::string_view word) {
  if (word == "EXITING") return OpenvpnState::Exiting;
  if (word == "RECONNECTING") return OpenvpnState::Reconnecting;
  if (word == "CONNECTED") return OpenvpnState::Connected;
  return OpenvpnState::Unknown;
}
}  // namespace

OpenvpnStateCommand::OpenvpnStateCommand() : pattern_(kPattern) {}

std::optional<OpenvpnStateCommand> OpenvpnStateCommand::create(std::string_view line) {
  static const std::optional<platform::Regex> regex = platform::Regex::compile(kPattern, true);
  if (!regex) return std::nullopt;
  // The pattern begins with '>', so no match can start before the line's first '>'.
  const size_t from = line.find('>');
  if (from == std::string_view::npos) return std::nullopt;
  const auto groups = regex->firstMatch(line.substr(from));
  if (!groups || groups->size() < kMinimumTexts) return std::nullopt;
  OpenvpnStateCommand command;
  command.time_ = (*groups)[1].text;
  command.state_ = stateFromWord((*groups)[2].text);
  command.description_ = (*groups)[3].text;
  command.localIp_ = (*groups)[4].text;
  command.remoteIp_ = (*groups)[5].text;
  return command;
}
