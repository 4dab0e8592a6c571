#include "helper/openvpn_notification_pattern.h"

OpenvpnNotificationPattern::OpenvpnNotificationPattern(std::string_view pattern)
    : regex_(platform::Regex::compile(pattern, true)) {}

std::optional<std::vector<std::string>> OpenvpnNotificationPattern::match(
    std::string_view line, size_t minimumTexts) const {
  if (!regex_) return std::nullopt;
  // Every pattern begins with '>', so no match can start before the line's first '>'; searching
  // from there keeps long text in front of a notification cheap.
  const size_t from = line.find('>');
  if (from == std::string_view::npos) return std::nullopt;
  const auto groups = regex_->firstMatch(line.substr(from));
  if (!groups || groups->size() < minimumTexts) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(groups->size());
  for (const auto& group : *groups) texts.push_back(group.text);
  return texts;
}
