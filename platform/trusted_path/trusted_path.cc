/*
 * Applies the ownership and write rules to a single stat result, and judges whole paths by
 * building a TrustedFile, whose constructor does the opening and walking.
 */
#include "trusted_path.h"

#include <unistd.h>

#include "platform/trusted_path/trusted_file.h"

namespace platform {

bool isTrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::optional<std::string> whyEntryUntrusted(const struct stat& st, TrustedKind kind) {
  if (kind == TrustedKind::Folder) {
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    if (!isTrustedOwner(st.st_uid)) return "folder owned by uid " + std::to_string(st.st_uid);
    // Group or other write is tolerated on a folder only with the sticky bit: mode 1777 passes,
    // 0777 fails.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
      return "folder writable by others and not sticky";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (!isTrustedOwner(st.st_uid)) return "owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others";
  return std::nullopt;
}

std::optional<std::string> whyPathUntrusted(std::string_view path, TrustedKind kind) {
  return TrustedFile(path, kind).whyUntrusted();
}

}  // namespace platform
