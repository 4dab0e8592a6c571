/*
 * Tests StreamPair's input and output halves over a local Unix socket. LoopThread opens both
 * halves on a run loop of its own thread, with a Recorder as their shared delegate that logs every
 * event and drains the input. The test thread drives a peer accepted from a test listener and
 * waits on the recorder's condition variable for events. Closing both halves lets the loop end so
 * its thread can be joined.
 */
#include "platform/stream/stream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/unix_listener.h"

namespace {

using namespace std::chrono_literals;
using platform::StreamEvent::EndEncountered;
using platform::StreamEvent::ErrorOccurred;
using platform::StreamEvent::HasBytesAvailable;
using platform::StreamEvent::HasSpaceAvailable;
using platform::StreamEvent::OpenCompleted;

// Polls in 50 ms slices so the deadline is checked even when nothing arrives; it stops early on
// end or error, so callers compare the returned data instead of assuming its size.
std::string readSome(int fd, size_t atLeast, std::chrono::milliseconds timeout = 5s) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (data.size() < atLeast && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    char buffer[4096];
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    data.append(buffer, static_cast<size_t>(count));
  }
  return data;
}

// Records every event with its half; reads all it is told about.
class Recorder : public platform::StreamDelegate {
 public:
  struct Event {
    bool input;
    platform::StreamEventCode code;
  };
  // Runs on the loop thread. On bytes-available it reads until nothing is left or read returns 0
  // or less, and records the event only afterwards, so a waiter woken for it already finds the
  // bytes in received.
  void handleEvent(platform::Stream& stream, platform::StreamEventCode code) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // Both halves share this delegate, so the half is told apart by address.
    const bool isInput = &stream == input.get();
    if (isInput && code == HasBytesAvailable) {
      while (input->hasBytesAvailable()) {
        uint8_t buffer[1024];
        const int64_t count = input->read(buffer, sizeof buffer);
        if (count <= 0) break;
        received.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count));
      }
    }
    events.push_back({isInput, code});
    changed_.notify_all();
  }
  // The predicate form returns true at once if the event was recorded earlier, survives spurious
  // wake-ups, and gives false only once the timeout passes.
  bool waitFor(bool input_, platform::StreamEventCode code, std::chrono::milliseconds t = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, t, [&] { return countLocked(input_, code) > 0; });
  }
  bool waitForReceived(size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return received.size() >= size; });
  }
  int count(bool input_, platform::StreamEventCode code) {
    std::lock_guard<std::mutex> guard(mutex_);
    return countLocked(input_, code);
  }
  size_t total() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events.size();
  }
  std::string receivedText() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received;
  }

  std::shared_ptr<platform::InputStream> input;
  std::shared_ptr<platform::OutputStream> output;

 private:
  // The caller must hold mutex_.
  int countLocked(bool input_, platform::StreamEventCode code) const {
    int n = 0;
    for (const auto& e : events) n += e.input == input_ && e.code == code;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events;
  std::string received;
};

// A pair opened on a loop thread of its own; the loop ends when both halves are closed.
struct LoopThread {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::thread thread;
  explicit LoopThread(const std::string& path) {
    auto pair = platform::StreamPair::toLocalSocket(path);
    recorder->input = pair.input;
    recorder->output = pair.output;
    std::promise<void> started;
    // started lives on the constructor's stack; waiting on its future below keeps it alive until
    // the thread has set it.
    thread = std::thread([this, &started] {
      auto loop = platform::RunLoop::current();
      // Both halves are given the delegate and loop and opened before run(), which would otherwise
      // have nothing attached to serve.
      for (platform::Stream* half : {static_cast<platform::Stream*>(recorder->input.get()),
                                     static_cast<platform::Stream*>(recorder->output.get())}) {
        half->setDelegate(recorder);
        half->scheduleInRunLoop(loop);
        half->open();
      }
      started.set_value();
      loop->run();
    });
    started.get_future().wait();
  }
  // Closing both halves is what lets the loop's run() return; joining before that would block
  // forever.
  ~LoopThread() {
    recorder->input->close();
    recorder->output->close();
    if (thread.joinable()) thread.join();
  }
  int64_t write(std::string_view text) {
    return recorder->output->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
};

TEST(StreamTest, PairOnlyForAPathASocketAddressHolds) {
  // A slash plus kMaxPathLength-1 letters is exactly kMaxPathLength bytes, the longest path
  // accepted; the case with one more byte must be refused.
  const std::string longest = "/" + std::string(platform::StreamPair::kMaxPathLength - 1, 'a');
  static const struct {
    std::string path;
    bool made;
  } kCases[] = {
      {"", false},
      {std::string("/tmp/a\0b", 8), false},
      {longest + "a", false},
      {longest, true},
      {"relative", true},
  };
  for (const auto& c : kCases) {
    const auto pair = platform::StreamPair::toLocalSocket(c.path);
    // The size is printed rather than the path, which would be cut at the embedded NUL.
    EXPECT_EQ(pair.input != nullptr, c.made) << c.path.size();
    EXPECT_EQ(pair.output != nullptr, c.made) << c.path.size();
  }
}

TEST(StreamTest, OpensReadsWritesAndSeesTheEnd) {
  test_support::UnixListener listener("quillon-stream-test");
  LoopThread client(listener.path());
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  auto& r = *client.recorder;
  ASSERT_TRUE(r.waitFor(true, OpenCompleted));
  ASSERT_TRUE(r.waitFor(false, OpenCompleted));
  ASSERT_TRUE(r.waitFor(false, HasSpaceAvailable));

  // A new space-available event after each accepted write, and only then.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(client.write("ping\n"), 5);
    for (int w = 0; w < 500 && r.count(false, HasSpaceAvailable) < i + 1; ++w)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(r.count(false, HasSpaceAvailable), i + 1);
  }
  EXPECT_EQ(readSome(peer, 15), "ping\nping\nping\n");

  ASSERT_EQ(write(peer, "hello", 5), 5);
  ASSERT_TRUE(r.waitForReceived(5));
  EXPECT_EQ(r.receivedText(), "hello");
  // The loop has made passes since the last write: a further space event would have come.
  EXPECT_EQ(r.count(false, HasSpaceAvailable), 4);
  close(peer);
  ASSERT_TRUE(r.waitFor(true, EndEncountered));
  EXPECT_EQ(r.count(true, EndEncountered), 1);
  EXPECT_FALSE(r.input->hasBytesAvailable());
}

TEST(StreamTest, RefusedAndResetConnectionsReportErrors) {
  {
    // A socket nobody listens on any more (refused), and no socket at all.
    test_support::UnixListener gone("quillon-stream-test");
    gone.stopListening();
    for (const std::string& path : {gone.path(), gone.folder() + "/missing"}) {
      LoopThread client(path);
      EXPECT_TRUE(client.recorder->waitFor(true, ErrorOccurred)) << path;
      EXPECT_TRUE(client.recorder->waitFor(false, ErrorOccurred)) << path;
      // A failed connect reports an error on both halves and never an open-completed.
      EXPECT_EQ(client.recorder->count(true, OpenCompleted), 0) << path;
    }
  }
  test_support::UnixListener listener("quillon-stream-test");
  LoopThread client(listener.path());
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(client.recorder->waitFor(true, OpenCompleted));
  // A peer that closes with bytes unread resets the connection.
  ASSERT_EQ(client.write("unread"), 6);
  pollfd p{peer, POLLIN, 0};
  // Waits until the bytes sit in the peer's queue, so close() is sure to find them unread.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  close(peer);
  EXPECT_TRUE(client.recorder->waitFor(true, ErrorOccurred));
  // Once the error has been reported, the output accepts nothing.
  EXPECT_EQ(client.write("x"), -1);
}

TEST(StreamTest, OutputReportsNoSpaceWhenThePeerDoesNotRead) {
  test_support::UnixListener listener("quillon-stream-test");
  LoopThread client(listener.path());
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(client.recorder->waitFor(false, OpenCompleted));
  const std::string chunk(64 * 1024, 'x');
  size_t written = 0;
  // Sums write's returned counts, since a write may take less than the chunk; the 10000 cap bounds
  // the loop if space never runs out.
  for (int i = 0; i < 10000 && client.recorder->output->hasSpaceAvailable(); ++i)
    written += static_cast<size_t>(client.write(chunk));
  EXPECT_FALSE(client.recorder->output->hasSpaceAvailable());
  // Every byte the output accepted must reach the peer.
  EXPECT_EQ(readSome(peer, written, 10s).size(), written);
  close(peer);
}

// close() from another thread while the loop thread is busy with the same halves.
TEST(StreamTest, CloseFromAnotherThreadEndsEventsWithoutRaces) {
  test_support::UnixListener listener("quillon-stream-test");
  // Twenty rounds with delays of 0 to 4 ms vary where close() lands relative to the loop's work.
  for (int round = 0; round < 20; ++round) {
    auto client = std::make_unique<LoopThread>(listener.path());
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const std::string data(512, 'y');
      while (!stop) {
        // MSG_DONTWAIT keeps the sender from blocking on a full buffer and MSG_NOSIGNAL from
        // raising SIGPIPE once the client's side is gone.
        if (send(peer, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
          std::this_thread::sleep_for(1ms);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    client->recorder->input->close();
    client->recorder->output->close();
    // Closed halves leave the loop, which then ends: nothing can be delivered any more.
    client->thread.join();
    const size_t seen = client->recorder->total();
    EXPECT_FALSE(client->recorder->input->hasBytesAvailable());
    // The count must stay the same after the join: no event is delivered once the loop has ended.
    EXPECT_EQ(client->recorder->total(), seen);
    EXPECT_FALSE(client->recorder->input->hasBytesAvailable());
    EXPECT_EQ(client->write("z"), -1);
    // The destructor closes each half a second time and skips the join, as the thread is no longer
    // joinable.
    client.reset();  // the loop thread has ended: joined
    stop = true;
    sender.join();
    close(peer);
  }
}

}  // namespace
