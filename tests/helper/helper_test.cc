#include "helper/helper.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "helper/openvpn_client_driver_error.h"
#include "helper/openvpn_driver.h"
#include "helper/openvpn_state_command.h"
#include "platform/process/task.h"
#include "platform/trusted_path/user_identity.h"
#include "tests/helper/fake_openvpn_fixture.h"
#include "tests/helper/recording_clients.h"
#include "tests/support/bounded_call.h"

namespace {

using namespace std::chrono_literals;

// Root's identity, as a connection of a client run by root hands it over.
const platform::UserIdentity kRoot(0, 0, {});

struct HelperFixture {
  explicit HelperFixture(std::chrono::milliseconds stopTimeout = Helper::kStopTimeout)
      : helper(std::make_shared<Helper>(stopTimeout)) {
    helper->setDelegate(clients);
    helper->setNamedPrograms({FAKE_OPENVPN_PATH}, {scratch.dnsTool()});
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
    helper->openvpnConnect(kRoot, domain, openvpn, config, scratch.dnsTool(), std::nullopt, "user",
                           "pw");
  }

  fake::Scratch scratch;
  std::shared_ptr<RecordingClients> clients = std::make_shared<RecordingClients>();
  std::shared_ptr<Helper> helper;
};

TEST(HelperTest, VersionWithoutBundleVersionIsEmpty) {
  HelperFixture f;
  EXPECT_EQ(f.version(), "");
}

// The private password folders that the daemon made under the scratch folder and left there.
std::vector<std::string> managementFolders(const fake::Scratch& scratch) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.dir()))
    if (entry.path().filename().string().starts_with("quillon-management."))
      found.push_back(entry.path());
  return found;
}

// A system logger of the test's own, named by $SYSLOG_SOCKET while it lives.
struct LogSocket {
  explicit LogSocket(const fake::Scratch& scratch) : path(scratch.path("log.sock")) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setenv("SYSLOG_SOCKET", path.c_str(), 1);
  }
  ~LogSocket() {
    unsetenv("SYSLOG_SOCKET");
    close(fd);
  }
  std::string receive() const {
    std::vector<char> buffer(1 << 20);
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    return n < 0 ? "<timeout>" : std::string(buffer.data(), static_cast<size_t>(n));
  }
  std::string path;
  int fd = -1;
};

// A program that passes the path check and still cannot be started: logged once with the path
// as requested and the exec's reason, told as a disconnect; the new driver stays current.
TEST(HelperTest, LaunchThatCannotStartIsLoggedAndToldAndKeepsServing) {
  HelperFixture f;
  LogSocket log(f.scratch);
  f.helper->setLogger(std::make_shared<Syslog>("com.quillon.Quillon.Helper"));
  const std::string notProgram = f.scratch.path("not\nprogram");
  std::ofstream(notProgram) << "not a program\n";
  ASSERT_EQ(chmod(notProgram.c_str(), 0755), 0);
  f.helper->setNamedPrograms({notProgram}, {f.scratch.dnsTool()});
  f.helper->openvpnConnect(kRoot, "d.example", notProgram, f.scratch.config("vpn.conf", {}),
                           f.scratch.dnsTool(), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(f.version(), "");
  auto driver = f.helper->openvpnDriver();
  ASSERT_TRUE(driver);
  EXPECT_EQ(driver->state(), OpenvpnDriverState::Disconnected);
  EXPECT_EQ(driver->domain(), "d.example");
  EXPECT_FALSE(driver->dns());
  EXPECT_EQ(f.clients->events(), std::vector<std::string>{"disconnect:d.example"});
  EXPECT_EQ(managementFolders(f.scratch), std::vector<std::string>{});
  EXPECT_EQ(log.receive(), "<27>com.quillon.Quillon.Helper: Connect failed: the OpenVPN executable \"" +
                               f.scratch.path("not\\nprogram") +
                               "\" could not be started: Exec format error");
  // Once: the next message is the next thing logged.
  f.helper->openvpnDidLog("next");
  EXPECT_EQ(log.receive(), "<29>com.quillon.Quillon.Helper: next");
}

// Nothing is run or read as root that another user could change, no program that root did not
// name for its role, no configuration the requester could not read, and no DNS server that is
// not an address: such a connect ends as one that cannot start, is told as a disconnect and says
// in the log which path (or server) and why.
TEST(HelperTest, UnsafePathsAreRefusedAndLoggedWhileSafeOnesWork) {
  HelperFixture f;
  ASSERT_EQ(chmod(f.scratch.dir().c_str(), 0755), 0);
  const platform::UserIdentity nobody(65534, 65534, {});
  const std::string rootOnly = f.scratch.config("root-only.conf", {"exit 0"});
  ASSERT_EQ(chmod(rootOnly.c_str(), 0600), 0);
  LogSocket log(f.scratch);
  f.helper->setLogger(std::make_shared<Syslog>("com.quillon.Quillon.Helper"));
  const std::string open = f.scratch.path("open");
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);  // writable by all, not sticky
  std::filesystem::copy_file(f.scratch.config("vpn.conf", {"exit 0"}), open + "/vpn.conf");
  const std::string foreignTool = f.scratch.path("foreign-tool");
  std::filesystem::copy_file(f.scratch.dnsTool(), foreignTool);
  ASSERT_EQ(chown(foreignTool.c_str(), 65534, 65534), 0);
  const std::string spacedTool = f.scratch.path("dns tool");
  std::filesystem::copy_file(f.scratch.dnsTool(), spacedTool);
  const std::string writableOpenvpn = f.scratch.path("openvpn");
  std::filesystem::copy_file(FAKE_OPENVPN_PATH, writableOpenvpn);
  ASSERT_EQ(chmod(writableOpenvpn.c_str(), 0775), 0);
  f.helper->setNamedPrograms({FAKE_OPENVPN_PATH, writableOpenvpn},
                             {f.scratch.dnsTool(), foreignTool, spacedTool});
  const std::string vpnConf = f.scratch.path("vpn.conf");
  using Dns = std::optional<std::vector<std::string>>;
  const struct {
    std::optional<std::string> openvpn, config, tool;
    std::string named;
    Dns dns = std::nullopt;
    std::optional<platform::UserIdentity> requester = kRoot;
  } kCases[] = {
      {FAKE_OPENVPN_PATH, open + "/vpn.conf", f.scratch.dnsTool(), open + "/vpn.conf"},
      {FAKE_OPENVPN_PATH, vpnConf, foreignTool, foreignTool},
      // OpenVPN would split it and run another file.
      {FAKE_OPENVPN_PATH, vpnConf, spacedTool, spacedTool},
      {writableOpenvpn, vpnConf, f.scratch.dnsTool(), writableOpenvpn},
      {std::nullopt, vpnConf, f.scratch.dnsTool(), "\"\""},
      // A value with a line end is logged on one line, escaped.
      {FAKE_OPENVPN_PATH, f.scratch.path("vpn.conf\n<27>forged"), f.scratch.dnsTool(),
       f.scratch.path("vpn.conf\\n<27>forged")},
      // Root-owned programs that root did not name for the role.
      {"/usr/bin/install", vpnConf, f.scratch.dnsTool(), "OpenVPN executable \"/usr/bin/install\""},
      {FAKE_OPENVPN_PATH, vpnConf, "/usr/bin/install", "DNS tool \"/usr/bin/install\""},
      // What the DNS servers could add to the up command's words.
      {FAKE_OPENVPN_PATH, vpnConf, f.scratch.dnsTool(),
       "DNS server \" -m 4755 -t /root /tmp/bash\"",
       Dns{{"10.8.0.1", " -m 4755 -t /root /tmp/bash"}}},
      {FAKE_OPENVPN_PATH, vpnConf, f.scratch.dnsTool(), "DNS server \"10.8.0.1\\nx\"",
       Dns{{"10.8.0.1\nx"}}},
      // A configuration the requester could not read, or no requester to judge it for.
      {FAKE_OPENVPN_PATH, rootOnly, f.scratch.dnsTool(), "configuration \"" + rootOnly + "\"",
       std::nullopt, nobody},
      {FAKE_OPENVPN_PATH, vpnConf, f.scratch.dnsTool(), "configuration \"" + vpnConf + "\"",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.named);
    const size_t before = f.clients->events().size();
    f.helper->openvpnConnect(c.requester, "unsafe.example", c.openvpn, c.config, c.tool, c.dns, "u",
                             "p");
    const std::string message = log.receive();
    EXPECT_EQ(message.rfind("<27>", 0), 0u) << message;  // daemon facility, Error
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_EQ(f.version(), "");
    EXPECT_EQ(f.helper->openvpnDriver()->state(), OpenvpnDriverState::Disconnected);
    const auto events = f.clients->events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(before), events.end()),
              std::vector<std::string>{"disconnect:unsafe.example"});
  }
  EXPECT_FALSE(f.scratch.recorded("argv 0 --hand-window"));  // nothing was run
  EXPECT_FALSE(std::filesystem::exists(f.scratch.path("tool.log")));

  // The in-process interface names no requester: its configuration is refused.
  f.helper->openvpnConnect("unjudged.example", FAKE_OPENVPN_PATH, vpnConf, f.scratch.dnsTool(),
                           std::nullopt, "u", "p");
  EXPECT_NE(log.receive().find("no requesting user"), std::string::npos);
  EXPECT_EQ(f.version(), "");
  EXPECT_EQ(f.clients->events().back(), "disconnect:unjudged.example");

  // What the user can read is used, whoever else owns it.
  f.helper->openvpnConnect(nobody, "safe.example", FAKE_OPENVPN_PATH,
                           f.scratch.config("safe.conf", {"print safe", "exit 0"}),
                           f.scratch.dnsTool(), std::vector<std::string>{"10.8.0.1", "fd00::53"},
                           "u", "p");
  EXPECT_NE(log.receive().find("safe"), std::string::npos);
  EXPECT_TRUE(fake::eventually([&] { return f.clients->has("disconnect:safe.example"); }));
  EXPECT_TRUE(f.scratch.recorded("argv 0 --hand-window"));
  EXPECT_TRUE(f.scratch.recorded("argv 22 " + f.scratch.dnsTool() + " set dns=10.8.0.1,fd00::53"));
}

// The launch condition's second half: an OpenVPN that has already ended with status 0 when the
// daemon looks still gets a reader, which reports its end.
TEST(HelperTest, EndedAtOnceWithStatusZeroIsReported) {
  HelperFixture f;
  f.helper->setLaunchObserver([](platform::Task& task) { task.waitUntilExit(); });
  f.connect("zero.example", f.scratch.config("vpn.conf", {"exit 0"}));
  EXPECT_TRUE(fake::eventually([&] { return f.clients->has("disconnect:zero.example"); }, 20s));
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
  // Both requests have run: the second found no driver and told nothing.
  EXPECT_EQ(f.version(), "");
  EXPECT_EQ(f.clients->events(), (std::vector<std::string>{"disconnect:one.example"}));
  // OpenVPN ran its own down command, so the daemon did not run another.
  EXPECT_EQ(fake::Scratch::lines(f.scratch.path("tool.log")),
            (std::vector<std::string>{"restore tun0 1500 1552 10.8.0.2 10.8.0.1 init"}));
}

// The DNS tool's restore as the daemon runs it itself, recorded by the stand-in tool.
const std::vector<std::string> kDaemonRestore = {"restore"};

TEST(HelperTest, StubbornOpenvpnIsKilledAfterTheBoundAndDnsIsRestoredBeforeVersionAnswers) {
  // The stop bound also bounds the daemon's own restore: short enough for a test, long enough
  // for the DNS tool stand-in to start and finish on a loaded machine.
  constexpr auto kBound = 3s;
  HelperFixture f(kBound);
  f.connect("stubborn.example", f.scratch.config("vpn.conf", {"ignore_term"}));
  ASSERT_TRUE(fake::eventually([&] { return f.scratch.recorded("extra_fds 0"); }));
  auto task = f.helper->openvpnDriver()->task();
  const auto start = std::chrono::steady_clock::now();
  f.helper->openvpnDisconnect();
  EXPECT_EQ(f.version(), "");  // answered only after the stop
  EXPECT_GE(std::chrono::steady_clock::now() - start, kBound);
  EXPECT_FALSE(task->isRunning());
  EXPECT_EQ(task->terminationStatus(), SIGKILL);
  // Its down command never ran; the daemon's restore did, before anything else was served.
  EXPECT_EQ(fake::Scratch::lines(f.scratch.path("tool.log")), kDaemonRestore);
  EXPECT_TRUE(fake::eventually([&] { return f.clients->has("disconnect:stubborn.example"); }));
}

TEST(HelperTest, OpenvpnEndedBySignalGetsDnsRestoredBeforeTheDisconnectIsTold) {
  HelperFixture f;
  std::promise<std::vector<std::string>> toolLogAtDisconnect;
  f.clients->onEvent = [&](const std::string& event) {
    if (event == "disconnect:killed.example")
      toolLogAtDisconnect.set_value(fake::Scratch::lines(f.scratch.path("tool.log")));
  };
  f.connect("killed.example", f.scratch.config("vpn.conf", {"print up"}));
  ASSERT_TRUE(fake::eventually([&] { return f.scratch.recorded("extra_fds 0"); }));
  f.helper->openvpnDriver()->task()->kill();
  auto atDisconnect = toolLogAtDisconnect.get_future();
  ASSERT_EQ(atDisconnect.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(atDisconnect.get(), kDaemonRestore);
  EXPECT_EQ(f.version(), "");
  EXPECT_EQ(fake::Scratch::lines(f.scratch.path("tool.log")), kDaemonRestore);  // once only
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

// A driver's reports, as its management client makes them, reach the clients as the matching
// callbacks, also from a driver that a later connect has replaced; the data usage read is always
// the current driver's own, and none before the first connect.
TEST(HelperTest, DriverReportsReachTheClientsAndUsageIsTheCurrentDriversOwn) {
  HelperFixture f;
  auto usage = [&] {
    std::pair<int64_t, int64_t> read{-1, -1};
    f.helper->openvpnDataUsage([&](int64_t in, int64_t out) { read = {in, out}; });
    return read;
  };
  using Usage = std::pair<int64_t, int64_t>;
  EXPECT_EQ(usage(), Usage(0, 0));

  f.connect("first.example", "/nonexistent.conf", "/nonexistent/openvpn");
  f.version();
  ASSERT_EQ(f.clients->events(), std::vector<std::string>{"disconnect:first.example"});
  const auto first = f.helper->openvpnDriver();
  ASSERT_TRUE(first);
  const struct {
    const char* what;
    std::function<void(OpenvpnDriver&)> report;
    std::vector<std::string> events;
  } kCases[] = {
      {"connected, server reached",
       [](OpenvpnDriver& d) {
         d.clientDriverDidReceiveState(
             *OpenvpnStateCommand::create(">STATE:1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,,"));
       },
       {"connect:first.example"}},
      {"reconnecting",
       [](OpenvpnDriver& d) {
         d.clientDriverDidReceiveState(*OpenvpnStateCommand::create(">STATE:2,RECONNECTING,x,,,,,"));
       },
       {"reconnect:first.example"}},
      {"credentials refused",
       [](OpenvpnDriver& d) { d.clientDriverDidFail(OpenvpnClientDriverError::AuthError); },
       {"error:first.example"}},
      {"byte count",
       [](OpenvpnDriver& d) { d.clientDriverDidReceiveBytecount(1234, 5678); },
       {"usage:1234:5678"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const size_t before = f.clients->events().size();
    c.report(*first);
    const auto events = f.clients->events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(before), events.end()),
              c.events);
  }
  EXPECT_EQ(usage(), Usage(1234, 5678));

  f.connect("second.example", "/nonexistent.conf", "/nonexistent/openvpn");
  f.version();
  ASSERT_NE(f.helper->openvpnDriver(), first);
  EXPECT_EQ(usage(), Usage(0, 0));  // the new driver's, not the replaced one's
  first->clientDriverDidReceiveBytecount(1, 2);
  EXPECT_EQ(f.clients->events().back(), "usage:1:2");
  EXPECT_EQ(usage(), Usage(0, 0));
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

// Each chunk of OpenVPN's output is one message at Notice, its text as OpenVPN wrote it: lines,
// control characters and percent signs stay, and a 64 KiB chunk of control characters (four times
// that, escaped) arrives whole, nothing counted as dropped.
TEST(HelperTest, OutputChunksGoToTheLoggerAtNoticeAsTheyCame) {
  HelperFixture f;
  LogSocket log(f.scratch);
  f.helper->setLogger(std::make_shared<Syslog>("com.quillon.Quillon.Helper"));
  const std::string kChunks[] = {
      "Initialization Sequence Completed",
      "2026-12-17 08:00:00 OpenVPN 2.6 [DCO]\n2026-12-17 08:00:00 library versions: %s %n",
      std::string(64 * 1024, '\x01'),
  };
  for (const auto& chunk : kChunks) {
    SCOPED_TRACE(chunk.substr(0, 40));
    // OpenVPN's output reader makes this call: the bound fails one that blocks, by name.
    ASSERT_TRUE(test_support::returnsWithin(60s, [helper = f.helper, chunk] {
      helper->openvpnDidLog(chunk);
    })) << "logging a chunk of OpenVPN's output blocked";
    // Notice is 5, the daemon facility 3: <3 * 8 + 5>.
    EXPECT_TRUE(log.receive() == "<29>com.quillon.Quillon.Helper: " + chunk);
  }
  f.helper->openvpnDidLog("end");
  EXPECT_EQ(log.receive(), "<29>com.quillon.Quillon.Helper: end");  // no drops to report
}

// What OpenVPN writes as one chunk of several lines reaches the system log as one message with
// its line ends, trimmed at both ends only.
TEST(HelperTest, MultiLineChunkOfOpenvpnReachesTheLogAsOneMessage) {
  HelperFixture f;
  LogSocket log(f.scratch);
  f.helper->setLogger(std::make_shared<Syslog>("com.quillon.Quillon.Helper"));
  f.connect("lines.example", f.scratch.config("vpn.conf", {"print  \t first line\\n\tsecond line\\n ",
                                                            "exit_on_input 0"}));
  EXPECT_EQ(log.receive(), "<29>com.quillon.Quillon.Helper: first line\n\tsecond line");
  f.helper->openvpnDisconnect();
  EXPECT_EQ(f.version(), "");
}

}  // namespace
