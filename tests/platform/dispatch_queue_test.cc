/*
 * Checks that a serial queue runs tasks one at a time, in the order each thread queued them, and
 * runs what is still queued when it is destroyed. It also checks that a task may queue more on its
 * own queue, that sync waits for its task, and that global tasks run side by side.
 */
#include "platform/dispatch/dispatch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace platform {
namespace {

TEST(DispatchQueue, RunsTasksOneAtATimeInOrderFromManyThreads) {
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  {
    DispatchQueue queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < 250; ++i) {
          queue.async([&, p, i] {
            // A second task entering while another runs would see a nonzero count.
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(p * 1000 + i);
            running.fetch_sub(1);
          });
        }
      });
    }
    for (auto& t : producers) t.join();
  }  // destruction runs everything queued
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 1000u);
  std::vector<int> last(4, -1);
  for (int v : order) {  // each producer's tasks keep their order
    // Each value encodes producer and index: 2017 is producer 2's task 17.
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

// A backlog long enough to have its freed memory handed back once drained; the queue goes on.
TEST(DispatchQueue, LongBacklogRunsInOrderAndTheQueueGoesOn) {
  DispatchQueue queue;
  std::promise<void> release;
  // This task blocks the queue so that all 100000 tasks pile up behind it before any of them runs.
  queue.async([&] { release.get_future().wait(); });
  int next = 0;
  bool inOrder = true;
  for (int i = 0; i < 100000; ++i) queue.async([&, i] { inOrder = inOrder && next++ == i; });
  release.set_value();
  // An empty sync task returns only once everything queued before it has run.
  queue.sync([] {});
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(next, 100000);
  queue.async([&] { ++next; });
  queue.sync([] {});
  EXPECT_EQ(next, 100001);
}

TEST(DispatchQueue, TaskMayQueueMoreOnItsOwnQueue) {
  DispatchQueue queue;
  std::promise<std::vector<int>> done;
  auto seen = std::make_shared<std::vector<int>>();
  queue.async([&, seen] {
    seen->push_back(1);
    // Queued while this task still runs, so it goes after push_back(2), giving 1, 2, 3.
    queue.async([&, seen] {
      seen->push_back(3);
      done.set_value(*seen);
    });
    seen->push_back(2);
  });
  EXPECT_EQ(done.get_future().get(), (std::vector<int>{1, 2, 3}));
}

TEST(DispatchQueue, SyncWaitsForTheTask) {
  DispatchQueue queue;
  int value = 0;
  queue.async([&] { value = 1; });
  queue.sync([&] { value *= 10; });
  EXPECT_EQ(value, 10);
}

TEST(DispatchQueue, GlobalTasksRunConcurrently) {
  std::promise<void> first, second;
  DispatchQueue::globalAsync([&] {
    first.set_value();
    // The second global task below must run while this one still waits.
    second.get_future().wait();  // would deadlock if the tasks ran one at a time
  });
  first.get_future().wait();
  std::promise<void> ran;
  DispatchQueue::globalAsync([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  second.set_value();
}

}  // namespace
}  // namespace platform
