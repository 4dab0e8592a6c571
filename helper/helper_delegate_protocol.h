#pragma once
// HelperDelegateProtocol: the five callbacks that every client is told. The connection delegate
// implements it to receive them from the service object (in-process, on the reporting thread),
// and the IPC layer sends the same five messages to each client.

#include <cstdint>
#include <optional>
#include <string>

class HelperDelegateProtocol {
 public:
  // An absent domain reaches the clients as "".
  virtual void openvpnConnect(const std::optional<std::string>& domain) = 0;
  virtual void openvpnDisconnect(const std::optional<std::string>& domain) = 0;
  virtual void openvpnError(const std::optional<std::string>& domain) = 0;
  virtual void openvpnReconnect(const std::optional<std::string>& domain) = 0;
  virtual void openvpnDataUsage(int64_t bytesIn, int64_t bytesOut) = 0;

 protected:
  virtual ~HelperDelegateProtocol() = default;
};
