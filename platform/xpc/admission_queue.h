#pragma once
// AdmissionQueue: runs the checks of new connections away from the listener's thread, a few at
// a time on threads of its own, so that one slow check does not hold up the others. At most
// `capacity` checks wait; past that tryAsync() refuses, and the caller closes the connection
// instead of letting a flood of connectors grow the queue without bound.
//
// Destruction waits for the checks running and drops those still waiting; it must not happen on
// one of the queue's own threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::xpc {

class AdmissionQueue {
 public:
  using Task = std::function<void()>;

  AdmissionQueue(size_t workers, size_t capacity);
  ~AdmissionQueue();
  AdmissionQueue(const AdmissionQueue&) = delete;
  AdmissionQueue& operator=(const AdmissionQueue&) = delete;

  // False (the task dropped) when `capacity` tasks already wait.
  bool tryAsync(Task task);

 private:
  void run();

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform::xpc
