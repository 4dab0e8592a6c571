#include "platform/xpc/admission_queue.h"

namespace platform::xpc {

AdmissionQueue::AdmissionQueue(size_t workers, size_t capacity) : capacity_(capacity) {
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

AdmissionQueue::~AdmissionQueue() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  room_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool AdmissionQueue::async(Task task) {
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopping_ || tasks_.size() < capacity_; });
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void AdmissionQueue::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    room_.notify_one();
    task();
  }
}

}  // namespace platform::xpc
