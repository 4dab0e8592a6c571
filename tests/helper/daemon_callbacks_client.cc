// A client of the daemon for the callback tests, driven through pipes:
//   daemon_callbacks_client <socket>
// Prints every callback as one line ("openvpnConnect: <domain>", "openvpnDataUsage: <in> <out>",
// ...), "version: <text>" when a version reply comes, and "invalidated" when the connection
// ends. Takes one request per line of standard input, fields separated by tabs:
//   connect<TAB>domain<TAB>openvpn path<TAB>config path<TAB>DNS tool path
//   disconnect
//   version
// Exits at the end of standard input, which ends its connection.
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/callback_printer.h"
#include "client/helper_client.h"

namespace {

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> parts;
  std::istringstream in(line);
  for (std::string part; std::getline(in, part, '\t');) parts.push_back(part);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: daemon_callbacks_client <socket>\n");
    return 2;
  }
  auto printer = std::make_shared<CallbackPrinter>();
  auto client = HelperClient::connect(argv[1], printer, [] { CallbackPrinter::printLine("invalidated"); });
  if (!client) {
    std::fprintf(stderr, "daemon_callbacks_client: cannot connect to %s\n", argv[1]);
    return 1;
  }
  for (std::string line; std::getline(std::cin, line);) {
    const auto parts = fields(line);
    if (parts.empty()) continue;
    if (parts[0] == "connect" && parts.size() == 5) {
      client->openvpnConnect(parts[1], parts[2], parts[3], parts[4], std::nullopt, "user", "pw");
    } else if (parts[0] == "disconnect") {
      client->openvpnDisconnect();
    } else if (parts[0] == "version") {
      client->getVersion([](std::optional<std::string> version) {
        CallbackPrinter::printLine("version: " + version.value_or("(none)"));
      });
    } else {
      std::fprintf(stderr, "daemon_callbacks_client: unknown request: %s\n", line.c_str());
    }
  }
  client.reset();
  return 0;
}
