#include "platform/dynamic_store/file_dynamic_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/trusted_path/trusted_file.h"
#include "platform/trusted_path/trusted_path.h"

namespace platform {
namespace {

// Far beyond any real store; a bigger file is not read.
constexpr size_t kMaxFileSize = size_t{16} << 20;

enum class Content { Missing, Dictionary, Malformed, Refused };

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct Location {
  std::string folder;
  std::string name;
};

std::optional<Location> locate(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) return std::nullopt;
  Location location{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
  if (location.name.empty() || location.name == "." || location.name == "..")
    return std::nullopt;
  return location;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why the folder open as `folder`, or one above it up to the root, could be changed by a user
// other than a trusted owner, or nullopt. Stricter than a trusted path: a sticky folder others
// can write is refused too, since there they can take a name before us. The chain walked is the
// one the kernel reaches from the folder itself ("..", crossing mounts), not the path's text.
std::optional<std::string> whyChainNotPrivate(int folder) {
  struct stat st;
  if (::fstat(folder, &st) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  FileDescriptor current(-1);
  for (int level = 0;; ++level) {
    const char* which = level == 0 ? "the folder" : "a folder above it";
    if (auto why = whyEntryUntrusted(st, TrustedKind::Folder))
      return std::string(which) + ": " + *why;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return std::string(which) + ": writable by others (sticky or not)";
    FileDescriptor parent(::openat(current.get() < 0 ? folder : current.get(), "..",
                                   O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up;
    if (parent.get() < 0 || ::fstat(parent.get(), &up) != 0)
      return std::string("a folder above it: ") + std::strerror(errno);
    if (sameFile(up, st)) return std::nullopt;  // the root
    st = up;
    current.reset(parent.release());
  }
}

// A name no one can guess: "<base>-" and 16 hex digits from the kernel's random source.
std::string unpredictableName(const std::string& base) {
  uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != sizeof value) {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    value = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(::getpid()) << 32);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
  return base + "-" + hex;
}

// Gives the unnamed file open as fd the name `base` + an unpredictable suffix in the folder,
// trying a fresh suffix when one is taken. The name, or absent with errno set.
std::optional<std::string> nameUnnamed(int fd, int folder, const std::string& base) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int tries = 0; tries < 16; ++tries) {
    std::string name = unpredictableName(base);
    if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return name;
    // Without CAP_DAC_READ_SEARCH the empty path is refused; /proc's link does the same.
    if (errno == ENOENT || errno == EPERM) {
      if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return name;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Opens an entry of the trusted folder without following a link or blocking on a FIFO, and
// keeps it only when no other user could change it; otherwise -1 with why set.
int openTrusted(int folder, const std::string& name, int flags, std::string& why) {
  FileDescriptor fd(::openat(folder, name.c_str(),
                             flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) {
    why = std::string("cannot be opened: ") + std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    why = std::string("cannot be examined: ") + std::strerror(errno);
    errno = EPERM;
    return -1;
  }
  if (auto untrusted = whyEntryUntrusted(st)) {
    why = "not trusted: " + *untrusted;
    errno = EPERM;
    return -1;
  }
  return fd.release();
}

// A lock file that no one but its trusted owner can open, so no one else can hold its lock.
bool isPrivateLock(const struct stat& st) {
  return !whyEntryUntrusted(st) && (st.st_mode & 077) == 0;
}

bool lockBefore(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    // Short, even pauses: a waiter that backs off further keeps losing to the others.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// Puts a new private lock file under lockName in place of what is there, which is not one. The
// new file is locked before it gets a name, and swapped in by an atomic exchange; when what it
// displaced turns out to be a private lock file (another run replaced the same file since we
// looked, and may be using it), it is swapped back out. Either way the caller then starts over
// with whatever is under the name. False with why set when the exchange cannot be made.
bool replaceLockFile(int folder, const std::string& lockName, std::string& why) {
  FileDescriptor fresh(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fresh.get() < 0 || ::fchmod(fresh.get(), 0600) != 0 ||
      ::flock(fresh.get(), LOCK_EX | LOCK_NB) != 0) {
    why = std::string("cannot make a new lock file: ") + std::strerror(errno);
    return false;
  }
  const auto named = nameUnnamed(fresh.get(), folder, lockName + ".new");
  if (!named) {
    why = std::string("cannot name a new lock file: ") + std::strerror(errno);
    return false;
  }
  const std::string& swap = *named;
  if (::renameat2(folder, swap.c_str(), folder, lockName.c_str(), RENAME_EXCHANGE) != 0) {
    const int error = errno;
    ::unlinkat(folder, swap.c_str(), 0);
    // Gone meanwhile: the caller makes a new one.
    if (error == ENOENT) return true;
    why = std::string("cannot replace the lock file: ") + std::strerror(error);
    return false;
  }
  struct stat displaced;
  const bool known = ::fstatat(folder, swap.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0;
  if (!known || isPrivateLock(displaced)) {
    if (::renameat2(folder, swap.c_str(), folder, lockName.c_str(), RENAME_EXCHANGE) != 0) {
      why = std::string("cannot put back the lock file of another run: ") + std::strerror(errno);
      return false;
    }
    displaced = {};
  }
  ::unlinkat(folder, swap.c_str(), S_ISDIR(displaced.st_mode) ? AT_REMOVEDIR : 0);
  return true;
}

// Reads the store file; with Refused, why is set.
Content readContent(int folder, const std::string& name, PlistValue::Dictionary& dictionary,
                    std::string& why) {
  FileDescriptor fd(openTrusted(folder, name, O_RDONLY, why));
  if (fd.get() < 0) return errno == ENOENT ? Content::Missing : Content::Refused;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::string("cannot be read: ") + std::strerror(errno);
      return Content::Refused;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > kMaxFileSize) {
      why = "larger than " + std::to_string(kMaxFileSize) + " bytes";
      return Content::Refused;
    }
  }
  auto decoded = PlistValue::decode(bytes);
  if (decoded.verdict == PlistVerdict::Unrepresentable) {
    why = "holds a value this program cannot write back exactly";
    return Content::Refused;
  }
  if (!decoded.value || decoded.value->asDictionary() == nullptr) return Content::Malformed;
  dictionary = std::move(*decoded.value->asDictionary());
  return Content::Dictionary;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Moves an unparseable file aside under a name that says so; never replaces an existing file.
// The name it got, or absent.
std::optional<std::string> keepAside(int folder, const std::string& name) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".corrupt-%lld.%09ld", static_cast<long long>(now.tv_sec),
                now.tv_nsec);
  const std::string aside = name + suffix;
  if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) != 0)
    return std::nullopt;
  return aside;
}

std::string pendingBase(const std::string& name) { return name + ".new"; }

// Removes what a run killed between naming its new content and the rename left: "<name>.new"
// followed by an unpredictable suffix (or nothing, as older runs named it). Only runs holding the
// lock make such names, so none is in use.
void removeLeftovers(int folder, const std::string& name) {
  FileDescriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing.get() < 0 ? nullptr : ::fdopendir(listing.get());
  if (dir == nullptr) return;
  listing.release();
  const std::string base = pendingBase(name);
  constexpr size_t kSuffix = 17;  // "-" and 16 hex digits
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view found(entry->d_name);
    if (found.substr(0, base.size()) != base) continue;
    const std::string_view suffix = found.substr(base.size());
    if (!suffix.empty() &&
        (suffix.size() != kSuffix || suffix[0] != '-' ||
         suffix.find_first_not_of("0123456789abcdef", 1) != std::string_view::npos))
      continue;
    if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN)
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// The new content has no name while it is written; it is named (unpredictably, so no name taken
// first can stop it) only for the instant before the rename. A run killed in that instant leaves
// the name behind, which the next run that writes removes under the lock.
bool replaceContent(int folder, const std::string& name, const std::string& bytes) {
  std::optional<std::string> pending;
  FileDescriptor fd(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    // No unnamed files on this file system: a fresh name of our own, made exclusively.
    for (int tries = 0; tries < 16 && fd.get() < 0; ++tries) {
      pending = unpredictableName(pendingBase(name));
      fd.reset(::openat(folder, pending->c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (fd.get() < 0 && errno != EEXIST) break;
    }
    if (fd.get() < 0) return false;
  }
  bool done = ::fchmod(fd.get(), 0644) == 0 && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  if (done && !pending) {
    pending = nameUnnamed(fd.get(), folder, pendingBase(name));
    done = pending.has_value();
  }
  done = done && ::renameat(folder, pending->c_str(), folder, name.c_str()) == 0;
  const int error = errno;
  if (!done && pending) ::unlinkat(folder, pending->c_str(), 0);
  errno = error;
  return done;
}

}  // namespace

std::string FileDynamicStore::defaultPath() {
  const char* path = std::getenv("DYNAMIC_STORE_FILE");
  return path != nullptr && *path != '\0' ? path : "/run/dynamic-store.plist";
}

bool FileDynamicStore::fail(const std::string& reason) {
  problem_ = "store " + path_ + ": " + reason + "; left as it was";
  return false;
}

int FileDynamicStore::acquireLock(int folder, const std::string& lockName) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  const std::string shown = "lock file " + lockName;
  const auto refuse = [&](const std::string& reason) {
    fail(shown + reason);
    return -1;
  };
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      return refuse(" not had within " + std::to_string(kLockWait.count()) + " ms");
    struct stat st;
    FileDescriptor lock(-1);
    if (::fstatat(folder, lockName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return refuse(std::string(": ") + std::strerror(errno));
      lock.reset(::openat(folder, lockName.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (lock.get() < 0 && errno == EEXIST) continue;
    } else if (!isPrivateLock(st)) {
      if (S_ISDIR(st.st_mode)) return refuse(": a folder");
      lockFileAboutToBeReplaced();
      std::string why;
      if (!replaceLockFile(folder, lockName, why)) return refuse(": " + why);
      continue;
    } else {
      lock.reset(::openat(folder, lockName.c_str(),
                          O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      if (lock.get() < 0 && errno == ENOENT) continue;
    }
    if (lock.get() < 0) return refuse(std::string(": ") + std::strerror(errno));
    if (::fstat(lock.get(), &st) != 0 || !isPrivateLock(st)) continue;
    if (!lockBefore(lock.get(), deadline))
      return refuse(" not had within " + std::to_string(kLockWait.count()) + " ms");
    // While we waited, the name may have been given to another file, which is then the lock.
    struct stat named;
    if (::fstatat(folder, lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(named, st))
      return lock.release();
  }
}

bool FileDynamicStore::perform(const std::function<void()>& work) {
  if (session_) {
    work();
    return true;
  }
  problem_.reset();
  return performOnce(work);
}

bool FileDynamicStore::performOnce(const std::function<void()>& work) {
  const auto location = locate(path_);
  if (!location) return fail("not an absolute path to a file");
  // The folder as the kernel reaches it, judged with the links on the way; then held open, so
  // every name below is looked up in the folder that was judged.
  TrustedFile folder(location->folder, TrustedKind::Folder);
  if (auto why = folder.whyUntrusted()) return fail("folder not trusted: " + *why);
  if (auto why = whyChainNotPrivate(folder.descriptor()))
    return fail("folder not trusted: " + location->folder + ": " + *why);
  FileDescriptor lock(acquireLock(folder.descriptor(), location->name + ".lock"));
  if (lock.get() < 0) return false;

  Session session;
  std::string why;
  const Content kind = readContent(folder.descriptor(), location->name, session.content, why);
  if (kind == Content::Refused) return fail("file " + why);
  session_ = std::move(session);
  try {
    work();
  } catch (...) {
    session_.reset();
    throw;
  }
  const PlistValue content(std::move(session_->content));
  const bool changed = session_->changed;
  session_.reset();
  if (!changed) {
    if (kind == Content::Malformed) problem_ = "store " + path_ + ": did not parse; read as empty";
    return true;
  }

  const std::string bytes = content.toBinary();
  const auto readBack = PlistValue::decode(bytes);
  if (!readBack.value || *readBack.value != content)
    return fail("the new content would not read back the same");
  std::optional<std::string> aside;
  if (kind == Content::Malformed) {
    aside = keepAside(folder.descriptor(), location->name);
    if (!aside)
      return fail(std::string("did not parse, cannot move it aside: ") + std::strerror(errno));
  }
  removeLeftovers(folder.descriptor(), location->name);
  const bool written = replaceContent(folder.descriptor(), location->name, bytes);
  const std::string error = written ? "" : std::strerror(errno);
  if (!aside) return written || fail("cannot be written: " + error);
  problem_ = "store " + path_ + ": did not parse; moved aside to " + *aside +
             (written ? " and started afresh" : "; the new content cannot be written: " + error);
  return written;
}

std::optional<PlistValue> FileDynamicStore::copyValue(const std::string& key) {
  std::optional<PlistValue> value;
  perform([&] {
    auto it = session_->content.find(key);
    if (it != session_->content.end()) value = it->second;
  });
  return value;
}

bool FileDynamicStore::setValue(const std::string& key, const PlistValue& value) {
  return perform([&] {
    auto [it, inserted] = session_->content.try_emplace(key, value);
    if (!inserted && it->second == value) return;
    it->second = value;
    session_->changed = true;
  });
}

bool FileDynamicStore::removeValue(const std::string& key) {
  return perform([&] {
    if (session_->content.erase(key) > 0) session_->changed = true;
  });
}

}  // namespace platform
