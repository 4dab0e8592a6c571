#pragma once
// OpenvpnCommandParser: classifies one management line (without its line terminator) by the first
// of ">STATE:", ">HOLD:", ">PASSWORD:", ">BYTECOUNT:" found anywhere in it (exact, case-sensitive).
// Pure; callable from any thread.

#include <string_view>

#include "helper/openvpn_command.h"

class OpenvpnCommandParser {
 public:
  OpenvpnCommandParser() = delete;
  static OpenvpnCommand parse(std::string_view line);
};
