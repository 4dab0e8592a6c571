#pragma once
// Helper: the service object exported to every client. Version queries, connects and disconnects
// run one at a time, in arrival order, on its own serial queue; the driver's reports are passed
// to the delegate (or, for output chunks, to the logger) at once on the reporting thread.
//
// A connect runs nothing and reads nothing that a user other than root could change: the
// executable, the DNS tool and the configuration must each be a root-owned file that only root
// can change or replace, reached without /proc's links to open files (OpenvpnDriver::judgePaths).
// The executable and the DNS tool must be programs that root named for those roles (the named
// programs below); the DNS servers must be addresses; the configuration must be one that the
// requesting user could read themselves. Otherwise the connect is refused, logged, and told as a
// disconnect. An executable that passes and still cannot be started is logged with the reason
// and told as a disconnect too.
//
// What the daemon's own messages quote from a client (a path) stays on one line: control
// characters, line separators and a backslash are escaped (platform::text::escapeLine), so
// nobody can add lines of their choosing to the log. A chunk of OpenVPN's output is one message
// of its own, logged as it came (lines and all).
//
// Owned through std::shared_ptr (the queue's tasks hold it). The queue's thread launches OpenVPN
// and lives as long as the Helper, so OpenVPN's parent-death signal fires only when the daemon
// ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/helper_delegate_protocol.h"
#include "helper/helper_protocol.h"
#include "helper/openvpn_driver_delegate_protocol.h"
#include "helper/syslog.h"
#include "platform/trusted_path/user_identity.h"

namespace platform {
class DispatchQueue;
class Task;
}
class OpenvpnDriver;

class Helper : public HelperProtocol,
               public OpenvpnDriverDelegateProtocol,
               public std::enable_shared_from_this<Helper> {
 public:
  // How long a stop waits for OpenVPN (and its down command) after SIGTERM before SIGKILL.
  static constexpr std::chrono::milliseconds kStopTimeout = std::chrono::seconds(30);
  // How long the management dialogue (hold release, credentials) may take after the hand-off
  // before the run is given up and OpenVPN stopped.
  static constexpr std::chrono::milliseconds kManagementTimeout = std::chrono::seconds(30);

  // Named programs: what a connect may launch as OpenVPN and name as the DNS tool. Each list is
  // read once, at construction, from the daemon's environment ($QUILLON_OPENVPN_PROGRAMS,
  // $QUILLON_DNS_TOOLS: absolute paths separated by ":", entries not absolute ignored; set, even
  // empty, it replaces the default); a requested path counts as named when it reaches the same
  // file as an entry.
  static constexpr const char* kDefaultOpenvpnProgram = "/usr/sbin/openvpn";
  // The default DNS tool: "ResolverHook" in the folder of the daemon's own executable.
  static std::string defaultDnsTool();

  // The bounds above, or $QUILLON_STOP_TIMEOUT_MS and $QUILLON_MANAGEMENT_TIMEOUT_MS when set
  // (for tests that must not wait them out). Both read the named programs as said above.
  Helper();
  explicit Helper(std::chrono::milliseconds stopTimeout,
                  std::chrono::milliseconds managementTimeout = kManagementTimeout);
  ~Helper() override;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  void setDelegate(std::weak_ptr<HelperDelegateProtocol> delegate);  // once, before serving
  void setLogger(std::shared_ptr<Syslog> logger);                    // once, before serving
  // In place of the named programs read at construction (tests name their stand-ins). Once,
  // before serving.
  void setNamedPrograms(std::vector<std::string> openvpnPrograms,
                        std::vector<std::string> dnsTools);

  // For tests: called on the queue right after each successful launch, before the daemon looks
  // at whether OpenVPN still runs. Set once, before serving.
  void setLaunchObserver(std::function<void(platform::Task&)> observer);

  // The current driver; any thread.
  std::shared_ptr<OpenvpnDriver> openvpnDriver() const;

  // Calls the reply at once, on the caller's thread, with the current driver's counts (0, 0
  // without a driver).
  void openvpnDataUsage(const std::function<void(int64_t, int64_t)>& reply);

  // The connect request as a connection hands it over: `requester` is the user of the process
  // that sent it, as the connection recorded it; the configuration is used only when that user
  // could read it. Any thread; the work runs on the queue.
  void openvpnConnect(const std::optional<platform::UserIdentity>& requester,
                      const std::optional<std::string>& domain,
                      const std::optional<std::string>& openvpnPath,
                      const std::optional<std::string>& configPath,
                      const std::optional<std::string>& dnsManagerPath,
                      const std::optional<std::vector<std::string>>& dns,
                      const std::optional<std::string>& username,
                      const std::optional<std::string>& password);

  // HelperProtocol. Its connect names no requester: carried out as above with none, so its
  // configuration is refused (nobody to judge it for); a caller that speaks for a user uses the
  // form above.
  void getVersion(std::function<void(const std::string&)> reply) override;
  void openvpnConnect(const std::optional<std::string>& domain,
                      const std::optional<std::string>& openvpnPath,
                      const std::optional<std::string>& configPath,
                      const std::optional<std::string>& dnsManagerPath,
                      const std::optional<std::vector<std::string>>& dns,
                      const std::optional<std::string>& username,
                      const std::optional<std::string>& password) override;
  void openvpnDisconnect() override;

  // OpenvpnDriverDelegateProtocol
  void openvpnDidLog(const std::string& text) override;
  void openvpnDidConnect(const std::string& domain) override;
  void openvpnDidReconnect(const std::string& domain) override;
  void openvpnDidFail(const std::string& domain) override;
  void openvpnDidDisconnect(const std::string& domain) override;
  void openvpnDidReachServer(const std::string& domain, const std::string& remoteAddress) override;
  void openvpnDidUpdateDataUsage(int64_t bytesIn, int64_t bytesOut) override;

 private:
  void connectOnSync(const std::optional<platform::UserIdentity>& requester, std::string domain,
                     std::string openvpnPath, std::string configPath, std::string dnsManagerPath,
                     std::optional<std::vector<std::string>> dns, std::string username,
                     std::string password);
  void stop(OpenvpnDriver& driver);
  void setOpenvpnDriver(std::shared_ptr<OpenvpnDriver> driver);
  std::shared_ptr<HelperDelegateProtocol> delegate() const { return delegate_.lock(); }

  std::weak_ptr<HelperDelegateProtocol> delegate_;
  std::shared_ptr<Syslog> logger_;
  mutable std::mutex driverMutex_;  // guards openvpnDriver_ only
  std::shared_ptr<OpenvpnDriver> openvpnDriver_;
  const std::chrono::milliseconds stopTimeout_;
  const std::chrono::milliseconds managementTimeout_;
  std::vector<std::string> openvpnPrograms_;
  std::vector<std::string> dnsTools_;
  std::function<void(platform::Task&)> launchObserver_;
  std::unique_ptr<platform::DispatchQueue> sync_;
};
