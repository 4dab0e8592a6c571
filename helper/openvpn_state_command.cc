/*
 * Parses a state notification into its five comma-separated fields, using one pattern compiled on
 * first use and shared by all calls.
 */
#include "helper/openvpn_state_command.h"

#include "helper/openvpn_notification_pattern.h"

namespace {
constexpr std::string_view kPattern = R"(>STATE:(\d*),([^,]+),([^,]*),([\d\.]*),([\d\.]*).*$)";
constexpr size_t kMinimumTexts = 6;

OpenvpnState stateFromWord(std::string_view word) {
  if (word == "EXITING") return OpenvpnState::Exiting;
  if (word == "RECONNECTING") return OpenvpnState::Reconnecting;
  // The comparison is case-sensitive even though the pattern is not, so a lowercase word gives
  // Unknown.
  if (word == "CONNECTED") return OpenvpnState::Connected;
  return OpenvpnState::Unknown;
}
}  // namespace

OpenvpnStateCommand::OpenvpnStateCommand() : pattern_(kPattern) {}

std::optional<OpenvpnStateCommand> OpenvpnStateCommand::create(std::string_view line) {
  static const OpenvpnNotificationPattern pattern(kPattern);
  const auto texts = pattern.match(line, kMinimumTexts);
  if (!texts) return std::nullopt;
  OpenvpnStateCommand command;
  command.time_ = (*texts)[1];
  command.state_ = stateFromWord((*texts)[2]);
  command.description_ = (*texts)[3];
  command.localIp_ = (*texts)[4];
  command.remoteIp_ = (*texts)[5];
  return command;
}
