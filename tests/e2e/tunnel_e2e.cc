// The whole road through the daemon's IPC only: a real OpenVPN server and client, the real daemon,
// the real DNS tool and store file.
#include <signal.h>

#include <algorithm>

#include "tests/e2e/tunnel_fixture.h"

namespace e2e {
namespace {

const std::vector<std::string> kRequestDns = {"10.8.0.1", "10.8.0.2"};
const std::vector<std::string> kPushedDns = {"10.8.0.53", "10.8.0.54"};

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

TEST_F(TunnelTest, ConnectWithoutDnsListUsesPushedServers) {
  auto client = startClient();
  client->connect("pushed", std::nullopt, username_, password_);
  EXPECT_EQ(client->nextEvent(), "openvpnConnect: pushed");
  // The tool takes pushed options in the environment's order, which OpenVPN does not sort.
  expectTunnelDns(kPushedDns, /*ordered=*/false);
  client->disconnect();
  EXPECT_EQ(client->nextEvent(), "openvpnDisconnect: pushed");
  expectSeededStore();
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
