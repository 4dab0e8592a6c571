#pragma once
// A process of another user that opens a file itself, as that user may, and holds an exclusive
// flock on it until the holder is destroyed: what a hostile local user does to a lock file.

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace test_support {

class LockHolder {
 public:
  // Opens path (following links, without blocking on a FIFO) as user and locks it.
  LockHolder(const std::string& path, uid_t user);
  // True once the process has said that it holds the lock; false when it could not get it.
  bool holding() const { return holding_; }
  // Whether it still runs, so still holds the lock on what it opened.
  bool stillRunning();

 private:
  std::unique_ptr<ChildProcess> process_;
  bool holding_ = false;
};

}  // namespace test_support
