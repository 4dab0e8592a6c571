#include "platform/trusted_path/trusted_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/text/text.h"

namespace platform {
namespace {

constexpr int kMaxLinks = 40;

std::string errorText(int error) { return std::string(strerror(error)); }

// Walks the folder chain from "/" as the kernel would, following each (trusted) symbolic link by
// its text, and leaves in `last` the entry the path ends at. Every folder passed is trusted, so
// nobody else can change what the walk reads. The reasons name no path: a link's text must never
// reach the log.
std::optional<std::string> walk(std::string_view path, TrustedKind kind, struct stat& last) {
  // `done` is the trusted folder reached so far; `pending` what is left to walk, front first.
  std::string done = "/";
  std::vector<std::string> pending = platform::text::splitNonEmpty(path, '/');
  std::reverse(pending.begin(), pending.end());
  struct stat st {};
  if (lstat("/", &st) != 0) return "the root folder: " + errorText(errno);
  if (auto why = whyEntryUntrusted(st, TrustedKind::Folder)) return "the root folder: " + *why;

  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // Every folder in `done` is trusted, so its parent is too.
      if (done.size() > 1) done.erase(done.find_last_of('/', done.size() - 2) + 1);
      continue;
    }
    std::string next = done + name;
    if (lstat(next.c_str(), &st) != 0) return errorText(errno);
    if (S_ISLNK(st.st_mode)) {
      if (!isTrustedOwner(st.st_uid))
        return "a link on the way: owned by uid " + std::to_string(st.st_uid);
      if (++links > kMaxLinks) return "too many links";
      std::string target(PATH_MAX, '\0');
      ssize_t n = readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return "a link on the way: " + errorText(errno);
      if (static_cast<size_t>(n) >= target.size()) return "a link on the way: target too long";
      target.resize(static_cast<size_t>(n));
      if (!target.empty() && target.front() == '/') done = "/";
      std::vector<std::string> more = platform::text::splitNonEmpty(target, '/');
      for (auto it = more.rbegin(); it != more.rend(); ++it) pending.push_back(std::move(*it));
      continue;
    }
    if (pending.empty()) {
      if (auto why = whyEntryUntrusted(st, kind)) return why;
      last = st;
      return std::nullopt;
    }
    if (auto why = whyEntryUntrusted(st, TrustedKind::Folder))
      return "a folder on the way: " + *why;
    done = next + "/";
  }
  // The path named "/" itself, or ended in "." / "..": the folder reached last.
  if (kind != TrustedKind::Folder) return "not a regular file";
  if (lstat(done.c_str(), &last) != 0) return errorText(errno);
  return std::nullopt;
}

}  // namespace

TrustedFile::TrustedFile(std::string_view path, TrustedKind kind) {
  if (path.empty() || path.front() != '/') {
    why_ = "not an absolute path";
    return;
  }
  if (path.find('\0') != std::string_view::npos) {
    why_ = "holds NUL";
    return;
  }
  const std::string text(path);
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, text.c_str(), &how, sizeof how));
  if (fd < 0) {
    if (errno == ELOOP)
      why_ = "reaches through a /proc link to an open file or another process's view, or "
             "through too many links";
    else if (errno == ENOSYS)
      why_ = "this kernel cannot resolve a path without /proc's links (no openat2)";
    else
      why_ = errorText(errno);
    return;
  }
  struct stat opened {}, walked {};
  struct statfs fs {};
  if (fstat(fd, &opened) != 0 || fstatfs(fd, &fs) != 0) {
    why_ = errorText(errno);
  } else if (fs.f_type == PROC_SUPER_MAGIC) {
    why_ = "on /proc, whose entries' content their owner does not choose";
  } else if (auto why = whyEntryUntrusted(opened, kind)) {
    why_ = std::move(why);
  } else if (auto whyWalk = walk(path, kind, walked)) {
    why_ = std::move(whyWalk);
  } else if (walked.st_dev != opened.st_dev || walked.st_ino != opened.st_ino) {
    why_ = "changed while it was being checked";
  }
  if (why_) {
    close(fd);
    return;
  }
  fd_ = fd;
}

TrustedFile::~TrustedFile() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace platform
