#include "dnstool/dns_tool.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "dnstool/dns_service.h"
#include "platform/text/regex.h"
#include "platform/text/text.h"

namespace {

int recordedArgc = 0;
char** recordedArgv = nullptr;

}  // namespace

void recordArguments(int argc, char** argv) {
  recordedArgc = argc;
  recordedArgv = argv;
}

const std::vector<std::string>& arguments() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> decoded;
    decoded.reserve(recordedArgc > 0 ? static_cast<size_t>(recordedArgc) : 0);
    for (int i = 0; i < recordedArgc && recordedArgv[i] != nullptr; ++i) {
      decoded.push_back(platform::text::decodeUtf8Lossy(recordedArgv[i]));
    }
    return decoded;
  }();
  return list;
}

Environment processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace_back(platform::text::decodeUtf8Lossy(text.substr(0, equals)),
                             platform::text::decodeUtf8Lossy(text.substr(equals + 1)));
  }
  return environment;
}

std::vector<std::string> parseDnsArguments(const std::vector<std::string>& arguments) {
  static const platform::Regex kDnsArgument =
      platform::Regex::compile(R"(dns=((?:\d{1,4}\.\d{1,4}\.\d{1,4}\.\d{1,4}\,?)*))").value();
  std::vector<std::string> servers;
  for (const auto& argument : arguments) {
    auto match = kDnsArgument.firstMatch(argument);
    if (!match) continue;
    servers = platform::text::splitNonEmpty((*match)[1].text, ',');
  }
  return servers;
}

namespace {

// OpenVPN's scripts write to its own standard error, which goes to the log of whoever runs it:
// this line is the only trace of a run that the store kept from doing its work.
void tellStoreProblem(const std::string& command, const std::optional<std::string>& problem) {
  if (!problem) return;
  const std::string line =
      "ResolverHook " + command + ": " + platform::text::escapeLine(*problem) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void runCommand() {
  const auto& args = arguments();
  if (args.size() < 2) return;
  const auto service = DnsService::sharedDnsService();
  if (!service) return;

  if (args[1] == "set") {
    auto servers = parseDnsArguments(std::vector<std::string>(args.begin() + 2, args.end()));
    if (servers.empty()) servers = OpenVpnForeignOptionParser::parseDnsServers(processEnvironment());
    if (servers.empty()) return;
    tellStoreProblem(args[1], service->setDnsServers(servers));
  } else if (args[1] == "restore") {
    tellStoreProblem(args[1], service->restoreDns());
  }
}
