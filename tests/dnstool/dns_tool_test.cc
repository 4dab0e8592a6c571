#include "dnstool/dns_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(ParseDnsArguments, LastMatchingArgumentDecides) {
  static const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> servers;
  } kCases[] = {
      {{"dns=10.8.0.1,10.8.0.2", "tun0", "1500", "0", "10.8.0.2", "255.255.255.0", "init"},
       {"10.8.0.1", "10.8.0.2"}},
      {{"dns=10.8.0.1,"}, {"10.8.0.1"}},
      {{"dns="}, {}},
      {{"dns=10.8.0.1", "dns=10.8.0.9"}, {"10.8.0.9"}},
      {{"dns=10.8.0.1", "dns="}, {}},
      {{"dns=10.8.0.1", "tun0", "init"}, {"10.8.0.1"}},
      {{"dns=10.8.0.1;10.8.0.2"}, {"10.8.0.1"}},
      {{"dns=10.8.0.1,,10.8.0.2"}, {"10.8.0.1"}},
      {{"dns=1.2.3.4.5"}, {"1.2.3.4"}},
      {{"dns=12345.0.0.1"}, {}},
      {{"dns=fd00::53"}, {}},
      {{"DNS=10.8.0.1"}, {}},
      {{"dns=10.8.0.1", "DNS=10.8.0.2"}, {"10.8.0.1"}},
      {{"xdns=10.8.0.1"}, {"10.8.0.1"}},
      {{"dns=x,dns=10.8.0.1"}, {}},
      {{"dns=999.0.0.1"}, {"999.0.0.1"}},
      {{"dns=010.0.0.1,10.0.0.1,010.0.0.1"}, {"010.0.0.1", "10.0.0.1", "010.0.0.1"}},
      {{"\xEF\xBF\xBD" "dns=10.8.0.1\xEF\xBF\xBD"}, {"10.8.0.1"}},
      {{"dns=\xD9\xA1.2.3.4"}, {"\xD9\xA1.2.3.4"}},  // \d is any decimal digit, Arabic-Indic too
      {{}, {}},
  };
  for (const auto& c : kCases) {
    std::string shown;
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    EXPECT_EQ(parseDnsArguments(c.arguments), c.servers) << shown;
  }
}

TEST(ProcessEnvironment, ListsTheEnvironmentInItsOwnOrder) {
  setenv("DNSTOOL_TEST_B", "dhcp-option DNS 1.1.1.1", 1);
  setenv("DNSTOOL_TEST_A", "x=y", 1);
  const Environment environment = processEnvironment();
  size_t seen = 0;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (text.find('=') == std::string::npos) continue;
    ASSERT_LT(seen, environment.size());
    EXPECT_EQ(environment[seen].first + "=" + environment[seen].second, text);
    ++seen;
  }
  EXPECT_EQ(seen, environment.size());
  unsetenv("DNSTOOL_TEST_A");
  unsetenv("DNSTOOL_TEST_B");
}

}  // namespace
