/*
 * Entries are tried in order and matched anywhere in the line, so a line containing both ">STATE:"
 * and ">HOLD:" counts as State.
 */
#include "helper/openvpn_command_parser.h"

#include "platform/text/text.h"

OpenvpnCommand OpenvpnCommandParser::parse(std::string_view line) {
  static const struct {
    std::string_view prefix;
    OpenvpnCommand command;
  } kPrefixes[] = {
      {">STATE:", OpenvpnCommand::State},
      {">HOLD:", OpenvpnCommand::Hold},
      {">PASSWORD:", OpenvpnCommand::Password},
      {">BYTECOUNT:", OpenvpnCommand::Bytecount},
  };
  for (const auto& entry : kPrefixes)
    if (platform::text::contains(line, entry.prefix)) return entry.command;
  return OpenvpnCommand::Unknown;
}
