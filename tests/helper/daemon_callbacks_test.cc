// The built daemon with the fake OpenVPN, seen by signed client processes over its socket: the
// state told to a new client, the fan-out of every callback to every client in one order, a
// connect that replaces a running OpenVPN, disconnect and version requests behind a slow stop,
// and OpenVPN's output in the daemon's system log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/helper/fake_openvpn_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/signing.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr const char* kService = "com.quillon.Quillon.Helper";
constexpr auto kWait = 60s;  // a bound for a broken program only

const std::string kConnected = "after_auth >STATE:1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,,";
const std::string kReconnecting = "after_auth >STATE:2,RECONNECTING,SIGUSR1,,,,,";

// One signed client process: requests go to its standard input, and the lines it prints
// (callbacks, version replies) are collected as they come.
class Client {
 public:
  Client(const std::string& executable, const std::string& socket)
      : process_({.arguments = {executable, socket}, .inheritErrors = true}) {
    reader_ = std::thread([this] { readLines(); });
  }
  ~Client() { leave(); }

  void send(const std::string& request) { EXPECT_TRUE(process_.writeLine(request)); }
  void connect(const std::string& domain, const std::string& config, const std::string& dnsTool,
               const std::string& openvpn = FAKE_OPENVPN_PATH) {
    send("connect\t" + domain + "\t" + openvpn + "\t" + config + "\t" + dnsTool);
  }
  // Waits until the client has printed this line, at most `timeout`.
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return printed_.wait_for(lock, timeout, [&] {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }
  // A version round trip: the connection is accepted and served.
  bool answers() {
    send("version");
    // The daemon serves a client only once it is in the set and told the state, so after this
    // answer every later callback reaches it.
    const bool answered = waitFor("version: 3.0.0");
    std::lock_guard lock(mutex_);
    lines_.erase(std::remove(lines_.begin(), lines_.end(), "version: 3.0.0"), lines_.end());
    return answered;
  }
  Lines callbacks() const {
    std::lock_guard lock(mutex_);
    Lines out;
    for (const auto& l : lines_)
      if (l.rfind("openvpn", 0) == 0) out.push_back(l);
    return out;
  }
  // Ends the client process, which ends its connection. Its exit status, or -1.
  int leave() {
    if (!reader_.joinable()) return -1;
    process_.closeInput();
    auto status = process_.waitForExit(kWait);
    if (!status) {
      process_.signal(SIGKILL);
      process_.waitForExit(kWait);
    }
    reader_.join();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

 private:
  void readLines() {
    while (!process_.outputEnded()) {
      auto line = process_.readLine(kWait);
      if (!line) continue;
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(*line));
      printed_.notify_all();
    }
  }

  test_support::ChildProcess process_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable printed_;
  Lines lines_;
};

class DaemonCallbacksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new fake::Scratch;
    signing_ = new test_support::Signing(QUILLON_SOURCE_DIR, QUILLON_BINARY_DIR, pki_->dir(),
                                         QUILLON_SIGNING_TEAM);
    ASSERT_TRUE(signing_->ok());
    ASSERT_EQ(signing_->signedCopy(CALLBACKS_CLIENT_PATH, "signed-client"), signedClient());
  }
  static void TearDownTestSuite() {
    delete signing_;
    signing_ = nullptr;
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(signedClient()));
    log_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string logPath = scratch_.path("log");
    std::memcpy(address.sun_path, logPath.c_str(), logPath.size());
    ASSERT_EQ(bind(log_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    daemon_ = std::make_unique<test_support::ChildProcess>(test_support::ChildProcess::Options{
        .arguments = {HELPER_DAEMON_PATH},
        .environment = {"XPC_SERVICE_DIR=" + scratch_.dir(), "SYSLOG_SOCKET=" + logPath,
                        "QUILLON_TRUST_ANCHORS=" + signing_->anchors(),
                        "QUILLON_RUNTIME_DIR=" + scratch_.dir(),
                        // The stand-ins are the programs named for the two roles.
                        std::string("QUILLON_OPENVPN_PROGRAMS=") + FAKE_OPENVPN_PATH,
                        "QUILLON_DNS_TOOLS=" + scratch_.dnsTool()},
        .inheritOutput = true});
    ASSERT_TRUE(fake::eventually([&] { return fs::exists(socketPath()); }));
  }
  void TearDown() override {
    clients_.clear();
    if (daemon_) {
      daemon_->signal(SIGTERM);
      daemon_->waitForExit(kWait);
    }
    if (log_ >= 0) close(log_);
  }

  static std::string signedClient() { return pki_->path("signed-client"); }
  std::string socketPath() const { return scratch_.path(kService); }

  // A new client whose connection the daemon has accepted and served once.
  Client& newClient() {
    clients_.push_back(std::make_unique<Client>(signedClient(), socketPath()));
    EXPECT_TRUE(clients_.back()->answers());
    return *clients_.back();
  }
  std::string config(const std::string& name, const Lines& lines) {
    return scratch_.config(name + ".conf", lines);
  }

  // Waits for a datagram on the daemon's log socket with exactly this text (or, given
  // `prefixOnly`, that starts with it).
  bool logged(const std::string& datagram, bool prefixOnly = false) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      for (const auto& seen : datagrams_)
        if (prefixOnly ? seen.starts_with(datagram) : seen == datagram) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{log_, POLLIN, 0};
      if (left <= 0ms || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[65536];
      const ssize_t n = recv(log_, buffer, sizeof buffer, 0);
      if (n >= 0) datagrams_.emplace_back(buffer, static_cast<size_t>(n));
    }
  }

  static fake::Scratch* pki_;
  static test_support::Signing* signing_;
  fake::Scratch scratch_;
  int log_ = -1;
  std::unique_ptr<test_support::ChildProcess> daemon_;
  std::vector<std::unique_ptr<Client>> clients_;
  Lines datagrams_;
};
fake::Scratch* DaemonCallbacksTest::pki_ = nullptr;
test_support::Signing* DaemonCallbacksTest::signing_ = nullptr;

TEST_F(DaemonCallbacksTest, ClientsWithoutADriverAreToldNothingUntilACallback) {
  const std::string tool = scratch_.dnsTool();
  Client& early = newClient();
  Client& operator_ = newClient();
  operator_.connect("first.example", config("first", {"listen", kConnected}), tool);
  ASSERT_TRUE(early.waitFor("openvpnConnect: first.example"));
  EXPECT_EQ(early.callbacks(), Lines{"openvpnConnect: first.example"});

  operator_.send("disconnect");
  ASSERT_TRUE(operator_.answers());  // requests run in order: the stop is over
  ASSERT_TRUE(early.waitFor("openvpnDisconnect: first.example"));

  Client& late = newClient();
  operator_.connect("second.example", config("second", {"listen", kConnected}), tool);
  ASSERT_TRUE(late.waitFor("openvpnConnect: second.example"));
  EXPECT_EQ(late.callbacks(), Lines{"openvpnConnect: second.example"});
}

TEST_F(DaemonCallbacksTest, NewClientIsToldTheCurrentDriversState) {
  static const struct {
    const char* domain;
    const char* openvpn;
    Lines script;
    std::string reached;  // what the operator sees once the driver is there ("": nothing)
    std::string told;
  } kCases[] = {
      {"up.example", FAKE_OPENVPN_PATH, {"listen", kConnected}, "openvpnConnect: up.example",
       "openvpnConnect: up.example"},
      {"again.example", FAKE_OPENVPN_PATH, {"listen", kConnected, kReconnecting},
       "openvpnReconnect: again.example", "openvpnReconnect: again.example"},
      // Ended by itself: the driver stays current, Disconnected.
      {"ended.example", FAKE_OPENVPN_PATH, {"listen", kConnected, "exit 0 600"},
       "openvpnDisconnect: ended.example", "openvpnDisconnect: ended.example"},
      // Never started: no callback at all, but the new driver is current, Disconnected.
      {"missing.example", "/nonexistent/openvpn", {}, "", "openvpnDisconnect: missing.example"},
  };
  const std::string tool = scratch_.dnsTool();
  Client& operator_ = newClient();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.domain);
    operator_.connect(c.domain, config(c.domain, c.script), tool, c.openvpn);
    ASSERT_TRUE(operator_.answers());  // the connect request has run
    if (!c.reached.empty()) {
      ASSERT_TRUE(operator_.waitFor(c.reached));
    }
    Client late(signedClient(), socketPath());
    ASSERT_TRUE(late.waitFor(c.told));
    ASSERT_TRUE(late.answers());
    EXPECT_EQ(late.callbacks(), Lines{c.told});
    EXPECT_EQ(late.leave(), 0);
  }
}

// A new client whose first request goes out the moment it is admitted hears the state as it was,
// never a state its own request made.
TEST_F(DaemonCallbacksTest, ClientThatAsksAtOnceIsToldTheTrueStateFirst) {
  const std::string tool = scratch_.dnsTool();
  Client& operator_ = newClient();
  operator_.connect("up.example", config("up", {"listen", kConnected}), tool);
  ASSERT_TRUE(operator_.waitFor("openvpnConnect: up.example"));
  std::string state = "openvpnConnect: up.example";
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::string domain = "late" + std::to_string(i) + ".example";
    Client late(signedClient(), socketPath());
    late.connect(domain, config(domain, {}), tool, "/nonexistent/openvpn");
    ASSERT_TRUE(late.answers());
    const Lines told = late.callbacks();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), state);
    EXPECT_EQ(late.leave(), 0);
    state = "openvpnDisconnect: " + domain;  // a launch that cannot start leaves that driver
  }
}

TEST_F(DaemonCallbacksTest, EveryClientGetsEveryCallbackInOneOrderUntilItLeaves) {
  const std::string tool = scratch_.dnsTool();
  Client& first = newClient();
  Client& second = newClient();
  first.connect("one.example",
                config("one", {"listen", kConnected, "after_auth >BYTECOUNT:0,0",
                               "after_auth >BYTECOUNT:5000000000,4294967296", kReconnecting,
                               "after_auth >PASSWORD:Verification Failed: 'Auth'"}),
                tool);
  ASSERT_TRUE(first.waitFor("openvpnError: one.example"));
  ASSERT_TRUE(second.waitFor("openvpnError: one.example"));
  first.send("disconnect");
  ASSERT_TRUE(first.waitFor("openvpnDisconnect: one.example"));
  ASSERT_TRUE(second.waitFor("openvpnDisconnect: one.example"));
  const Lines expected = {"openvpnConnect: one.example",
                          "openvpnDataUsage: 0 0",
                          "openvpnDataUsage: 5000000000 4294967296",
                          "openvpnReconnect: one.example",
                          "openvpnError: one.example",
                          "openvpnDisconnect: one.example"};
  EXPECT_EQ(first.callbacks(), expected);
  EXPECT_EQ(second.callbacks(), expected);

  ASSERT_EQ(first.leave(), 0);
  second.connect("two.example", config("two", {"listen", kConnected}), tool);
  ASSERT_TRUE(second.waitFor("openvpnConnect: two.example"));
  second.send("disconnect");
  ASSERT_TRUE(second.waitFor("openvpnDisconnect: two.example"));
  Lines more = expected;
  more.insert(more.end(), {"openvpnConnect: two.example", "openvpnDisconnect: two.example"});
  EXPECT_EQ(second.callbacks(), more);
  EXPECT_EQ(first.callbacks(), expected);
}

TEST_F(DaemonCallbacksTest, ConnectWhileRunningTellsTheOldDisconnectThenTheNewCallbacks) {
  const std::string tool = scratch_.dnsTool();
  Client& watcher = newClient();
  Client& operator_ = newClient();
  operator_.connect("old.example", config("old", {"listen", kConnected}), tool);
  ASSERT_TRUE(watcher.waitFor("openvpnConnect: old.example"));
  operator_.connect("new.example", config("new", {"listen", kConnected}), tool);
  ASSERT_TRUE(watcher.waitFor("openvpnConnect: new.example"));
  EXPECT_EQ(watcher.callbacks(), (Lines{"openvpnConnect: old.example", "openvpnDisconnect: old.example",
                                        "openvpnConnect: new.example"}));
  ASSERT_TRUE(operator_.waitFor("openvpnConnect: new.example"));
  EXPECT_EQ(operator_.callbacks(), watcher.callbacks());
}

TEST_F(DaemonCallbacksTest, VersionWaitsForASlowStopAndASecondDisconnectDoesNothing) {
  const std::string tool = scratch_.dnsTool();
  Client& operator_ = newClient();
  Client& other = newClient();
  // Ignores SIGTERM, and ends by itself 1 s after it is told to quit.
  operator_.connect("slow.example",
                    config("slow", {"listen", "ignore_term", kConnected, "exit_on_input 0 1000"}),
                    tool);
  ASSERT_TRUE(operator_.waitFor("openvpnConnect: slow.example"));
  ASSERT_FALSE(scratch_.recorded("exit 0"));

  operator_.send("disconnect");
  operator_.send("disconnect");
  operator_.send("version");
  ASSERT_TRUE(operator_.waitFor("version: 3.0.0", 10s));
  EXPECT_TRUE(scratch_.recorded("exit 0")) << "answered before OpenVPN ended";
  ASSERT_TRUE(operator_.waitFor("openvpnDisconnect: slow.example"));

  operator_.connect("next.example", config("next", {"listen", kConnected}), tool);
  ASSERT_TRUE(other.waitFor("openvpnConnect: next.example"));
  EXPECT_EQ(other.callbacks(), (Lines{"openvpnConnect: slow.example", "openvpnDisconnect: slow.example",
                                      "openvpnConnect: next.example"}));
  const auto record = scratch_.record();
  EXPECT_EQ(std::count(record.begin(), record.end(), "stdin :quit"), 1);
}

TEST_F(DaemonCallbacksTest, OpenvpnOutputReachesTheSystemLog) {
  Client& operator_ = newClient();
  operator_.connect("log.example",
                    config("log", {"print plain line", "print 100% %s %n %x %%", "print first\\nsecond",
                                   "listen", kConnected}),
                    scratch_.dnsTool());
  ASSERT_TRUE(operator_.waitFor("openvpnConnect: log.example"));
  const std::string prefix = "<29>com.quillon.Quillon.Helper: ";  // daemon facility, Notice
  // One message per chunk, as OpenVPN wrote it: a line end inside a chunk stays.
  for (const char* text : {"plain line", "100% %s %n %x %%", "first\nsecond"}) {
    EXPECT_TRUE(logged(prefix + text)) << text;
  }
  EXPECT_TRUE(logged(prefix + "2024-01-01 00:00:00 MANAGEMENT: unix domain socket listening on " +
                         scratch_.dir() + "/quillon-management.",
                     /*prefixOnly=*/true));
}

}  // namespace
