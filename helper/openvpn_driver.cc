#include "helper/openvpn_driver.h"

#include <algorithm>

#include "helper/management_password.h"
#include "helper/openvpn_client_driver.h"
#include "helper/openvpn_client_driver_delegate_protocol.h"
#include "helper/openvpn_client_driver_error.h"
#include "helper/openvpn_output_parser.h"
#include "helper/openvpn_state_command.h"
#include "platform/process/pipe.h"
#include "platform/process/task.h"
#include "platform/text/text.h"
#include "platform/trusted_path/trusted_file.h"
#include "platform/trusted_path/user_identity.h"

#include <arpa/inet.h>
#include <sys/stat.h>

namespace {

// OpenVPN splits its up and down commands into words and unquotes them: a path holding any of
// these would run another file than the one judged.
bool isOneCommandWord(std::string_view path) {
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

std::string refusal(std::string_view what, std::string_view path, std::string_view why) {
  return "Connect refused: the " + std::string(what) + " \"" + std::string(path) +
         "\" cannot be trusted: " + std::string(why);
}

// Whether the judged entry is the same file as one that root named for the role.
bool isNamed(const platform::TrustedFile& file, const std::vector<std::string>& named) {
  struct stat judged {};
  if (fstat(file.descriptor(), &judged) != 0) return false;
  for (const auto& path : named) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && st.st_dev == judged.st_dev && st.st_ino == judged.st_ino)
      return true;
  }
  return false;
}

}  // namespace

// The management client's delegate: forwards to the driver while it lives, without keeping it.
class OpenvpnDriver::ClientDelegate : public OpenvpnClientDriverDelegateProtocol {
 public:
  explicit ClientDelegate(std::weak_ptr<OpenvpnDriver> driver) : driver_(std::move(driver)) {}
  ~ClientDelegate() override = default;

  void clientDriverDidReceiveState(const OpenvpnStateCommand& command) override {
    if (auto driver = driver_.lock()) driver->clientDriverDidReceiveState(command);
  }
  void clientDriverDidReceiveBytecount(int64_t bytesIn, int64_t bytesOut) override {
    if (auto driver = driver_.lock()) driver->clientDriverDidReceiveBytecount(bytesIn, bytesOut);
  }
  void clientDriverDidFail(OpenvpnClientDriverError error) override {
    if (auto driver = driver_.lock()) driver->clientDriverDidFail(error);
  }

 private:
  const std::weak_ptr<OpenvpnDriver> driver_;
};

std::shared_ptr<OpenvpnDriver> OpenvpnDriver::create(std::string domain, std::string openvpnPath,
                                                     std::string dnsManagerPath,
                                                     std::string configPath,
                                                     std::optional<std::vector<std::string>> dns,
                                                     std::string username, std::string password) {
  std::shared_ptr<OpenvpnDriver> driver(
      new OpenvpnDriver(std::move(domain), std::move(openvpnPath), std::move(dnsManagerPath),
                        std::move(configPath), std::move(dns), std::move(username),
                        std::move(password)));
  driver->clientDelegate_ = std::make_shared<ClientDelegate>(driver);
  return driver;
}

OpenvpnDriver::OpenvpnDriver(std::string domain, std::string openvpnPath,
                             std::string dnsManagerPath, std::string configPath,
                             std::optional<std::vector<std::string>> dns, std::string username,
                             std::string password)
    : domain_(std::move(domain)),
      dnsManagerPath_(std::move(dnsManagerPath)),
      openvpnPath_(std::move(openvpnPath)),
      configPath_(std::move(configPath)),
      username_(std::move(username)),
      password_(std::move(password)),
      dns_(std::move(dns)),
      stdout_(platform::Pipe::create()),
      stdin_(platform::Pipe::create()),
      task_(std::make_shared<platform::Task>()),
      dataUsage_(std::make_shared<const OpenvpnDataUsage>(0, 0)) {}

OpenvpnDriver::~OpenvpnDriver() = default;

void OpenvpnDriver::setDelegate(std::weak_ptr<OpenvpnDriverDelegateProtocol> delegate) {
  delegate_ = std::move(delegate);
}

void OpenvpnDriver::setTimeouts(std::chrono::milliseconds management,
                                std::chrono::milliseconds stop) {
  managementTimeout_ = management;
  stopTimeout_ = stop;
}

// What the check guarantees: each path, resolved by the kernel now, crosses no magic link of /proc
// and reaches a file that only root can change, in folders that only root can change, so the name
// OpenVPN opens later (configuration, up and down commands) still leads to that file; the
// executable and the DNS tool are run from the descriptors judged here, and are programs root
// named for their roles; OpenVPN reads, as root, only a configuration the requester could read.
// What it cannot see: what a trusted configuration itself names, and changes made by root.
std::optional<std::string> OpenvpnDriver::judgePaths(
    const std::vector<std::string>& openvpnPrograms, const std::vector<std::string>& dnsTools,
    const std::optional<platform::UserIdentity>& requester) {
  auto openvpn = std::make_unique<platform::TrustedFile>(openvpnPath_);
  if (const auto& why = openvpn->whyUntrusted())
    return refusal("OpenVPN executable", openvpnPath_, *why);
  if (!isNamed(*openvpn, openvpnPrograms))
    return refusal("OpenVPN executable", openvpnPath_,
                   "not a program named for that role (QUILLON_OPENVPN_PROGRAMS)");
  auto tool = std::make_unique<platform::TrustedFile>(dnsManagerPath_);
  if (const auto& why = tool->whyUntrusted()) return refusal("DNS tool", dnsManagerPath_, *why);
  if (!isOneCommandWord(dnsManagerPath_))
    return refusal("DNS tool", dnsManagerPath_,
                   "white space, a quote, a backslash or a control character, which OpenVPN's "
                   "command line would split");
  if (!isNamed(*tool, dnsTools))
    return refusal("DNS tool", dnsManagerPath_,
                   "not a program named for that role (QUILLON_DNS_TOOLS)");
  for (const auto& server : dns_.value_or(std::vector<std::string>{})) {
    if (!isServerAddress(server))
      return "Connect refused: the DNS server \"" + server + "\" is not an IPv4 or IPv6 address";
  }
  const platform::TrustedFile config(configPath_);
  if (const auto& why = config.whyUntrusted())
    return refusal("OpenVPN configuration", configPath_, *why);
  // OpenVPN reads it as root and may log what it finds there: only what the user could read.
  if (!requester)
    return refusal("OpenVPN configuration", configPath_, "no requesting user to judge it for");
  if (const auto why = requester->whyCannotRead(configPath_, config.descriptor()))
    return refusal("OpenVPN configuration", configPath_, *why);
  openvpnFile_ = std::move(openvpn);
  dnsToolFile_ = std::move(tool);
  return std::nullopt;
}

bool OpenvpnDriver::isServerAddress(const std::string& text) {
  // inet_pton reads up to a NUL: "10.0.0.1\0 -m 4755" must not pass for its first part.
  if (text.find('\0') != std::string::npos) return false;
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

bool OpenvpnDriver::prepareTask() {
  // Only addresses join the up command: nothing there that OpenVPN would split or read as more.
  if (dns_ && !std::all_of(dns_->begin(), dns_->end(), isServerAddress)) return false;
  auto out = platform::Pipe::create();
  auto in = platform::Pipe::create();
  auto managementPassword =
      ManagementPassword::create(ManagementPassword::defaultBaseDirectory());
  if (!out || !in || !managementPassword) return false;
  stdout_ = std::move(out);
  stdin_ = std::move(in);

  const std::string joined = dns_ ? platform::text::join(*dns_, ",") : std::string();
  auto task = std::make_shared<platform::Task>();
  task->setLaunchPath(openvpnPath_);
  if (openvpnFile_) task->setLaunchDescriptor(openvpnFile_->descriptor());
  task->setArguments({
      "--hand-window", "30",
      "--dev", "tun",
      "--management", managementPassword->socketPath(), "unix", managementPassword->filePath(),
      "--management-query-passwords",
      "--management-hold",
      "--config", configPath_,
      "--ifconfig-ipv6", "fd00::1", "fd00::2",
      "--route-ipv6", "2000::/3",
      "--script-security", "2",
      "--mute", "5",
      "--up", dnsManagerPath_ + " set dns=" + joined,
      "--down", dnsManagerPath_ + " restore",
  });
  // One pipe for both: what OpenVPN and its up and down commands (the DNS tool says there why it
  // left the store alone) write to standard error is logged with the rest, and a pipe that
  // nobody read could fill and stall them.
  task->setStandardOutput(stdout_);
  task->setStandardError(stdout_);
  task->setStandardInput(stdin_);
  // If the daemon dies, OpenVPN must not run on unsupervised.
  task->setTerminatesWithParent(true);
  task_ = std::move(task);
  managementAddr_ = managementPassword->socketPath();
  managementPassword_ = std::move(managementPassword);
  return true;
}

std::string OpenvpnDriver::managementPasswordFile() const {
  return managementPassword_ ? managementPassword_->filePath() : std::string();
}

void OpenvpnDriver::removeManagementPassword() {
  if (managementPassword_) managementPassword_->remove();
}

void OpenvpnDriver::readOutput() {
  const auto pipe = stdout_;
  const auto task = task_;
  if (pipe && task) {
    bool outputOpen = true;
    while (task->isRunning()) {
      enforceBounds();
      const auto bound = readerWaitBound();
      if (!outputOpen) {
        // OpenVPN closed its output but still runs: wait for its end, do not spin.
        if (bound.count() < 0) task->waitUntilExit();
        else task->waitUntilExit(bound);
        continue;
      }
      if (!task->waitForReadableOrExit(*pipe, bound)) continue;
      std::string bytes = pipe->availableData();
      if (bytes.empty()) {
        outputOpen = false;
        continue;
      }
      handleChunk(bytes, true);
    }
    // What OpenVPN wrote last (why it ended) may still be in the pipe; take what is there now.
    size_t taken = 0;
    while (taken < kFinalOutputLimit) {
      std::string bytes = pipe->availableDataNow();
      if (bytes.empty()) break;
      taken += bytes.size();
      handleChunk(bytes, false);
    }
  }
  endRunWithoutReader();
  restoreDnsIfNeeded();
  if (notifyDisconnect_.load()) {
    state_.store(OpenvpnDriverState::Disconnected);
    if (auto d = delegate()) d->openvpnDidDisconnect(domain_);
  }
}

// How long the reader may wait before a bound needs looking at again; negative: no bound.
std::chrono::milliseconds OpenvpnDriver::readerWaitBound() const {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  std::optional<steady_clock::time_point> next;
  if (killed_) {
    return milliseconds(-1);
  } else if (stopRequested_.load()) {
    next = steady_clock::time_point(steady_clock::duration(stopRequestedAt_.load())) + stopTimeout_;
  } else if (handOffAt_) {
    const auto client = clientDriver();
    if (client && !client->dialogueDone()) next = *handOffAt_ + managementTimeout_;
  }
  if (!next) return milliseconds(-1);
  return std::max(milliseconds(0), ceil<milliseconds>(*next - now));
}

void OpenvpnDriver::enforceBounds() {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  if (stopRequested_.load()) {
    const auto at = steady_clock::time_point(steady_clock::duration(stopRequestedAt_.load()));
    if (now >= at + stopTimeout_) {
      task_->kill();
      killed_ = true;
    }
    return;
  }
  if (!handOffAt_ || now < *handOffAt_ + managementTimeout_) return;
  const auto client = clientDriver();
  // A dialogue that never got under way leaves OpenVPN on hold that nobody can release.
  if (client && !client->dialogueDone()) abandon();
}

void OpenvpnDriver::endRunWithoutReader() { removeManagementPassword(); }

void OpenvpnDriver::requestStop() {
  if (!stopRequested_.exchange(true))
    stopRequestedAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto task = task_;
  if (!task || !task->isRunning()) return;
  if (auto in = stdin_) in->writeData(":quit");
  task->terminate();
  if (auto client = clientDriver()) client->disconnect();
}

void OpenvpnDriver::abandon() {
  if (abandoned_.exchange(true)) return;
  if (auto d = delegate()) d->openvpnDidFail(domain_);
  requestStop();
}

void OpenvpnDriver::restoreDnsIfNeeded() {
  std::lock_guard<std::mutex> lock(restoreMutex_);
  const auto task = task_;
  if (restoreDone_ || !task || task->isRunning() || !task->terminationStatus()) return;
  restoreDone_ = true;
  if (!task->endedBySignal()) return;
  // Run as root: only the judged tool, and only while still no other user can change it.
  struct stat st {};
  if (!dnsToolFile_ || fstat(dnsToolFile_->descriptor(), &st) != 0 ||
      platform::whyEntryUntrusted(st))
    return;
  auto in = platform::Pipe::create(), out = platform::Pipe::create();
  if (!in || !out) return;
  platform::Task restore;
  restore.setLaunchPath(dnsManagerPath_);
  restore.setLaunchDescriptor(dnsToolFile_->descriptor());
  restore.setArguments({"restore"});
  restore.setStandardInput(in);
  restore.setStandardOutput(out);
  restore.setStandardError(out);
  if (!restore.launch()) return;
  if (!restore.waitUntilExit(stopTimeout_)) {
    restore.kill();
    restore.waitUntilExit();
  }
  // The tool writes at most a line or two, logged like OpenVPN's output; read without waiting,
  // as anything it started could still hold the pipe open.
  const std::string said = out->availableDataNow();
  if (!said.empty()) handleChunk(said, false);
}

void OpenvpnDriver::handleChunk(const std::string& bytes, bool mayHandOff) {
  if (auto text = platform::text::decodeUtf8(bytes)) {
    if (auto d = delegate()) d->openvpnDidLog(platform::text::trim(*text));
  }
  if (!mayHandOff) return;
  // The hand-off is decided on whole lines only: a read may end anywhere in one.
  for (const std::string& bytesOfLine : takeCompleteOutputLines(bytes)) {
    if (clientDriver() || abandoned_.load()) return;
    const auto line = platform::text::decodeUtf8(bytesOfLine);
    if (!line) continue;
    const OpenvpnEvent event = OpenvpnOutputParser::parse(*line);
    if (event == OpenvpnEvent::Unknown) continue;
    // Only our own socket: a configuration may name another endpoint, where anybody may listen.
    if (event == OpenvpnEvent::UnixSocketListening && !managementAddr_.empty() &&
        OpenvpnOutputParser::listeningAddress(*line) == managementAddr_)
      handOffToManagement();
    else
      abandon();
  }
}

std::vector<std::string> OpenvpnDriver::takeCompleteOutputLines(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const size_t end = bytes.find_first_of("\r\n");
    const std::string_view piece = bytes.substr(0, end);
    if (!droppingOutputLine_) outputLine_.append(piece);
    // A line that never ends must not grow without bound: past the limit it is dropped up to
    // its end, and what follows its cut is not taken for a line.
    if (outputLine_.size() > kMaxOutputLineLength) {
      outputLine_.clear();
      droppingOutputLine_ = true;
    }
    if (end == std::string_view::npos) break;
    if (!droppingOutputLine_) lines.push_back(std::move(outputLine_));
    outputLine_.clear();
    droppingOutputLine_ = false;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

void OpenvpnDriver::handOffToManagement() {
  std::optional<std::string> secret;
  if (managementPassword_) secret = managementPassword_->password();
  auto client =
      OpenvpnClientDriver::create(managementAddr_, username_, password_, std::move(secret));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clientDriver_ = client;
  }
  handOffAt_ = std::chrono::steady_clock::now();
  client->setDelegate(clientDelegate_);
  client->connect();
}

std::shared_ptr<const OpenvpnDataUsage> OpenvpnDriver::dataUsage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dataUsage_;
}

std::shared_ptr<OpenvpnClientDriver> OpenvpnDriver::clientDriver() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clientDriver_;
}

void OpenvpnDriver::updateDataUsage(int64_t bytesIn, int64_t bytesOut) {
  auto usage = std::make_shared<const OpenvpnDataUsage>(bytesIn, bytesOut);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dataUsage_.swap(usage);
  }
  if (auto d = delegate()) d->openvpnDidUpdateDataUsage(bytesIn, bytesOut);
}

void OpenvpnDriver::handleStateCommand(const OpenvpnStateCommand& command) {
  switch (command.state()) {
    case OpenvpnState::Reconnecting:
      state_.store(OpenvpnDriverState::Reconnecting);
      if (auto d = delegate()) d->openvpnDidReconnect(domain_);
      break;
    case OpenvpnState::Connected:
      state_.store(OpenvpnDriverState::Connected);
      if (auto d = delegate()) {
        d->openvpnDidConnect(domain_);
        d->openvpnDidReachServer(domain_, command.remoteIp());
      }
      break;
    case OpenvpnState::Exiting:
    case OpenvpnState::Unknown:
      break;
  }
}

void OpenvpnDriver::clientDriverDidReceiveState(const OpenvpnStateCommand& command) {
  handleStateCommand(command);
}

void OpenvpnDriver::clientDriverDidReceiveBytecount(int64_t bytesIn, int64_t bytesOut) {
  updateDataUsage(bytesIn, bytesOut);
}

void OpenvpnDriver::clientDriverDidFail(OpenvpnClientDriverError error) {
  const auto client = clientDriver();
  if (error == OpenvpnClientDriverError::ConnectionError && client && !client->dialogueDone()) {
    abandon();
    return;
  }
  if (auto d = delegate()) d->openvpnDidFail(domain_);
}
