#include "platform/trusted_path/user_identity.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace platform {

UserIdentity::UserIdentity(uid_t uid, gid_t gid, std::vector<gid_t> groups)
    : uid_(uid), gid_(gid), groups_(std::move(groups)) {}

std::optional<UserIdentity> UserIdentity::ofSocketPeer(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (socket < 0 || getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return std::nullopt;
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      break;
    }
    // ERANGE tells the size needed.
    if (errno != ERANGE || size / sizeof(gid_t) <= groups.size()) return std::nullopt;
    groups.resize(size / sizeof(gid_t));
  }
  return UserIdentity(credentials.uid, credentials.gid, std::move(groups));
}

std::optional<std::string> UserIdentity::whyCannotRead(std::string_view path, int judged) const {
  if (uid_ == 0) return std::nullopt;
  struct stat expected {};
  if (fstat(judged, &expected) != 0) return std::string("cannot look at it: ") + strerror(errno);
  const std::string text(path);
  std::optional<std::string> why;
  try {
    // The thread's credentials end with it; the caller's are never touched.
    std::thread([&] { why = openAsUser(text, expected); }).join();
  } catch (const std::system_error&) {
    return "cannot check what the requesting user may read (no thread)";
  }
  return why;
}

// Only on a thread of its own: it keeps the user's file-system ids and groups.
std::optional<std::string> UserIdentity::openAsUser(const std::string& path,
                                                    const struct stat& expected) const {
  const auto failed = [](const char* step) {
    return std::string("cannot take the user's ") + step + ": " + strerror(errno);
  };
  // Raw system calls: glibc's setgroups would change every thread of the process.
  if (syscall(SYS_setgroups, groups_.size(), groups_.data()) != 0) return failed("groups");
  syscall(SYS_setfsgid, gid_);
  syscall(SYS_setfsuid, uid_);
  // setfsuid says nothing of failure; an invalid id makes it only report the current one.
  if (static_cast<uid_t>(syscall(SYS_setfsuid, -1)) != uid_ ||
      static_cast<gid_t>(syscall(SYS_setfsgid, -1)) != gid_) {
    errno = EPERM;
    return failed("file-system ids");
  }
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (fd < 0) {
    return "the requesting user (uid " + std::to_string(uid_) + ") may not read it: " +
           strerror(errno);
  }
  struct stat opened {};
  const bool same = fstat(fd, &opened) == 0 && opened.st_dev == expected.st_dev &&
                    opened.st_ino == expected.st_ino;
  close(fd);
  if (!same) return "changed while it was being checked";
  return std::nullopt;
}

}  // namespace platform
