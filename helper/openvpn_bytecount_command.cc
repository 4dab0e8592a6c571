/*
 * Parses one byte-count notification: the shared static pattern yields the two captured count
 * texts, decimalValue converts each one, and any failed step gives no command.
 */
#include "helper/openvpn_bytecount_command.h"

#include <limits>

#include "helper/openvpn_notification_pattern.h"

namespace {
constexpr std::string_view kPattern = R"(>BYTECOUNT:([\d]+),([\d]+)$)";
constexpr size_t kMinimumTexts = 3;

// ASCII decimal only: the pattern's \d also admits digits of other scripts.
std::optional<int64_t> decimalValue(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Stops before value * 10 + digit can pass INT64_MAX. For example, with value
    // 922337203685477580, digit 7 still fits and gives exactly INT64_MAX, but digit 8 makes the
    // bound 922337203685477579, so the parse fails.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}
}  // namespace

OpenvpnBytecountCommand::OpenvpnBytecountCommand() : pattern_(kPattern) {}

std::optional<OpenvpnBytecountCommand> OpenvpnBytecountCommand::create(std::string_view line) {
  static const OpenvpnNotificationPattern pattern(kPattern);
  const auto texts = pattern.match(line, kMinimumTexts);
  if (!texts) return std::nullopt;
  const auto bytesIn = decimalValue((*texts)[1]);
  const auto bytesOut = decimalValue((*texts)[2]);
  if (!bytesIn || !bytesOut) return std::nullopt;
  OpenvpnBytecountCommand command;
  command.bytesIn_ = *bytesIn;
  command.bytesOut_ = *bytesOut;
  return command;
}
