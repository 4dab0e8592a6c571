#pragma once

#include <optional>

namespace platform {

// The executable file that the process at the other end of a connected Unix-domain socket runs,
// opened read-only. The process is the one that connected (SO_PEERCRED), pinned with a pidfd
// (SO_PEERPIDFD, or pidfd_open on kernels without it) so that a recycled pid is noticed: the
// file is opened through /proc/<pid>/exe, which names the file the process runs, not a path,
// and is kept only if the pinned process is still alive afterwards.
class PeerExecutable {
 public:
  static std::optional<PeerExecutable> open(int connectedSocket);

  PeerExecutable(PeerExecutable&& other) noexcept;
  PeerExecutable& operator=(PeerExecutable&& other) noexcept;
  PeerExecutable(const PeerExecutable&) = delete;
  PeerExecutable& operator=(const PeerExecutable&) = delete;
  ~PeerExecutable();

  int fd() const { return fd_; }

 private:
  explicit PeerExecutable(int fd) : fd_(fd) {}

  int fd_;
};

}  // namespace platform
