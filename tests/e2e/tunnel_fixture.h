#pragma once
// The end-to-end fixture: inside the test's own namespaces (see sandbox_main.cc) it makes a
// throw-away OpenVPN setup (scripts/e2e-fixture.sh), runs a real OpenVPN server on the loopback,
// seeds a store file, starts the built daemon with its socket folder, log socket, store and trust
// anchors in a private folder, and runs test clients signed for the authorized-client requirement.
// Everything it starts ends in TearDown; the namespaces take whatever is left.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/plist_value.h"
#include "tests/support/child_process.h"

namespace e2e {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::findProcesses;
using test_support::readFile;
using test_support::runProgram;
using test_support::writeFile;

// One signed test client process (tests/support/clients/test_client.cc) driven over its standard streams: it
// sends requests over the daemon's IPC and prints every callback it receives as one line.
class TestClient {
 public:
  explicit TestClient(std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}

  // dns absent: the request carries no list at all.
  void connect(const std::string& domain, const std::optional<std::vector<std::string>>& dns,
               const std::string& username, const std::string& password);
  void disconnect();
  // The daemon's answer to the client's first version query ("" when there was none).
  std::optional<std::string> version(std::chrono::milliseconds timeout = 60s);
  // The next state callback, e.g. "openvpnConnect: work" (data usage is kept aside).
  std::optional<std::string> nextEvent(std::chrono::milliseconds timeout = 60s);
  // The next data-usage callback's two counts.
  std::optional<std::pair<int64_t, int64_t>> nextDataUsage(std::chrono::milliseconds timeout = 20s);
  // Whether the client's IPC connection has ended (refused, or the daemon went away).
  bool waitForInvalidation(std::chrono::milliseconds timeout = 20s);

 private:
  // Reads one line of the client's output and files it; false on timeout or end of output.
  bool readOne(std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<ChildProcess> process_;
  std::deque<std::string> events_;
  std::deque<std::pair<int64_t, int64_t>> dataUsage_;
  std::optional<std::string> version_;
  bool invalidated_ = false;
};

class TunnelTest : public testing::Test {
 protected:
  static constexpr const char* kToolMarker = "com.quillon.Quillon.ResolverHook";
  static constexpr const char* kServiceId = "8A1F0C2E-E2E0-4F00-9D00-000000000001";

  void SetUp() override;
  void TearDown() override;

  // A client signed for the requirement (signed = false: the same program without a signature).
  std::unique_ptr<TestClient> startClient(bool signed_ = true);

  void startServer();
  void stopServer();
  // The OpenVPN clients the daemon runs now.
  std::vector<pid_t> openvpnClients();

  platform::PlistValue::Dictionary seededStore() const;
  platform::PlistValue::Dictionary store() const;
  // Asserts that the global entry and the service's State and Setup entries hold exactly these
  // servers (in this order, unless the order is the environment's) with the tool's marker.
  void expectTunnelDns(const std::vector<std::string>& servers, bool ordered = true) const;
  // Asserts that the store is again exactly what was seeded.
  void expectSeededStore() const;

  // Whether a message on the daemon's log socket holds the text (waiting up to the timeout).
  bool waitForLogMessage(std::string_view text, std::chrono::milliseconds timeout);
  // Stops (or resumes) reading the daemon's log socket, which then fills up.
  void setLogReading(bool on) { readLog_ = on; }
  // Fills the log socket's queue from a socket of the test's own, so the daemon's next messages
  // find a logger that takes nothing.
  void fillLogSocket();

  // Kills the daemon (SIGKILL) and starts it again, with these further environment entries; the
  // new one serves once a client has its version answer.
  void restartDaemon(const std::vector<std::string>& environment = {});
  pid_t daemonPid() const { return daemon_ ? daemon_->pid() : -1; }

  // The daemon's bounds as the tests set them: short enough to wait for, long enough for a
  // loaded machine.
  static constexpr std::chrono::milliseconds kManagementBound = 15s;
  static constexpr std::chrono::milliseconds kStopBound = 10s;

  std::string dir_;
  std::string storePath_;
  std::string socketPath_;
  std::string username_;
  std::string password_;

 private:
  std::string signedClientPath_;
  std::string unsignedClientPath_;
  // The log socket is drained all the time: a full socket would hold up the daemon's writer.
  void drainLog();
  void startDaemon(const std::vector<std::string>& environment = {});
  std::string logPath_;
  std::string anchors_;  // trust anchors of the tests' PKI
  std::atomic<bool> readLog_ = true;
  int logSocket_ = -1;
  std::atomic<bool> stopLogReader_ = false;
  std::thread logReader_;
  std::mutex logMutex_;
  std::condition_variable logArrived_;
  std::vector<std::string> logMessages_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace e2e
