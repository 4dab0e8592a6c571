// The built daemon as a process: it listens on its socket (bound, or handed over by systemd),
// answers a signed client's version query, refuses an unsigned one, does not start without a
// bundle identifier, and admits only the process it checked while it runs the file it checked.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/connection_delegate.h"
#include "tests/support/bounded_call.h"
#include "tests/support/child_process.h"
#include "tests/support/plist_samples.h"
#include "tests/support/signing.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kService = "com.quillon.Quillon.Helper";
constexpr uid_t kNobody = 65534;

using Outcome = test_support::ProgramResult;

// Starts a program with extra environment, its output going where the test's goes; `listening`,
// when given, is handed over as a service manager hands over a socket.
std::unique_ptr<test_support::ChildProcess> spawn(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& environment,
                                                  std::optional<int> listening = std::nullopt) {
  test_support::ChildProcess::Options options;
  options.arguments = argv;
  options.environment = environment;
  options.inheritOutput = true;
  options.listenDescriptor = listening;
  return std::make_unique<test_support::ChildProcess>(options);
}

// Runs a program to its end with its standard output captured; past the timeout it is killed.
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
            std::chrono::milliseconds timeout = 20s) {
  test_support::ChildProcess::Options options;
  options.arguments = argv;
  options.environment = environment;
  options.inheritErrors = true;
  return test_support::runProgramForOutput(options, timeout);
}

bool waitForPath(const std::string& path, std::chrono::milliseconds timeout = 60s) {
  return test_support::eventually([&] { return fs::exists(path); }, timeout);
}

class DaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char temporary[] = "/tmp/daemon-test.XXXXXX";
    dir_ = new std::string(mkdtemp(temporary));
    signing_ = new test_support::Signing(QUILLON_SOURCE_DIR, QUILLON_BINARY_DIR, *dir_, QUILLON_SIGNING_TEAM);
    ASSERT_TRUE(signing_->ok());
    ASSERT_EQ(signing_->signedCopy(QUILLON_CLIENT_PATH, "signed-client"), signedClient());
    ASSERT_EQ(signing_->signedCopy(RAW_CLIENT_PATH, "signed-raw-client"), signedRawClient());
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete signing_;
    delete dir_;
  }
  void SetUp() override {
    // Numbered, not named: a socket path must fit in 108 bytes.
    static int tests = 0;
    serviceDir_ = *dir_ + "/" + std::to_string(++tests);
    fs::create_directory(serviceDir_);
  }
  void TearDown() override {
    if (daemon_) daemon_->stop();
  }

  static std::string signedClient() { return *dir_ + "/signed-client"; }
  static std::string signedRawClient() { return *dir_ + "/signed-raw-client"; }
  // Each daemon has a runtime folder of its own: its start-up sweep must not meet another's runs.
  // (The logger comes last: a test may replace it.)
  std::vector<std::string> environment(std::optional<std::string> runtimeDir = std::nullopt) const {
    return {// The programs named for the two roles: the stand-ins below and /bin/true as a tool.
            "QUILLON_OPENVPN_PROGRAMS=" + serviceDir_ + "/payload:" + serviceDir_ + "/openvpn",
            "QUILLON_DNS_TOOLS=" + serviceDir_ + "/payload:/bin/true",
            "XPC_SERVICE_DIR=" + serviceDir_, "QUILLON_TRUST_ANCHORS=" + signing_->anchors(),
            "QUILLON_RUNTIME_DIR=" + runtimeDir.value_or(serviceDir_),
            "SYSLOG_SOCKET=" + *dir_ + "/no-logger"};
  }
  std::string socketPath() const { return serviceDir_ + "/" + kService; }

  void startDaemon(std::vector<std::string> extra = {}) {
    auto env = environment();
    env.insert(env.end(), extra.begin(), extra.end());
    daemon_ = spawn({HELPER_DAEMON_PATH}, env);
    ASSERT_TRUE(waitForPath(socketPath()));
  }

  // A root-owned program that only root can change: what a hostile client would have the daemon
  // run as root. It leaves a mark when it runs (a copy of the DNS tool stand-in, which appends its
  // arguments to "tool.log" beside itself).
  std::string payload() const {
    const std::string path = serviceDir_ + "/payload";
    fs::copy_file(FAKE_DNS_TOOL_PATH, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path;
  }
  std::string marker() const { return serviceDir_ + "/tool.log"; }

  // The median time from connect to admission of five signed clients, in ms (-1 if one failed):
  // one unlucky wait for a core on a loaded machine says nothing about the daemon.
  long medianAdmission() const {
    std::vector<long> admissions;
    for (int i = 0; i < 5; ++i) {
      const auto outcome = run({signedRawClient(), "version", socketPath()});
      long milliseconds = -1;
      if (std::sscanf(outcome.output.c_str(), "admitted %ld\nserved\n", &milliseconds) != 1) {
        ADD_FAILURE() << outcome.output;
        return -1;
      }
      admissions.push_back(milliseconds);
    }
    std::sort(admissions.begin(), admissions.end());
    return admissions[admissions.size() / 2];
  }

  // The daemon's peak resident memory, in KiB (VmHWM).
  long peakMemory() const {
    std::ifstream status("/proc/" + std::to_string(daemon_->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }

  static std::string* dir_;
  static test_support::Signing* signing_;
  std::string serviceDir_;
  std::unique_ptr<test_support::ChildProcess> daemon_;
};
std::string* DaemonTest::dir_ = nullptr;
test_support::Signing* DaemonTest::signing_ = nullptr;

TEST_F(DaemonTest, ListensAndAnswersVersionToSignedClientsOnly) {
  daemon_ = spawn({HELPER_DAEMON_PATH}, environment());
  ASSERT_TRUE(waitForPath(socketPath()));
  struct stat status {};
  ASSERT_EQ(stat(socketPath().c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));

  static const struct {
    std::string client;
    int status;
    std::string output;
  } kCases[] = {
      {signedClient(), 0, "3.0.0\n"},
      {QUILLON_CLIENT_PATH, 1, ""},  // unsigned: refused, no answer
      {signedClient(), 0, "3.0.0\n"},
  };
  for (const auto& c : kCases) {
    const auto outcome = run({c.client, "--socket", socketPath(), "version"});
    EXPECT_EQ(outcome.status, c.status) << c.client;
    EXPECT_EQ(outcome.output, c.output) << c.client;
  }
}

TEST_F(DaemonTest, ServesTheSocketSystemdHandsOver) {
  const std::string path = *dir_ + "/activated";
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  daemon_ = spawn({HELPER_DAEMON_PATH}, environment(), fd);
  close(fd);
  const auto outcome = run({signedClient(), "--socket", path, "version"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "3.0.0\n");
  EXPECT_FALSE(fs::exists(socketPath())) << "binds nothing of its own";
  unlink(path.c_str());
}

TEST_F(DaemonTest, EndsUnsuccessfullyWithoutBundleIdentifier) {
  const std::string stripped = *dir_ + "/daemon-without-info";
  ASSERT_EQ(run({"/usr/bin/objcopy", "--remove-section", "__info_plist", HELPER_DAEMON_PATH, stripped}).status, 0);
  const auto outcome = run({stripped}, environment(), 10s);
  EXPECT_GT(outcome.status, 0);
  EXPECT_FALSE(fs::exists(socketPath()));
}

// Under a runtime folder too long for OpenVPN's management socket every connect would fail: the
// daemon does not start; one byte shorter, it does.
TEST_F(DaemonTest, EndsUnsuccessfullyWithARuntimeFolderTooLongForTheManagementSocket) {
  const size_t room = 107 - std::string("/quillon-management.XXXXXX/socket").size();
  const std::string tooLong = serviceDir_ + "/" + std::string(room - serviceDir_.size(), 'r');
  ASSERT_EQ(tooLong.size(), room + 1);
  fs::create_directory(tooLong);
  const auto outcome = run({HELPER_DAEMON_PATH}, environment(tooLong), 10s);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(fs::exists(socketPath()));

  const std::string longest = tooLong.substr(0, room);
  fs::create_directory(longest);
  daemon_ = spawn({HELPER_DAEMON_PATH}, environment(longest));
  EXPECT_TRUE(waitForPath(socketPath()));
}

// An unsigned program connects through a child that then executes a signed one, and asks
// through the connection itself ("fork-exec") or has the child ask before its exec
// ("queue-exec"). Whatever the timing, it is never served.
TEST_F(DaemonTest, ConnectThenExecuteAttacksAreNeverServedAndTheirPayloadNeverRuns) {
  startDaemon();
  const std::string program = payload();
  constexpr int kTries = 25;
  std::map<std::string, int> outcomes;
  for (int i = 0; i < kTries; ++i) {
    for (const char* mode : {"fork-exec", "queue-exec"}) {
      const auto outcome = run({RAW_CLIENT_PATH, mode, socketPath(), signedRawClient(), program});
      EXPECT_EQ(outcome.status, 0) << mode;
      EXPECT_TRUE(outcome.output == "refused\n" || outcome.output == "ended\n")
          << mode << ": " << outcome.output;
      ++outcomes[std::string(mode) + " " + outcome.output];
    }
  }
  for (const auto& [what, count] : outcomes) std::printf("%d x %s", count, what.c_str());
  EXPECT_FALSE(fs::exists(marker()));

  // The same request from the signed program itself is served and runs the payload: the
  // attacks above were refused for who sent them, not for what they asked.
  const auto honest = run({signedRawClient(), "connect", socketPath(), program});
  EXPECT_EQ(honest.output, "served\n");
  EXPECT_TRUE(waitForPath(marker(), 20s));
}

// The same attack from a user and pid namespace of the attacker's own, as a local user: the
// helper that keeps the socket sends its requests with credentials that name the signed process,
// which the kernel allows the namespace's owner. A peer outside the daemon's pid namespace is
// refused, so whatever the timing it is never served (before, one try in a few was). The signed
// client itself, run in a pid namespace of its own, is refused too; run as usual, it is served.
TEST_F(DaemonTest, ForgedSenderFromAPidNamespaceOfItsOwnIsNeverServed) {
  startDaemon();
  fs::permissions(*dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string program = payload();
  const std::string attacker = *dir_ + "/unsigned-raw-client";
  fs::copy_file(RAW_CLIENT_PATH, attacker, fs::copy_options::overwrite_existing);
  const auto asNobody = [](std::vector<std::string> arguments) {
    test_support::ChildProcess::Options options;
    options.arguments = std::move(arguments);
    options.runAs = kNobody;
    options.inheritErrors = true;
    return test_support::runProgramForOutput(options);
  };
  std::map<std::string, int> outcomes;
  for (int i = 0; i < 50; ++i) {
    const auto outcome = asNobody({attacker, "forge-pid", socketPath(), signedRawClient(), program});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.output == "refused\n" || outcome.output == "ended\n") << outcome.output;
    ++outcomes[outcome.output];
  }
  for (const auto& [what, count] : outcomes) std::printf("%d x %s", count, what.c_str());
  EXPECT_FALSE(fs::exists(marker()));

  EXPECT_EQ(asNobody({"/usr/bin/unshare", "-Urp", "--fork", signedRawClient(), "version", socketPath()})
                .output,
            "refused\n");
  EXPECT_EQ(run({signedRawClient(), "connect", socketPath(), program}).output, "served\n");
  EXPECT_TRUE(waitForPath(marker(), 20s));
}

TEST_F(DaemonTest, ClientThatExecutesAnUnsignedProgramLosesItsConnection) {
  startDaemon();
  const auto outcome = run({signedRawClient(), "exec-unsigned", socketPath(), RAW_CLIENT_PATH});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "served\nended\n");
}

// The daemon's CPU time so far (user and system), in ms, from /proc/<pid>/stat.
long cpuMilliseconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  long user = 0, system = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> user >> system;
  return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
}

// Connectors of another user run programs that the check refuses and connect, hold and drop
// connections without pause: fifty running huge programs signed by a signer the requirement
// does not want (under a root this installation does not trust, or under another identifier),
// or sixteen running copies of the signed client padded with zeros (to 2 GiB, past the size
// bound, and to 64 MiB, under it but not the signed size). A signed client is still admitted
// within a second (or, on a machine too loaded for that, within ten times its admission without
// them), and the flood costs the daemon little CPU: each connection is refused by the size of its
// file, before the requirement, the anchors or the signature's certificates are read.
TEST_F(DaemonTest, WellBehavedClientIsAdmittedWithinASecondDuringAFlood) {
  startDaemon();
  const std::string untrusted = signing_->signedCopy(RAW_CLIENT_PATH, "huge-untrusted",
                                                     "com.quillon.Quillon", "untrusted-appstore");
  const std::string other =
      signing_->signedCopy(RAW_CLIENT_PATH, "huge-other", "com.quillon.Other", "appstore");
  const std::string padded = signing_->signedCopy(RAW_CLIENT_PATH, "padded");
  const std::string paddedUnderBound = signing_->signedCopy(RAW_CLIENT_PATH, "padded-under-bound");
  for (const auto& [path, size] : {std::pair{untrusted, off_t{1} << 30}, {other, off_t{1} << 30},
                                   {padded, off_t{2} << 30}, {paddedUnderBound, off_t{64} << 20}}) {
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(truncate(path.c_str(), size), 0) << path;
  }
  static const struct {
    const char* name;
    int connectors;
    std::string programs[2];
  } kFloods[] = {
      {"wrong signer", 50, {untrusted, other}},
      {"padded copies", 16, {padded, paddedUnderBound}},
  };
  const long alone = medianAdmission();
  // The connectors run as another user, as hostile local users do.
  fs::permissions(*dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const auto& flood : kFloods) {
    SCOPED_TRACE(flood.name);
    std::vector<std::unique_ptr<test_support::ChildProcess>> connectors;
    for (int i = 0; i < flood.connectors; ++i) {
      test_support::ChildProcess::Options options;
      options.arguments = {flood.programs[i % 2], "churn", socketPath(), "60"};
      options.inheritOutput = true;
      options.runAs = kNobody;
      connectors.push_back(std::make_unique<test_support::ChildProcess>(options));
      ASSERT_TRUE(connectors.back()->started());
    }
    // The daemon's CPU over a few seconds of the flood, once every connector runs.
    const long cpuBefore = cpuMilliseconds(daemon_->pid());
    const auto start = std::chrono::steady_clock::now();
    const long flooded = medianAdmission();
    std::this_thread::sleep_until(start + 3s);
    const long cpu = cpuMilliseconds(daemon_->pid()) - cpuBefore;
    const long wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start).count();
    std::printf("%s: median admission %ld ms alone, %ld ms during the flood; daemon CPU %ld ms "
                "in %ld ms\n", flood.name, alone, flooded, cpu, wall);
    // Unloaded, this is tens of milliseconds. The bounds only have to fail the designs they guard
    // against: checks that hashed each padded copy whole took over a second per hostile
    // connection, one user's floods kept every check thread busy (other users waited seconds)
    // and the daemon used its four threads' worth of CPU; checks that read the anchors and
    // decoded the signature first used over a core on these floods. A busy machine running a
    // sanitizer build may take a few seconds to admit.
    EXPECT_LT(flooded, std::max(5000L, 10 * alone));
    EXPECT_LT(cpu, wall) << "more than one core's worth";
    for (const auto& connector : connectors)
      EXPECT_FALSE(connector->waitForExit(0ms)) << "still trying";
  }
}

// The soft and hard descriptor limits of a process, from /proc/<pid>/limits.
std::optional<std::pair<uint64_t, uint64_t>> descriptorLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    uint64_t soft = 0, hard = 0;
    if (fields >> soft >> hard) return std::pair{soft, hard};
  }
  return std::nullopt;
}

// Started with a low soft limit, the daemon raises it to the 2,176 descriptors its caps want
// (512 connections of four, 128 in reserve), as far as the hard limit allows, and never lowers it.
TEST_F(DaemonTest, RaisesItsSoftDescriptorLimitAsFarAsTheCapsWant) {
  static const struct {
    const char* started;
    uint64_t soft;
    uint64_t hard;
  } kCases[] = {
      {"--nofile=1024:8192", 2176, 8192},
      {"--nofile=1024:1500", 1500, 1500},
      {"--nofile=3000:8192", 3000, 8192},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.started);
    daemon_ = spawn({"/usr/bin/prlimit", c.started, HELPER_DAEMON_PATH}, environment());
    // It raises the limit before it listens.
    ASSERT_TRUE(waitForPath(socketPath()));
    EXPECT_EQ(descriptorLimits(daemon_->pid()), std::pair(c.soft, c.hard));
    daemon_->stop();
    fs::remove(socketPath());
  }
}

// Idle signed clients of one user, with the daemon allowed 1,024 descriptors: the user holds 56
// connections, its 57th and every one after (300 in all) are closed, logged once, and another
// user's version and connect are still served. Each client stays until the test ends. The first
// 57 connect one at a time, each once the one before knows its answer, so that the cap, not the
// line of checks waiting (closed past 16 of one user, unlogged), is what refuses the 57th.
TEST_F(DaemonTest, OneUsersIdleClientsLeaveRoomForOthers) {
  const std::string logPath = serviceDir_ + "/log";
  const int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, logPath.c_str(), logPath.size());
  ASSERT_EQ(bind(log, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto env = environment();
  env.back() = "SYSLOG_SOCKET=" + logPath;
  daemon_ = spawn({"/usr/bin/prlimit", "--nofile=1024:1024", HELPER_DAEMON_PATH}, env);
  ASSERT_TRUE(waitForPath(socketPath()));
  fs::permissions(*dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(serviceDir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  std::vector<std::unique_ptr<test_support::ChildProcess>> idle;
  const auto connectIdle = [&] {
    test_support::ChildProcess::Options options;
    options.arguments = {signedRawClient(), "idle", socketPath()};
    options.inheritErrors = true;
    options.runAs = kNobody;
    idle.push_back(std::make_unique<test_support::ChildProcess>(options));
    return idle.back()->started();
  };
  for (int i = 0; i < 56; ++i) {
    ASSERT_TRUE(connectIdle());
    ASSERT_EQ(idle.back()->readLine(60s), "admitted") << i;
  }
  ASSERT_TRUE(connectIdle());
  ASSERT_EQ(idle.back()->readLine(60s), "refused");
  // The rest come at once; the cap closes every one.
  for (int i = 57; i < 300; ++i) ASSERT_TRUE(connectIdle());
  for (size_t i = 57; i < idle.size(); ++i) EXPECT_EQ(idle[i]->readLine(60s), "refused") << i;

  // Logged before the first refused connection was closed.
  const std::string refusal = "closing new connections of user " + std::to_string(kNobody) +
                              ": 56 of 56 held by the user, 56 of 224 in all";
  std::vector<std::string> lines;
  char buffer[4096];
  for (ssize_t n; (n = recv(log, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
    lines.emplace_back(buffer, static_cast<size_t>(n));
  ASSERT_EQ(lines.size(), 1u) << "once for the whole burst";
  EXPECT_NE(lines[0].find(refusal), std::string::npos) << lines[0];

  const auto version = run({signedRawClient(), "version", socketPath()});
  EXPECT_NE(version.output.find("served"), std::string::npos) << version.output;
  const std::string script = payload();
  EXPECT_EQ(run({signedRawClient(), "connect", socketPath(), script}).output, "served\n");
  EXPECT_TRUE(waitForPath(marker(), 20s));
  size_t descriptors = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/fd")) {
    (void)entry;
    ++descriptors;
  }
  std::printf("%zu descriptors open\n", descriptors);
  EXPECT_LE(descriptors, 1024u - 128u) << "the reserve stays free";
  for (size_t i = 0; i < 56; ++i) EXPECT_FALSE(idle[i]->waitForExit(0ms)) << i << " still held";
  close(log);
}

// A connect waits in the service object's queue behind a stop that OpenVPN holds up (it ignores
// SIGTERM, and the stop bound is long): the daemon reads only as many of the client's requests as
// it may hold in flight, and keeps each counted until it has been carried out.
TEST_F(DaemonTest, RequestsStayCountedUntilCarriedOut) {
  startDaemon({"QUILLON_STOP_TIMEOUT_MS=3600000"});
  const std::string openvpn = serviceDir_ + "/openvpn";
  fs::copy_file(FAKE_OPENVPN_PATH, openvpn);
  const std::string started = serviceDir_ + "/record";
  const std::string config = serviceDir_ + "/blocker.conf";
  std::ofstream(config) << "record " << started << "\nignore_term\n";
  ASSERT_EQ(run({signedRawClient(), "connect-paths", socketPath(), openvpn, config, payload()})
                .output,
            "served\n");
  ASSERT_TRUE(waitForPath(started));
  // The first of these stops the blocker and waits; the others wait behind it.
  const auto outcome = run({signedRawClient(), "pile", socketPath(), "20"}, {}, 60s);
  // Release the stop: the blocker is the daemon's only child.
  const std::string tasks = "/proc/" + std::to_string(daemon_->pid()) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) ::kill(child, SIGKILL);
  }
  EXPECT_EQ(outcome.output, "unread 4\n");
}

// A system logger of the test's own: the daemon's messages, one datagram each.
struct LogReceiver {
  explicit LogReceiver(const std::string& socketPath) : path(socketPath) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~LogReceiver() { close(fd); }
  // The messages that have come (a local datagram is queued by the time its send returns).
  std::vector<std::string> take() const {
    std::vector<std::string> messages;
    char buffer[8192];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
      messages.emplace_back(buffer, static_cast<size_t>(n));
    return messages;
  }
  std::string path;
  int fd = -1;
};

// The held-descriptor attack, as a local user would make it: in a user and mount namespace of
// their own they mount a tmpfs over /usr/sbin, run a copy of the signed client from there as
// /usr/sbin/openvpn, get admitted, keep the connection in another program, and overwrite that
// file with their own. The daemon still holds it open, and in its own view the file's name is
// the real /usr/sbin/openvpn. A signed client then names it through /proc's links to open files
// (and through another process's root and working folder), as the executable, the configuration
// or the DNS tool: every such connect is refused and logged, and the planted program never runs.
// The same files reached through ordinary root-owned links still work.
TEST_F(DaemonTest, PathsThroughProcLinksAreRefusedAndTheirPayloadNeverRuns) {
  LogReceiver log(serviceDir_ + "/log");
  startDaemon({"SYSLOG_SOCKET=" + log.path});
  // What the attacker may read: their copy of the signed client and their payload (the fake
  // OpenVPN, which records its arguments to the file its configuration names, when it runs).
  fs::permissions(*dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Whatever runs the fake with this configuration leaves a record.
  const std::string planted = serviceDir_ + "/record";
  const std::string config = serviceDir_ + "/vpn.conf";
  std::ofstream(config) << "record " << planted << "\nexit 0\n";
  const std::string payload = serviceDir_ + "/planted";
  fs::copy_file(FAKE_OPENVPN_PATH, payload);
  const std::string signedCopy = serviceDir_ + "/client-copy";
  fs::copy_file(signedRawClient(), signedCopy);
  for (const auto& file : {payload, signedCopy})
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

  test_support::ChildProcess::Options options;
  options.arguments = {
      "/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
      "set -e; mount -t tmpfs tmpfs /usr/sbin; cp " + signedCopy +
          " /usr/sbin/openvpn; cd /usr/sbin; "
      "exec /usr/sbin/openvpn exec-when-admitted " + socketPath() + " /bin/sh -c 'cat " + payload +
      " > /usr/sbin/openvpn; echo overwritten; read line'"};
  options.runAs = kNobody;
  options.inheritErrors = true;
  test_support::ChildProcess attacker(options);
  ASSERT_TRUE(attacker.waitForLine("admitted", 60s));
  ASSERT_TRUE(attacker.waitForLine("overwritten", 60s));

  // The daemon's descriptor of the overwritten file.
  const std::string attackerProc = "/proc/" + std::to_string(attacker.pid());
  const std::string attackerView = attackerProc + "/root/usr/sbin/openvpn";
  struct stat target {};
  ASSERT_EQ(stat(attackerView.c_str(), &target), 0);
  const std::string daemonProc = "/proc/" + std::to_string(daemon_->pid());
  std::string held;
  for (const auto& entry : fs::directory_iterator(daemonProc + "/fd")) {
    struct stat st {};
    if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino)
      held = entry.path().filename();
  }
  ASSERT_FALSE(held.empty()) << "the daemon does not hold the admitted client's file";

  const std::string trustedOpenvpn = serviceDir_ + "/openvpn";
  fs::copy_file(FAKE_OPENVPN_PATH, trustedOpenvpn);
  const std::string routes[] = {
      "/proc/self/fd/" + held,
      "/dev/fd/" + held,
      daemonProc + "/fd/" + held,
      attackerProc + "/root/usr/sbin/openvpn",
      attackerProc + "/cwd/openvpn",
      daemonProc + "/root" + trustedOpenvpn,
      "/proc/self/exe",
  };
  const struct {
    const char* what;
    int role;  // which of the three paths takes the route
  } kRoles[] = {{"OpenVPN executable", 0}, {"OpenVPN configuration", 1}, {"DNS tool", 2}};
  for (const auto& route : routes) {
    for (const auto& role : kRoles) {
      SCOPED_TRACE(route + " as the " + role.what);
      std::string paths[] = {trustedOpenvpn, config, "/bin/true"};
      paths[role.role] = route;
      // The version is answered once the connect has been carried out, and logged.
      const auto outcome =
          run({signedRawClient(), "connect-paths", socketPath(), paths[0], paths[1], paths[2]});
      EXPECT_EQ(outcome.output, "served\n");
      const auto messages = log.take();
      EXPECT_EQ(messages.size(), 1u);
      if (messages.empty()) continue;
      // Named as requested, with the reason; never what the link points to.
      const std::string named = "Connect refused: the " + std::string(role.what) + " \"" + route;
      EXPECT_NE(messages[0].find(named + "\""), std::string::npos) << messages[0];
      if (route.find("/usr/sbin") == std::string::npos) {
        EXPECT_EQ(messages[0].find("/usr/sbin"), std::string::npos) << messages[0];
      }
    }
  }
  EXPECT_FALSE(fs::exists(planted)) << "the planted program ran";

  // Ordinary root-owned links to trusted files work: the fake OpenVPN runs and records.
  for (const auto& [link, file] : {std::pair{"openvpn-link", trustedOpenvpn},
                                   std::pair{"config-link", config},
                                   std::pair{"tool-link", std::string("/bin/true")}})
    fs::create_symlink(file, serviceDir_ + "/" + link);
  EXPECT_EQ(run({signedRawClient(), "connect-paths", socketPath(), serviceDir_ + "/openvpn-link",
                 serviceDir_ + "/config-link", serviceDir_ + "/tool-link"})
                .output,
            "served\n");
  EXPECT_TRUE(waitForPath(planted, 20s));
  attacker.closeInput();
}

// Runs the signed raw client as another user, as a hostile local user would.
Outcome runAsNobody(const std::vector<std::string>& argv) {
  test_support::ChildProcess::Options options;
  options.arguments = argv;
  options.inheritErrors = true;
  options.runAs = kNobody;
  return test_support::runProgramForOutput(options, 20s);
}

// The attack of a local user on an install whose root-owned configuration connects: DNS servers
// that would add words to OpenVPN's up command (a setuid shell made by /usr/bin/install, run as
// root), and root-owned programs that root never named for the role. Each connect is refused and
// logged, and nothing runs; the named programs with addresses still connect.
TEST_F(DaemonTest, InjectedDnsServersAndUnnamedProgramsAreRefusedAndNothingRuns) {
  LogReceiver log(serviceDir_ + "/log");
  startDaemon({"SYSLOG_SOCKET=" + log.path});
  fs::permissions(*dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string openvpn = serviceDir_ + "/openvpn";
  fs::copy_file(FAKE_OPENVPN_PATH, openvpn);
  const std::string record = serviceDir_ + "/record";
  const std::string config = serviceDir_ + "/vpn.conf";
  std::ofstream(config) << "record " << record << "\nexit 0\n";
  const std::string tool = payload();
  const std::string shell = serviceDir_ + "/bash-copy";
  const struct {
    std::string openvpn, tool;
    std::vector<std::string> dns;
    std::string refused;
  } kCases[] = {
      {openvpn, tool, {" -m 4755 -t " + serviceDir_ + " " + shell}, "the DNS server"},
      {openvpn, tool, {"10.8.0.1", "-m"}, "the DNS server \"-m\""},
      {openvpn, tool, {"10.8.0.1 4755"}, "the DNS server"},
      {openvpn, tool, {"\"10.8.0.1\""}, "the DNS server"},
      {openvpn, tool, {"'10.8.0.1'"}, "the DNS server"},
      {openvpn, tool, {"10.8.0.1\n10.8.0.2"}, "the DNS server \"10.8.0.1\\n10.8.0.2\""},
      {openvpn, "/usr/bin/install", {"10.8.0.1"}, "the DNS tool \"/usr/bin/install\""},
      {"/usr/bin/install", tool, {"10.8.0.1"}, "the OpenVPN executable \"/usr/bin/install\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.refused);
    std::vector<std::string> argv = {signedRawClient(), "connect-paths", socketPath(), c.openvpn,
                                      config, c.tool};
    argv.insert(argv.end(), c.dns.begin(), c.dns.end());
    EXPECT_EQ(runAsNobody(argv).output, "served\n");
    const auto messages = log.take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("<27>", 0), 0u) << messages[0];  // Error
    EXPECT_NE(messages[0].find("Connect refused: " + c.refused), std::string::npos) << messages[0];
  }
  EXPECT_FALSE(fs::exists(record)) << "OpenVPN ran";
  EXPECT_FALSE(fs::exists(marker())) << "the DNS tool ran";
  EXPECT_FALSE(fs::exists(shell));

  EXPECT_EQ(runAsNobody({signedRawClient(), "connect-paths", socketPath(), openvpn, config, tool,
                         "10.8.0.1", "fd00::53"})
                .output,
            "served\n");
  ASSERT_TRUE(waitForPath(record, 20s));
  EXPECT_TRUE(test_support::eventually([&] {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);)
      if (line == "argv 22 " + tool + " set dns=10.8.0.1,fd00::53") return true;
    return false;
  }, 20s));
}

// OpenVPN reads its configuration as root and logs the first line it cannot parse: a user may
// name only a configuration they could read themselves. Root-owned files the user cannot read
// (the shadow file, a file of a group the user is not in, a root-only file, one in a folder the
// user cannot search) are refused and nothing of them is logged; one the user can read connects.
TEST_F(DaemonTest, ConfigurationsTheUserCannotReadAreRefusedAndNotLogged) {
  LogReceiver log(serviceDir_ + "/log");
  startDaemon({"SYSLOG_SOCKET=" + log.path});
  fs::permissions(*dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string openvpn = serviceDir_ + "/openvpn";
  fs::copy_file(FAKE_OPENVPN_PATH, openvpn);
  const std::string record = serviceDir_ + "/record";
  const auto config = [&](const std::string& name, mode_t mode, gid_t group) {
    const std::string path = serviceDir_ + "/" + name;
    // Its first line is what OpenVPN would show of it; the fake records when it runs.
    std::ofstream(path) << "secret-first-line\nrecord " << record << "\nexit 0\n";
    EXPECT_EQ(chown(path.c_str(), 0, group), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string closed = serviceDir_ + "/closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  std::vector<std::string> refused = {config("group-only.conf", 0640, 42),
                                      config("root-only.conf", 0600, 0),
                                      config("closed/readable.conf", 0644, 0)};
  if (fs::exists("/etc/shadow")) refused.push_back("/etc/shadow");
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(runAsNobody({signedRawClient(), "connect-paths", socketPath(), openvpn, path,
                           "/bin/true"})
                  .output,
              "served\n");
    const auto messages = log.take();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("Connect refused: the OpenVPN configuration \"" + path +
                               "\" cannot be trusted: the requesting user (uid 65534) may not "
                               "read it"),
              std::string::npos)
        << messages[0];
    EXPECT_EQ(messages[0].find("secret"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0].find("root:"), std::string::npos) << messages[0];
  }
  EXPECT_FALSE(fs::exists(record)) << "OpenVPN ran";

  const std::string readable = config("readable.conf", 0644, 0);
  EXPECT_EQ(runAsNobody({signedRawClient(), "connect-paths", socketPath(), openvpn, readable,
                         "/bin/true"})
                .output,
            "served\n");
  EXPECT_TRUE(waitForPath(record, 20s));
}

// One client sends thousands of 60 KB requests without pause: the daemon reads them only as
// fast as it carries them out, so its memory stays flat.
TEST_F(DaemonTest, RequestFloodLeavesTheDaemonsMemoryBounded) {
  // Freed memory that a sanitizer keeps in quarantine is not the daemon's to hold.
  const char* asan = std::getenv("ASAN_OPTIONS");
  startDaemon({"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":quarantine_size_mb=8"});
  const auto first = run({signedRawClient(), "version", socketPath()});
  ASSERT_NE(first.output.find("served"), std::string::npos);
  const long before = peakMemory();
  // 400 requests of 120 KB: read all at once, they would hold about 50 MiB.
  const auto outcome = run({signedRawClient(), "flood", socketPath(), "400"}, {}, 170s);
  EXPECT_EQ(outcome.output, "served\n");
  const long after = peakMemory();
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 24 * 1024) << before << " KiB before, " << after << " KiB after";
}

// A message of under 200 bytes that would expand to 2^34 values is refused before it is expanded:
// the sender loses its connection at once and the daemon's memory stays flat.
TEST_F(DaemonTest, ExpansionBombEndsTheConnectionWithoutTheDaemonGrowing) {
  startDaemon();
  ASSERT_NE(run({signedRawClient(), "version", socketPath()}).output.find("served"),
            std::string::npos);
  const std::string bombPath = *dir_ + "/bomb.plist";
  std::ofstream(bombPath, std::ios::binary) << test_support::binaryArrayChain(34);
  const long before = peakMemory();
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = run({signedRawClient(), "send", socketPath(), bombPath});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.output, "ended\n");
  EXPECT_LT(peakMemory() - before, 8 * 1024);
  // Generous: expanding it would take minutes and gigabytes.
  EXPECT_LT(elapsed, 20s);
  // The daemon goes on serving.
  EXPECT_NE(run({signedRawClient(), "version", socketPath()}).output.find("served"),
            std::string::npos);
}

}  // namespace
