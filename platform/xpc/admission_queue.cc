/*
 * Runs tasks on a fixed pool of worker threads, keeping one FIFO line per key and serving keys
 * round-robin through `turns_`, where each key with waiting tasks appears once. `waiting_` counts
 * queued tasks against `capacity_`: producers block for room, while a full per-key line is refused
 * at once.
 */
#include "platform/xpc/admission_queue.h"

namespace platform::xpc {

AdmissionQueue::AdmissionQueue(size_t workers, size_t capacity, size_t perKey)
    : capacity_(capacity), perKey_(perKey) {
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

AdmissionQueue::~AdmissionQueue() {
  std::map<Key, std::deque<Task>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Queued tasks are moved out and destroyed unrun after the workers join; blocked async callers
    // are woken and return false.
    dropped.swap(lines_);
    turns_.clear();
    waiting_ = 0;
  }
  wake_.notify_all();
  room_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool AdmissionQueue::async(Key key, Task task) {
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopping_ || waiting_ < capacity_; });
    if (stopping_) return false;
    auto& line = lines_[key];
    if (line.size() >= perKey_) return false;
    if (line.empty()) turns_.push_back(key);
    line.push_back(std::move(task));
    ++waiting_;
  }
  wake_.notify_one();
  return true;
}

void AdmissionQueue::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !turns_.empty(); });
      if (stopping_) return;
      const Key key = turns_.front();
      turns_.pop_front();
      auto line = lines_.find(key);
      task = std::move(line->second.front());
      line->second.pop_front();
      --waiting_;
      if (line->second.empty()) {
        lines_.erase(line);
      } else {
        // A key with more work goes to the back, so one busy key cannot starve the others.
        turns_.push_back(key);
      }
    }
    room_.notify_one();
    task();
  }
}

}  // namespace platform::xpc
