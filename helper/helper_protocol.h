#pragma once
// HelperProtocol: what a client may ask of the daemon. The service object implements it; the IPC
// layer calls it on its delivering thread after checking each message against this interface.

#include <functional>
#include <optional>
#include <string>
#include <vector>

class HelperProtocol {
 public:
  // The reply is called exactly once, with the daemon's version.
  virtual void getVersion(std::function<void(const std::string&)> reply) = 0;

  // Any argument may be absent; an absent DNS list differs from an empty one.
  virtual void openvpnConnect(const std::optional<std::string>& domain,
                              const std::optional<std::string>& openvpnPath,
                              const std::optional<std::string>& configPath,
                              const std::optional<std::string>& dnsManagerPath,
                              const std::optional<std::vector<std::string>>& dns,
                              const std::optional<std::string>& username,
                              const std::optional<std::string>& password) = 0;

  virtual void openvpnDisconnect() = 0;

 protected:
  virtual ~HelperProtocol() = default;
};
