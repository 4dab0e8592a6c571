#include "helper/openvpn_bytecount_command.h"

#include <limits>

#include "platform/text/regex.h"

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
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}
}  // namespace

OpenvpnBytecountCommand::OpenvpnBytecountCommand() : pattern_(kPattern) {}

std::optional<OpenvpnBytecountCommand> OpenvpnBytecountCommand::create(std::string_view line) {
  static const std::optional<platform::Regex> regex = platform::Regex::compile(kPattern, true);
  if (!regex) return std::nullopt;
  // The pattern begins with '>', so no match can start before the line's first '>'.
  const size_t from = line.find('>');
  if (from == std::string_view::npos) return std::nullopt;
  const auto groups = regex->firstMatch(line.substr(from));
  if (!groups || groups->size() < kMinimumTexts) return std::nullopt;
  const auto bytesIn = decimalValue((*groups)[1].text);
  const auto bytesOut = decimalValue((*groups)[2].text);
  if (!bytesIn || !bytesOut) return std::nullopt;
  OpenvpnBytecountCommand command;
  command.bytesIn_ = *bytesIn;
  command.bytesOut_ = *bytesOut;
  return command;
}
