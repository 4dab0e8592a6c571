// The whole road through the daemon's IPC only: a real OpenVPN server and client, the real daemon,
// the real DNS tool and store file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/e2e/tunnel_fixture.h"
#include "tests/support/bounded_call.h"

namespace e2e {
namespace {

const std::vector<std::string> kRequestDns = {"10.8.0.1", "10.8.0.2"};
const std::vector<std::string> kPushedDns = {"10.8.0.53", "10.8.0.54"};
// The port OpenVPN's management interface once listened on, where another user would wait.
constexpr uint16_t kSquattedPort = 54321;
constexpr uid_t kNobody = 65534;
constexpr const char* kFolderPrefix = "quillon-management.";

// A process of another user (nobody) after OpenVPN's management interface, reporting what happens
// to it on a pipe, one byte per event: 'L' listening, 'C' connected anywhere, 'A' accepted a
// connection, 'B' received bytes, 'E' refused entry to a run's management socket.
// Listen: listens on 127.0.0.1:54321 and reads whatever comes. Connect: over and over, connects to
// 127.0.0.1:54321 and to the management socket in every run folder it sees in /run.
class Squatter {
 public:
  enum class Mode { Listen, Connect };
  explicit Squatter(Mode mode) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // Reports that nobody reads are dropped, not waited for.
      fcntl(fds[1], F_SETFL, O_NONBLOCK);
      run(mode, fds[1]);
    }
    close(fds[1]);
    report_ = fds[0];
  }
  ~Squatter() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) close(report_);
  }
  // The next event, waiting up to the timeout; 0 when none came.
  char next(std::chrono::milliseconds timeout = 20s) const {
    pollfd p{report_, POLLIN, 0};
    char event = 0;
    if (poll(&p, 1, static_cast<int>(timeout.count())) == 1 && read(report_, &event, 1) == 1)
      return event;
    return 0;
  }
  // Takes the events reported so far; true when one of them is `event`.
  bool drainSaw(char event) const {
    bool saw = false;
    for (char e; (e = next(0ms)) != 0;) saw |= e == event;
    return saw;
  }

 private:
  // Only system calls from here on: the test process has threads.
  [[noreturn]] static void run(Mode mode, int report) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kSquattedPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char listening = 'L', connected = 'C', accepted = 'A', bytes = 'B', refused = 'E';
    if (mode == Mode::Connect) {
      for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
          (void)!write(report, &connected, 1);
        close(fd);
        const int run = open("/run", O_RDONLY | O_DIRECTORY);
        alignas(8) char entries[4096];
        for (long n; run >= 0 && (n = syscall(SYS_getdents64, run, entries, sizeof entries)) > 0;) {
          for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            at += entry->d_reclen;
            if (strncmp(entry->d_name, kFolderPrefix, strlen(kFolderPrefix)) != 0) continue;
            sockaddr_un socketAddress{};
            socketAddress.sun_family = AF_UNIX;
            snprintf(socketAddress.sun_path, sizeof socketAddress.sun_path, "/run/%.90s/socket",
                     entry->d_name);
            const int unixFd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(unixFd, reinterpret_cast<sockaddr*>(&socketAddress),
                        sizeof socketAddress) == 0)
              (void)!write(report, &connected, 1);
            else if (errno == EACCES)
              (void)!write(report, &refused, 1);
            close(unixFd);
          }
        }
        if (run >= 0) close(run);
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
      }
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0)
      _exit(1);
    (void)!write(report, &listening, 1);
    for (;;) {
      const int peer = accept(listener, nullptr, nullptr);
      if (peer < 0) continue;
      (void)!write(report, &accepted, 1);
      char buffer[512];
      while (read(peer, buffer, sizeof buffer) > 0) (void)!write(report, &bytes, 1);
      close(peer);
    }
  }

  pid_t pid_ = -1;
  int report_ = -1;
};

std::vector<std::string> managementFolders() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/run"))
    if (entry.path().filename().string().starts_with(kFolderPrefix))
      found.push_back(entry.path());
  return found;
}

TEST_F(TunnelTest, ConnectSwitchesDnsReportsUsageAndDisconnectRestoresStore) {
  auto client = startClient();
  client->connect("work", kRequestDns, username_, password_);
  EXPECT_EQ(client->nextEvent(), "openvpnConnect: work");
  expectTunnelDns(kRequestDns);

  const auto first = client->nextDataUsage();
  ASSERT_TRUE(first);
  std::optional<std::pair<int64_t, int64_t>> later;
  for (int i = 0; i < 10; ++i) {
    later = client->nextDataUsage();
    ASSERT_TRUE(later);
    ASSERT_GE(later->first, first->first);
    ASSERT_GE(later->second, first->second);
    if (later->first > first->first && later->second > first->second) break;
  }
  EXPECT_GT(later->first, first->first);
  EXPECT_GT(later->second, first->second);

  EXPECT_TRUE(waitForLogMessage("Initialization Sequence Completed", 5s))
      << "OpenVPN's output never reached the log socket";

  client->disconnect();
  EXPECT_EQ(client->nextEvent(), "openvpnDisconnect: work");
  EXPECT_TRUE(openvpnClients().empty());
  expectSeededStore();
}

// Here the OpenVPN path names a root-owned "#!/bin/sh" wrapper that execs OpenVPN, as an
// installation may: it is launched like the program itself.
TEST_F(TunnelTest, ConnectWithoutDnsListUsesPushedServers) {
  const std::string real = dir_ + "/openvpn-real", wrapper = dir_ + "/openvpn-wrapper";
  std::filesystem::copy_file("/usr/sbin/openvpn", real);
  std::ofstream(wrapper) << "#!/bin/sh\nexec " << real << " \"$@\"\n";
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  ASSERT_EQ(mount(wrapper.c_str(), "/usr/sbin/openvpn", nullptr, MS_BIND, nullptr), 0);
  auto client = startClient();
  client->connect("pushed", std::nullopt, username_, password_);
  EXPECT_EQ(client->nextEvent(), "openvpnConnect: pushed");
  EXPECT_EQ(findProcesses({real, "--management-hold"}).size(), 1u);
  // The tool takes pushed options in the environment's order, which OpenVPN does not sort.
  expectTunnelDns(kPushedDns, /*ordered=*/false);
  client->disconnect();
  EXPECT_EQ(client->nextEvent(), "openvpnDisconnect: pushed");
  expectSeededStore();
}

// A store the DNS tool cannot write back exactly (one unrelated key at 2^64-1): the tunnel comes
// up, the store is left byte for byte, and the system log says why the DNS was not switched, and
// later not switched back.
TEST_F(TunnelTest, StoreTheToolCannotWriteBackIsLeftAndTheLogSaysWhy) {
  std::string xml = platform::PlistValue(seededStore()).toXml();
  xml.insert(xml.rfind("</dict>"), "<key>Other</key><integer>18446744073709551615</integer>");
  ASSERT_TRUE(writeFile(storePath_, xml));
  const std::string why = ": store " + storePath_ +
                          ": file holds a value this program cannot write back exactly; left as"
                          " it was";
  auto client = startClient();
  client->connect("unwritable", kRequestDns, username_, password_);
  EXPECT_EQ(client->nextEvent(), "openvpnConnect: unwritable");
  EXPECT_TRUE(waitForLogMessage("ResolverHook set" + why, 60s));
  EXPECT_EQ(readFile(storePath_), xml);
  client->disconnect();
  EXPECT_EQ(client->nextEvent(), "openvpnDisconnect: unwritable");
  EXPECT_TRUE(waitForLogMessage("ResolverHook restore" + why, 60s));
  EXPECT_EQ(readFile(storePath_), xml);
}

TEST_F(TunnelTest, WrongPasswordReportsError) {
  auto client = startClient();
  client->connect("denied", kRequestDns, username_, password_ + "x");
  // OpenVPN gives up after a refused login, so the tunnel ends too. The error comes from the
  // management connection and the end from OpenVPN's output, so either may come first.
  std::vector<std::optional<std::string>> events = {client->nextEvent(), client->nextEvent()};
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::optional<std::string>>{"openvpnDisconnect: denied",
                                                             "openvpnError: denied"}));
  expectSeededStore();
}

TEST_F(TunnelTest, ServerGoneReportsReconnect) {
  auto client = startClient();
  client->connect("roaming", kRequestDns, username_, password_);
  ASSERT_EQ(client->nextEvent(), "openvpnConnect: roaming");
  stopServer();
  EXPECT_EQ(client->nextEvent(), "openvpnReconnect: roaming");
  client->disconnect();
  EXPECT_EQ(client->nextEvent(), "openvpnDisconnect: roaming");
  expectSeededStore();
}

TEST_F(TunnelTest, OpenvpnKilledReportsDisconnect) {
  auto client = startClient();
  client->connect("killed", kRequestDns, username_, password_);
  ASSERT_EQ(client->nextEvent(), "openvpnConnect: killed");
  const auto pids = openvpnClients();
  ASSERT_EQ(pids.size(), 1u);
  kill(pids[0], SIGKILL);
  EXPECT_EQ(client->nextEvent(), "openvpnDisconnect: killed");
  // OpenVPN could not run its down command; the daemon ran the restore before telling.
  expectSeededStore();
}

// An OpenVPN that cannot act on SIGTERM (stopped here) is killed after the bound, and the DNS
// is back before the disconnect is told.
TEST_F(TunnelTest, ForcedKillOfStuckOpenvpnRestoresDns) {
  auto client = startClient();
  client->connect("stuck", kRequestDns, username_, password_);
  ASSERT_EQ(client->nextEvent(), "openvpnConnect: stuck");
  expectTunnelDns(kRequestDns);
  const auto pids = openvpnClients();
  ASSERT_EQ(pids.size(), 1u);
  kill(pids[0], SIGSTOP);
  client->disconnect();
  EXPECT_EQ(client->nextEvent(kStopBound + 30s), "openvpnDisconnect: stuck");
  EXPECT_TRUE(openvpnClients().empty());
  expectSeededStore();
}

// A configuration of its own that moves the management interface elsewhere (to an address and
// port, which OpenVPN then takes for a socket's path, as the command line asked for a socket; to
// another socket): nobody gets anything, least of all whoever listens on the old port; the
// clients hear an error and OpenVPN stops.
TEST_F(TunnelTest, ConfigurationNamingAnotherManagementEndpointIsRefused) {
  const struct {
    const char* line;
    const char* domain;
  } kCases[] = {{"management 127.0.0.1 54322", "moved"},
                {"management /run/elsewhere.socket unix", "moved-socket"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const std::string domain = c.domain;
    Squatter squatter(Squatter::Mode::Listen);
    ASSERT_EQ(squatter.next(), 'L');
    const std::string config = dir_ + "/openvpn/client.conf";
    const std::string original = readFile(config).value_or("");
    ASSERT_TRUE(writeFile(config, original + c.line + "\n"));
    auto client = startClient();
    // A client is told the current tunnel's state first: the refused one's, after the first case.
    if (domain != kCases[0].domain) {
      ASSERT_EQ(client->nextEvent(), "openvpnDisconnect: " + std::string(kCases[0].domain));
    }
    client->connect(domain, kRequestDns, username_, password_);
    EXPECT_EQ(client->nextEvent(), "openvpnError: " + domain);
    EXPECT_EQ(client->nextEvent(kStopBound + 30s), "openvpnDisconnect: " + domain);
    EXPECT_TRUE(openvpnClients().empty());
    EXPECT_EQ(squatter.next(0ms), 0) << "the squatter was reached";
    expectSeededStore();
    ASSERT_TRUE(writeFile(config, original));
  }
}

// Another user listening on the port that OpenVPN's management interface once used changes
// nothing: the tunnel comes up and the listener is never reached.
TEST_F(TunnelTest, OtherUserListeningOnTheOldManagementPortIsNeverReached) {
  Squatter squatter(Squatter::Mode::Listen);
  ASSERT_EQ(squatter.next(), 'L');
  auto client = startClient();
  client->connect("listened", kRequestDns, username_, password_);
  EXPECT_EQ(client->nextEvent(), "openvpnConnect: listened");
  expectTunnelDns(kRequestDns);
  client->disconnect();
  EXPECT_EQ(client->nextEvent(), "openvpnDisconnect: listened");
  EXPECT_EQ(squatter.next(0ms), 0) << "the squatter was reached";
  expectSeededStore();
}

// Four processes of another user keep connecting, to the old management port and to the socket in
// every run folder they see, while OpenVPN listens and the daemon has not yet connected (OpenVPN's
// output is held back until they have been turned away from its socket): none gets in, and the
// tunnel comes up.
TEST_F(TunnelTest, OtherUsersConnectingWhileOpenvpnListensGetNothing) {
  // Inside this test's mount namespace the OpenVPN path names a wrapper script that runs the real
  // one with its output passed through a holding pipe (the process is still the real OpenVPN, by
  // exec).
  const std::string real = dir_ + "/openvpn-real", wrapper = dir_ + "/openvpn-wrapper";
  const std::string release = dir_ + "/release-output";
  std::filesystem::copy_file("/usr/sbin/openvpn", real);
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "fifo=$(mktemp -u " << dir_ << "/out.XXXXXX) && mkfifo -m 600 \"$fifo\"\n"
                         << "(cat \"$fifo\" | { while [ ! -e " << release
                         << " ]; do sleep 0.05; done; exec cat; }) &\n"
                         << "exec " << real << " \"$@\" >\"$fifo\"\n";
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  ASSERT_EQ(mount(wrapper.c_str(), "/usr/sbin/openvpn", nullptr, MS_BIND, nullptr), 0);

  std::vector<std::unique_ptr<Squatter>> squatters;
  for (int i = 0; i < 4; ++i) squatters.push_back(std::make_unique<Squatter>(Squatter::Mode::Connect));
  auto client = startClient();
  client->connect("crowded", kRequestDns, username_, password_);
  // OpenVPN listens on its socket now, and nobody has connected to it yet.
  ASSERT_TRUE(test_support::eventually(
      [] {
        const auto folders = managementFolders();
        return folders.size() == 1 && std::filesystem::exists(folders[0] + "/socket");
      },
      60s));
  for (const auto& squatter : squatters) {
    EXPECT_FALSE(squatter->drainSaw('C'));
    // Two refusals after the drain: the second attempt began after the socket was there.
    EXPECT_EQ(squatter->next(), 'E');
    EXPECT_EQ(squatter->next(), 'E');
  }
  std::ofstream(release).flush();
  EXPECT_EQ(client->nextEvent(), "openvpnConnect: crowded");
  expectTunnelDns(kRequestDns);
  for (const auto& squatter : squatters) EXPECT_FALSE(squatter->drainSaw('C'));
  client->disconnect();
  EXPECT_EQ(client->nextEvent(), "openvpnDisconnect: crowded");
  expectSeededStore();
}

TEST_F(TunnelTest, SighupLeavesTheTunnelConnected) {
  auto client = startClient();
  client->connect("restarted", kRequestDns, username_, password_);
  ASSERT_EQ(client->nextEvent(), "openvpnConnect: restarted");
  const auto pids = openvpnClients();
  ASSERT_EQ(pids.size(), 1u);
  kill(pids[0], SIGHUP);
  // OpenVPN restarts in place: it reads its options (and the management password) again.
  EXPECT_EQ(client->nextEvent(), "openvpnReconnect: restarted");
  EXPECT_EQ(client->nextEvent(), "openvpnConnect: restarted");
  EXPECT_EQ(openvpnClients(), pids);
  expectTunnelDns(kRequestDns);
  client->disconnect();
  EXPECT_EQ(client->nextEvent(), "openvpnDisconnect: restarted");
  expectSeededStore();
}

TEST_F(TunnelTest, PasswordOverOpenvpnsLimitGivesTheErrorAtOnce) {
  auto client = startClient();
  client->connect("long", kRequestDns, username_, std::string(257, 'p'));
  EXPECT_EQ(client->nextEvent(), "openvpnError: long");
  client->disconnect();
  EXPECT_EQ(client->nextEvent(), "openvpnDisconnect: long");
  expectSeededStore();
}

TEST_F(TunnelTest, LoggerThatNobodyReadsHoldsNothingUp) {
  setLogReading(false);
  auto client = startClient();
  fillLogSocket();
  client->connect("unread", kRequestDns, username_, password_);
  EXPECT_EQ(client->nextEvent(), "openvpnConnect: unread");
  expectTunnelDns(kRequestDns);
  client->disconnect();
  EXPECT_EQ(client->nextEvent(), "openvpnDisconnect: unread");
  expectSeededStore();
  // The drops are told with the first message that the logger takes again.
  setLogReading(true);
  client->connect("read", kRequestDns, username_, password_);
  EXPECT_EQ(client->nextEvent(), "openvpnConnect: read");
  EXPECT_TRUE(waitForLogMessage("log messages dropped", 20s));
  client->disconnect();
  EXPECT_EQ(client->nextEvent(), "openvpnDisconnect: read");
}

TEST_F(TunnelTest, DaemonRestartedAfterAKillLeavesNoManagementFolder) {
  auto client = startClient();
  client->connect("orphan", kRequestDns, username_, password_);
  ASSERT_EQ(client->nextEvent(), "openvpnConnect: orphan");
  ASSERT_EQ(managementFolders().size(), 1u);
  restartDaemon();
  auto later = startClient();  // answered: the new daemon has done its start-up
  EXPECT_EQ(managementFolders(), std::vector<std::string>{});
}

TEST_F(TunnelTest, SecondConnectReplacesTunnel) {
  const std::vector<std::string> secondDns = {"10.8.0.3"};
  auto client = startClient();
  client->connect("first", kRequestDns, username_, password_);
  ASSERT_EQ(client->nextEvent(), "openvpnConnect: first");
  expectTunnelDns(kRequestDns);

  client->connect("second", secondDns, username_, password_);
  EXPECT_EQ(client->nextEvent(), "openvpnDisconnect: first");
  // The first tunnel's down command has run: none of its servers is left in the store.
  for (const auto& [key, value] : store()) {
    const auto* dns = value.asDictionary();
    if (dns == nullptr || !dns->count("ServerAddresses")) continue;
    EXPECT_NE(dns->at("ServerAddresses").asStringArray(), kRequestDns) << key;
  }
  EXPECT_EQ(client->nextEvent(), "openvpnConnect: second");
  expectTunnelDns(secondDns);
  EXPECT_EQ(openvpnClients().size(), 1u);

  client->disconnect();
  EXPECT_EQ(client->nextEvent(), "openvpnDisconnect: second");
  expectSeededStore();
}

TEST_F(TunnelTest, LaterClientIsToldTheTunnelStateAtOnce) {
  auto first = startClient();
  first->connect("shared", kRequestDns, username_, password_);
  ASSERT_EQ(first->nextEvent(), "openvpnConnect: shared");
  auto second = startClient();
  EXPECT_EQ(second->nextEvent(5s), "openvpnConnect: shared");
  first->disconnect();
  EXPECT_EQ(first->nextEvent(), "openvpnDisconnect: shared");
  EXPECT_EQ(second->nextEvent(), "openvpnDisconnect: shared");
}

TEST_F(TunnelTest, UnsignedClientIsRefused) {
  auto intruder = startClient(/*signed_=*/false);
  EXPECT_TRUE(intruder->waitForInvalidation(10s));
  EXPECT_EQ(intruder->version(), "");
  intruder->connect("intruder", kRequestDns, username_, password_);
  EXPECT_FALSE(intruder->nextEvent(3s).has_value());
  EXPECT_TRUE(openvpnClients().empty());
  expectSeededStore();
}

}  // namespace
}  // namespace e2e
