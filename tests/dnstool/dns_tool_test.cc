#include "dnstool/dns_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/text/regex.h"
#include "platform/text/text.h"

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

// The argument is searched by hand, not by ICU: it must find what ICU's engine finds for the
// pattern, on every text made of these pieces up to six long (digits of one, two and four UTF-8
// bytes, the separators, the word, other text, an ill-formed byte).
TEST(ParseDnsArguments, FindsWhatTheRegularExpressionFinds) {
  const auto pattern =
      platform::Regex::compile(R"(dns=((?:\d{1,4}\.\d{1,4}\.\d{1,4}\.\d{1,4}\,?)*))");
  ASSERT_TRUE(pattern);
  const auto expected = [&](const std::string& argument) {
    const auto match = pattern->firstMatch(platform::text::decodeUtf8Lossy(argument));
    return match ? platform::text::splitNonEmpty((*match)[1].text, ',') : std::vector<std::string>{};
  };
  static const char* const kPieces[] = {"1", "\xD9\xA3", "\xF0\x9D\x9F\x8E", ".", ",", "dns=", "x",
                                        "\xFF"};
  std::vector<std::string> texts = {""};
  for (int length = 1; length <= 6; ++length) {
    std::vector<std::string> longer;
    for (const auto& text : texts)
      for (const char* piece : kPieces) longer.push_back(text + piece);
    texts = std::move(longer);
    for (const auto& text : texts) {
      // Most texts need the word first to say anything.
      for (const std::string& argument : {text, "dns=" + text, "dns=1.2.3.4" + text}) {
        const std::string decoded = platform::text::decodeUtf8Lossy(argument);
        ASSERT_EQ(parseDnsArguments({decoded}), expected(argument)) << argument;
      }
    }
  }
  // Runs of digits longer than the pattern allows, in every place of a quad.
  for (int place = 0; place < 4; ++place) {
    for (int digits = 1; digits <= 6; ++digits) {
      std::string quad;
      for (int part = 0; part < 4; ++part)
        quad += (part ? "." : "") + std::string(part == place ? digits : 1, '7');
      for (const std::string& argument : {"dns=" + quad, "dns=" + quad + ",1.1.1.1", "dns=1.1.1.1," + quad})
        EXPECT_EQ(parseDnsArguments({argument}), expected(argument)) << argument;
    }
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
