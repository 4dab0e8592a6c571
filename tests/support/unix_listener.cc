/*
 * Makes a listening Unix stream socket named "socket" in a fresh mkdtemp folder under /tmp,
 * accepts connections with a poll timeout, and removes the folder on destruction.
 */
#include "tests/support/unix_listener.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace test_support {

UnixListener::UnixListener(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  // On failure, folder_ and path_ stay empty and fd_ stays -1.
  if (mkdtemp(pattern.data()) == nullptr) return;
  folder_ = pattern;
  path_ = folder_ + "/socket";
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size());
  bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(fd_, 4);
}

UnixListener::~UnixListener() {
  if (fd_ >= 0) close(fd_);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

int UnixListener::accept(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  // A timeout (poll returns 0) or a poll error both give -1.
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void UnixListener::stopListening() {
  // The socket file stays behind, so a connect to it is refused.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace test_support
