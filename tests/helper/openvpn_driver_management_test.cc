// The driver with the OpenVPN stand-in through its management socket: the hand-off on the
// listening line, the dialogue, and who can reach the socket.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "helper/openvpn_client_driver.h"
#include "helper/openvpn_driver.h"
#include "platform/process/task.h"
#include "tests/helper/fake_openvpn_fixture.h"

namespace {

using namespace std::chrono_literals;

TEST(OpenvpnDriverManagementTest, ManagementHandOffWithPassword) {
  fake::Scratch scratch;
  auto delegate = std::make_shared<fake::RecordingDriverDelegate>();
  auto driver = OpenvpnDriver::create(
      "example.org", FAKE_OPENVPN_PATH, scratch.dnsTool(),
      scratch.config("vpn.conf", {"print first line", "listen",
                                  "print again: MANAGEMENT: TCP Socket listening on [AF_INET]1.2.3.4:5",
                                  "after_auth >STATE:1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,,",
                                  "after_auth >BYTECOUNT:1234,5678"}),
      std::vector<std::string>{"10.8.0.1"}, "user", "p\"w");
  driver->setDelegate(delegate);
  ASSERT_TRUE(driver->prepareTask());
  const std::string passwordFile = driver->managementPasswordFile();
  ASSERT_TRUE(driver->task()->launch());
  std::thread reader([&] { driver->readOutput(); });

  ASSERT_TRUE(fake::eventually([&] { return driver->clientDriver() != nullptr; }));
  auto client = driver->clientDriver();
  ASSERT_TRUE(fake::eventually([&] { return delegate->has("usage:1234:5678"); }));
  // Kept while OpenVPN runs (it reads the file again when restarted by SIGHUP).
  EXPECT_TRUE(std::filesystem::exists(passwordFile));
  ASSERT_TRUE(fake::eventually([&] {
    return delegate->has("log:again: MANAGEMENT: TCP Socket listening on [AF_INET]1.2.3.4:5");
  }));
  EXPECT_EQ(driver->clientDriver(), client);  // no second client, and the run goes on
  EXPECT_FALSE(driver->abandoned());
  EXPECT_EQ(driver->state(), OpenvpnDriverState::Connected);
  EXPECT_EQ(driver->dataUsage()->bytesIn(), 1234);

  // The fake read the file while it existed: root-only file in a root-only folder.
  EXPECT_TRUE(scratch.recorded("pwfile 600 0 700 0"));
  EXPECT_TRUE(scratch.recorded("extra_fds 0"));
  EXPECT_TRUE(scratch.recorded("mgmt-password ok"));
  const int state = scratch.indexOf("mgmt state on");
  ASSERT_GE(state, 0);
  auto record = scratch.record();
  EXPECT_EQ(std::vector<std::string>(record.begin() + state, record.begin() + state + 5),
            (std::vector<std::string>{"mgmt state on", "mgmt bytecount 1", "mgmt hold release",
                                      "mgmt username 'Auth' \"user\"",
                                      "mgmt password 'Auth' \"p\\\"w\""}));

  driver->task()->terminate();
  reader.join();
  auto events = delegate->events();
  std::vector<std::string> reports;
  for (const auto& e : events)
    if (e.rfind("log:", 0) != 0) reports.push_back(e);
  EXPECT_EQ(reports, (std::vector<std::string>{"connect:example.org",
                                                "reach:example.org:1.2.3.4", "usage:1234:5678",
                                                "disconnect:example.org"}));
  EXPECT_EQ(events[0], "log:first line");
  EXPECT_EQ(driver->state(), OpenvpnDriverState::Disconnected);
  EXPECT_FALSE(std::filesystem::exists(passwordFile));
  EXPECT_EQ(fake::Scratch::lines(scratch.path("tool.log")),
            (std::vector<std::string>{"restore tun0 1500 1552 10.8.0.2 10.8.0.1 init"}));
  client->disconnect();
}

// The announcement is judged only once its line is whole: cut after any of its bytes, across two
// reads, it still hands off to OpenVPN's own socket and the tunnel comes up.
TEST(OpenvpnDriverManagementTest, ListeningLineCutAnywhereStillHandsOff) {
  fake::Scratch lengths;
  // Every run's socket path has the same length: the folder name's random part has a fixed size.
  const size_t lineLength =
      std::string("2024-01-01 00:00:00 MANAGEMENT: unix domain socket listening on ").size() +
      (lengths.dir() + "/quillon-management.XXXXXX/socket").size();
  for (size_t cut = 1; cut <= lineLength; ++cut) {
    SCOPED_TRACE(cut);
    fake::Scratch scratch;
    auto delegate = std::make_shared<fake::RecordingDriverDelegate>();
    auto driver = OpenvpnDriver::create("example.org", FAKE_OPENVPN_PATH, scratch.dnsTool(),
                                        scratch.path("vpn.conf"), std::nullopt, "user", "pw");
    driver->setDelegate(delegate);
    ASSERT_TRUE(driver->prepareTask());
    // The socket's path is known once the run's folder is made; the stand-in reads its
    // configuration at launch.
    const std::string line = "2024-01-01 00:00:00 MANAGEMENT: unix domain socket listening on " +
                             driver->managementAddr();
    ASSERT_EQ(line.size(), lineLength);
    scratch.config("vpn.conf",
                   {"listen_quiet", "print_cut " + std::to_string(cut) + " " + line,
                    "after_auth >STATE:1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,,"});
    ASSERT_TRUE(driver->task()->launch());
    std::thread reader([&] { driver->readOutput(); });
    EXPECT_TRUE(fake::eventually(
        [&] { return delegate->has("connect:example.org") || delegate->has("fail:example.org"); },
        30s));
    driver->requestStop();
    reader.join();
    EXPECT_TRUE(delegate->has("connect:example.org"));
    EXPECT_FALSE(delegate->has("fail:example.org"));
  }
}

// The socket lies in a folder only root may enter: another user can neither connect to it nor
// see what it is called, even while the dialogue runs; the stand-in accepts the daemon alone.
TEST(OpenvpnDriverManagementTest, OtherUsersCannotReachTheManagementSocket) {
  fake::Scratch scratch;
  ASSERT_EQ(chmod(scratch.dir().c_str(), 0755), 0);  // as open as /run
  auto delegate = std::make_shared<fake::RecordingDriverDelegate>();
  auto driver = OpenvpnDriver::create(
      "example.org", FAKE_OPENVPN_PATH, scratch.dnsTool(),
      scratch.config("vpn.conf",
                     {"listen", "after_auth >STATE:1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,,"}),
      std::nullopt, "user", "pw");
  driver->setDelegate(delegate);
  ASSERT_TRUE(driver->prepareTask());
  ASSERT_TRUE(driver->task()->launch());
  std::thread reader([&] { driver->readOutput(); });
  ASSERT_TRUE(fake::eventually([&] { return delegate->has("connect:example.org"); }, 30s));

  const std::string path = driver->managementAddr();
  const std::string folder = path.substr(0, path.rfind('/'));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  // As nobody, in a child: exits with the connect's errno, or 0 if it connected; 100 + errno when
  // the folder could be listed.
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const int connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (connected == 0) _exit(0);
    const int connectError = errno;
    if (access(folder.c_str(), R_OK | X_OK) == 0) _exit(100);
    _exit(connectError);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EACCES);
  EXPECT_TRUE(std::filesystem::exists(path));

  driver->requestStop();
  reader.join();
  const auto record = scratch.record();
  EXPECT_EQ(std::count(record.begin(), record.end(), "mgmt-accepted"), 1);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// An unfinished output line is kept up to 64 KiB (65,536 bytes) for the hand-off: a listening line
// that ends within that bound hands off; one that ends past it does not, nor does the listening
// text that follows the cut of a line already too long (it is no line of its own).
TEST(OpenvpnDriverManagementTest, OutputLineBoundAndWhatFollowsItsCut) {
  enum class Filler { ToLength, PastTheBound };
  static const struct {
    const char* what;
    Filler filler;
    size_t length;  // of the line with the listening text, or of the filler alone
    bool handsOff;
  } kCases[] = {
      {"line of 65,536 bytes", Filler::ToLength, 65536, true},
      {"line of 65,537 bytes", Filler::ToLength, 65537, false},
      {"listening text after the cut", Filler::PastTheBound, 65537, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    fake::Scratch scratch;
    auto delegate = std::make_shared<fake::RecordingDriverDelegate>();
    auto driver = OpenvpnDriver::create("example.org", FAKE_OPENVPN_PATH, scratch.dnsTool(),
                                        scratch.path("vpn.conf"), std::nullopt, "user", "pw");
    driver->setDelegate(delegate);
    ASSERT_TRUE(driver->prepareTask());
    const std::string listening =
        "MANAGEMENT: unix domain socket listening on " + driver->managementAddr();
    const size_t filler =
        c.filler == Filler::ToLength ? c.length - listening.size() : c.length;
    // Two writes, the second once the first has been read: the filler, then the listening text
    // with its line end. "print done" waits until that has been read too, while OpenVPN runs.
    scratch.config("vpn.conf", {"print_cut " + std::to_string(filler) + " " +
                                    std::string(filler, 'x') + listening,
                                "print done", "exit 0"});
    ASSERT_TRUE(driver->task()->launch());
    driver->readOutput();
    ASSERT_TRUE(scratch.recorded("exit 0"));
    EXPECT_EQ(driver->clientDriver() != nullptr, c.handsOff);
    if (auto client = driver->clientDriver()) client->disconnect();
  }
}

}  // namespace
