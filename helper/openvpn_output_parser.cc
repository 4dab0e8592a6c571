#include "helper/openvpn_output_parser.h"

#include "platform/text/text.h"

namespace {
constexpr std::string_view kListening = "MANAGEMENT: TCP Socket listening";
constexpr std::string_view kListeningOn = "MANAGEMENT: TCP Socket listening on ";
}  // namespace

std::optional<std::string> OpenvpnOutputParser::listeningAddress(std::string_view chunk) {
  const size_t at = chunk.find(kListening);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = chunk.substr(at);
  rest = rest.substr(0, rest.find_first_of("\r\n"));
  if (!rest.starts_with(kListeningOn)) return std::string();
  return platform::text::trim(rest.substr(kListeningOn.size()));
}

OpenvpnEvent OpenvpnOutputParser::parse(std::string_view chunk) {
  return platform::text::contains(chunk, kListening)
             ? OpenvpnEvent::TcpSocketListening
             : OpenvpnEvent::Unknown;
}
