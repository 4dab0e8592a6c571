/*
 * Runs a Python interpreter as another user that takes an exclusive flock on a path, and waits
 * until it reports holding it.
 */
#include "tests/support/lock_holder.h"

namespace test_support {

namespace {

// The script prints "held" only after flock returns, then blocks reading standard input, so the
// lock lasts until that input ends or the process dies.
constexpr const char* kHolder =
    "import fcntl, os, sys\n"
    "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)\n"
    "fcntl.flock(fd, fcntl.LOCK_EX)\n"
    "print('held', flush=True)\n"
    "sys.stdin.read()\n";

}  // namespace

LockHolder::LockHolder(const std::string& path, uid_t user) {
  ChildProcess::Options options;
  options.arguments = {"/usr/bin/python3", "-c", kHolder, path};
  options.runAs = user;
  process_ = std::make_unique<ChildProcess>(options);
  // A bound only a hung interpreter meets.
  holding_ = process_->started() && process_->waitForLine("held", 60s);
}

// A zero wait only polls: no exit status yet means the interpreter is still running.
bool LockHolder::stillRunning() { return !process_->waitForExit(0ms).has_value(); }

}  // namespace test_support
