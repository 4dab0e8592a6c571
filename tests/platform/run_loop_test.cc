#include "platform/runloop/run_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct CountingSource : platform::RunLoopSource {
  std::atomic<int> performs{0};
  std::atomic<uint32_t> lastEvents{0};
  void perform(uint32_t readyEvents) override {
    lastEvents = readyEvents;
    ++performs;
  }
};

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(RunLoopTest, RunReturnsAtOnceWithNothingAttached) {
  auto done = std::async(std::launch::async, [] { platform::RunLoop::current()->run(); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

// The loop sleeps while attached and idle, serves readiness and signals, ignores a stop while
// something is attached, and returns once the last source is detached from another thread.
TEST(RunLoopTest, SleepsUntilWokenAndEndsWhenNothingIsAttached) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto source = std::make_shared<CountingSource>();
  std::promise<std::shared_ptr<platform::RunLoop>> loopPromise;
  std::promise<platform::RunLoop::SourceId> idPromise;
  std::atomic<double> cpu{0};
  std::thread thread([&] {
    auto loop = platform::RunLoop::current();
    idPromise.set_value(loop->attach(source, fds[0], EPOLLIN));
    loopPromise.set_value(loop);
    const double start = threadCpuSeconds();
    loop->run();
    cpu = threadCpuSeconds() - start;
  });
  auto loop = loopPromise.get_future().get();
  const auto id = idPromise.get_future().get();

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(source->performs, 0);
  loop->stop();  // something is still attached: the loop goes on
  loop->signal(id);
  for (int i = 0; i < 500 && source->performs == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(source->performs, 1);
  EXPECT_EQ(source->lastEvents, 0u);

  ASSERT_EQ(write(fds[1], "x", 1), 1);
  for (int i = 0; i < 500 && source->performs < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(source->performs, 2);
  EXPECT_TRUE(source->lastEvents & EPOLLIN);
  loop->setEvents(id, 0);  // the pipe stays readable; no more wake-ups
  const int seen = source->performs;
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(source->performs, seen + 1);

  loop->detach(id);
  thread.join();
  EXPECT_LT(cpu.load(), 0.2);  // slept, did not spin
  EXPECT_EQ(loop->attachedCount(), 0u);
  loop->stop();  // harmless after the thread has ended
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
