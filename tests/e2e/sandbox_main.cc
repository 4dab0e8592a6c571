// Test main for the end-to-end tests. Each test process (ctest runs one per test) runs inside new
// network, mount and PID namespaces: its loopback is its own (fixed ports, tun devices), /run is a
// private tmpfs (sockets, store, PKI; nothing reaches the host's /run) and every process it starts
// dies with it. The outer process only waits: if it is interrupted or killed, the kernel ends the
// go-between and the namespace's first process and with them everything inside, and the
// namespaces and the tmpfs go.
// Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tests/support/network_namespace.h"

namespace {

constexpr const char* kInsideVariable = "QUILLON_E2E_SANDBOX";

pid_t gInner = -1;

bool prepareMounts() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("e2e-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m") != 0)
    return false;
  // A /proc of the new PID namespace, so that process ids seen there can be signalled.
  return mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

void forwardSignal(int) {
  if (gInner > 0) kill(gInner, SIGKILL);
}

bool dieWithParent() {
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  return getppid() == parent;
}

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The namespace's first process: prepares it, then becomes the test program afresh, so that no
// state of the outer process (threads, sanitizer runtimes) carries over.
[[noreturn]] void runInner(int exe, char** argv) {
  if (!dieWithParent()) _exit(1);
  if (!prepareMounts()) {
    std::perror("preparing the test's mounts");
    _exit(1);
  }
  if (!test_support::bringUpLoopback()) {
    std::perror("bringing up lo");
    _exit(1);
  }
  setenv(kInsideVariable, "1", 1);
  syscall(SYS_execveat, exe, "", argv, environ, AT_EMPTY_PATH);
  std::perror("re-executing the test inside its namespaces");
  _exit(1);
}

// A go-between that enters the new namespaces, so that the outer process never does (a process
// whose PID namespace for children differs from its own cannot start threads, which the leak
// checker needs at exit). It ends with the namespace's first process and reports its status.
[[noreturn]] void runGoBetween(int exe, char** argv) {
  if (!dieWithParent()) _exit(1);
  if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0) {
    std::perror("entering new namespaces (these tests need root)");
    _exit(1);
  }
  const pid_t inner = fork();
  if (inner == 0) runInner(exe, argv);
  if (inner < 0) _exit(1);
  int status = 0;
  while (waitpid(inner, &status, 0) < 0) {
    if (errno != EINTR) _exit(1);
  }
  _exit(exitCode(status));
}

}  // namespace

int main(int argc, char** argv) {
  if (getenv(kInsideVariable) != nullptr || test_support::listingOnly(argc, argv)) {
    testing::InitGoogleTest(&argc, argv);
    signal(SIGPIPE, SIG_IGN);  // a test client that has gone must not end the test
    return RUN_ALL_TESTS();
  }
  const int exe = open("/proc/self/exe", O_PATH | O_CLOEXEC);
  if (exe < 0) {
    std::perror("/proc/self/exe");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = forwardSignal;
  sigemptyset(&action.sa_mask);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&blocked, signal);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  gInner = fork();
  if (gInner == 0) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    runGoBetween(exe, argv);
  }
  if (gInner < 0) {
    std::perror("fork");
    return 1;
  }
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  int status = 0;
  while (waitpid(gInner, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return exitCode(status);
}
