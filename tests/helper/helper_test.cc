#include "helper/helper.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <future>

#include <gtest/gtest.h>

#include "helper/openvpn_driver.h"
#include "platform/process/task.h"
#include "tests/helper/fake_openvpn_fixture.h"
#include "tests/helper/recording_clients.h"

namespace {

using namespace std::chrono_literals;

struct HelperFixture {
  explicit HelperFixture(std::chrono::milliseconds stopTimeout = Helper::kStopTimeout)
      : helper(std::make_shared<Helper>(stopTimeout)) {
    helper->setDelegate(clients);
  }
  // Every earlier request has run once this returns.
  std::string version() {
    std::promise<std::string> reply;
    helper->getVersion([&](const std::string& v) { reply.set_value(v); });
    auto future = reply.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }
  void connect(const std::string& domain, const std::string& config,
               const std::string& openvpn = FAKE_OPENVPN_PATH) {
    helper->openvpnConnect(domain, openvpn, config, scratch.dnsTool(), std::nullopt, "user", "pw");
  }

  fake::Scratch scratch;
  std::shared_ptr<RecordingClients> clients = std::make_shared<RecordingClients>();
  std::shared_ptr<Helper> helper;
};

TEST(HelperTest, VersionWithoutBundleVersionIsEmpty) {
  HelperFixture f;
  EXPECT_EQ(f.version(), "");
}

TEST(HelperTest, LaunchThatCannotStartKeepsServing) {
  static const struct {
    std::optional<std::string> openvpnPath;
  } kCases[] = {{std::nullopt}, {"/nonexistent/openvpn"}, {"/etc/hostname"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.openvpnPath.value_or("(absent)"));
    HelperFixture f;
    f.helper->openvpnConnect(std::nullopt, c.openvpnPath, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(f.version(), "");
    auto driver = f.helper->openvpnDriver();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->state(), OpenvpnDriverState::Disconnected);
    EXPECT_EQ(driver->domain(), "");
    EXPECT_EQ(driver->configPath(), "");
    EXPECT_FALSE(driver->dns());
    EXPECT_TRUE(f.clients->events().empty());
    // No password folder is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(f.scratch.dir()) ||
                !std::filesystem::exists(driver->managementPasswordFile()));
  }
}

TEST(HelperTest, EndedAtOnceWithStatusZeroIsReported) {
  HelperFixture f;
  f.connect("zero.example", f.scratch.config("vpn.conf", {"exit 0"}));
  EXPECT_TRUE(fake::eventually([&] { return f.clients->has("disconnect:zero.example"); }));
  EXPECT_TRUE(f.helper->openvpnDriver());
}

TEST(HelperTest, DisconnectStopsOpenvpnOnceAndSecondDoesNothing) {
  HelperFixture f;
  f.connect("one.example", f.scratch.config("vpn.conf", {"print up"}));
  ASSERT_TRUE(fake::eventually([&] { return f.scratch.recorded("extra_fds 0"); }));
  f.helper->openvpnDisconnect();
  f.helper->openvpnDisconnect();
  EXPECT_EQ(f.version(), "");
  EXPECT_FALSE(f.helper->openvpnDriver());
  const int quit = f.scratch.indexOf("stdin :quit");
  const int term = f.scratch.indexOf("signal 15");
  const int down = f.scratch.indexOf("down ");
  EXPECT_TRUE(quit >= 0 && quit < term && term < down) << quit << " " << term << " " << down;
  ASSERT_TRUE(fake::eventually([&] { return f.clients->has("disconnect:one.example"); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.clients->events(), (std::vector<std::string>{"disconnect:one.example"}));
}

TEST(HelperTest, StubbornOpenvpnIsKilledAfterTheBoundAndVersionWaits) {
  HelperFixture f(700ms);
  f.connect("stubborn.example", f.scratch.config("vpn.conf", {"ignore_term"}));
  ASSERT_TRUE(fake::eventually([&] { return f.scratch.recorded("extra_fds 0"); }));
  auto task = f.helper->openvpnDriver()->task();
  const auto start = std::chrono::steady_clock::now();
  f.helper->openvpnDisconnect();
  EXPECT_EQ(f.version(), "");  // answered only after the stop
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(task->isRunning());
  EXPECT_EQ(task->terminationStatus(), SIGKILL);
  EXPECT_TRUE(fake::eventually([&] { return f.clients->has("disconnect:stubborn.example"); }));
}

TEST(HelperTest, OpenvpnEndsWithItsDownCommandWhenTheDaemonIsKilled) {
  fake::Scratch scratch;
  auto in = platform::Pipe::create(), out = platform::Pipe::create(), err = platform::Pipe::create();
  platform::Task host;
  host.setLaunchPath(HELPER_HOST_PATH);
  host.setArguments({"d.example", FAKE_OPENVPN_PATH, scratch.config("vpn.conf", {"print up"}),
                     scratch.dnsTool()});
  host.setStandardInput(in);
  host.setStandardOutput(out);
  host.setStandardError(err);
  ASSERT_TRUE(host.launch());
  ASSERT_TRUE(fake::eventually([&] { return scratch.recorded("extra_fds 0"); }));
  host.kill();
  ASSERT_TRUE(host.waitUntilExit(5s));
  EXPECT_TRUE(fake::eventually([&] { return scratch.recorded("exit 0"); }));
  EXPECT_TRUE(scratch.recorded("signal 15"));
  EXPECT_EQ(fake::Scratch::lines(scratch.path("tool.log")),
            (std::vector<std::string>{"restore tun0 1500 1552 10.8.0.2 10.8.0.1 init"}));
}

TEST(HelperTest, DataUsageAndReportsReachTheDelegate) {
  HelperFixture f;
  int64_t in = -1, out = -1;
  f.helper->openvpnDataUsage([&](int64_t i, int64_t o) { in = i, out = o; });
  EXPECT_EQ(std::make_pair(in, out), std::make_pair(int64_t{0}, int64_t{0}));

  f.connect("usage.example", "/nonexistent.conf", "/nonexistent/openvpn");
  f.version();
  auto driver = f.helper->openvpnDriver();
  driver->updateDataUsage(1234, 5678);
  f.helper->openvpnDataUsage([&](int64_t i, int64_t o) { in = i, out = o; });
  EXPECT_EQ(std::make_pair(in, out), std::make_pair(int64_t{1234}, int64_t{5678}));
  f.helper->openvpnDidReachServer("usage.example", "1.2.3.4");
  f.helper->openvpnDidReconnect("usage.example");
  f.helper->openvpnDidFail("usage.example");
  f.helper->openvpnDidConnect("usage.example");
  EXPECT_EQ(f.clients->events(),
            (std::vector<std::string>{"usage:1234:5678", "reconnect:usage.example",
                                      "error:usage.example", "connect:usage.example"}));
}

TEST(HelperTest, HostileDelegateMayCallBackAndMayGo) {
  HelperFixture f;
  // A client that asks for more from inside a callback must not deadlock the service.
  f.clients->onEvent = [&](const std::string&) {
    f.helper->openvpnDataUsage([](int64_t, int64_t) {});
    f.helper->openvpnDisconnect();
  };
  f.connect("hostile.example", f.scratch.config("vpn.conf", {"exit 0 100"}));
  ASSERT_TRUE(fake::eventually([&] { return f.clients->has("disconnect:hostile.example"); }));
  f.version();
  EXPECT_FALSE(f.helper->openvpnDriver());

  f.clients.reset();  // the delegate is gone: reports are dropped
  f.connect("gone.example", f.scratch.config("vpn2.conf", {"exit 0"}));
  f.version();
  f.helper->openvpnDidConnect("gone.example");
}

TEST(HelperTest, OutputChunksGoToTheLoggerAtNotice) {
  fake::Scratch scratch;
  const std::string socketPath = scratch.path("log.sock");
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  setenv("SYSLOG_SOCKET", socketPath.c_str(), 1);
  HelperFixture f;
  f.helper->setLogger(std::make_shared<Syslog>("com.quillon.Quillon.Helper"));
  f.helper->openvpnDidLog("Initialization Sequence Completed");
  char buffer[2048];
  timeval timeout{5, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ssize_t n = recv(sock, buffer, sizeof buffer, 0);
  close(sock);
  unsetenv("SYSLOG_SOCKET");
  ASSERT_GT(n, 0);
  std::string message(buffer, static_cast<size_t>(n));
  EXPECT_NE(message.find("Initialization Sequence Completed"), std::string::npos) << message;
  EXPECT_NE(message.find(">"), std::string::npos);
  // Notice is 5; the priority is <facility * 8 + 5>.
  const int priority = std::stoi(message.substr(1));
  EXPECT_EQ(priority % 8, 5) << message;
}

}  // namespace
