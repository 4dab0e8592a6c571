#pragma once
// AdmissionQueue: runs the checks of new connections away from the listener's thread, a few at
// a time on threads of its own, so that one slow check does not hold up the others.
//
// Checks wait in one line per key (the connecting user), and the threads take the lines in
// turn, so that a user who floods the service delays the checks of other users by at most one
// check each. A line holds at most `perKey` checks: past that async() refuses at once and the
// caller closes the connection. All lines together hold at most `capacity`: past that async()
// waits for room, so that new connectors back up into the listening socket's backlog instead of
// growing this queue without bound.
//
// Destruction waits for the checks running and drops those still waiting; it must not happen on
// one of the queue's own threads.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::xpc {

class AdmissionQueue {
 public:
  using Task = std::function<void()>;
  using Key = uid_t;

  AdmissionQueue(size_t workers, size_t capacity, size_t perKey);
  ~AdmissionQueue();
  AdmissionQueue(const AdmissionQueue&) = delete;
  AdmissionQueue& operator=(const AdmissionQueue&) = delete;

  // Queues the task in the key's line, first waiting while `capacity` tasks wait in all lines;
  // false (the task dropped) when the key's line is full or the queue is being destroyed.
  bool async(Key key, Task task);

 private:
  void run();

  const size_t capacity_;
  const size_t perKey_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable room_;
  std::map<Key, std::deque<Task>> lines_;
  std::deque<Key> turns_;  // keys whose lines hold tasks, in the order they are served
  size_t waiting_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform::xpc
