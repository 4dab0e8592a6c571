/*
 * parseDnsServers keeps the entries whose name matches the option pattern and lets parseDnsOption
 * pull a server from each value, in the environment's order.
 */
#include "dnstool/open_vpn_foreign_option_parser.h"

#include "platform/text/regex.h"

std::vector<std::string> OpenVpnForeignOptionParser::parseDnsServers(
    const Environment& environment) {
  // The match may sit anywhere in the name and needs no digits, so a bare "foreign_option_"
  // counts.
  static const platform::Regex kName = platform::Regex::compile(R"(\bforeign_option_[\d]*\b)").value();
  std::vector<std::string> servers;
  for (const auto& [name, value] : environment) {
    if (kName.countMatches(name) == 0) continue;
    if (auto server = parseDnsOption(value)) servers.push_back(std::move(*server));
  }
  return servers;
}

std::optional<std::string> OpenVpnForeignOptionParser::parseDnsOption(std::string_view value) {
  static const platform::Regex kOption = platform::Regex::compile(R"(dhcp-option DNS ([\w.]*))").value();
  auto match = kOption.firstMatch(value);
  if (!match || !(*match)[1].matched) return std::nullopt;
  return std::string(value.substr((*match)[1].begin));
}
