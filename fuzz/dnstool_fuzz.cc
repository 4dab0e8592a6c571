// The DNS tool's outside input: its arguments (as OpenVPN passes them, "dns=" list and trailing
// arguments) and its environment (OpenVPN's "foreign_option_<n>" variables). The input is split
// at NUL bytes: pieces up to the first empty piece are arguments, the rest "name=value" entries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dnstool/dns_tool.h"
#include "dnstool/open_vpn_foreign_option_parser.h"
#include "fuzz/fuzz_check.h"
#include "platform/text/regex.h"
#include "platform/text/text.h"

namespace {

constexpr std::string_view kPhrase = "dhcp-option DNS ";

bool isExactOptionName(std::string_view name) {
  constexpr std::string_view kPrefix = "foreign_option_";
  if (!name.starts_with(kPrefix)) return false;
  for (char c : name.substr(kPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments;
  Environment environment;
  bool inEnvironment = false;
  size_t start = 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  while (start <= bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    // The tool decodes both lists like this before it looks at them.
    const std::string piece = platform::text::decodeUtf8Lossy(bytes.substr(start, end - start));
    start = end + 1;
    if (!inEnvironment) {
      if (piece.empty()) inEnvironment = true;
      else arguments.push_back(piece);
      continue;
    }
    const size_t equals = piece.find('=');
    if (equals == std::string::npos) continue;
    environment.emplace_back(piece.substr(0, equals), piece.substr(equals + 1));
  }

  // Arguments: every server is made of dotted quads of digit runs (several when the argument
  // wrote them without a comma between) taken from one "dns=" argument, and the list written
  // back as one argument reads the same. \A and \z, not ^ and $: ICU's $ would also let a
  // server end in a line terminator.
  static const platform::Regex kQuad =
      *platform::Regex::compile(R"(\A(?:\d{1,4}\.\d{1,4}\.\d{1,4}\.\d{1,4})+\z)");
  const auto servers = parseDnsArguments(arguments);
  // The arguments are searched by hand: the servers are those ICU's engine finds for the pattern.
  static const platform::Regex kDnsArgument =
      *platform::Regex::compile(R"(dns=((?:\d{1,4}\.\d{1,4}\.\d{1,4}\.\d{1,4}\,?)*))");
  std::vector<std::string> found;
  for (const auto& argument : arguments)
    if (const auto match = kDnsArgument.firstMatch(argument))
      found = platform::text::splitNonEmpty((*match)[1].text, ',');
  FUZZ_CHECK(servers == found);
  if (!servers.empty()) {
    bool fromOneArgument = false;
    for (const auto& argument : arguments) {
      if (!platform::text::contains(argument, "dns=")) continue;
      bool all = true;
      for (const auto& server : servers) all = all && platform::text::contains(argument, server);
      fromOneArgument = fromOneArgument || all;
    }
    FUZZ_CHECK(fromOneArgument);
    for (const auto& server : servers) FUZZ_CHECK(kQuad.firstMatch(server).has_value());
    FUZZ_CHECK(parseDnsArguments({"dns=" + platform::text::join(servers, ",")}) == servers);
  }

  // Environment: a value names a server exactly when it holds the phrase, and the server is all
  // that follows the phrase's first occurrence; the servers keep the environment's order.
  for (const auto& [name, value] : environment) {
    const auto option = OpenVpnForeignOptionParser::parseDnsOption(value);
    const size_t at = value.find(kPhrase);
    FUZZ_CHECK(option.has_value() == (at != std::string::npos));
    if (option) FUZZ_CHECK(*option == value.substr(at + kPhrase.size()));
  }
  const auto pushed = OpenVpnForeignOptionParser::parseDnsServers(environment);
  size_t next = 0;
  size_t withPhrase = 0;
  for (const auto& [name, value] : environment) {
    const auto option = OpenVpnForeignOptionParser::parseDnsOption(value);
    if (!option) continue;
    ++withPhrase;
    if (!isExactOptionName(name)) continue;
    // Each entry with an exact name appears, in order (others with looser names may interleave).
    while (next < pushed.size() && pushed[next] != *option) ++next;
    FUZZ_CHECK(next < pushed.size());
    ++next;
  }
  FUZZ_CHECK(pushed.size() <= withPhrase);
  return 0;
}
