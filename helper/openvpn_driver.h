#pragma once
// OpenvpnDriver: one run of OpenVPN. It describes the process (fixed command line, a pipe for
// each standard stream), follows its standard output for as long as it runs, makes the management
// client when OpenVPN announces its management socket, and turns the client's reports into its
// own state and data usage and into calls on its delegate.
//
// Threads: construction, setDelegate, prepareTask and the stop sequence's reads come from the
// service object's queue; readOutput runs on one task of its own; the management client's reports
// come on the client's thread; state(), domain() and dataUsage() may be read from any thread.
// Always owned through std::shared_ptr (create()).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/openvpn_data_usage.h"
#include "helper/openvpn_driver_delegate_protocol.h"
#include "helper/openvpn_driver_state.h"

namespace platform {
class Pipe;
class Task;
}  // namespace platform
class ManagementPassword;
class OpenvpnClientDriver;
class OpenvpnStateCommand;
enum class OpenvpnClientDriverError;

class OpenvpnDriver : public std::enable_shared_from_this<OpenvpnDriver> {
 public:
  static std::shared_ptr<OpenvpnDriver> create(std::string domain, std::string openvpnPath,
                                               std::string dnsManagerPath, std::string configPath,
                                               std::optional<std::vector<std::string>> dns,
                                               std::string username, std::string password);
  ~OpenvpnDriver();
  OpenvpnDriver(const OpenvpnDriver&) = delete;
  OpenvpnDriver& operator=(const OpenvpnDriver&) = delete;

  void setDelegate(std::weak_ptr<OpenvpnDriverDelegateProtocol> delegate);

  // Fresh pipes, a fresh task with the command line, and a fresh management password file.
  // False when the password file cannot be made; the task must not be launched then.
  bool prepareTask();
  // The output reader: returns once OpenVPN has ended, after reporting the disconnect.
  void readOutput();
  // Ends a run that gets no output reader (launch failed or OpenVPN ended at once).
  void endRunWithoutReader();

  void updateDataUsage(int64_t bytesIn, int64_t bytesOut);
  void handleStateCommand(const OpenvpnStateCommand& command);

  // What the management client reports, on its thread.
  void clientDriverDidReceiveState(const OpenvpnStateCommand& command);
  void clientDriverDidReceiveBytecount(int64_t bytesIn, int64_t bytesOut);
  void clientDriverDidFail(OpenvpnClientDriverError error);

  OpenvpnDriverState state() const { return state_.load(); }
  std::shared_ptr<const OpenvpnDataUsage> dataUsage() const;
  std::shared_ptr<OpenvpnClientDriver> clientDriver() const;
  bool notifyDisconnect() const { return notifyDisconnect_.load(); }
  void setNotifyDisconnect(bool on) { notifyDisconnect_.store(on); }

  const std::string& domain() const { return domain_; }
  const std::string& dnsManagerPath() const { return dnsManagerPath_; }
  const std::string& openvpnPath() const { return openvpnPath_; }
  const std::string& configPath() const { return configPath_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<std::vector<std::string>>& dns() const { return dns_; }
  const std::string& managementAddr() const { return managementAddr_; }
  int64_t managementPort() const { return managementPort_; }

  // Set by prepareTask; stable while a reader runs.
  std::shared_ptr<platform::Task> task() const { return task_; }
  std::shared_ptr<platform::Pipe> stdoutPipe() const { return stdout_; }
  std::shared_ptr<platform::Pipe> stderrPipe() const { return stderr_; }
  std::shared_ptr<platform::Pipe> stdinPipe() const { return stdin_; }
  // The password file given to OpenVPN, empty before prepareTask.
  std::string managementPasswordFile() const;

  static constexpr const char* kManagementAddr = "127.0.0.1";
  static constexpr int64_t kManagementPort = 54321;
  // Output read after OpenVPN has ended, at most (a child of OpenVPN may still be writing).
  static constexpr size_t kFinalOutputLimit = 1024 * 1024;

 private:
  class ClientDelegate;
  OpenvpnDriver(std::string domain, std::string openvpnPath, std::string dnsManagerPath,
                std::string configPath, std::optional<std::vector<std::string>> dns,
                std::string username, std::string password);
  std::shared_ptr<OpenvpnDriverDelegateProtocol> delegate() const { return delegate_.lock(); }
  void handleChunk(const std::string& bytes, bool mayHandOff);
  void handOffToManagement();
  void removeManagementPassword();

  std::weak_ptr<OpenvpnDriverDelegateProtocol> delegate_;
  const std::string domain_;
  const std::string dnsManagerPath_;
  const std::string openvpnPath_;
  const std::string configPath_;
  const std::string username_;
  const std::string password_;
  const std::optional<std::vector<std::string>> dns_;
  std::shared_ptr<platform::Pipe> stdout_;
  std::shared_ptr<platform::Pipe> stderr_;
  std::shared_ptr<platform::Pipe> stdin_;
  std::shared_ptr<platform::Task> task_;
  const std::string managementAddr_ = kManagementAddr;
  const int64_t managementPort_ = kManagementPort;
  std::unique_ptr<ManagementPassword> managementPassword_;
  std::shared_ptr<ClientDelegate> clientDelegate_;

  mutable std::mutex mutex_;  // guards clientDriver_ and dataUsage_
  std::shared_ptr<OpenvpnClientDriver> clientDriver_;
  std::shared_ptr<const OpenvpnDataUsage> dataUsage_;
  std::atomic<bool> notifyDisconnect_{true};
  std::atomic<OpenvpnDriverState> state_{OpenvpnDriverState::Disconnected};
};
