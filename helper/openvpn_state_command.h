#pragma once
// OpenvpnStateCommand: a parsed ">STATE:" notification. create() gives nothing when the line does
// not match the state pattern (case-insensitive search anywhere in the line). An unrecognised state
// word is not a failure: state() is then Unknown.

#include <optional>
#include <string>
#include <string_view>

#include "helper/openvpn_state.h"

class OpenvpnStateCommand {
 public:
  static std::optional<OpenvpnStateCommand> create(std::string_view line);

  const std::string& pattern() const { return pattern_; }
  const std::string& time() const { return time_; }
  OpenvpnState state() const { return state_; }
  const std::string& description() const { return description_; }
  const std::string& localIp() const { return localIp_; }
  const std::string& remoteIp() const { return remoteIp_; }

 private:
  OpenvpnStateCommand();

  std::string pattern_;
  std::string time_;
  OpenvpnState state_ = OpenvpnState::Unknown;
  std::string description_;
  std::string localIp_;
  std::string remoteIp_;
};
