#pragma once
// OpenvpnDriverDelegateProtocol: the driver's reports upward. Called on the thread on which the
// report arises (the output reader's task or the management client's thread), never while the
// driver holds a lock.

#include <cstdint>
#include <string>

class OpenvpnDriverDelegateProtocol {
 public:
  // One decoded, trimmed chunk of OpenVPN's standard output (it may hold several lines).
  virtual void openvpnDidLog(const std::string& text) = 0;
  virtual void openvpnDidConnect(const std::string& domain) = 0;
  virtual void openvpnDidReconnect(const std::string& domain) = 0;
  virtual void openvpnDidFail(const std::string& domain) = 0;
  virtual void openvpnDidDisconnect(const std::string& domain) = 0;
  virtual void openvpnDidReachServer(const std::string& domain, const std::string& remoteAddress) = 0;
  virtual void openvpnDidUpdateDataUsage(int64_t bytesIn, int64_t bytesOut) = 0;

 protected:
  virtual ~OpenvpnDriverDelegateProtocol() = default;
};
