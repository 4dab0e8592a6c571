#pragma once
// UserIdentity: the user on whose behalf a privileged process acts (a user id, its group and its
// supplementary groups), and what that user could read themselves.
//
// whyCannotRead asks the kernel, not the mode bits: on a short-lived thread of its own it takes
// the user's file-system ids and groups (setfsuid, setfsgid and a per-thread setgroups, which
// also drop root's file capabilities on that thread alone; the thread's other ids stay root's, so
// the user cannot signal or trace it) and opens the path for reading, so that every folder's
// search right, each file's read right and any access list count as they would for the user.
// Thread-safe; it blocks the caller for one open.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class UserIdentity {
 public:
  UserIdentity(uid_t uid, gid_t gid, std::vector<gid_t> groups);

  // The peer of a connected Unix socket as the kernel recorded it when the peer connected: the
  // user and group of SO_PEERCRED and the supplementary groups of SO_PEERGROUPS. Absent when
  // either cannot be read.
  static std::optional<UserIdentity> ofSocketPeer(int socket);

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::vector<gid_t>& groups() const { return groups_; }

  // Why this user could not open `path` for reading, or absent when they could and the path then
  // reaches the entry that `judged` (a descriptor, O_PATH will do) is open on. Root (uid 0) may
  // read whatever this process may. The path is resolved without /proc's links to open files.
  // The reason names no content of the file.
  std::optional<std::string> whyCannotRead(std::string_view path, int judged) const;

 private:
  std::optional<std::string> openAsUser(const std::string& path, const struct stat& expected) const;

  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
};

}  // namespace platform
