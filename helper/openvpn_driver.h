#pragma once
// OpenvpnDriver: one run of OpenVPN. It describes the process (fixed command line, a pipe for
// each standard stream), follows its standard output for as long as it runs, makes the management
// client when OpenVPN announces its management socket, and turns the client's reports into its
// own state and data usage and into calls on its delegate.
//
// OpenVPN's output is logged chunk by chunk as read; the announcement of the management socket is
// looked for in whole lines, joined across reads.
//
// OpenVPN's management interface listens on a Unix-domain socket in the run's private folder
// (see ManagementPassword), which only root can enter, so no other user can listen in its place
// or connect to it. Only that socket is driven: the announcement must name its path. A run whose
// management dialogue fails before the hold is released (another endpoint announced, a broken
// connection, or nothing done within the management bound) is abandoned: the
// failure is reported and OpenVPN stopped, killed if it outlives the stop bound. When OpenVPN has
// ended without running its down command (ended by a signal), the DNS tool's "restore" is run
// once before the disconnect is reported.
//
// Threads: construction, setDelegate, prepareTask and the stop sequence's reads come from the
// service object's queue; readOutput runs on one task of its own; the management client's reports
// come on the client's thread; state(), domain() and dataUsage() may be read from any thread.
// Always owned through std::shared_ptr (create()).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/openvpn_data_usage.h"
#include "helper/openvpn_driver_delegate_protocol.h"
#include "helper/openvpn_driver_state.h"

namespace platform {
class Pipe;
class Task;
class TrustedFile;
class UserIdentity;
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
  // Before the reader starts: the bound for the management dialogue after the hand-off, and the
  // bound for OpenVPN (and the DNS tool's restore) to end after SIGTERM.
  void setTimeouts(std::chrono::milliseconds management, std::chrono::milliseconds stop);

  // Judges the executable, the DNS tool and the configuration as the kernel reaches them (see
  // platform/trusted_path): each must be a file that only root can change, reached through no
  // /proc link to an open file; the DNS tool's path must also reach OpenVPN's command line as one
  // word. The executable must be the same file (device and inode) as one of `openvpnPrograms`,
  // the tool as one of `dnsTools`: the programs root has named for those roles. Each DNS server
  // must be an IPv4 or IPv6 address (isServerAddress). The configuration must be one that the
  // requesting user could read themselves; without a requester it is refused. The executable and
  // the tool are kept open, so that the daemon runs the judged files themselves. Absent when all
  // pass; otherwise the refusal to log, naming the path (or server) as requested and the reason,
  // never what the file holds. Once, before prepareTask.
  std::optional<std::string> judgePaths(const std::vector<std::string>& openvpnPrograms,
                                        const std::vector<std::string>& dnsTools,
                                        const std::optional<platform::UserIdentity>& requester);
  // An address in its usual text form, as inet_pton takes it: dotted-decimal IPv4 (four parts,
  // no leading zeros), or IPv6 (IPv4-mapped and other embedded dotted forms included), without a
  // zone index ("%eth0"), spaces, NUL or anything else. What may stand between the commas of the
  // up command's "dns=".
  static bool isServerAddress(const std::string& text);
  // Fresh pipes, a fresh task with the command line, and a fresh private folder with the
  // management password file and the socket's path. After judgePaths, the task runs the judged
  // executable (the path is only its argv[0]).
  // False when the folder or the file cannot be made, the socket's path under the runtime
  // folder would not fit a socket address, or a DNS server is not an address (judgePaths tells
  // why); the task must not be launched then.
  bool prepareTask();
  // The output reader: returns once OpenVPN has ended, after reporting the disconnect.
  void readOutput();
  // Ends a run that gets no output reader (launch failed or OpenVPN ended at once).
  void endRunWithoutReader();

  // The start of the stop sequence, without waiting: ":quit" on standard input, SIGTERM, the
  // management client closed. Any thread.
  void requestStop();
  // Once OpenVPN has ended by a signal (so its down command did not run): runs the DNS tool's
  // "restore", once per run, from the tool that judgePaths accepted and kept open (nothing runs
  // without it). Returns when that is done; any thread.
  void restoreDnsIfNeeded();
  // Whether the run was given up for a failed management dialogue.
  bool abandoned() const { return abandoned_.load(); }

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

  // Set by prepareTask; stable while a reader runs.
  std::shared_ptr<platform::Task> task() const { return task_; }
  std::shared_ptr<platform::Pipe> stdoutPipe() const { return stdout_; }
  std::shared_ptr<platform::Pipe> stdinPipe() const { return stdin_; }
  // The path of OpenVPN's management socket, empty before prepareTask.
  const std::string& managementAddr() const { return managementAddr_; }
  // The password file given to OpenVPN, empty before prepareTask.
  std::string managementPasswordFile() const;

  // Output read after OpenVPN has ended, at most (a child of OpenVPN may still be writing).
  static constexpr size_t kFinalOutputLimit = 1024 * 1024;
  // Longest unfinished output line kept for the hand-off.
  static constexpr size_t kMaxOutputLineLength = 64 * 1024;
  static constexpr std::chrono::milliseconds kManagementTimeout = std::chrono::seconds(30);
  static constexpr std::chrono::milliseconds kStopTimeout = std::chrono::seconds(30);

 private:
  class ClientDelegate;
  OpenvpnDriver(std::string domain, std::string openvpnPath, std::string dnsManagerPath,
                std::string configPath, std::optional<std::vector<std::string>> dns,
                std::string username, std::string password);
  std::shared_ptr<OpenvpnDriverDelegateProtocol> delegate() const { return delegate_.lock(); }
  void handleChunk(const std::string& bytes, bool mayHandOff);
  std::vector<std::string> takeCompleteOutputLines(std::string_view bytes);
  void handOffToManagement();
  void removeManagementPassword();
  void abandon();
  std::chrono::milliseconds readerWaitBound() const;
  void enforceBounds();

  std::weak_ptr<OpenvpnDriverDelegateProtocol> delegate_;
  const std::string domain_;
  const std::string dnsManagerPath_;
  const std::string openvpnPath_;
  const std::string configPath_;
  const std::string username_;
  const std::string password_;
  const std::optional<std::vector<std::string>> dns_;
  std::shared_ptr<platform::Pipe> stdout_;
  std::shared_ptr<platform::Pipe> stdin_;
  std::shared_ptr<platform::Task> task_;
  // Set by prepareTask, with the private folder that holds it.
  std::string managementAddr_;
  std::unique_ptr<ManagementPassword> managementPassword_;
  // Set by judgePaths: the judged files, open for as long as the driver lives.
  std::unique_ptr<platform::TrustedFile> openvpnFile_;
  std::unique_ptr<platform::TrustedFile> dnsToolFile_;
  std::shared_ptr<ClientDelegate> clientDelegate_;

  mutable std::mutex mutex_;  // guards clientDriver_ and dataUsage_
  std::shared_ptr<OpenvpnClientDriver> clientDriver_;
  std::shared_ptr<const OpenvpnDataUsage> dataUsage_;
  std::chrono::milliseconds managementTimeout_ = kManagementTimeout;
  std::chrono::milliseconds stopTimeout_ = kStopTimeout;
  // Reader's thread only: when the management client was started; the output line read so far.
  std::optional<std::chrono::steady_clock::time_point> handOffAt_;
  std::string outputLine_;
  bool droppingOutputLine_ = false;
  bool killed_ = false;
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<std::chrono::steady_clock::rep> stopRequestedAt_{0};
  std::mutex restoreMutex_;  // held while the restore runs
  bool restoreDone_ = false;
  std::atomic<bool> notifyDisconnect_{true};
  std::atomic<OpenvpnDriverState> state_{OpenvpnDriverState::Disconnected};
};
