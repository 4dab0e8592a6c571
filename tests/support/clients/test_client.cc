// The tests' client of the daemon, built on the client library and driven through pipes:
//   test_client <socket>                                  requests name every path
//   test_client <socket> <openvpn> <config> <dns tool>    the paths are fixed; it first asks for
//                                                         the version and prints "ready <version>"
//                                                         (or "no version")
// Prints every callback as one line ("openvpnConnect: <domain>", "openvpnDataUsage: <in> <out>",
// ...), "version: <text>" when a version reply comes, and "invalidated" when the connection
// ends. Takes one request per line of standard input, fields separated by tabs:
//   connect<TAB>domain<TAB>openvpn path<TAB>config path<TAB>DNS tool path      (without fixed paths)
//   connect<TAB>domain<TAB>=A,B (a list) or - (no list)<TAB>user name<TAB>password   (with them)
//   disconnect
//   version
// Requests go out as soon as they are read (the library holds them until the daemon has
// admitted this client). Exits at the end of standard input, which ends its connection.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/callback_printer.h"
#include "client/helper_client.h"

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: test_client <socket> [<openvpn> <config> <dns tool>]\n");
    return 2;
  }
  const bool fixedPaths = argc == 5;
  auto printer = std::make_shared<CallbackPrinter>();
  auto client = HelperClient::connect(argv[1], printer, [] { CallbackPrinter::printLine("invalidated"); });
  if (!client) {
    if (fixedPaths) CallbackPrinter::printLine("invalidated");
    std::fprintf(stderr, "test_client: cannot connect to %s\n", argv[1]);
    return 1;
  }
  if (fixedPaths) {
    const auto version = client->getVersion(std::chrono::seconds(10));
    CallbackPrinter::printLine(version ? "ready " + *version : "no version");
  }
  for (std::string line; std::getline(std::cin, line);) {
    const auto fields = split(line, '\t');
    if (fields.empty()) continue;
    if (fields[0] == "connect" && fields.size() == 5 && fixedPaths) {
      std::optional<std::vector<std::string>> dns;
      if (fields[2].rfind('=', 0) == 0) dns = split(fields[2].substr(1), ',');
      client->openvpnConnect(fields[1], argv[2], argv[3], argv[4], dns, fields[3], fields[4]);
    } else if (fields[0] == "connect" && fields.size() == 5) {
      client->openvpnConnect(fields[1], fields[2], fields[3], fields[4], std::nullopt, "user", "pw");
    } else if (fields[0] == "disconnect" && fields.size() == 1) {
      client->openvpnDisconnect();
    } else if (fields[0] == "version" && fields.size() == 1) {
      client->getVersion([](std::optional<std::string> version) {
        CallbackPrinter::printLine("version: " + version.value_or("(none)"));
      });
    } else {
      std::fprintf(stderr, "test_client: unknown request: %s\n", line.c_str());
    }
  }
  client.reset();
  return 0;
}
