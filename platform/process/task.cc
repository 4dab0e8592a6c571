#include "platform/process/task.h"

#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// Called directly: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signalNumber) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
}

void writeErrno(int fd, int error) {
  while (write(fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
}

// Everything the child needs, made before vfork: the child may not allocate.
struct ChildSpec {
  const char* path;
  int executable;  // run instead of `path` when not -1
  char* const* argv;
  char* const* envp;
  int streams[3];
  int errorFd;
  bool terminatesWithParent;
  pid_t parent;
};

// Runs in the vfork child, on the parent's memory while the parent thread waits: no allocation,
// no locks, nothing but async-signal-safe calls; every signal is blocked on entry.
[[noreturn]] __attribute__((noinline)) void execChild(const ChildSpec& spec) {
  if (spec.terminatesWithParent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != spec.parent) _exit(127);  // the parent already went
  }
  // Handlers of the parent must never run here: reset dispositions before unblocking.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaultAction, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Move everything above 2 first, so that no pipe end is overwritten by another's dup2.
  int error = fcntl(spec.errorFd, F_DUPFD_CLOEXEC, 3);
  if (error < 0) _exit(127);
  int executable = -1;
  if (spec.executable >= 0) {
    executable = fcntl(spec.executable, F_DUPFD_CLOEXEC, 3);
    if (executable < 0) {
      writeErrno(error, errno);
      _exit(127);
    }
  }
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = fcntl(spec.streams[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) {
      writeErrno(error, errno);
      _exit(127);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(moved[i], i) < 0) {
      writeErrno(error, errno);
      _exit(127);
    }
  }
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit limit{};
    int top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                  ? static_cast<int>(limit.rlim_cur)
                  : 65536;
    for (int fd = 3; fd < top; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (executable >= 0) {
    syscall(SYS_execveat, executable, "", spec.argv, spec.envp, AT_EMPTY_PATH);
    // A "#!" script is read by its interpreter as /dev/fd/N, which names nothing once a
    // close-on-exec N is gone (ENOENT): run it again with the descriptor kept across the exec,
    // so the interpreter reads that very file. A binary never gets here, and keeps nothing.
    if (errno == ENOENT && fcntl(executable, F_SETFD, 0) == 0)
      syscall(SYS_execveat, executable, "", spec.argv, spec.envp, AT_EMPTY_PATH);
  } else {
    execve(spec.path, spec.argv, spec.envp);
  }
  writeErrno(error, errno);
  _exit(127);
}

// vfork shares the daemon's memory with the child until it execs, so the launch copies no page
// tables whatever the daemon's size. Every signal, glibc's own included, stays blocked on this
// thread meanwhile, so no handler of the daemon can run in the child.
__attribute__((noinline)) pid_t spawnChild(const ChildSpec& spec, int& spawnError) {
  sigset_t all, old;
  sigfillset(&all);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, _NSIG / 8);
  const pid_t pid = vfork();
  if (pid == 0) execChild(spec);
  spawnError = pid < 0 ? errno : 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, _NSIG / 8);
  return pid;
}

}  // namespace

Task::~Task() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (launched_ && pid_ > 0) reapLocked();
  if (pidfd_ >= 0) close(pidfd_);
}

bool Task::launch() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (launched_) {
    launchError_ = EALREADY;
    return false;
  }
  if (!stdin_ || !stdout_ || !stderr_ || stdin_->readFd() < 0 || stdout_->writeFd() < 0 ||
      stderr_->writeFd() < 0) {
    launchError_ = EINVAL;
    return false;
  }
  launched_ = true;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launchPath_.c_str()));
  for (auto& argument : arguments_) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) {
    launchError_ = errno;
    reaped_ = true;
    return false;
  }
  const ChildSpec spec{launchPath_.c_str(),
                       launchDescriptor_,
                       argv.data(),
                       environ,
                       {stdin_->readFd(), stdout_->writeFd(), stderr_->writeFd()},
                       errorPipe[1],
                       terminatesWithParent_,
                       getpid()};
  int spawnError = 0;
  const pid_t pid = spawnChild(spec, spawnError);
  close(errorPipe[1]);
  stdin_->closeReadEnd();
  stdout_->closeWriteEnd();
  stderr_->closeWriteEnd();
  if (pid < 0) {
    close(errorPipe[0]);
    launchError_ = spawnError;
    reaped_ = true;
    return false;
  }

  // The child has exec'd or exited by now; an errno in the pipe tells which.
  int childError = 0;
  ssize_t n;
  do {
    n = read(errorPipe[0], &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  close(errorPipe[0]);
  pid_ = pid;
  if (n > 0) {  // exec failed; the child is exiting on its own
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    launchError_ = childError;
    reaped_ = true;
    status_ = 127;
    return false;
  }
  // The child is not reaped yet, so its process id cannot have been reused.
  pidfd_ = pidfdOpen(pid);
  if (pidfd_ < 0) {
    launchError_ = errno;
    ::kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = 128 + SIGKILL;
    return false;
  }
  return true;
}

bool Task::reapLocked() {
  if (reaped_) return true;
  siginfo_t info{};
  int r = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
  if (r == 0 && info.si_pid != 0) {
    reaped_ = true;
    bySignal_ = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    status_ = info.si_status;
  } else if (r < 0 && errno == ECHILD) {
    // Reaped behind our back (SIGCHLD ignored): it has ended, its status is lost.
    reaped_ = true;
    status_ = -1;
  }
  return reaped_;
}

bool Task::isRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!launched_) return false;
  return !reapLocked();
}

std::optional<int> Task::terminationStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!launched_ || !reapLocked()) return std::nullopt;
  return status_;
}

bool Task::endedBySignal() {
  std::lock_guard<std::mutex> lock(mutex_);
  return launched_ && reapLocked() && bySignal_;
}

bool Task::signal(int signalNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!launched_ || reapLocked()) return false;
  return pidfdSendSignal(pidfd_, signalNumber) == 0;
}

void Task::terminate() { signal(SIGTERM); }

void Task::kill() { signal(SIGKILL); }

// True once the child has ended and been reaped (or was never started).
bool Task::pollExit(int timeoutMs) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_ || reapLocked()) return true;
    fd = pidfd_;
  }
  pollfd p{fd, POLLIN, 0};
  int ready = poll(&p, 1, timeoutMs);
  if (ready < 0 && errno != EINTR) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return reapLocked();
}

void Task::waitUntilExit() {
  while (!pollExit(-1)) {
  }
}

bool Task::waitUntilExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    if (pollExit(static_cast<int>(left.count()))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

bool Task::waitForReadableOrExit(const Pipe& pipe) {
  return waitForReadableOrExit(pipe, std::chrono::milliseconds(-1));
}

bool Task::waitForReadableOrExit(const Pipe& pipe, std::chrono::milliseconds timeout) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_ || reapLocked()) return false;
    fd = pidfd_;
  }
  const bool forever = timeout.count() < 0;
  const auto deadline = std::chrono::steady_clock::now() + (forever ? timeout.zero() : timeout);
  for (;;) {
    int waitMs = -1;
    if (!forever) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60 * 60 * 1000));
    }
    pollfd p[2] = {{pipe.readFd(), POLLIN, 0}, {fd, POLLIN, 0}};
    int ready = poll(p, 2, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (p[0].revents != 0) return true;
    if (p[1].revents != 0) return false;
    if (ready == 0 && !forever && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace platform
