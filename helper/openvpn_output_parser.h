#pragma once
// OpenvpnOutputParser: classifies one chunk of OpenVPN's standard output.

#include <optional>
#include <string>
#include <string_view>

#include "helper/openvpn_event.h"

class OpenvpnOutputParser {
 public:
  OpenvpnOutputParser() = delete;

  // By the first listening text in the chunk (case-sensitive): UnixSocketListening for
  // "MANAGEMENT: unix domain socket listening", TcpSocketListening for
  // "MANAGEMENT: TCP Socket listening"; Unknown when it holds neither.
  static OpenvpnEvent parse(std::string_view chunk);

  // What follows the first listening text's " on " on its line, trimmed (a socket's path, or
  // "[AF_INET]127.0.0.1:1194"); empty when the text is not followed by " on "; absent when the
  // chunk holds no listening text.
  static std::optional<std::string> listeningAddress(std::string_view chunk);
};
