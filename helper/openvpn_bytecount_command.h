#pragma once
// OpenvpnBytecountCommand: a parsed ">BYTECOUNT:in,out" notification. create() gives nothing when
// the line does not match, or when a count is not plain ASCII decimal within int64_t.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class OpenvpnBytecountCommand {
 public:
  static std::optional<OpenvpnBytecountCommand> create(std::string_view line);

  const std::string& pattern() const { return pattern_; }
  int64_t bytesIn() const { return bytesIn_; }
  int64_t bytesOut() const { return bytesOut_; }

 private:
  OpenvpnBytecountCommand();

  std::string pattern_;
  int64_t bytesIn_ = 0;
  int64_t bytesOut_ = 0;
};
