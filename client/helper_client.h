#pragma once
// HelperClient: a connection to the helper daemon's IPC service (docs/ipc.md). It calls the
// daemon's HelperProtocol requests and hands the five callbacks to a HelperDelegateProtocol
// implementation.
//
// Callbacks arrive on the connection's own thread, one at a time, in the order the daemon sent
// them; the delegate is held weakly (callbacks for a delegate that is gone are dropped). The
// invalidation handler is called once, on that thread, when the connection ends for any reason
// (the daemon refused this client, went away, or was sent something it did not accept).
// Requests never wait for the daemon: made before the daemon has admitted this client (its
// admission message), they are held and sent once it has. All methods may be called from any thread. Releasing the
// client ends the connection; the invalidation handler may then still run, shortly after, so it
// should own what it uses.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/helper_delegate_protocol.h"
#include "interfaces/helper_interfaces.h"

namespace platform::xpc {
class Connection;
class RemoteObjectProxy;
}  // namespace platform::xpc

class HelperClient {
 public:
  static constexpr const char* kServiceName = HelperInterfaces::kServiceName;

  // $XPC_SERVICE_DIR/com.quillon.Quillon.Helper (default folder /run).
  static std::string defaultSocketPath();

  // Null when the socket cannot be reached.
  static std::unique_ptr<HelperClient> connect(const std::string& socketPath,
                                               std::weak_ptr<HelperDelegateProtocol> delegate,
                                               std::function<void()> invalidationHandler = {});

  ~HelperClient();
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  // The reply gets the daemon's version, or nothing when the connection ended first.
  void getVersion(std::function<void(std::optional<std::string>)> reply);
  // Waits for the version at most `timeout`; nothing on timeout or end of connection.
  std::optional<std::string> getVersion(std::chrono::milliseconds timeout);

  void openvpnConnect(const std::optional<std::string>& domain,
                      const std::optional<std::string>& openvpnPath,
                      const std::optional<std::string>& configPath,
                      const std::optional<std::string>& dnsManagerPath,
                      const std::optional<std::vector<std::string>>& dns,
                      const std::optional<std::string>& username,
                      const std::optional<std::string>& password);
  void openvpnDisconnect();

  void invalidate();

 private:
  explicit HelperClient(std::shared_ptr<platform::xpc::Connection> connection);

  std::shared_ptr<platform::xpc::Connection> connection_;
  std::shared_ptr<platform::xpc::RemoteObjectProxy> proxy_;
};
