// The end-to-end tests' client: e2e_client <socket> <openvpn> <config> <dns tool>. Connects to the daemon, prints every
// callback as one line ("openvpnConnect: <domain>", "openvpnDataUsage: <in> <out>", ...) and
// "invalidated" when the connection ends. It first asks for the version and prints
// "ready <version>" (or "no version"), then sends one request per line of standard input:
//   connect<TAB>domain<TAB>=A,B (a list) or - (no list)<TAB>user name<TAB>password
//   disconnect
// It exits at the end of standard input.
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

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: e2e_client <socket> <openvpn> <config> <dns tool>\n");
    return 2;
  }
  auto printer = std::make_shared<CallbackPrinter>();
  auto client = HelperClient::connect(argv[1], printer, [] { CallbackPrinter::printLine("invalidated"); });
  if (!client) {
    CallbackPrinter::printLine("invalidated");
    return 1;
  }
  using namespace std::chrono_literals;
  const auto version = client->getVersion(10s);
  CallbackPrinter::printLine(version ? "ready " + *version : "no version");
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto fields = split(line, '\t');
    if (fields.size() == 5 && fields[0] == "connect") {
      std::optional<std::vector<std::string>> dns;
      if (fields[2].rfind('=', 0) == 0) dns = split(fields[2].substr(1), ',');
      client->openvpnConnect(fields[1], argv[2], argv[3], argv[4], dns, fields[3], fields[4]);
    } else if (fields.size() == 1 && fields[0] == "disconnect") {
      client->openvpnDisconnect();
    } else {
      std::fprintf(stderr, "e2e_client: unknown request\n");
    }
  }
  return 0;
}
