#include "dnstool/dns_tool.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "dnstool/dns_service.h"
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

namespace {

// The length in bytes of the decimal digit (any script's, as \d reads it: general category Nd)
// that starts at `at`, or 0.
size_t decimalDigitAt(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto next = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(bytes, next, length, c);
  return c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER ? static_cast<size_t>(next) - at : 0;
}

// Group 1 of the first match of dns=((?:\d{1,4}\.\d{1,4}\.\d{1,4}\.\d{1,4}\,?)*) in text, or
// absent when there is none. Searched by hand, as the regular expression would match it: compiling
// any ICU pattern first builds ICU's shared character sets, which costs a run more than all of its
// store work. The group can be empty, so the first "dns=" decides; within it every step is greedy
// and nothing follows the run, so the first way that matches takes each step as far as it goes
// and ends the run at the first repetition that does not match whole.
std::optional<std::string_view> dnsArgumentRun(std::string_view text) {
  const size_t found = text.find("dns=");
  if (found == std::string_view::npos) return std::nullopt;
  const size_t begin = found + 4;
  size_t end = begin;
  for (;;) {
    size_t at = end;
    bool quad = true;
    for (int part = 0; part < 4 && quad; ++part) {
      if (part > 0) {
        quad = at < text.size() && text[at] == '.';
        ++at;
      }
      int digits = 0;
      for (size_t n; quad && digits < 4 && (n = decimalDigitAt(text, at)) > 0; at += n) ++digits;
      quad = quad && digits > 0;
    }
    if (!quad) break;
    if (at < text.size() && text[at] == ',') ++at;
    end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::vector<std::string> parseDnsArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> servers;
  for (const auto& argument : arguments) {
    const auto run = dnsArgumentRun(argument);
    if (!run) continue;
    servers = platform::text::splitNonEmpty(*run, ',');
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
