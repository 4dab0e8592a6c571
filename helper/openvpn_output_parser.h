#pragma once
// OpenvpnOutputParser: classifies one chunk of OpenVPN's standard output.

#include <string_view>

#include "helper/openvpn_event.h"

class OpenvpnOutputParser {
 public:
  OpenvpnOutputParser() = delete;

  // TcpSocketListening when the chunk holds "MANAGEMENT: TCP Socket listening" anywhere
  // (case-sensitive), else Unknown.
  static OpenvpnEvent parse(std::string_view chunk);
};
