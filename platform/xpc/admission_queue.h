#pragma once
// AdmissionQueue: runs the checks of new connections away from the listener's thread, a few at
// a time on threads of its own, so that one slow check does not hold up the others. At most
// `capacity` checks wait; past that async() waits for room, so that a flood of connectors
// backs up into the listening socket's backlog instead of growing this queue without bound.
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

  // Queues the task, first waiting while `capacity` tasks wait; false (the task dropped) once
  // the queue is being destroyed.
  bool async(Task task);

 private:
  void run();

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable room_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform::xpc
