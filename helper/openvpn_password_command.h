#pragma once
// OpenvpnPasswordCommand: a parsed ">PASSWORD:" notification about the 'Auth' credentials: a
// request for them or their refusal. create() gives nothing for any other password notification.

#include <optional>
#include <string>
#include <string_view>

#include "helper/openvpn_password_state.h"

class OpenvpnPasswordCommand {
 public:
  static std::optional<OpenvpnPasswordCommand> create(std::string_view line);

  const std::string& pattern() const { return pattern_; }
  OpenvpnPasswordState state() const { return state_; }

 private:
  OpenvpnPasswordCommand();

  std::string pattern_;
  OpenvpnPasswordState state_ = OpenvpnPasswordState::AuthError;
};
