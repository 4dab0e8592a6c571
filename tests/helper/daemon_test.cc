// The built daemon as a process: it listens on its socket (bound, or handed over by systemd),
// answers a signed client's version query, refuses an unsigned one, and does not start without
// a bundle identifier.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kService = "com.quillon.Quillon.Helper";

struct Outcome {
  int status = -1;  // exit status, or -1 when killed or timed out
  std::string output;
};

// Starts a program with extra environment; `fd3`, when given, becomes its descriptor 3 and
// LISTEN_PID/LISTEN_FDS announce it, as systemd does.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int stdoutFd = -1, int fd3 = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (const auto& entry : environment) putenv(strdup(entry.c_str()));
  if (stdoutFd >= 0) dup2(stdoutFd, 1);
  if (fd3 >= 0) {
    if (fd3 == 3) {
      fcntl(3, F_SETFD, 0);
    } else {
      dup2(fd3, 3);
    }
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Waits for a child at most `timeout`; kills it when it takes longer.
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
            std::chrono::milliseconds timeout = 20s) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(argv, environment, pipeFds[1]);
  close(pipeFds[1]);
  Outcome outcome;
  char buffer[4096];
  pollfd readable{pipeFds[0], POLLIN, 0};
  while (poll(&readable, 1, static_cast<int>(timeout.count())) > 0) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  outcome.status = waitFor(pid, timeout);
  return outcome;
}

bool waitForPath(const std::string& path, std::chrono::milliseconds timeout = 5s) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (fs::exists(path)) return true;
  }
  return false;
}

class DaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char temporary[] = "/tmp/daemon-test.XXXXXX";
    dir_ = new std::string(mkdtemp(temporary));
    const std::string pki = *dir_ + "/pki";
    const std::string scripts = std::string(QUILLON_SOURCE_DIR) + "/scripts/";
    ASSERT_EQ(run({"/bin/sh", scripts + "make-test-pki.sh", pki, QUILLON_SIGNING_TEAM}).status, 0);
    fs::copy_file(QUILLON_CLIENT_PATH, signedClient());
    ASSERT_EQ(run({"/bin/sh", scripts + "codesign.sh", signedClient(), "com.quillon.Quillon",
                   pki + "/devid.pem", pki + "/devid.key", pki + "/devid-chain.pem"})
                  .status,
              0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    serviceDir_ = *dir_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directory(serviceDir_);
  }
  void TearDown() override {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitFor(daemon_, 5s);
    }
  }

  static std::string signedClient() { return *dir_ + "/signed-client"; }
  std::vector<std::string> environment() const {
    return {"XPC_SERVICE_DIR=" + serviceDir_, "QUILLON_TRUST_ANCHORS=" + *dir_ + "/pki/anchors.pem",
            "SYSLOG_SOCKET=" + *dir_ + "/no-logger"};
  }
  std::string socketPath() const { return serviceDir_ + "/" + kService; }

  static std::string* dir_;
  std::string serviceDir_;
  pid_t daemon_ = -1;
};
std::string* DaemonTest::dir_ = nullptr;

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
  daemon_ = spawn({HELPER_DAEMON_PATH}, environment(), -1, fd);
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

}  // namespace
