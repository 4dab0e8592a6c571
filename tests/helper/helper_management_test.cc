// The service object with the OpenVPN stand-in: one run replacing another, and the management
// endpoints it refuses to drive.
#include <gtest/gtest.h>

#include <algorithm>

#include "helper/helper.h"
#include "helper/openvpn_driver.h"
#include "platform/trusted_path/user_identity.h"
#include "tests/helper/fake_openvpn_fixture.h"
#include "tests/helper/recording_clients.h"

namespace {

using namespace std::chrono_literals;

const platform::UserIdentity kRoot(0, 0, {});

TEST(HelperManagementTest, ConnectWhileRunningStopsTheOldOneInOrder) {
  fake::Scratch scratch;
  auto clients = std::make_shared<RecordingClients>();
  auto helper = std::make_shared<Helper>();
  helper->setDelegate(clients);
  helper->setNamedPrograms({FAKE_OPENVPN_PATH}, {scratch.dnsTool()});
  const std::vector<std::string> script = {
      "listen", "after_auth >STATE:1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,,",
      "after_auth >BYTECOUNT:10,20"};
  helper->openvpnConnect(kRoot, "old.example", FAKE_OPENVPN_PATH,
                         scratch.config("old.conf", script), scratch.dnsTool(), std::nullopt,
                         "user", "pw");
  ASSERT_TRUE(fake::eventually([&] { return clients->has("usage:10:20"); }));
  auto old = helper->openvpnDriver();

  helper->openvpnConnect(kRoot, "new.example", FAKE_OPENVPN_PATH,
                         scratch.config("new.conf", script), scratch.dnsTool(),
                         std::vector<std::string>{"10.8.0.1"}, "user", "pw");
  ASSERT_TRUE(fake::eventually([&] { return clients->has("connect:new.example"); }));

  // The old OpenVPN saw, in order: ":quit", SIGTERM, its management client closing, its down
  // command; only then did the new one start.
  auto record = scratch.record();
  std::vector<std::string> seen;
  for (const auto& line : record) {
    for (const char* mark : {"stdin :quit", "signal 15", "mgmt-closed", "down ", "exit 0",
                             "argv 0 --hand-window"}) {
      if (line.rfind(mark, 0) == 0) seen.push_back(mark);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"argv 0 --hand-window", "stdin :quit", "signal 15",
                                            "mgmt-closed", "down ", "exit 0",
                                            "argv 0 --hand-window"}));
  EXPECT_TRUE(scratch.recorded("argv 22 " + scratch.dnsTool() + " set dns=10.8.0.1"));
  ASSERT_TRUE(fake::eventually([&] { return clients->has("disconnect:old.example"); }));
  EXPECT_NE(helper->openvpnDriver(), old);
  EXPECT_EQ(helper->openvpnDriver()->domain(), "new.example");
  auto events = clients->events();
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2),
            (std::vector<std::string>{"connect:old.example", "usage:10:20"}));
  EXPECT_TRUE(clients->has("usage:10:20"));
  EXPECT_EQ(std::count(events.begin(), events.end(), "disconnect:old.example"), 1);
  EXPECT_FALSE(clients->has("disconnect:new.example"));

  helper->openvpnDisconnect();
  EXPECT_TRUE(fake::eventually([&] { return clients->has("disconnect:new.example"); }));
}

// Only OpenVPN's own socket is driven, and only while it answers: another socket path
// announced (where the stand-in does listen), a TCP endpoint, an announcement without a path,
// or a peer that says nothing within the bound give an error, send nothing and stop OpenVPN.
TEST(HelperManagementTest, ForeignOrSilentManagementEndpointGivesErrorAndStopsOpenvpn) {
  const struct {
    const char* name;
    std::vector<std::string> script;
    bool accepts;
  } kCases[] = {
      {"elsewhere", {"listen_on {dir}/other.socket"}, false},
      // The stand-in serves the daemon's socket too: only the announcement tells these apart.
      {"tcp",
       {"listen_quiet", "print MANAGEMENT: TCP Socket listening on [AF_INET]127.0.0.1:54321"},
       false},
      {"no-path", {"listen_quiet", "print MANAGEMENT: unix domain socket listening"}, false},
      {"silent", {"silent", "listen"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake::Scratch scratch;
    auto clients = std::make_shared<RecordingClients>();
    auto helper = std::make_shared<Helper>(/*stopTimeout=*/20s, /*managementTimeout=*/500ms);
    helper->setDelegate(clients);
    helper->setNamedPrograms({FAKE_OPENVPN_PATH}, {scratch.dnsTool()});
    std::vector<std::string> script;
    for (std::string line : c.script) {
      if (const size_t at = line.find("{dir}"); at != std::string::npos)
        line.replace(at, 5, scratch.dir());
      script.push_back(line);
    }
    const std::string domain = std::string(c.name) + ".example";
    helper->openvpnConnect(kRoot, domain, FAKE_OPENVPN_PATH, scratch.config("vpn.conf", script),
                           scratch.dnsTool(), std::nullopt, "user", "pw");
    ASSERT_TRUE(fake::eventually([&] { return clients->has("disconnect:" + domain); }, 30s));
    EXPECT_EQ(clients->events(),
              (std::vector<std::string>{"error:" + domain, "disconnect:" + domain}));
    EXPECT_TRUE(scratch.recorded("signal 15"));
    EXPECT_EQ(scratch.recorded("mgmt-accepted"), c.accepts);
    for (const auto& line : scratch.record()) EXPECT_NE(line.rfind("mgmt ", 0), 0u) << line;
    EXPECT_FALSE(scratch.recorded("mgmt-password ok"));
  }
}

}  // namespace
