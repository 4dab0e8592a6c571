#pragma once
// OpenVpnForeignOptionParser: the DNS servers that the VPN server pushed, read from OpenVPN's
// "foreign_option_<n>" environment variables. Pure: no I/O.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Environment entries (name, value) in the order the process holds them.
using Environment = std::vector<std::pair<std::string, std::string>>;

class OpenVpnForeignOptionParser {
 public:
  OpenVpnForeignOptionParser() = delete;

  // Every server of a "dhcp-option DNS " value, in the environment's order; the empty string
  // included.
  static std::vector<std::string> parseDnsServers(const Environment& environment);

  // Everything after the first "dhcp-option DNS " of value, unchanged; absent without one.
  static std::optional<std::string> parseDnsOption(std::string_view value);
};
