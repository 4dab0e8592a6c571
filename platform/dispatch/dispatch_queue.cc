/*
 * One worker thread pops tasks from a mutex-guarded deque and runs them outside the lock. It is
 * woken through a condition variable that async and the destructor signal.
 */
#include "platform/dispatch/dispatch_queue.h"

#include <malloc.h>

#include <algorithm>
#include <future>

namespace platform {
namespace {

// A backlog this long leaves much freed memory behind; it is handed back once the queue drains.
constexpr size_t kLargeBacklog = 65536;

}  // namespace

DispatchQueue::DispatchQueue() : thread_([this] { run(); }) {}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void DispatchQueue::async(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void DispatchQueue::sync(const Task& task) {
  std::promise<void> done;
  // References to task and done stay valid because sync waits on the future below.
  async([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

void DispatchQueue::run() {
  size_t backlog = 0;
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      // Trims without holding the lock. For example, a peak of 70000 queued tasks triggers one
      // trim when the deque empties, after which backlog resets to 0.
      if (tasks_.empty() && backlog >= kLargeBacklog) {
        lock.unlock();
        malloc_trim(0);
        lock.lock();
      }
      if (tasks_.empty()) backlog = 0;
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // The queue is found empty here only when stopping_ is set, so every queued task runs first.
      if (tasks_.empty()) return;  // stopping, and everything queued has run
      backlog = std::max(backlog, tasks_.size());
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs unlocked, so a task may call async on this same queue.
    task();
  }
}

void DispatchQueue::globalAsync(Task task) { std::thread(std::move(task)).detach(); }

}  // namespace platform
