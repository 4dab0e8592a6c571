#include "platform/dynamic_store/file_dynamic_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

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

// Opens an entry of the trusted folder without following a link or blocking on a FIFO, and
// keeps it only when no other user could change it.
int openTrusted(int folder, const std::string& name, int flags) {
  FileDescriptor fd(::openat(folder, name.c_str(),
                             flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || whyEntryUntrusted(st)) {
    errno = EPERM;
    return -1;
  }
  return fd.release();
}

bool lockWithin(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    // Short, even pauses: a waiter that backs off further keeps losing to the others.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

Content readContent(int folder, const std::string& name, PlistValue::Dictionary& dictionary) {
  FileDescriptor fd(openTrusted(folder, name, O_RDONLY));
  if (fd.get() < 0) return errno == ENOENT ? Content::Missing : Content::Refused;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Content::Refused;
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > kMaxFileSize) return Content::Refused;
  }
  auto decoded = PlistValue::decode(bytes);
  if (decoded.verdict == PlistVerdict::Unrepresentable) return Content::Refused;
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
bool keepAside(int folder, const std::string& name) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".corrupt-%lld.%09ld", static_cast<long long>(now.tv_sec),
                now.tv_nsec);
  const std::string aside = name + suffix;
  return ::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0;
}

std::string pendingName(const std::string& name) { return name + ".new"; }

// The new content gets a name only for the instant before the rename, so a run killed while
// writing leaves nothing behind; one killed in that instant leaves the pending name, which the
// next run removes under the lock.
bool replaceContent(int folder, const std::string& name, const std::string& bytes) {
  const std::string pending = pendingName(name);
  bool named = false;
  FileDescriptor fd(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    fd.reset(::openat(folder, pending.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    named = true;
  }
  if (fd.get() < 0) return false;
  bool done = ::fchmod(fd.get(), 0644) == 0 && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  if (done && !named) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    named = ::linkat(AT_FDCWD, self.c_str(), folder, pending.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            ::linkat(fd.get(), "", folder, pending.c_str(), AT_EMPTY_PATH) == 0;
    done = named;
  }
  done = done && ::renameat(folder, pending.c_str(), folder, name.c_str()) == 0;
  if (!done && named) ::unlinkat(folder, pending.c_str(), 0);
  return done;
}

}  // namespace

std::string FileDynamicStore::defaultPath() {
  const char* path = std::getenv("DYNAMIC_STORE_FILE");
  return path != nullptr && *path != '\0' ? path : "/run/dynamic-store.plist";
}

bool FileDynamicStore::perform(const std::function<void()>& work) {
  if (session_) {
    work();
    return true;
  }
  const auto location = locate(path_);
  if (!location || whyPathUntrusted(location->folder, TrustedKind::Folder)) return false;
  FileDescriptor folder(::open(location->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 ||
      whyEntryUntrusted(st, TrustedKind::Folder))
    return false;
  FileDescriptor lock(openTrusted(folder.get(), location->name + ".lock", O_RDWR | O_CREAT));
  if (lock.get() < 0 || !lockWithin(lock.get(), kLockWait)) return false;
  ::unlinkat(folder.get(), pendingName(location->name).c_str(), 0);

  Session session;
  const Content kind = readContent(folder.get(), location->name, session.content);
  if (kind == Content::Refused) return false;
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
  if (!changed) return true;

  const std::string bytes = content.toBinary();
  const auto written = PlistValue::decode(bytes);
  if (!written.value || *written.value != content) return false;
  if (kind == Content::Malformed && !keepAside(folder.get(), location->name)) return false;
  return replaceContent(folder.get(), location->name, bytes);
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
