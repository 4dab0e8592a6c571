#include "platform/codesign/peer_executable.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The pid a pidfd refers to, from its fdinfo; -1 once the process has been reaped.
std::optional<pid_t> pidOfPidfd(int pidfd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
  Fd info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (info.get() < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = read(info.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  const char* line = std::strstr(buffer, "\nPid:");
  if (!line) return std::nullopt;
  int pid = 0;
  if (std::sscanf(line + 5, "%d", &pid) != 1) return std::nullopt;
  return pid;
}

// True while the process has not exited: a pidfd becomes readable when it does.
bool isRunning(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

Fd pinPeer(int connectedSocket, pid_t pid) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (getsockopt(connectedSocket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 &&
      length == sizeof pidfd && pidfd >= 0) {
    Fd pinned(pidfd);
    if (pidOfPidfd(pinned.get()) != pid) return Fd();
    return Fd(pinned.release());
  }
  if (errno != ENOPROTOOPT) return Fd();
  // Older kernels: pin by number. The peer could have died and its pid been recycled before
  // this call; docs/code-signing.md states that remaining window.
  return Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

// Whether /proc/<process>/ns/pid is our own pid namespace (same device and inode).
bool inOurPidNamespace(const std::string& process) {
  struct stat ours, theirs;
  return stat("/proc/self/ns/pid", &ours) == 0 &&
         stat(("/proc/" + process + "/ns/pid").c_str(), &theirs) == 0 &&
         ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

}  // namespace

std::optional<PeerExecutable> PeerExecutable::open(int connectedSocket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(connectedSocket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials || credentials.pid <= 0)
    return std::nullopt;
  Fd pidfd = pinPeer(connectedSocket, credentials.pid);
  if (pidfd.get() < 0 || !isRunning(pidfd.get())) return std::nullopt;

  // Only a process of our own pid namespace: its pid is then one that no sender but itself
  // (and root) can put in SCM_CREDENTIALS. The owner of a pid namespace may name any process
  // of that namespace as a datagram's sender, and anyone may make a user and pid namespace of
  // their own and run the signed program in it.
  const std::string process = std::to_string(credentials.pid);
  if (!inOurPidNamespace(process)) return std::nullopt;
  const std::string exe = "/proc/" + process + "/exe";
  Fd executable(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (executable.get() < 0) return std::nullopt;
  // Still alive, so the pid named the pinned process all along, for the namespace and the file.
  if (!isRunning(pidfd.get())) return std::nullopt;
  struct stat st;
  if (fstat(executable.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return PeerExecutable(executable.release(), pidfd.release(), credentials.pid, st.st_dev,
                        st.st_ino);
}

bool PeerExecutable::isUnchanged() const {
  if (pidfd_ < 0 || !isRunning(pidfd_)) return false;
  struct stat st;
  const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
  if (stat(exe.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) return false;
  // Alive after the look, so the pid still named the pinned process.
  return isRunning(pidfd_);
}

PeerExecutable::PeerExecutable(PeerExecutable&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      pid_(other.pid_),
      device_(other.device_),
      inode_(other.inode_) {}

PeerExecutable& PeerExecutable::operator=(PeerExecutable&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    if (pidfd_ >= 0) close(pidfd_);
    fd_ = std::exchange(other.fd_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    pid_ = other.pid_;
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

PeerExecutable::~PeerExecutable() {
  if (fd_ >= 0) close(fd_);
  if (pidfd_ >= 0) close(pidfd_);
}

}  // namespace platform
