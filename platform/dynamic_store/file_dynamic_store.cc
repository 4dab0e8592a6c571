#include "platform/dynamic_store/file_dynamic_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace platform {
namespace {

enum class Content { Missing, Dictionary, Unparseable, Unreadable };

struct FileContent {
  Content kind = Content::Missing;
  PlistValue::Dictionary dictionary;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

FileContent readContent(const std::string& path) {
  FileContent content;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    content.kind = errno == ENOENT ? Content::Missing : Content::Unreadable;
    return content;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    content.kind = Content::Unreadable;
    return content;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() + 4096);
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      content.kind = Content::Unreadable;
      return content;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
  auto value = PlistValue::fromBytes(bytes);
  if (!value || value->asDictionary() == nullptr) {
    content.kind = Content::Unparseable;
    return content;
  }
  content.kind = Content::Dictionary;
  content.dictionary = std::move(*value->asDictionary());
  return content;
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
bool keepAside(const std::string& path) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".corrupt-%lld.%09ld", static_cast<long long>(now.tv_sec),
                now.tv_nsec);
  const std::string aside = path + suffix;
  return ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0;
}

bool replaceFile(const std::string& path, const std::string& bytes) {
  // mkstemp opens with O_EXCL under an unguessable name, so nothing planted can be followed.
  std::string temp = path + ".XXXXXX";
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  const bool written = ::fchmod(fd.get(), 0644) == 0 && writeAll(fd.get(), bytes) &&
                       ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0 &&
                       ::rename(temp.c_str(), path.c_str()) == 0;
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace

std::string FileDynamicStore::defaultPath() {
  const char* path = std::getenv("DYNAMIC_STORE_FILE");
  return path != nullptr && *path != '\0' ? path : "/run/dynamic-store.plist";
}

std::optional<PlistValue> FileDynamicStore::copyValue(const std::string& key) {
  // Writers replace the file by rename, so an unlocked read sees one whole version.
  FileContent content = readContent(path_);
  auto it = content.dictionary.find(key);
  if (it == content.dictionary.end()) return std::nullopt;
  return std::move(it->second);
}

template <typename Change>
bool FileDynamicStore::update(Change change) {
  const std::string lockPath = path_ + ".lock";
  FileDescriptor lock(
      ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
  if (lock.get() < 0) return false;
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  FileContent content = readContent(path_);
  switch (content.kind) {
    case Content::Unreadable:
      return false;
    case Content::Unparseable:
      if (!keepAside(path_)) return false;
      break;
    case Content::Missing:
    case Content::Dictionary:
      break;
  }
  if (!change(content.dictionary)) return true;
  return replaceFile(path_, PlistValue(std::move(content.dictionary)).toBinary());
}

bool FileDynamicStore::setValue(const std::string& key, const PlistValue& value) {
  return update([&](PlistValue::Dictionary& dictionary) {
    dictionary[key] = value;
    return true;
  });
}

bool FileDynamicStore::removeValue(const std::string& key) {
  return update([&](PlistValue::Dictionary& dictionary) { return dictionary.erase(key) > 0; });
}

}  // namespace platform
