#include "trusted_path.h"

#include "platform/text/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

constexpr int kMaxLinks = 40;

bool trustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::optional<std::string> whyFolderUntrusted(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (!trustedOwner(st.st_uid)) return "folder owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return "folder writable by others and not sticky";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> whyEntryUntrusted(const struct stat& st, TrustedKind kind) {
  if (kind == TrustedKind::Folder) return whyFolderUntrusted(st);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (!trustedOwner(st.st_uid)) return "owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others";
  return std::nullopt;
}

std::optional<std::string> whyPathUntrusted(std::string_view path, TrustedKind kind) {
  std::string shown(path);
  if (path.empty() || path.front() != '/') return shown + ": not an absolute path";
  if (path.find('\0') != std::string_view::npos) return "path holds NUL";

  // `done` is the trusted folder reached so far; `pending` what is left to walk, front first.
  std::string done = "/";
  std::vector<std::string> pending = platform::text::splitNonEmpty(path, '/');
  std::reverse(pending.begin(), pending.end());
  struct stat st {};
  if (lstat("/", &st) != 0) return "/: " + std::string(strerror(errno));
  if (auto why = whyFolderUntrusted(st)) return "/: " + *why;

  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // Every folder in `done` is trusted, so its parent is too.
      size_t slash = done.find_last_of('/', done.size() - 2);
      done.erase(slash + 1);
      continue;
    }
    std::string next = done + name;
    if (lstat(next.c_str(), &st) != 0) return next + ": " + strerror(errno);
    if (S_ISLNK(st.st_mode)) {
      if (!trustedOwner(st.st_uid)) return next + ": link owned by uid " + std::to_string(st.st_uid);
      if (++links > kMaxLinks) return next + ": too many links";
      std::string target(PATH_MAX, '\0');
      ssize_t n = readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return next + ": " + strerror(errno);
      if (static_cast<size_t>(n) >= target.size()) return next + ": link target too long";
      target.resize(static_cast<size_t>(n));
      if (!target.empty() && target.front() == '/') done = "/";
      std::vector<std::string> more = platform::text::splitNonEmpty(target, '/');
      for (auto it = more.rbegin(); it != more.rend(); ++it) pending.push_back(std::move(*it));
      continue;
    }
    bool last = pending.empty();
    if (last) {
      if (auto why = whyEntryUntrusted(st, kind)) return next + ": " + *why;
      return std::nullopt;
    }
    if (auto why = whyFolderUntrusted(st)) return next + ": " + *why;
    done = next + "/";
  }
  // The path named "/" itself, or ended in "." / "..".
  if (kind == TrustedKind::Folder) return std::nullopt;
  return shown + ": not a regular file";
}

}  // namespace platform
