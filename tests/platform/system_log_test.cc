#include "platform/syslog/system_log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "helper/syslog.h"
#include "tests/support/bounded_call.h"

namespace {

using namespace std::chrono_literals;

// A system logger of the test's own: a bound datagram socket in a fresh folder.
class FakeLogger {
 public:
  explicit FakeLogger(std::string dir = "") {
    if (dir.empty()) {
      char temporary[] = "/tmp/syslog-test.XXXXXX";
      dir = mkdtemp(temporary);
      ownsDir_ = true;
    }
    dir_ = dir;
    path_ = dir_ + "/log";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~FakeLogger() {
    close(fd_);
    unlink(path_.c_str());
    if (ownsDir_) rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  // The next datagram, or "<timeout>". One caller at a time.
  std::string receive() {
    const ssize_t n = recv(fd_, buffer_.get(), kBufferSize, 0);
    return n < 0 ? "<timeout>" : std::string(buffer_.get(), static_cast<size_t>(n));
  }
  // Whether every datagram sent so far has been taken off the queue.
  bool drained() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }

 private:
  // Allocated once and never cleared: a reader that zeroed a megabyte per datagram would fall
  // far behind its senders in an instrumented build.
  static constexpr size_t kBufferSize = 1 << 20;
  std::unique_ptr<char[]> buffer_{new char[kBufferSize]};
  std::string dir_, path_;
  bool ownsDir_ = false;
  int fd_ = -1;
};

TEST(SyslogLevel, FromRawValue) {
  static const struct {
    int32_t raw;
    std::optional<Syslog::Level> level;
  } kCases[] = {
      {0, Syslog::Level::Emergency}, {5, Syslog::Level::Notice}, {7, Syslog::Level::Debug},
      {8, std::nullopt},             {-1, std::nullopt},         {INT32_MIN, std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(Syslog::levelFromRawValue(c.raw), c.level) << c.raw;
  EXPECT_EQ(Syslog::rawValue(Syslog::Level::Notice), 5);
}

TEST(SystemLog, SendsExactTextUnderIdentityAtLevel) {
  FakeLogger logger;
  static const struct {
    Syslog::Level level;
    std::string message;
    std::string datagram;
  } kCases[] = {
      {Syslog::Level::Notice, "%s%n%d %% %x%p%", "<29>com.quillon.Quillon.Helper: %s%n%d %% %x%p%"},
      {Syslog::Level::Notice, "", "<29>com.quillon.Quillon.Helper: "},
      {Syslog::Level::Emergency, "two\nlines", "<24>com.quillon.Quillon.Helper: two\nlines"},
      {Syslog::Level::Debug, std::string("cut\0here", 8), "<31>com.quillon.Quillon.Helper: cut"},
  };
  setenv("SYSLOG_SOCKET", logger.path().c_str(), 1);
  Syslog syslog("com.quillon.Quillon.Helper");
  unsetenv("SYSLOG_SOCKET");
  EXPECT_EQ(syslog.identifier(), "com.quillon.Quillon.Helper");
  for (const auto& c : kCases) {
    syslog.log(c.level, c.message);
    EXPECT_EQ(logger.receive(), c.datagram);
  }
}

// Each message arrives whole or is counted as dropped (the logger's queue is short), and every
// drop is reported once the logger takes messages again.
TEST(SystemLog, ManyThreadsEachMessageWholeOrCounted) {
  FakeLogger logger;
  platform::SystemLog log("id", logger.path());
  constexpr int kThreads = 4, kEach = 50;
  std::multiset<std::string> seen;
  uint64_t reportedDrops = 0;
  const std::string reportTail = " log messages dropped: the system logger was not reading";
  std::thread reader([&] {
    for (;;) {
      const std::string message = logger.receive();
      if (message == "<29>id: end" || message == "<timeout>") return;
      if (message.ends_with(reportTail)) reportedDrops += std::stoull(message.substr(8));
      else seen.insert(message);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) log.log(5, std::to_string(t) + "-" + std::string(500, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  // The end marker goes once the last report has: each try waits until the reader has emptied
  // the queue, so that the report and the marker both find room (a sender that spun would fill
  // each freed place with a report and never get the marker through).
  int endsSent = 0;
  do {
    if (!test_support::eventually([&] { return logger.drained(); }, 60s)) break;
    log.log(5, "end");
    ++endsSent;
  } while (log.droppedMessages() != 0);
  reader.join();
  size_t whole = 0;
  for (int t = 0; t < kThreads; ++t)
    whole += seen.count("<29>id: " + std::to_string(t) + "-" + std::string(500, 'x'));
  EXPECT_EQ(whole, seen.size());
  EXPECT_EQ(whole + reportedDrops, size_t{kThreads * kEach} + size_t(endsSent - 1));
}

// A logger that stops reading never holds up the caller; the drops are told once it drains.
TEST(SystemLog, FullLoggerDropsWithoutBlockingAndReportsTheCount) {
  FakeLogger logger;
  const auto shared = std::make_shared<platform::SystemLog>("id", logger.path());
  platform::SystemLog& log = *shared;
  constexpr int kMessages = 5000;  // far beyond a datagram socket's queue
  // Milliseconds of work; the bound is only there to fail a log() that blocks, by name.
  ASSERT_TRUE(test_support::returnsWithin(60s, [shared] {
    for (int i = 0; i < kMessages; ++i) shared->log(6, "m" + std::to_string(i));
  })) << "log() blocked on a logger that does not read";
  const uint64_t dropped = log.droppedMessages();
  EXPECT_GT(dropped, 0u);
  for (uint64_t i = 0; i < kMessages - dropped; ++i) EXPECT_EQ(logger.receive().substr(0, 9), "<30>id: m");
  log.log(6, "after");
  EXPECT_EQ(logger.receive(), "<28>id: " + std::to_string(dropped) +
                                  " log messages dropped: the system logger was not reading");
  EXPECT_EQ(logger.receive(), "<30>id: after");
  EXPECT_EQ(log.droppedMessages(), 0u);
}

// A message longer than one datagram can carry arrives in pieces, none of it dropped: cut at a line
// end (which the cut stands for) where there is one, else between two characters.
TEST(SystemLog, MessageTooLargeForOneDatagramArrivesInPieces) {
  size_t sendBuffer = 0;
  std::ifstream("/proc/sys/net/core/wmem_default") >> sendBuffer;
  ASSERT_GT(sendBuffer, 0u);
  // Over one datagram's limit (the send buffer), and small enough for both halves to be queued.
  const size_t size = sendBuffer * 3 / 2;
  std::string lines;
  for (int i = 0; lines.size() < size; ++i) lines += "line " + std::to_string(i) + "\n";
  std::string characters;
  // An odd number of two-byte characters: the middle falls inside one.
  while (characters.size() < size || characters.size() % 4 == 0) characters += "\xc3\xa9";
  static const struct {
    const char* what;
    const std::string& message;
    const char* cut;
  } kCases[] = {{"lines", lines, "\n"}, {"characters", characters, ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeLogger logger;
    platform::SystemLog log("id", logger.path());
    log.log(5, c.message);
    const std::string first = logger.receive(), second = logger.receive();
    ASSERT_EQ(first.rfind("<29>id: ", 0), 0u) << first.substr(0, 40);
    ASSERT_EQ(second.rfind("<29>id: ", 0), 0u) << second.substr(0, 40);
    EXPECT_TRUE(first.substr(8) + c.cut + second.substr(8) == c.message);
    // "<29>id: " and whole two-byte characters
    if (c.message == characters) {
      EXPECT_EQ(first.size() % 2, 0u);
    }
    EXPECT_EQ(log.droppedMessages(), 0u);
    log.log(5, "end");
    EXPECT_EQ(logger.receive(), "<29>id: end");
  }
}

TEST(SystemLog, ReconnectsWhenTheLoggerComesBack) {
  char temporary[] = "/tmp/syslog-test.XXXXXX";
  const std::string dir = mkdtemp(temporary);
  auto logger = std::make_unique<FakeLogger>(dir);
  platform::SystemLog log("id", logger->path());
  log.log(6, "first");
  EXPECT_EQ(logger->receive(), "<30>id: first");
  logger.reset();
  log.log(6, "lost");  // nobody listening: dropped without harm, and counted
  logger = std::make_unique<FakeLogger>(dir);
  log.log(6, "again");
  EXPECT_EQ(logger->receive(),
            "<28>id: 1 log messages dropped: the system logger was not reading");
  EXPECT_EQ(logger->receive(), "<30>id: again");
  logger.reset();
  rmdir(dir.c_str());
}

}  // namespace
