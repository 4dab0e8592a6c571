#include <gtest/gtest.h>

#include "helper/openvpn_client_driver.h"
#include "helper/openvpn_driver.h"
#include "platform/process/task.h"
#include "tests/helper/fake_openvpn_fixture.h"

namespace {

using namespace std::chrono_literals;

TEST(OpenvpnDriverNetnsTest, ManagementHandOffWithPassword) {
  fake::Scratch scratch;
  auto delegate = std::make_shared<fake::RecordingDriverDelegate>();
  auto driver = OpenvpnDriver::create(
      "example.org", FAKE_OPENVPN_PATH, scratch.dnsTool(),
      scratch.config("vpn.conf", {"print first line", "listen", "print again: MANAGEMENT: TCP Socket listening",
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
  ASSERT_TRUE(fake::eventually(
      [&] { return delegate->has("log:again: MANAGEMENT: TCP Socket listening"); }));
  EXPECT_EQ(driver->clientDriver(), client);  // no second client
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
// reads, it still hands off to OpenVPN's own endpoint and the tunnel comes up.
TEST(OpenvpnDriverNetnsTest, ListeningLineCutAnywhereStillHandsOff) {
  const std::string line =
      "2024-01-01 00:00:00 MANAGEMENT: TCP Socket listening on [AF_INET]127.0.0.1:54321";
  for (size_t cut = 1; cut <= line.size(); ++cut) {
    SCOPED_TRACE(cut);
    fake::Scratch scratch;
    auto delegate = std::make_shared<fake::RecordingDriverDelegate>();
    auto driver = OpenvpnDriver::create(
        "example.org", FAKE_OPENVPN_PATH, scratch.dnsTool(),
        scratch.config("vpn.conf",
                       {"listen_quiet", "print_cut " + std::to_string(cut) + " " + line,
                        "after_auth >STATE:1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,,"}),
        std::nullopt, "user", "pw");
    driver->setDelegate(delegate);
    ASSERT_TRUE(driver->prepareTask());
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

// An unfinished output line is kept up to 64 KiB (65,536 bytes) for the hand-off: a listening line
// that ends within that bound hands off; one that ends past it does not, nor does the listening
// text that follows the cut of a line already too long (it is no line of its own).
TEST(OpenvpnDriverNetnsTest, OutputLineBoundAndWhatFollowsItsCut) {
  constexpr std::string_view kListening =
      "MANAGEMENT: TCP Socket listening on [AF_INET]127.0.0.1:54321";
  static const struct {
    const char* what;
    size_t filler;  // bytes of the line ahead of the listening text
    bool handsOff;
  } kCases[] = {
      {"line of 65,536 bytes", 65536 - kListening.size(), true},
      {"line of 65,537 bytes", 65537 - kListening.size(), false},
      {"listening text after the cut", 65537, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    fake::Scratch scratch;
    auto delegate = std::make_shared<fake::RecordingDriverDelegate>();
    // Two writes, the second once the first has been read: the filler, then the listening text
    // with its line end. "print done" waits until that has been read too, while OpenVPN runs.
    auto driver = OpenvpnDriver::create(
        "example.org", FAKE_OPENVPN_PATH, scratch.dnsTool(),
        scratch.config("vpn.conf", {"print_cut " + std::to_string(c.filler) + " " +
                                        std::string(c.filler, 'x') + std::string(kListening),
                                    "print done", "exit 0"}),
        std::nullopt, "user", "pw");
    driver->setDelegate(delegate);
    ASSERT_TRUE(driver->prepareTask());
    ASSERT_TRUE(driver->task()->launch());
    driver->readOutput();
    ASSERT_TRUE(scratch.recorded("exit 0"));
    EXPECT_EQ(driver->clientDriver() != nullptr, c.handsOff);
    if (auto client = driver->clientDriver()) client->disconnect();
  }
}

}  // namespace
