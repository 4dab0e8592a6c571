/*
 * Checks how OpenVpnForeignOptionParser turns an environment into DNS servers. parseDnsServers
 * keeps each variable whose name the cases accept and whose value holds "dhcp-option DNS ";
 * parseDnsOption gives the text after the first such marker. The expected values show that the
 * taken text is not trimmed, split or checked, and that results follow the environment's order
 * with duplicates kept.
 */
#include "dnstool/open_vpn_foreign_option_parser.h"

#include <gtest/gtest.h>

namespace {

TEST(OpenVpnForeignOptionParser, EachVariableContributesAsPushed) {
  static const struct {
    const char* name;
    const char* value;
    // What one variable adds: an empty string still counts when the value ends right at the
    // marker, unlike a value with no marker at all.
    std::vector<std::string> contributes;
  } kCases[] = {
      {"foreign_option_1", "dhcp-option DNS 10.8.0.1", {"10.8.0.1"}},
      {"foreign_option_2", "dhcp-option DNS 10.8.0.1 extra", {"10.8.0.1 extra"}},
      {"foreign_option_3", "dhcp-option DNS ", {""}},
      {"foreign_option_4", "dhcp-option DNS6 fd00::53", {}},
      {"foreign_option_5", "dhcp-option DOMAIN example.com", {}},
      {"foreign_option_1x", "dhcp-option DNS 10.8.0.1", {}},
      {"FOREIGN_OPTION_1", "dhcp-option DNS 10.8.0.1", {}},
      {"foreign_option_", "dhcp-option DNS 10.8.0.1", {"10.8.0.1"}},
      {"my_foreign_option_1", "dhcp-option DNS 10.8.0.1", {}},
      {"x-foreign_option_7", "dhcp-option DNS 10.8.0.1", {"10.8.0.1"}},
      {"foreign_option_6", "dhcp-option DNS 1.1.1.1 dhcp-option DNS 2.2.2.2", {"1.1.1.1 dhcp-option DNS 2.2.2.2"}},
      {"foreign_option_8", "x dhcp-option DNS \xEF\xBF\xBD" "10.8.0.1", {"\xEF\xBF\xBD" "10.8.0.1"}},
      {"foreign_option_9", "dhcp-option DNS x\xC3\xA9y", {"x\xC3\xA9y"}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(OpenVpnForeignOptionParser::parseDnsServers({{c.name, c.value}}), c.contributes)
        << c.name << "=" << c.value;
  }
}

TEST(OpenVpnForeignOptionParser, KeepsTheEnvironmentsOrder) {
  const Environment environment = {
      {"foreign_option_3", "dhcp-option DNS 10.0.0.3"},
      {"PATH", "dhcp-option DNS 10.0.0.99"},
      {"foreign_option_1", "dhcp-option DNS 10.0.0.1"},
      {"foreign_option_2", "dhcp-option DOMAIN example.com"},
      {"foreign_option_10", "dhcp-option DNS 10.0.0.3"},
  };
  EXPECT_EQ(OpenVpnForeignOptionParser::parseDnsServers(environment),
            (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "10.0.0.3"}));
  EXPECT_TRUE(OpenVpnForeignOptionParser::parseDnsServers({}).empty());
}

TEST(OpenVpnForeignOptionParser, OptionIsEverythingAfterTheFirstOccurrence) {
  static const struct {
    const char* value;
    std::optional<std::string> option;
  } kCases[] = {
      {"dhcp-option DNS 10.8.0.1", "10.8.0.1"},
      {"dhcp-option DNS ;rm -rf /", ";rm -rf /"},
      {"dhcp-option DNS", std::nullopt},
      {"dhcp-option dns 10.8.0.1", std::nullopt},
      {"", std::nullopt},
  };
  // The marker match is case-sensitive and needs the blank after DNS, so a bare "dhcp-option DNS"
  // gives no option at all.
  for (const auto& c : kCases) EXPECT_EQ(OpenVpnForeignOptionParser::parseDnsOption(c.value), c.option) << c.value;
}

}  // namespace
