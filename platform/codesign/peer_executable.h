#pragma once

#include <sys/types.h>

#include <optional>

namespace platform {

// The process at the other end of a connected Unix-domain socket and the executable file it
// runs, opened read-only. The process is the one that connected (SO_PEERCRED), pinned with a
// pidfd (SO_PEERPIDFD, or pidfd_open on kernels without it) so that a recycled pid is noticed:
// the file is opened through /proc/<pid>/exe, which names the file the process runs, not a path,
// and is kept only if the pinned process is still alive afterwards.
//
// Only a process of the caller's own pid namespace is opened. Its pid is what the caller may
// compare each datagram's sender credentials (SCM_CREDENTIALS) with: the kernel lets a sender
// name a pid other than its own only with CAP_SYS_ADMIN over the pid namespace it lives in, so a
// local user in a user and pid namespace of their own can name any process in there, but none
// of ours.
//
// The pin outlives the open: isUnchanged() tells, later, whether that same process is still
// alive and still runs that same file (device and inode), so that a connection can be served
// only while its checked peer has not executed another program.
class PeerExecutable {
 public:
  static std::optional<PeerExecutable> open(int connectedSocket);

  PeerExecutable(PeerExecutable&& other) noexcept;
  PeerExecutable& operator=(PeerExecutable&& other) noexcept;
  PeerExecutable(const PeerExecutable&) = delete;
  PeerExecutable& operator=(const PeerExecutable&) = delete;
  ~PeerExecutable();

  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }
  // True while the pinned process lives and runs the file that was opened. Safe from any thread.
  bool isUnchanged() const;

 private:
  PeerExecutable(int fd, int pidfd, pid_t pid, dev_t device, ino_t inode)
      : fd_(fd), pidfd_(pidfd), pid_(pid), device_(device), inode_(inode) {}

  int fd_ = -1;
  int pidfd_ = -1;
  pid_t pid_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace platform
