#pragma once
// OpenvpnOutputParser: classifies one chunk of OpenVPN's standard output.

#include <optional>
#include <string>
#include <string_view>

#include "helper/openvpn_event.h"

class OpenvpnOutputParser {
 public:
  OpenvpnOutputParser() = delete;

  // TcpSocketListening when the chunk holds "MANAGEMENT: TCP Socket listening" anywhere
  // (case-sensitive), else Unknown.
  static OpenvpnEvent parse(std::string_view chunk);

  // What follows the listening text on its line, trimmed ("[AF_INET]127.0.0.1:54321");
  // absent when the chunk does not hold the listening text.
  static std::optional<std::string> listeningAddress(std::string_view chunk);
};
