/*
 * Tests the delegate that admits peers arriving on a listener socket and fans each callback out to
 * every admitted client. The fixture creates a temporary directory and a delegate holding a
 * recording peer check and a requirement string, then attaches the delegate to a listener on a
 * path in that directory. connect() opens HelperClient connections, and each one's Recorder
 * collects callbacks as text lines. Tests call the delegate's callback methods directly, as the
 * service would, then check what each client saw, how connectionCount changes and what the check
 * was asked. Raw sockets play clients that send bad bytes or never read.
 */
#include "helper/connection_delegate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sys/wait.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "client/helper_client.h"
#include "helper/helper.h"
#include "platform/bundle/bundle.h"
#include "platform/codesign/code_signing_check.h"
#include "platform/codesign/peer_executable.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/wire_message.h"

namespace {

using namespace std::chrono_literals;
using platform::PlistValue;
using platform::xpc::WireMessage;

// The requirement every peer is checked against; the fan-out test expects the check to have
// received exactly this string once per admitted client.
constexpr const char* kRequirement = "identifier \"com.quillon.Quillon\"";

// A peer check of the test's own: accepts while `accept` is set, and records what it was asked.
class TestCheck : public platform::CodeSigningCheck {
 public:
  // Records the requirement and whether the peer's descriptor is open and its pid is this process
  // (every client here runs in the test process), under the mutex since checks can come from the
  // listener's threads, then answers with the current accept value.
  bool satisfiesRequirement(const platform::PeerExecutable& peer,
                            std::string_view requirement) const override {
    std::lock_guard lock(mutex);
    requirements.emplace_back(requirement);
    socketsValid.push_back(peer.fd() >= 0 && peer.pid() == getpid());
    return accept;
  }
  // Atomic so a test can flip it between connects while the listener side reads it.
  std::atomic<bool> accept{true};
  mutable std::mutex mutex;
  // mutable because satisfiesRequirement is const; this vector and socketsValid each grow by one
  // entry per check, in call order.
  mutable std::vector<std::string> requirements;
  mutable std::vector<bool> socketsValid;
};

// A client that records each callback as a line.
class Recorder : public HelperDelegateProtocol {
 public:
  void openvpnConnect(const std::optional<std::string>& d) override { add("openvpnConnect: " + show(d)); }
  void openvpnDisconnect(const std::optional<std::string>& d) override { add("openvpnDisconnect: " + show(d)); }
  void openvpnError(const std::optional<std::string>& d) override { add("openvpnError: " + show(d)); }
  void openvpnReconnect(const std::optional<std::string>& d) override { add("openvpnReconnect: " + show(d)); }
  void openvpnDataUsage(int64_t in, int64_t out) override {
    add("openvpnDataUsage: " + std::to_string(in) + " " + std::to_string(out));
  }
  // Blocks until at least size lines exist or the timeout passes; false on timeout lets callers
  // ASSERT instead of hanging.
  bool waitForSize(size_t size, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= size; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Wired in as the connection-ended callback by connect(), so an ended connection shows up as an
  // "<ended>" line among the callbacks.
  void ended() { add("<ended>"); }

 private:
  // Quotes a present value and prints nil for an absent one, so an empty string and absence stay
  // distinct in expectations.
  static std::string show(const std::optional<std::string>& d) { return d ? "\"" + *d + "\"" : "nil"; }
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    // notify_all wakes every waitForSize caller; each one rechecks its own size predicate.
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class ConnectionDelegateTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in the buffer in place, giving each test a fresh socket path; the
  // delegate is set before resume so no peer is accepted without it.
  void SetUp() override {
    char temporary[] = "/tmp/connection-delegate.XXXXXX";
    dir_ = mkdtemp(temporary);
    path_ = dir_ + "/com.quillon.Quillon.Helper";
    delegate_ = ConnectionDelegate::create(check_, std::string(kRequirement));
    listener_ = platform::xpc::Listener::onPath(path_);
    ASSERT_TRUE(listener_);
    listener_->setDelegate(delegate_);
    listener_->resume();
  }
  // The order matters: the listener goes first so no new peer arrives, then the clients close,
  // then the wait lets the delegate drop every connection before it is released; rmdir only
  // succeeds once the directory is empty.
  void TearDown() override {
    listener_.reset();
    clients_.clear();
    waitForCount(0);
    delegate_.reset();
    rmdir(dir_.c_str());
  }

  // Kept behind unique_ptr in clients_, so references returned by connect() survive the vector
  // growing.
  struct Client {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<HelperClient> connection;
  };

  // Connects a client and waits until the delegate holds it (its state replay, if any, sent).
  Client& connect(bool expectAccepted = true) {
    // Counted before connecting, so waiting for before + 1 means this client was admitted.
    const size_t before = delegate_->connectionCount();
    auto& client = clients_.emplace_back(std::make_unique<Client>());
    auto recorder = client->recorder;
    // The lambda holds its own shared_ptr copy, keeping the recorder alive as long as the end
    // callback can run.
    client->connection = HelperClient::connect(path_, recorder, [recorder] { recorder->ended(); });
    EXPECT_TRUE(client->connection);
    // A refused peer never enters the set, so waiting for the count would only time out; callers
    // pass false for such a peer.
    if (expectAccepted) {
      EXPECT_TRUE(waitForCount(before + 1));
    }
    return *client;
  }

  // Polls every 5 ms for up to 60 s for an exact match, so a lower count such as 0 or 1 also
  // detects connections leaving.
  bool waitForCount(size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      if (delegate_->connectionCount() == count) return true;
    }
    return false;
  }

  int connectRaw() {
    // A bare seqpacket socket skips HelperClient, letting tests send any bytes or never read. The
    // memcpy copies no terminator; the zeroed address supplies it while the path fits sun_path.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A 60 s receive timeout makes a recv that never gets an answer fail instead of hanging the
    // test.
    timeval timeout{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
  }

  // A raw client that waits, as a client must, for its admission before it sends anything.
  int connectRawAdmitted() {
    const int fd = connectRaw();
    char buffer[256];
    // Seqpacket keeps message boundaries, so one recv returns the whole admission message; a
    // failed or empty recv decodes an empty view, which the EXPECT rejects.
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    const auto message = WireMessage::decode(std::string_view(buffer, n > 0 ? size_t(n) : 0));
    EXPECT_TRUE(message && message->kind == WireMessage::Kind::Admission);
    return fd;
  }

  std::string dir_, path_;
  std::shared_ptr<TestCheck> check_ = std::make_shared<TestCheck>();
  std::shared_ptr<ConnectionDelegate> delegate_;
  std::unique_ptr<platform::xpc::Listener> listener_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// Each case is an Info.plist in XML; only an SMAuthorizedClients array with exactly one string
// yields a requirement, and every other shape yields none.
TEST(ConnectionDelegateRequirement, OneStringEntryOrNothing) {
  static const struct {
    const char* name;
    std::string plist;
    std::optional<std::string> requirement;
  } kCases[] = {
      {"one entry", PlistValue(PlistValue::Dictionary{{"SMAuthorizedClients", PlistValue::stringArray({"r"})}}).toXml(), "r"},
      {"missing", PlistValue(PlistValue::Dictionary{}).toXml(), std::nullopt},
      {"two entries", PlistValue(PlistValue::Dictionary{{"SMAuthorizedClients", PlistValue::stringArray({"r", "s"})}}).toXml(), std::nullopt},
      {"empty", PlistValue(PlistValue::Dictionary{{"SMAuthorizedClients", PlistValue::stringArray({})}}).toXml(), std::nullopt},
      {"not an array", PlistValue(PlistValue::Dictionary{{"SMAuthorizedClients", "r"}}).toXml(), std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ConnectionDelegate::authorizedClientRequirement(platform::Bundle::fromInfoPlist(c.plist)),
              c.requirement)
        << c.name;
  }
}

TEST_F(ConnectionDelegateTest, TwoClientsGetEveryCallbackInTheSameOrder) {
  auto& a = connect();
  auto& b = connect();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // 2^32 + 7 = 4294967303 and INT64_MAX show that byte counts cross the wire without being cut to
  // 32 bits.
  const int64_t kBeyond32 = (int64_t{1} << 32) + 7;
  // As the service object calls them, from a reporting thread.
  std::thread reporter([&] {
    delegate_->openvpnReconnect("dom");
    delegate_->openvpnConnect("dom");
    delegate_->openvpnDataUsage(0, 0);
    delegate_->openvpnDataUsage(kBeyond32, kMax);
    delegate_->openvpnError(std::nullopt);
    delegate_->openvpnConnect("");
    delegate_->openvpnDisconnect("dom");
  });
  reporter.join();
  const std::vector<std::string> expected = {
      "openvpnReconnect: \"dom\"",
      "openvpnConnect: \"dom\"",
      "openvpnDataUsage: 0 0",
      "openvpnDataUsage: " + std::to_string(kBeyond32) + " " + std::to_string(kMax),
      "openvpnError: \"\"",  // absent reaches the clients as ""
      "openvpnConnect: \"\"",
      "openvpnDisconnect: \"dom\"",
  };
  ASSERT_TRUE(a.recorder->waitForSize(expected.size()));
  ASSERT_TRUE(b.recorder->waitForSize(expected.size()));
  EXPECT_EQ(a.recorder->lines(), expected);
  EXPECT_EQ(b.recorder->lines(), expected);
  // Each admission consulted the check exactly once, with kRequirement, and each saw a live socket
  // from this process.
  EXPECT_EQ(check_->requirements, std::vector<std::string>(2, kRequirement));
  EXPECT_EQ(check_->socketsValid, std::vector<bool>(2, true));
}

TEST_F(ConnectionDelegateTest, AfterOneLeavesOnlyTheOtherIsTold) {
  auto& a = connect();
  auto& b = connect();
  // Resetting closes a's connection; waiting for a count of 1 ensures the delegate has dropped it
  // before the callback goes out.
  a.connection.reset();
  ASSERT_TRUE(waitForCount(1));
  delegate_->openvpnError("after");
  ASSERT_TRUE(b.recorder->waitForSize(1));
  EXPECT_EQ(b.recorder->lines(), std::vector<std::string>{"openvpnError: \"after\""});
  // a saw only its own end, not the later error.
  EXPECT_EQ(a.recorder->lines(), std::vector<std::string>{"<ended>"});
}

TEST_F(ConnectionDelegateTest, RefusedPeerIsNeverInTheSetAndGetsNothing) {
  auto& accepted = connect();
  // Flipped after the first admission, so only the second peer is refused.
  check_->accept = false;
  auto& refused = connect(false);
  ASSERT_TRUE(refused.recorder->waitForSize(1));
  EXPECT_EQ(refused.recorder->lines(), std::vector<std::string>{"<ended>"});
  // The ended connection gets no version answer within 2 s.
  EXPECT_FALSE(refused.connection->getVersion(2s));
  delegate_->openvpnConnect("dom");
  ASSERT_TRUE(accepted.recorder->waitForSize(1));
  // By the time the accepted client has the callback, the set still holds one connection and the
  // refused client still has only its end line.
  EXPECT_EQ(delegate_->connectionCount(), 1u);
  EXPECT_EQ(refused.recorder->lines(), std::vector<std::string>{"<ended>"});
}

// One delegate has a permissive check but no requirement, the other a requirement but no check;
// each is served in turn by a fresh listener on the same path.
TEST(ConnectionDelegateRefusal, WithoutRequirementOrCheckEveryPeerIsRefused) {
  char temporary[] = "/tmp/connection-delegate.XXXXXX";
  const std::string dir = mkdtemp(temporary);
  const std::string path = dir + "/service";
  auto permissive = std::make_shared<TestCheck>();
  const std::shared_ptr<ConnectionDelegate> kDelegates[] = {
      ConnectionDelegate::create(permissive, std::nullopt),
      ConnectionDelegate::create(nullptr, std::string(kRequirement)),
  };
  for (const auto& delegate : kDelegates) {
    auto listener = platform::xpc::Listener::onPath(path);
    ASSERT_TRUE(listener);
    listener->setDelegate(delegate);
    listener->resume();
    auto recorder = std::make_shared<Recorder>();
    auto client = HelperClient::connect(path, recorder);
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->getVersion(2s));
    EXPECT_EQ(delegate->connectionCount(), 0u);
  }
  // Without a requirement the check is never consulted at all.
  EXPECT_TRUE(permissive->requirements.empty());
  rmdir(dir.c_str());
}

TEST_F(ConnectionDelegateTest, NewClientIsToldTheCurrentDriverState) {
  auto& first = connect();
  // Before any connect request there is no driver: nothing is told until the first callback.
  delegate_->openvpnError("marker");
  ASSERT_TRUE(first.recorder->waitForSize(1));
  EXPECT_EQ(first.recorder->lines(), std::vector<std::string>{"openvpnError: \"marker\""});

  // A connect request whose OpenVPN cannot be launched leaves a driver in Disconnected.
  first.connection->openvpnConnect("dom", "/nonexistent/openvpn", "/nonexistent.conf",
                                   "/nonexistent/hook", std::nullopt, std::nullopt, std::nullopt);
  // Requests are answered in order, so a version reply shows the connect request has finished.
  ASSERT_TRUE(first.connection->getVersion(60s));  // the request has run
  ASSERT_TRUE(delegate_->helper()->openvpnDriver());
  auto& second = connect();
  delegate_->openvpnError("marker");
  // The second client's first line is the replay, the driver's Disconnected state with its domain,
  // and the marker comes after it.
  ASSERT_TRUE(second.recorder->waitForSize(2));
  EXPECT_EQ(second.recorder->lines(),
            (std::vector<std::string>{"openvpnDisconnect: \"dom\"", "openvpnError: \"marker\""}));

  // After a disconnect request there is no driver again.
  first.connection->openvpnDisconnect();
  // The same version round trip confirms the disconnect request ran before the third client
  // connects.
  ASSERT_TRUE(first.connection->getVersion(60s));
  auto& third = connect();
  delegate_->openvpnError("marker");
  ASSERT_TRUE(third.recorder->waitForSize(1));
  EXPECT_EQ(third.recorder->lines(), std::vector<std::string>{"openvpnError: \"marker\""});
}

TEST_F(ConnectionDelegateTest, BadInputEndsOnlyItsOwnConnection) {
  // The full connect selector, which takes seven arguments.
  const std::string kConnect = "openvpnConnect:openvpnPath:configPath:dnsManagerPath:dns:username:password:";
  const PlistValue s("x");
  static const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"garbage", "\xff\xfe garbage"},
      {"truncated plist", WireMessage::call(kConnect, {s, s, s, s, std::nullopt, s, s}).encode().substr(0, 40)},
      {"unknown selector", WireMessage::call("openvpnDataUsage:", {}, 1).encode()},
      {"callback sent to the daemon", WireMessage::call("openvpnConnect:", {s}).encode()},
      {"wrong argument kind", WireMessage::call(kConnect, {s, s, s, s, s, s, s}).encode()},
      {"non-string dns entry", WireMessage::call(kConnect, {s, s, s, s, PlistValue(PlistValue::Array{PlistValue(1)}), s, s}).encode()},
      {"too many arguments", WireMessage::call("openvpnDisconnect", {s}).encode()},
      {"getVersion: without reply id", WireMessage::call("getVersion:", {}).encode()},
      {"oversized", WireMessage::call(kConnect, {PlistValue(std::string(70000, 'x')), s, s, s, std::nullopt, s, s}).encode()},
  };
  // This client stays connected throughout to show that bad input on another connection leaves it
  // served.
  auto& good = connect();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case uses an admitted raw client, so the bytes reach a connection the delegate already
    // holds (count 2).
    const int fd = connectRawAdmitted();
    ASSERT_TRUE(waitForCount(2));
    EXPECT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    char byte;
    // recv returning 0 means the delegate closed this connection in answer to the bad input.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
    // Returning to one connection before the next case gives every case the same starting set.
    ASSERT_TRUE(waitForCount(1));
  }
  // None of the cases, not even the connect with a wrong argument kind, created a driver.
  EXPECT_FALSE(delegate_->helper()->openvpnDriver()) << "no bad request reached the service";
  delegate_->openvpnReconnect("still");
  ASSERT_TRUE(good.recorder->waitForSize(1));
  EXPECT_EQ(good.recorder->lines(), std::vector<std::string>{"openvpnReconnect: \"still\""});
  EXPECT_TRUE(good.connection->getVersion(60s));
}

// Callbacks go out in batches that the good client keeps up with, so the stuck client's queue
// grows large and stays so: it is ended for that, and the good client misses nothing.
TEST_F(ConnectionDelegateTest, ClientThatNeverReadsIsEndedAndOthersGetEverything) {
  auto& good = connect();
  // Never reads and does not wait for its admission; the count of 2 confirms the delegate holds
  // it.
  const int stuck = connectRaw();
  ASSERT_TRUE(waitForCount(2));
  constexpr int kBatch = 1000;
  int sent = 0;
  // Each round sends 1000 data-usage callbacks (in = sent, out = -sent) and waits for the good
  // client to have them all, until the stuck client is dropped; more than 200 rounds fails the
  // test.
  while (delegate_->connectionCount() == 2) {
    ASSERT_LT(sent, 200 * kBatch) << "never ended";
    for (const int end = sent + kBatch; sent < end; ++sent) delegate_->openvpnDataUsage(sent, -sent);
    ASSERT_TRUE(good.recorder->waitForSize(static_cast<size_t>(sent), 60s));
  }
  const auto lines = good.recorder->lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(sent));
  // Spot-checks every 997th line; index 997, for example, must read "openvpnDataUsage: 997 -997",
  // so order and values survived.
  for (int i = 0; i < sent; i += 997)
    EXPECT_EQ(lines[static_cast<size_t>(i)], "openvpnDataUsage: " + std::to_string(i) + " " + std::to_string(-i));
  close(stuck);
  // The good connection is still served after the stuck one was ended.
  EXPECT_TRUE(good.connection->getVersion(60s));
}

TEST_F(ConnectionDelegateTest, CommandLineClientPrintsEachCallbackAsALine) {
  // Runs the command-line client in watch mode for 3 s with empty standard input, reading its
  // printed output through a pipe.
  const std::string command =
      std::string(QUILLON_CLIENT_PATH) + " --socket " + path_ + " watch --duration 3 </dev/null";
  FILE* output = popen(command.c_str(), "r");
  ASSERT_TRUE(output);
  // Callbacks go out only once the client is admitted, so it receives all five.
  ASSERT_TRUE(waitForCount(1));
  delegate_->openvpnConnect("dom");
  delegate_->openvpnReconnect(std::nullopt);
  delegate_->openvpnError("dom");
  // 1 << 33 prints as 8589934592; the absent reconnect domain prints as nothing after the colon.
  delegate_->openvpnDataUsage(int64_t{1} << 33, 0);
  delegate_->openvpnDisconnect("dom");
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), output)) text += buffer;
  const int status = pclose(output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text,
            "openvpnConnect: dom\n"
            "openvpnReconnect: \n"
            "openvpnError: dom\n"
            "openvpnDataUsage: 8589934592 0\n"
            "openvpnDisconnect: dom\n");
}

TEST_F(ConnectionDelegateTest, CommandLineClientConnectsThenDisconnects) {
  auto& observer = connect();
  // The password comes through the environment; with a nonexistent openvpn the connect leaves a
  // Disconnected driver, and the disconnect follows after 0.5 s.
  const std::string command = "QUILLON_PASSWORD=pw " + std::string(QUILLON_CLIENT_PATH) +
                              " --socket " + path_ +
                              " connect --domain dom --openvpn /nonexistent/openvpn --config c"
                              " --dns-tool /nonexistent/hook --dns 10.0.0.1,10.0.0.2"
                              " --duration 0.5 </dev/null >/dev/null";
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // No driver left shows the client's disconnect request ran after its connect.
  EXPECT_FALSE(delegate_->helper()->openvpnDriver()) << "the disconnect request ran";
  EXPECT_TRUE(observer.connection->getVersion(60s));
}

}  // namespace
