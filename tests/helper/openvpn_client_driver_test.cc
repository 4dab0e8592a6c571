#include "helper/openvpn_client_driver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/unix_listener.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHoldLine = ">HOLD:Waiting for hold release:0\r\n";
constexpr std::string_view kHoldAnswer = "state on\r\nbytecount 1\r\nhold release\r\n";
constexpr std::string_view kAuthRequest = ">PASSWORD:Need 'Auth' username/password\r\n";

// Records the reports as text, in order.
class FakeDelegate : public OpenvpnClientDriverDelegateProtocol {
 public:
  void clientDriverDidReceiveState(const OpenvpnStateCommand& command) override {
    add("state " + command.time() + " " + std::to_string(static_cast<int>(command.state())) +
        " " + command.description() + " " + command.remoteIp());
  }
  void clientDriverDidReceiveBytecount(int64_t bytesIn, int64_t bytesOut) override {
    add("bytes " + std::to_string(bytesIn) + " " + std::to_string(bytesOut));
  }
  void clientDriverDidFail(OpenvpnClientDriverError error) override {
    add(error == OpenvpnClientDriverError::AuthError ? "fail auth" : "fail connection");
  }
  bool waitForCount(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
  }
  std::vector<std::string> reports() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reports_;
  }

 private:
  void add(std::string report) {
    std::lock_guard<std::mutex> guard(mutex_);
    reports_.push_back(std::move(report));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
};
// Waits for the client's thread to end, after dropping the caller's reference.
bool threadEnds(std::shared_ptr<OpenvpnClientDriver>& driver, std::chrono::milliseconds t = 5s) {
  std::weak_ptr<OpenvpnClientDriver> watched = driver;
  driver.reset();
  const auto deadline = std::chrono::steady_clock::now() + t;
  while (!watched.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  return watched.expired();
}

// A scripted management server on a socket of its own with one connected client.
struct Session {
  test_support::UnixListener listener{"quillon-management-test"};
  std::shared_ptr<FakeDelegate> delegate = std::make_shared<FakeDelegate>();
  std::shared_ptr<OpenvpnClientDriver> driver;
  int peer = -1;

  explicit Session(std::string username = "user", std::string password = "pass",
                   std::optional<std::string> managementPassword = std::nullopt,
                   bool withDelegate = true) {
    driver = OpenvpnClientDriver::create(listener.path(), std::move(username), std::move(password),
                                         std::move(managementPassword));
    if (withDelegate) driver->setDelegate(delegate);
    EXPECT_TRUE(driver->connect());
    peer = listener.accept();
    EXPECT_GE(peer, 0);
  }
  ~Session() {
    if (driver) {
      driver->disconnect();
      EXPECT_TRUE(threadEnds(driver));
    }
    if (peer >= 0) close(peer);
  }
  void send(std::string_view text) const {
    ASSERT_EQ(::send(peer, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  }
  // Reads until `size` bytes have come or the time is up.
  std::string read(size_t size, std::chrono::milliseconds timeout = 5s) const {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (data.size() < size && std::chrono::steady_clock::now() < deadline) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char buffer[65536];
      const ssize_t count = ::read(peer, buffer, std::min(sizeof buffer, size - data.size()));
      if (count <= 0) break;
      data.append(buffer, static_cast<size_t>(count));
    }
    return data;
  }
  // What the client sends next after a hold: exactly the hold answer when it had nothing else
  // waiting to go.
  std::string answerToNextHold() const {
    send(kHoldLine);
    return read(kHoldAnswer.size());
  }
  // Waits until every line sent so far has been handled: a marker byte count is reported last.
  void handleAllSent(size_t reportsBefore) const {
    send(">BYTECOUNT:999,999\r\n");
    ASSERT_TRUE(delegate->waitForCount(reportsBefore + 1));
    ASSERT_EQ(delegate->reports().back(), "bytes 999 999");
  }
};

TEST(OpenvpnClientDriverTest, ConnectStartsOneThread) {
  Session s;
  EXPECT_FALSE(s.driver->connect());
}

TEST(OpenvpnClientDriverTest, EveryHoldIsAnsweredWithTheThreeCommandsInOrder) {
  Session s("user", "pass", std::nullopt, /*withDelegate=*/false);
  s.send(">INFO:OpenVPN Management Interface Version 1 -- type 'help' for more info\r\n");
  s.send(kHoldLine);
  EXPECT_EQ(s.read(kHoldAnswer.size()), kHoldAnswer);
  EXPECT_EQ(s.answerToNextHold(), kHoldAnswer);
}

// The server sends all its holds before it reads any answer, and the answers are more than the
// socket's buffer holds, so the output half runs out of space and the queue drains one command
// per space-available event.
TEST(OpenvpnClientDriverTest, QueuedCommandsKeepTheirOrderWhenTheServerReadsSlowly) {
  Session s("user", "pass", std::nullopt, false);
  constexpr int kHolds = 30000;
  std::string holds;
  for (int i = 0; i < kHolds; ++i) holds += kHoldLine;
  s.send(holds);
  std::string expected;
  for (int i = 0; i < kHolds; ++i) expected += kHoldAnswer;
  const std::string received = s.read(expected.size(), 30s);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST(OpenvpnClientDriverTest, CredentialsAreQuotedWithBackslashEscapes) {
  static const struct {
    const char* username;
    const char* password;
    std::string_view expected;
  } kCases[] = {
      {"user", "pass", "username 'Auth' \"user\"\r\npassword 'Auth' \"pass\"\r\n"},
      {"", "", "username 'Auth' \"\"\r\npassword 'Auth' \"\"\r\n"},
      {"a\"b\\c", "\\\"", "username 'Auth' \"a\\\"b\\\\c\"\r\npassword 'Auth' \"\\\\\\\"\"\r\n"},
      {" ü\U0001F600 ", "'x y'", "username 'Auth' \" ü\U0001F600 \"\r\npassword 'Auth' \"'x y'\"\r\n"},
  };
  for (const auto& c : kCases) {
    Session s(c.username, c.password);
    s.send(kAuthRequest);
    EXPECT_EQ(s.read(c.expected.size()), c.expected) << c.username;
    EXPECT_EQ(s.answerToNextHold(), kHoldAnswer) << c.username;
    EXPECT_TRUE(s.delegate->reports().empty());
  }
}

// A line end in a value would end the command and let the rest run as a command of its own; a
// value over OpenVPN's limit would be answered with an error that leaves the request open.
TEST(OpenvpnClientDriverTest, CredentialsWithLineEndsOrOverTheLimitAreRefusedNotSent) {
  static const struct {
    std::string username;
    std::string password;
  } kCases[] = {{"user", "x\nhold release"},
                {"user\r\nsignal SIGTERM", "pass"},
                {"u", "\r"},
                {"user", std::string(257, 'p')},
                {std::string(257, 'u'), "pass"}};
  for (const auto& c : kCases) {
    Session s(c.username, c.password);
    s.send(kAuthRequest);
    ASSERT_TRUE(s.delegate->waitForCount(1));
    EXPECT_EQ(s.delegate->reports(), std::vector<std::string>{"fail auth"});
    EXPECT_EQ(s.answerToNextHold(), kHoldAnswer);
  }
}

TEST(OpenvpnClientDriverTest, CredentialsAtTheLimitAreSent) {
  const std::string longest(OpenvpnClientDriver::kMaxCredentialLength, 'p');
  Session s(longest, longest);
  s.send(kAuthRequest);
  const std::string expected = "username 'Auth' \"" + longest + "\"\r\npassword 'Auth' \"" +
                               longest + "\"\r\n";
  EXPECT_EQ(s.read(expected.size()), expected);
}

TEST(OpenvpnClientDriverTest, AuthFailureIsReportedAndTheConnectionStaysOpen) {
  Session s;
  s.send(">PASSWORD:Verification Failed: 'Auth'\r\n");
  ASSERT_TRUE(s.delegate->waitForCount(1));
  EXPECT_EQ(s.answerToNextHold(), kHoldAnswer);
  EXPECT_EQ(s.delegate->reports(), std::vector<std::string>{"fail auth"});
}

TEST(OpenvpnClientDriverTest, NotificationsReachTheDelegateInOrder) {
  Session s;
  s.send(">STATE:1,CONNECTED,SUCCESS,10.8.0.6,203.0.113.5,1194,,\r\n\n\n"
         ">BYTECOUNT:1,2\r\n>BYTECOUNT:x,1\r\n>STATE:123,WAIT,,\r\n"
         ">STATE:2,RECONNECTING,SIGUSR1,,,,,\n>PASSWORD:Need 'Private Key' password\r"
         ">BYTECOUNT:3,4\xE2\x80\xA8");
  s.handleAllSent(4);
  EXPECT_EQ(s.delegate->reports(),
            (std::vector<std::string>{"state 1 3 SUCCESS 203.0.113.5", "bytes 1 2",
                                      "state 2 2 SIGUSR1 ", "bytes 3 4", "bytes 999 999"}));
  EXPECT_EQ(s.answerToNextHold(), kHoldAnswer);
}

TEST(OpenvpnClientDriverTest, NotificationsCutAcrossReadsOrEventsStayWhole) {
  Session s;
  const std::string longDescription(1500, 'd');  // beyond one 1024-byte read
  s.send(">STATE:7,CONNECTED," + longDescription + ",10.8.0.6,203.0.113.5\r\n");
  ASSERT_TRUE(s.delegate->waitForCount(1));
  EXPECT_EQ(s.delegate->reports()[0], "state 7 3 " + longDescription + " 203.0.113.5");

  // Pieces that may arrive in events of their own or together: the lines come out the same.
  s.send(">BYTECOUNT:1234,56");
  s.send("78\r");
  s.send("\n>PASSWORD:Need 'Auth' user");
  s.send("name/password\r\n");
  const std::string credentials = "username 'Auth' \"user\"\r\npassword 'Auth' \"pass\"\r\n";
  EXPECT_EQ(s.read(credentials.size()), credentials);
  EXPECT_EQ(s.delegate->reports(),
            (std::vector<std::string>{"state 7 3 " + longDescription + " 203.0.113.5",
                                      "bytes 1234 5678"}));
}

// Text is decoded line by line after joining reads: a character cut between reads is whole
// again, and a line that is not UTF-8 goes alone while its neighbours are handled.
TEST(OpenvpnClientDriverTest, LineThatIsNotUtf8IsDroppedAloneAndCutCharactersStayWhole) {
  Session s;
  // The cut lands on the 1024-byte read boundary when the bytes arrive together.
  const std::string head = ">STATE:2,CONNECTED,";
  const std::string description = std::string(1023 - head.size(), 'd') + "caf\xC3";
  s.send(">STATE:1,CONNECTED,\xFF,10.0.0.1,10.0.0.2\r\n>BYTECOUNT:1,2\r\n");
  s.send(head + description);
  s.send("\xA9,10.0.0.1,10.0.0.3\r\n");
  s.send(kHoldLine);
  EXPECT_EQ(s.read(kHoldAnswer.size()), kHoldAnswer);
  s.handleAllSent(2);
  EXPECT_EQ(s.delegate->reports(),
            (std::vector<std::string>{"bytes 1 2", "state 2 3 " + description + "\xA9 10.0.0.3",
                                      "bytes 999 999"}));
}

// A line that never ends must not grow without bound: past the limit it is dropped up to its end,
// and what is left of it after the cut is not taken for a line (here it would read as a count).
TEST(OpenvpnClientDriverTest, OverlongUnfinishedLineIsDroppedAndItsNeighboursHandled) {
  Session s;
  s.send(">BYTECOUNT:1,2\r\n>STATE:1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,");
  const std::string filler(64 * 1024, 'x');
  for (size_t sent = 0; sent <= 4 * OpenvpnClientDriver::kMaxLineLength; sent += filler.size())
    s.send(filler);
  s.send(">BYTECOUNT:5,6\r\n>BYTECOUNT:3,4\r\n");
  s.handleAllSent(2);
  EXPECT_EQ(s.delegate->reports(),
            (std::vector<std::string>{"bytes 1 2", "bytes 3 4", "bytes 999 999"}));
}

TEST(OpenvpnClientDriverTest, ManagementPasswordAnswersThePromptFirst) {
  static const struct {
    std::vector<std::string_view> pieces;
  } kCases[] = {
      {{"ENTER PASSWORD:"}},
      {{"ENTER PA", "SSWORD:"}},
      {{"ENTER PASSWORD:SUCCESS: password is correct\r\n"}},
  };
  for (const auto& c : kCases) {
    Session s("user", "pass", std::string("s3cret \"x\""));
    for (const auto piece : c.pieces) s.send(piece);
    EXPECT_EQ(s.read(12), "s3cret \"x\"\r\n");
    s.send(std::string("SUCCESS: password is correct\r\n") + std::string(kHoldLine));
    EXPECT_EQ(s.read(kHoldAnswer.size()), kHoldAnswer);
  }
}

TEST(OpenvpnClientDriverTest, PromptIsIgnoredWithoutPasswordAndRequiredWithOne) {
  {
    Session s;
    s.send("ENTER PASSWORD:\r\n");
    EXPECT_EQ(s.answerToNextHold(), kHoldAnswer);
  }
  {
    // A peer that knows no password cannot be OpenVPN started with one: it gets nothing.
    Session s("user", "pass", std::string("secret"));
    s.send(std::string(">INFO:hello\r\n") + std::string(kHoldLine));
    ASSERT_TRUE(s.delegate->waitForCount(1));
    EXPECT_EQ(s.delegate->reports(), std::vector<std::string>{"fail connection"});
    EXPECT_EQ(s.read(1), "");
  }
}

// However the connection ends, the client's thread ends; only a connection that fails (reset or
// refused) is reported, once. A peer that closes is told by OpenVPN's end, not here, and without a
// stream pair there is nothing to report.
TEST(OpenvpnClientDriverTest, HowTheConnectionEndsDecidesTheOneReport) {
  enum class End { PeerCloses, PeerResets, Refused, NoStreamPair };
  static const struct {
    const char* what;
    End end;
    std::vector<std::string> reports;
  } kCases[] = {
      {"peer closes", End::PeerCloses, {}},
      {"peer resets", End::PeerResets, {"fail connection"}},
      {"connection refused", End::Refused, {"fail connection"}},
      {"no stream pair", End::NoStreamPair, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::optional<Session> s;
    std::shared_ptr<FakeDelegate> delegate;
    std::shared_ptr<OpenvpnClientDriver> driver;
    if (c.end == End::PeerCloses || c.end == End::PeerResets) {
      s.emplace();
      s->send(kHoldLine);
      ASSERT_EQ(s->read(kHoldAnswer.size()), kHoldAnswer);
      if (c.end == End::PeerResets) {
        // A peer that closes with the answer to a hold unread resets the connection.
        s->send(kHoldLine);
        pollfd answered{s->peer, POLLIN, 0};
        ASSERT_EQ(poll(&answered, 1, 5000), 1);
      }
      close(std::exchange(s->peer, -1));
      delegate = s->delegate;
      driver = std::move(s->driver);
    } else {
      std::string path;  // no stream pair is made for it
      std::optional<test_support::UnixListener> gone;
      if (c.end == End::Refused) {
        gone.emplace();
        gone->stopListening();
        path = gone->path();
      }
      delegate = std::make_shared<FakeDelegate>();
      driver = OpenvpnClientDriver::create(path, "u", "p");
      driver->setDelegate(delegate);
      ASSERT_TRUE(driver->connect());
    }
    EXPECT_TRUE(threadEnds(driver));
    EXPECT_EQ(delegate->reports(), c.reports);
  }
}

// Only 2 on the input half and 4 on the output half act; 8 on either half ends the connection.
TEST(OpenvpnClientDriverTest, OtherEventsDoNothingAndAnErrorOnEitherHalfEndsIt) {
  for (const bool errorOnOutput : {false, true}) {
    Session s;
    s.send(kHoldLine);
    ASSERT_EQ(s.read(kHoldAnswer.size()), kHoldAnswer);
    auto input = s.driver->inputStream();
    auto output = s.driver->outputStream();
    ASSERT_TRUE(input && output);
    for (const platform::StreamEventCode code : {0, 1, 3, 32, 64})
      s.driver->handleEvent(*input, code);
    s.driver->handleEvent(*output, platform::StreamEvent::HasBytesAvailable);
    s.driver->handleEvent(*input, platform::StreamEvent::HasSpaceAvailable);
    s.send(kHoldLine);
    EXPECT_EQ(s.read(kHoldAnswer.size()), kHoldAnswer);
    EXPECT_TRUE(s.delegate->reports().empty());
    EXPECT_TRUE(s.driver->dialogueDone());

    s.driver->handleEvent(errorOnOutput ? static_cast<platform::Stream&>(*output) : *input,
                          platform::StreamEvent::ErrorOccurred);
    EXPECT_TRUE(threadEnds(s.driver));
    EXPECT_EQ(s.delegate->reports(), std::vector<std::string>{"fail connection"});
    EXPECT_EQ(s.read(1, 1s), "");  // closed: the server sees the end
  }
}

// disconnect() from another thread at every stage, and the last release on the client's thread.
TEST(OpenvpnClientDriverTest, DisconnectFromAnotherThreadAtAnyTime) {
  test_support::UnixListener listener{"quillon-management-test"};
  for (int round = 0; round < 30; ++round) {
    auto driver = OpenvpnClientDriver::create(listener.path(), "u", "p");
    auto delegate = std::make_shared<FakeDelegate>();
    driver->setDelegate(delegate);
    if (round % 3 == 0) driver->disconnect();  // before connect
    ASSERT_TRUE(driver->connect());
    std::thread other([driver, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 200));
      driver->disconnect();
    });
    const int peer = listener.accept();
    other.join();
    if (peer >= 0) {
      ::send(peer, kHoldLine.data(), kHoldLine.size(), MSG_NOSIGNAL);
      close(peer);  // a client that opened after the disconnect ends with the connection
    }
    EXPECT_TRUE(threadEnds(driver)) << round;
  }
}

}  // namespace
