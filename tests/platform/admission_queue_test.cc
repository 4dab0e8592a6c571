#include "platform/xpc/admission_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace platform::xpc {
namespace {

using namespace std::chrono_literals;

// Records the tasks that ran; a gate holds the queue's one worker until opened.
class Recorder {
 public:
  AdmissionQueue::Task gate() {
    return [this] {
      std::unique_lock lock(mutex_);
      blocked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    };
  }
  AdmissionQueue::Task record(std::string name) {
    return [this, name = std::move(name)] {
      std::lock_guard lock(mutex_);
      ran_.push_back(name);
      changed_.notify_all();
    };
  }
  bool waitUntilBlocked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return blocked_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> waitForRan(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return ran_.size() >= count; });
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false;
  bool open_ = false;
  std::vector<std::string> ran_;
};

// While the one worker is busy, each user's line fills to its bound and no further; other
// users' lines are not affected.
TEST(AdmissionQueue, EachUsersLineHoldsAtMostItsBound) {
  Recorder recorder;
  AdmissionQueue queue(1, 100, 3);
  ASSERT_TRUE(queue.async(0, recorder.gate()));
  ASSERT_TRUE(recorder.waitUntilBlocked());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.async(1, recorder.record("a"))) << i;
  EXPECT_FALSE(queue.async(1, recorder.record("refused")));
  EXPECT_TRUE(queue.async(2, recorder.record("b")));
  recorder.open();
  EXPECT_EQ(recorder.waitForRan(4), (std::vector<std::string>{"a", "b", "a", "a"}));
}

// The worker takes the users in turn, one task of each, however many one user queued first.
TEST(AdmissionQueue, UsersTakeTurns) {
  Recorder recorder;
  AdmissionQueue queue(1, 100, 16);
  ASSERT_TRUE(queue.async(0, recorder.gate()));
  ASSERT_TRUE(recorder.waitUntilBlocked());
  for (const char* name : {"a1", "a2", "a3"}) ASSERT_TRUE(queue.async(1, recorder.record(name)));
  ASSERT_TRUE(queue.async(2, recorder.record("b1")));
  ASSERT_TRUE(queue.async(3, recorder.record("c1")));
  ASSERT_TRUE(queue.async(2, recorder.record("b2")));
  recorder.open();
  EXPECT_EQ(recorder.waitForRan(6),
            (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
}

}  // namespace
}  // namespace platform::xpc
