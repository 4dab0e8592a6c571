#pragma once
// DispatchQueue: a serial queue. Tasks run one at a time, in the order queued, on the queue's own
// thread, which lives as long as the queue (so work started from a task, such as a child process
// that is tied to its launching thread, is not orphaned by the thread ending early).
// async() may be called from any thread, also from a task of the same queue. Destroying the
// queue runs the tasks already queued, then joins its thread; it must not be destroyed from one
// of its own tasks.
//
// globalAsync(): runs a task concurrently with everything else, on a thread of its own, as the
// high-priority global queue does for long blocking work (one output reader per OpenVPN).

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

class DispatchQueue {
 public:
  using Task = std::function<void()>;

  DispatchQueue();
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  void async(Task task);

  // Queues the task and waits until it has run. Must not be called from this queue's own tasks.
  void sync(const Task& task);

  static void globalAsync(Task task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform
