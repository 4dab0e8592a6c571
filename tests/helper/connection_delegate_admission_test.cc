// Admission as the connection delegate does it, with a peer check that the test holds open:
// input sent while the check runs refuses the connection, a peer gone before its check is not
// checked, and the caps close a user's further connections at once and say so once per burst.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/connection_delegate.h"
#include "helper/syslog.h"
#include "interfaces/helper_interfaces.h"
#include "platform/codesign/code_signing_check.h"
#include "platform/xpc/connection_quota.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/wire_message.h"
#include "tests/support/bounded_call.h"

namespace {

using namespace std::chrono_literals;
using platform::xpc::WireMessage;

// Accepts every peer, but each check waits until the test opens the gate.
class GatedCheck : public platform::CodeSigningCheck {
 public:
  bool satisfiesRequirement(const platform::PeerExecutable&, std::string_view) const override {
    std::unique_lock lock(mutex_);
    ++checks_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return true;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitForChecks(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return checks_ >= count; });
  }
  size_t checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable size_t checks_ = 0;
  bool open_ = false;
};

bool eventually(const std::function<bool()>& condition) {
  return test_support::eventually(condition, 60s);
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return address;
}

class ConnectionDelegateAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temporary[] = "/tmp/delegate-admission.XXXXXX";
    dir_ = mkdtemp(temporary);
    log_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const auto logAddress = addressOf(dir_ + "/log");
    ASSERT_EQ(bind(log_, reinterpret_cast<const sockaddr*>(&logAddress), sizeof logAddress), 0);
    setenv("SYSLOG_SOCKET", (dir_ + "/log").c_str(), 1);
  }
  void TearDown() override {
    check_->open();
    listener_.reset();
    for (int fd : clients_) close(fd);
    delegate_.reset();
    close(log_);
    unsetenv("SYSLOG_SOCKET");
    std::system(("rm -rf " + dir_).c_str());
  }

  void start(std::shared_ptr<platform::xpc::ConnectionQuota> quota) {
    quota_ = quota;
    delegate_ = ConnectionDelegate::create(check_, std::string("identifier \"x\""), quota,
                                           std::make_shared<Syslog>("admission-test"));
    listener_ = platform::xpc::Listener::onPath(dir_ + "/service");
    ASSERT_TRUE(listener_);
    listener_->setDelegate(delegate_);
    listener_->resume();
  }

  int connectRaw() {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const auto address = addressOf(dir_ + "/service");
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    timeval timeout{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    clients_.push_back(fd);
    return fd;
  }

  // The first message on the connection is the admission; false at the end of the connection.
  static bool admitted(int fd) {
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    const auto message = WireMessage::decode(std::string_view(buffer, n > 0 ? size_t(n) : 0));
    return message && message->kind == WireMessage::Kind::Admission;
  }

  std::vector<std::string> logged() {
    char buffer[4096];
    for (ssize_t n; (n = recv(log_, buffer, sizeof buffer, 0)) >= 0;) logs_.emplace_back(buffer, n);
    return logs_;
  }

  std::string dir_;
  int log_ = -1;
  std::shared_ptr<GatedCheck> check_ = std::make_shared<GatedCheck>();
  std::shared_ptr<platform::xpc::ConnectionQuota> quota_;
  std::shared_ptr<ConnectionDelegate> delegate_;
  std::unique_ptr<platform::xpc::Listener> listener_;
  std::vector<int> clients_;
  std::vector<std::string> logs_;
};

// A request sent while the check runs was sent before the client could know it was admitted:
// whatever ran in the process before the checked program could have sent it.
TEST_F(ConnectionDelegateAdmissionTest, RequestSentDuringTheCheckRefusesTheConnection) {
  start(platform::xpc::ConnectionQuota::create(8, 8));
  const int fd = connectRaw();
  ASSERT_TRUE(check_->waitForChecks(1));
  const std::string request = WireMessage::call(HelperInterfaces::kGetVersion, {}, 1).encode();
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  check_->open();
  EXPECT_FALSE(admitted(fd));
  EXPECT_EQ(delegate_->connectionCount(), 0u);
}

// With every admission thread busy, a peer that connects and leaves is found gone when its turn
// comes, and is not checked.
TEST_F(ConnectionDelegateAdmissionTest, PeerGoneBeforeItsTurnIsNotChecked) {
  start(platform::xpc::ConnectionQuota::create(64, 64));
  std::vector<int> busy;
  for (size_t i = 0; i < ConnectionDelegate::kAdmissionThreads; ++i) busy.push_back(connectRaw());
  ASSERT_TRUE(check_->waitForChecks(ConnectionDelegate::kAdmissionThreads));
  const int gone = connectRaw();
  // Its slot is taken once the listener has handed it to the admission line.
  ASSERT_TRUE(eventually([&] { return quota_->held(getuid()) == busy.size() + 1; }));
  shutdown(gone, SHUT_RDWR);
  check_->open();
  for (int fd : busy) EXPECT_TRUE(admitted(fd));
  ASSERT_TRUE(eventually([&] { return quota_->held(getuid()) == busy.size(); }));
  EXPECT_EQ(check_->checks(), busy.size());
}

// Past the user's cap, new connections are closed unchecked, and one line says so per burst: a
// burst ends when the user gets a connection again.
TEST_F(ConnectionDelegateAdmissionTest, CapsCloseFurtherConnectionsAndLogOncePerBurst) {
  start(platform::xpc::ConnectionQuota::create(8, 2));
  check_->open();
  const int first = connectRaw();
  ASSERT_TRUE(admitted(first));
  ASSERT_TRUE(admitted(connectRaw()));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(admitted(connectRaw())) << i;
  EXPECT_EQ(check_->checks(), 2u);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_NE(logs_[0].find("closing new connections of user " + std::to_string(getuid()) +
                          ": 2 of 2 held by the user"),
            std::string::npos)
      << logs_[0];

  shutdown(first, SHUT_RDWR);
  ASSERT_TRUE(eventually([&] { return quota_->held(getuid()) == 1; }));
  ASSERT_TRUE(admitted(connectRaw()));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(admitted(connectRaw())) << i;
  EXPECT_EQ(logged().size(), 2u);
}

// The caps in full, the numbers docs/ipc.md gives: one user's 65th connection is closed while
// the 64 before it stay.
TEST_F(ConnectionDelegateAdmissionTest, FullCapsHoldSixtyFourConnectionsOfOneUser) {
  start(nullptr);
  check_->open();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(admitted(connectRaw())) << i;
  EXPECT_FALSE(admitted(connectRaw()));
  EXPECT_EQ(delegate_->connectionCount(), 64u);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_NE(logs_[0].find(": 64 of 64 held by the user, 64 of 512 in all"), std::string::npos)
      << logs_[0];
}

// The service unit lets the daemon have the caps in full.
TEST(ConnectionDelegateCaps, ServiceUnitAllowsTheWantedDescriptors) {
  std::ifstream unit(std::string(QUILLON_SOURCE_DIR) + "/helper/systemd/com.quillon.Quillon.Helper.service.in");
  ASSERT_TRUE(unit);
  std::optional<uint64_t> limit;
  for (std::string line; std::getline(unit, line);)
    if (line.rfind("LimitNOFILE=", 0) == 0) limit = std::stoull(line.substr(12));
  ASSERT_TRUE(limit);
  EXPECT_GE(*limit, ConnectionDelegate::kWantedDescriptors);
}

TEST(ConnectionDelegateCaps, SizedFromTheDescriptorLimit) {
  // Written out, not computed from the constants: these are the numbers docs/ipc.md promises.
  static const struct {
    uint64_t limit;
    size_t total;
    size_t perUser;
  } kCases[] = {
      {2176, 512, 64},  // four descriptors a connection and 128 in reserve
      {1 << 20, 512, 64},
      {2175, 511, 64},
      {1024, 224, 56},
      {128, 0, 1},
      {0, 0, 1},
  };
  for (const auto& c : kCases) {
    const auto quota = ConnectionDelegate::quotaForDescriptorLimit(c.limit);
    EXPECT_EQ(quota->total(), c.total) << c.limit;
    EXPECT_EQ(quota->perUser(), c.perUser) << c.limit;
    EXPECT_LE(quota->total() * ConnectionDelegate::kDescriptorsPerConnection +
                  ConnectionDelegate::kReservedDescriptors,
              std::max<uint64_t>(c.limit, ConnectionDelegate::kReservedDescriptors))
        << c.limit;
  }
}

}  // namespace
