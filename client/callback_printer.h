#pragma once
// CallbackPrinter: a HelperDelegateProtocol that writes each callback to standard output as one
// line, flushed at once: "openvpnConnect: <domain>", "openvpnDisconnect: <domain>",
// "openvpnError: <domain>", "openvpnReconnect: <domain>", "openvpnDataUsage: <in> <out>".
// Lines from several threads never interleave; printLine() adds lines of the program's own.

#include <cstdint>
#include <optional>
#include <string>

#include "helper/helper_delegate_protocol.h"

class CallbackPrinter : public HelperDelegateProtocol {
 public:
  void openvpnConnect(const std::optional<std::string>& domain) override;
  void openvpnDisconnect(const std::optional<std::string>& domain) override;
  void openvpnError(const std::optional<std::string>& domain) override;
  void openvpnReconnect(const std::optional<std::string>& domain) override;
  void openvpnDataUsage(int64_t bytesIn, int64_t bytesOut) override;

  static void printLine(const std::string& line);

 protected:
  // Called after a state callback's line is printed, with the callback's name.
  virtual void didPrintState(const std::string& /*name*/) {}

 private:
  void state(const char* name, const std::optional<std::string>& domain);
};
