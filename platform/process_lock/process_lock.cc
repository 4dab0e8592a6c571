#include "platform/process_lock/process_lock.h"

#include <map>
#include <memory>

namespace platform {

ProcessLock& ProcessLock::forNumber(int64_t number) {
  // Never freed: a lock must outlive every thread that may still take it at exit.
  static std::mutex* const tableMutex = new std::mutex;
  static auto* const table = new std::map<int64_t, std::unique_ptr<ProcessLock>>;
  std::lock_guard<std::mutex> guard(*tableMutex);
  auto& slot = (*table)[number];
  if (!slot) slot.reset(new ProcessLock);
  return *slot;
}

}  // namespace platform
