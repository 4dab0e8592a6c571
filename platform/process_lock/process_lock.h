#pragma once
// ProcessLock: the process-wide mutual-exclusion lock that belongs to a number. Equal numbers give
// the same lock for the life of the process. Not recursive. Meets BasicLockable, so
// std::lock_guard<platform::ProcessLock> guard(platform::ProcessLock::forNumber(0)) works.

#include <cstdint>
#include <mutex>

namespace platform {

class ProcessLock {
 public:
  static ProcessLock& forNumber(int64_t number);

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  ProcessLock() = default;
  std::mutex mutex_;
};

}  // namespace platform
