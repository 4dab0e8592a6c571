/*
 * Checks how Helper drives the program at FAKE_OPENVPN_PATH, which runs the script lines written
 * into a scratch configuration and appends what it sees to the scratch record. Each test builds a
 * Helper, makes a RecordingClients its delegate (it collects each report as a "kind:value" string)
 * and names the allowed programs. It then calls openvpnConnect and polls with fake::eventually
 * until the expected report or record line appears. The first test checks the order of steps when
 * a connect replaces a running connection. The second checks which management endpoints are
 * refused.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "helper/helper.h"
#include "helper/openvpn_driver.h"
#include "platform/trusted_path/user_identity.h"
#include "tests/helper/fake_openvpn_fixture.h"
#include "tests/helper/recording_clients.h"

namespace {

using namespace std::chrono_literals;

// Root as requester, built from uid 0, gid 0 and an empty list; it is passed to every connect in
// this file.
const platform::UserIdentity kRoot(0, 0, {});

TEST(HelperNetnsTest, ConnectWhileRunningStopsTheOldOneInOrder) {
  fake::Scratch scratch;
  auto clients = std::make_shared<RecordingClients>();
  auto helper = std::make_shared<Helper>();
  helper->setDelegate(clients);
  helper->setNamedPrograms({FAKE_OPENVPN_PATH}, {scratch.dnsTool()});
  // Both connects run this script: the CONNECTED state and then the byte count 10,20 are sent once
  // authentication is done, which is what later makes "usage:10:20" appear.
  const std::vector<std::string> script = {
      "listen", "after_auth >STATE:1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,,",
      "after_auth >BYTECOUNT:10,20"};
  helper->openvpnConnect(kRoot, "old.example", FAKE_OPENVPN_PATH,
                         scratch.config("old.conf", script), scratch.dnsTool(), std::nullopt,
                         "user", "pw");
  // Wait until the first connection has reported usage, so the second connect hits a running,
  // authenticated OpenVPN rather than one still starting.
  ASSERT_TRUE(fake::eventually([&] { return clients->has("usage:10:20"); }));
  // Kept so the test can later show that the second connect put a different driver in place.
  auto old = helper->openvpnDriver();

  helper->openvpnConnect(kRoot, "new.example", FAKE_OPENVPN_PATH,
                         scratch.config("new.conf", script), scratch.dnsTool(),
                         std::vector<std::string>{"10.8.0.1"}, "user", "pw");
  ASSERT_TRUE(fake::eventually([&] { return clients->has("connect:new.example"); }));

  // The old OpenVPN saw, in order: ":quit", SIGTERM, its management client closing, its down
  // command; only then did the new one start.
  auto record = scratch.record();
  std::vector<std::string> seen;
  // rfind(mark, 0) == 0 is a prefix test. The marks share no prefix, so each record line adds at
  // most one entry, in record order.
  for (const auto& line : record) {
    for (const char* mark : {"stdin :quit", "signal 15", "mgmt-closed", "down ", "exit 0",
                             "argv 0 --hand-window"}) {
      if (line.rfind(mark, 0) == 0) seen.push_back(mark);
    }
  }
  // "argv 0 --hand-window" is recorded once per launch, so the expected list puts the whole stop
  // of the old process between the two launches.
  EXPECT_EQ(seen, (std::vector<std::string>{"argv 0 --hand-window", "stdin :quit", "signal 15",
                                            "mgmt-closed", "down ", "exit 0",
                                            "argv 0 --hand-window"}));
  // The new launch's recorded argument 22 holds the DNS tool followed by the set command built
  // from the server list.
  EXPECT_TRUE(scratch.recorded("argv 22 " + scratch.dnsTool() + " set dns=10.8.0.1"));
  ASSERT_TRUE(fake::eventually([&] { return clients->has("disconnect:old.example"); }));
  EXPECT_NE(helper->openvpnDriver(), old);
  EXPECT_EQ(helper->openvpnDriver()->domain(), "new.example");
  auto events = clients->events();
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2),
            (std::vector<std::string>{"connect:old.example", "usage:10:20"}));
  EXPECT_TRUE(clients->has("usage:10:20"));
  // The old connection's end is told exactly once, even though both the stop and the process exit
  // could report it.
  EXPECT_EQ(std::count(events.begin(), events.end(), "disconnect:old.example"), 1);
  // The new connection stays up until the explicit disconnect below.
  EXPECT_FALSE(clients->has("disconnect:new.example"));

  helper->openvpnDisconnect();
  EXPECT_TRUE(fake::eventually([&] { return clients->has("disconnect:new.example"); }));
}

// Only OpenVPN's own endpoint is driven, and only while it answers: another announced endpoint
// (another port, another address on the same port),
// another process at the announced one, or a peer that says nothing within the bound give an
// error, send nothing and stop OpenVPN.
TEST(HelperNetnsTest, ForeignOrSilentManagementEndpointGivesErrorAndStopsOpenvpn) {
  const struct {
    const char* name;
    std::vector<std::string> script;
    bool testListens;
  } kCases[] = {
      {"elsewhere", {"listen_on 127.0.0.1 54322"}, false},
      // The fake serves 127.0.0.1:54321 too: only the announced address tells these apart.
      {"any-address",
       {"listen_quiet", "print MANAGEMENT: TCP Socket listening on [AF_INET]0.0.0.0:54321"},
       false},
      {"no-family",
       {"listen_quiet", "print MANAGEMENT: TCP Socket listening on 127.0.0.1:54321"},
       false},
      {"impostor", {"announce_only"}, true},
      {"silent", {"silent", "listen"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake::Scratch scratch;
    auto clients = std::make_shared<RecordingClients>();
    // The 500 ms management bound is what ends the "silent" case. The 20 s stop bound leaves room
    // for the stop that follows each error.
    auto helper = std::make_shared<Helper>(/*stopTimeout=*/20s, /*managementTimeout=*/500ms);
    helper->setDelegate(clients);
    helper->setNamedPrograms({FAKE_OPENVPN_PATH}, {scratch.dnsTool()});
    // Stays -1 in cases where the test does not listen.
    int impostor = -1;
    if (c.testListens) {
      // An ASSERT failure here returns from the whole test, not just this case.
      impostor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(54321);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(impostor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(listen(impostor, 1), 0);
    }
    const std::string domain = std::string(c.name) + ".example";
    helper->openvpnConnect(kRoot, domain, FAKE_OPENVPN_PATH,
                           scratch.config("vpn.conf", c.script), scratch.dnsTool(), std::nullopt,
                           "user", "pw");
    if (c.testListens) {
      // Blocks until Helper connects to the announced address. Helper reaches the impostor rather
      // than OpenVPN's own client.
      const int peer = accept4(impostor, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(peer, 0);
      // A management greeting like OpenVPN's, so only Helper's check of the peer process can tell
      // the two apart.
      const std::string hold = ">HOLD:Waiting for hold release:0\r\n";
      ASSERT_EQ(write(peer, hold.data(), hold.size()), static_cast<ssize_t>(hold.size()));
      char byte;
      // A read of 0 means Helper closed the connection without sending anything: no password and
      // no hold release.
      EXPECT_EQ(read(peer, &byte, 1), 0);  // closed without a byte
      close(peer);
      close(impostor);
    }
    // A 30 s wait leaves room for the error, the stop bound and the disconnect.
    ASSERT_TRUE(fake::eventually([&] { return clients->has("disconnect:" + domain); }, 30s));
    EXPECT_EQ(clients->events(),
              (std::vector<std::string>{"error:" + domain, "disconnect:" + domain}));
    EXPECT_TRUE(scratch.recorded("signal 15"));
    // The record prefixes anything OpenVPN's management port received with "mgmt ", so no such
    // line means nothing was sent to it.
    for (const auto& line : scratch.record()) EXPECT_NE(line.rfind("mgmt ", 0), 0u) << line;
    EXPECT_FALSE(scratch.recorded("mgmt-password ok"));
  }
}

}  // namespace
