#include "platform/stream/stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::StreamEvent::EndEncountered;
using platform::StreamEvent::ErrorOccurred;
using platform::StreamEvent::HasBytesAvailable;
using platform::StreamEvent::HasSpaceAvailable;
using platform::StreamEvent::OpenCompleted;

// A listening socket on a free loopback port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 4);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  int accept(std::chrono::milliseconds timeout = 5s) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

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
  void handleEvent(platform::Stream& stream, platform::StreamEventCode code) override {
    std::lock_guard<std::mutex> guard(mutex_);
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
  explicit LoopThread(int port, const char* host = "127.0.0.1") {
    auto pair = platform::StreamPair::toHost(host, port);
    recorder->input = pair.input;
    recorder->output = pair.output;
    std::promise<void> started;
    thread = std::thread([this, &started] {
      auto loop = platform::RunLoop::current();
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
  ~LoopThread() {
    recorder->input->close();
    recorder->output->close();
    if (thread.joinable()) thread.join();
  }
  int64_t write(std::string_view text) {
    return recorder->output->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
};

TEST(StreamTest, PairWithoutHostOrValidPortIsAbsent) {
  static const struct {
    const char* host;
    int64_t port;
  } kCases[] = {{"", 80}, {"127.0.0.1", 0}, {"127.0.0.1", -1}, {"127.0.0.1", 65536}};
  for (const auto& c : kCases) {
    const auto pair = platform::StreamPair::toHost(c.host, c.port);
    EXPECT_FALSE(pair.input) << c.host << ":" << c.port;
    EXPECT_FALSE(pair.output) << c.host << ":" << c.port;
  }
}

TEST(StreamTest, OpensReadsWritesAndSeesTheEnd) {
  Listener listener;
  LoopThread client(listener.port);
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
  int closedPort;
  {
    Listener gone;
    closedPort = gone.port;
  }
  {
    LoopThread client(closedPort);
    EXPECT_TRUE(client.recorder->waitFor(true, ErrorOccurred));
    EXPECT_TRUE(client.recorder->waitFor(false, ErrorOccurred));
    EXPECT_EQ(client.recorder->count(true, OpenCompleted), 0);
  }
  {
    LoopThread client(1, "name.invalid");
    EXPECT_TRUE(client.recorder->waitFor(true, ErrorOccurred));
  }
  Listener listener;
  LoopThread client(listener.port);
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(client.recorder->waitFor(true, OpenCompleted));
  const linger abortive{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(peer);
  EXPECT_TRUE(client.recorder->waitFor(true, ErrorOccurred));
  EXPECT_EQ(client.write("x"), -1);
}

TEST(StreamTest, OutputReportsNoSpaceWhenThePeerDoesNotRead) {
  Listener listener;
  LoopThread client(listener.port);
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(client.recorder->waitFor(false, OpenCompleted));
  const std::string chunk(64 * 1024, 'x');
  size_t written = 0;
  for (int i = 0; i < 10000 && client.recorder->output->hasSpaceAvailable(); ++i)
    written += static_cast<size_t>(client.write(chunk));
  EXPECT_FALSE(client.recorder->output->hasSpaceAvailable());
  EXPECT_EQ(readSome(peer, written, 10s).size(), written);
  close(peer);
}

// close() from another thread while the loop thread is busy with the same halves.
TEST(StreamTest, CloseFromAnotherThreadEndsEventsWithoutRaces) {
  Listener listener;
  for (int round = 0; round < 20; ++round) {
    auto client = std::make_unique<LoopThread>(listener.port);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const std::string data(512, 'y');
      while (!stop) {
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
    EXPECT_EQ(client->recorder->total(), seen);
    EXPECT_FALSE(client->recorder->input->hasBytesAvailable());
    EXPECT_EQ(client->write("z"), -1);
    client.reset();  // the loop thread has ended: joined
    stop = true;
    sender.join();
    close(peer);
  }
}

}  // namespace
