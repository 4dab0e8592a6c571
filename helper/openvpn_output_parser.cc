#include "helper/openvpn_output_parser.h"

#include "platform/text/text.h"

OpenvpnEvent OpenvpnOutputParser::parse(std::string_view chunk) {
  return platform::text::contains(chunk, "MANAGEMENT: TCP Socket listening")
             ? OpenvpnEvent::TcpSocketListening
             : OpenvpnEvent::Unknown;
}
