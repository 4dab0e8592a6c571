/*
 * Finds OpenVPN's announcement that its management interface is listening. Both announcement texts
 * are searched in the chunk, and the one that starts earliest decides the event. listeningAddress
 * then reads the endpoint that follows that text on the same line.
 */
#include "helper/openvpn_output_parser.h"

#include "platform/text/text.h"

namespace {

constexpr struct {
  std::string_view text;
  OpenvpnEvent event;
} kListeningTexts[] = {
    {"MANAGEMENT: unix domain socket listening", OpenvpnEvent::UnixSocketListening},
    {"MANAGEMENT: TCP Socket listening", OpenvpnEvent::TcpSocketListening},
};
constexpr std::string_view kOn = " on ";

struct Found {
  size_t at = std::string_view::npos;
  std::string_view text;
  OpenvpnEvent event = OpenvpnEvent::Unknown;
};

Found firstListeningText(std::string_view chunk) {
  Found first;
  for (const auto& listening : kListeningTexts) {
    const size_t at = chunk.find(listening.text);
    // Strict less-than keeps the earlier table entry on a tie. An absent text yields npos, which
    // never beats the starting npos, so the result stays Unknown when neither text occurs.
    if (at < first.at) first = {at, listening.text, listening.event};
  }
  return first;
}

}  // namespace

std::optional<std::string> OpenvpnOutputParser::listeningAddress(std::string_view chunk) {
  const Found found = firstListeningText(chunk);
  if (found.event == OpenvpnEvent::Unknown) return std::nullopt;
  std::string_view rest = chunk.substr(found.at + found.text.size());
  // The address ends at the line's end, so later lines of the chunk are never read.
  rest = rest.substr(0, rest.find_first_of("\r\n"));
  if (!rest.starts_with(kOn)) return std::string();
  return platform::text::trim(rest.substr(kOn.size()));
}

OpenvpnEvent OpenvpnOutputParser::parse(std::string_view chunk) {
  return firstListeningText(chunk).event;
}
