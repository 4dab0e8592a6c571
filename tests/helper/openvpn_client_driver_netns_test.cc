// The management client against a real OpenVPN client, which connects to a real OpenVPN server
// on this namespace's loopback. Needs root (tun devices); runs in a network namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/openvpn_client_driver.h"
#include "tests/support/child_process.h"


namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// verify.sh accepts only this name, and its line-2 test holds the same text as kPassword.
constexpr const char* kUsername = "alice";
// The quote and backslash are there because the server's verify.sh compares the exact text, so the
// login succeeds only if the driver's escaping round-trips.
constexpr const char* kPassword = "se\"cr\\et pw";  // needs the escaping to arrive intact

// Records reports under mutex_ and notifies changed_ after each one, so the test thread can block
// in waitForConnectedAndBytecounts until enough has arrived.
class RecordingDelegate : public OpenvpnClientDriverDelegateProtocol {
 public:
  void clientDriverDidReceiveState(const OpenvpnStateCommand& command) override {
    std::lock_guard<std::mutex> guard(mutex_);
    states_.push_back(command.state());
    changed_.notify_all();
  }
  void clientDriverDidReceiveBytecount(int64_t, int64_t) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++bytecounts_;
    changed_.notify_all();
  }
  void clientDriverDidFail(OpenvpnClientDriverError) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++failures_;
    changed_.notify_all();
  }
  bool waitForConnectedAndBytecounts(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked after each notification. wait_for returns its last value, which is
    // false if the timeout passes first.
    return changed_.wait_for(lock, timeout, [&] {
      bool connected = false;
      for (auto s : states_) connected |= s == OpenvpnState::Connected;
      // Requires a Connected state at some point plus at least two byte count reports, not just
      // one.
      return connected && bytecounts_ >= 2;
    });
  }
  int failures() {
    std::lock_guard<std::mutex> guard(mutex_);
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OpenvpnState> states_;
  int bytecounts_ = 0;
  int failures_ = 0;
};

// OpenVPN as a child of the test, ended (SIGTERM, then SIGKILL) when the test ends.
struct Process {
  // child is declared before pid, so it is built first and pid can be read from it.
  explicit Process(std::vector<std::string> args)
      : child({std::move(args), {}, "/dev/null"}), pid(child.pid()) {}
  ~Process() { child.stop(); }
  test_support::ChildProcess child;
  pid_t pid;
};

// Returns empty text for a file that does not exist yet, which lets waitForText keep polling for
// logs that OpenVPN has not created.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Rereads the whole file every 100 ms until the text appears or the deadline passes.
bool waitForText(const fs::path& path, const std::string& text, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (slurp(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void writeFile(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  // Replaces the file's permission bits after writing.
  fs::permissions(path, perms);
}

class RealOpenvpnTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so pattern then holds the new folder's path.
    char pattern[] = "/tmp/mgmt-openvpn-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // A throw-away PKI: a root and a server certificate.
    const std::string d = dir_.string();
    // The server certificate carries extendedKeyUsage=serverAuth, which the client's
    // --remote-cert-tls server option checks.
    const std::string pki =
        "cd " + d + " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=test-ca -keyout ca.key -out ca.crt && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-subj /CN=test-server -keyout server.key -out server.csr && "
        "printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature\\n"
        "extendedKeyUsage=serverAuth\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext -out server.crt";
    // All output goes to pki.log, which is printed if any openssl step fails.
    ASSERT_EQ(std::system(("(" + pki + ") >" + d + "/pki.log 2>&1").c_str()), 0) << slurp(dir_ / "pki.log");
    // Accepts exactly one user name and password, as OpenVPN hands them over in a file.
    writeFile(dir_ / "verify.sh",
              "#!/bin/sh\n"
              "[ \"$(sed -n 1p \"$1\")\" = 'alice' ] && "
              "[ \"$(sed -n 2p \"$1\")\" = 'se\"cr\\et pw' ]\n",
              fs::perms::owner_all);
    // The client reads this management password file. The driver is given the same secret, without
    // the newline.
    writeFile(dir_ / "management.pw", "mgmt-Secret-1\n",
              fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(RealOpenvpnTest, ReleasesHoldAnswersAuthAndReportsStateAndBytecounts) {
  const std::string d = dir_.string();
  // --script-security 2 is needed for OpenVPN to run verify.sh.
  Process server({"/usr/sbin/openvpn", "--dev", "tun", "--proto", "udp", "--local", "127.0.0.1",
                  "--port", "11940", "--server", "10.77.0.0", "255.255.255.0", "--topology",
                  "subnet", "--ca", d + "/ca.crt", "--cert", d + "/server.crt", "--key",
                  d + "/server.key", "--dh", "none", "--verify-client-cert", "none",
                  "--auth-user-pass-verify", d + "/verify.sh", "via-file", "--script-security",
                  "2", "--tmp-dir", d, "--username-as-common-name", "--verb", "4", "--log",
                  d + "/server.log"});
  ASSERT_GT(server.pid, 0);
  // Waiting for the server's ready line means the client's first attempt finds it listening.
  ASSERT_TRUE(waitForText(dir_ / "server.log", "Initialization Sequence Completed", 20s))
      << slurp(dir_ / "server.log");

  // --management-hold keeps the client waiting for the driver to release it.
  // --management-query-passwords makes it ask for credentials over the socket. --auth-retry none
  // makes a refused login fail instead of repeating.
  Process client({"/usr/sbin/openvpn", "--client", "--dev", "tun", "--proto", "udp", "--remote",
                  "127.0.0.1", "11940", "--nobind", "--ca", d + "/ca.crt", "--remote-cert-tls",
                  "server", "--auth-user-pass", "--auth-retry", "none", "--management",
                  d + "/management.socket", "unix", d + "/management.pw",
                  "--management-hold", "--management-query-passwords", "--verb", "4", "--log",
                  d + "/client.log"});
  ASSERT_GT(client.pid, 0);
  // The driver can only connect once this socket exists.
  ASSERT_TRUE(waitForText(dir_ / "client.log",
                          "MANAGEMENT: unix domain socket listening on " + d + "/management.socket",
                          20s))
      << slurp(dir_ / "client.log");

  auto delegate = std::make_shared<RecordingDelegate>();
  auto driver = OpenvpnClientDriver::create(d + "/management.socket", kUsername, kPassword,
                                            std::string("mgmt-Secret-1"));
  driver->setDelegate(delegate);
  ASSERT_TRUE(driver->connect());

  EXPECT_TRUE(delegate->waitForConnectedAndBytecounts(30s))
      << "client log:\n" << slurp(dir_ / "client.log") << "\nserver log:\n"
      << slurp(dir_ / "server.log");
  // Confirms on the server side that the name and password arrived intact.
  EXPECT_TRUE(waitForText(dir_ / "server.log", "authentication succeeded for username 'alice'", 5s))
      << slurp(dir_ / "server.log");
  EXPECT_EQ(delegate->failures(), 0);
  const std::string clientLog = slurp(dir_ / "client.log");
  // Neither the management secret nor the user password may appear in the client's log.
  EXPECT_EQ(clientLog.find("mgmt-Secret-1"), std::string::npos);
  EXPECT_EQ(clientLog.find("se\"cr"), std::string::npos);

  // Checks that the driver is freed within about five seconds (500 × 10 ms) after disconnect once
  // the test drops its own reference.
  std::weak_ptr<OpenvpnClientDriver> watched = driver;
  driver->disconnect();
  driver.reset();
  for (int i = 0; i < 500 && !watched.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
