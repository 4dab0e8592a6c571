/*
 * Makes, for each run, a private folder under the runtime directory that holds a random password
 * file and the path for OpenVPN's management socket, and removes them again. create() checks that
 * the socket path fits, draws the password from getrandom, makes the folder with mkdtemp and
 * writes the password file. remove(), also run by the destructor, deletes socket, file and folder
 * once, under a mutex. removeLeftovers() clears folders carrying the same prefix that a daemon
 * ending early left behind.
 */
#include "helper/management_password.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/stream/stream.h"

namespace {
// Shared by create() and removeLeftovers(), which recognises leftover folders only by this prefix.
constexpr std::string_view kFolderPrefix = "quillon-management.";
constexpr std::string_view kFolderPattern = "XXXXXX";  // mkdtemp's
constexpr const char* kPasswordName = "password";
constexpr const char* kSocketName = "socket";
}  // namespace

// Counts the path create() makes for the socket: base, "/", the prefix, the six pattern
// characters, "/" and "socket". For example, "/run" gives 4 + 1 + 19 + 6 + 1 + 6 = 37.
bool ManagementPassword::socketPathFits(const std::string& baseDirectory) {
  const size_t length = baseDirectory.size() + 1 + kFolderPrefix.size() + kFolderPattern.size() +
                        1 + std::string_view(kSocketName).size();
  return length <= platform::StreamPair::kMaxPathLength;
}

std::string ManagementPassword::defaultBaseDirectory() {
  // An unset or empty QUILLON_RUNTIME_DIR gives /run.
  const char* dir = getenv("QUILLON_RUNTIME_DIR");
  return dir && *dir ? dir : "/run";
}

std::unique_ptr<ManagementPassword> ManagementPassword::create(const std::string& baseDirectory) {
  if (!socketPathFits(baseDirectory)) return nullptr;
  unsigned char random[kRandomBytes];
  size_t got = 0;
  // Reads until all kRandomBytes are filled, retrying on EINTR; any other error or a zero return
  // gives no password at all.
  while (got < sizeof random) {
    ssize_t n = getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string password;
  // Each byte becomes two lowercase hex digits, high nibble first, so the password is twice
  // kRandomBytes long; for example, byte 0x3a gives "3a".
  for (unsigned char byte : random) {
    password += kHex[byte >> 4];
    password += kHex[byte & 15];
  }

  // mkdtemp makes a new folder with an unguessable name, mode 0700, or fails.
  std::string pattern =
      baseDirectory + "/" + std::string(kFolderPrefix) + std::string(kFolderPattern);
  // mkdtemp rewrites its argument in place, so the pattern is copied into a writable,
  // NUL-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return nullptr;
  std::string directory(buffer.data());
  std::string filePath = directory + "/" + kPasswordName;
  // O_EXCL and O_NOFOLLOW make open fail rather than reuse or follow anything already at this
  // name; mode 0600 keeps the file to its owner.
  int fd = open(filePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  std::string line = password + "\n";
  // Writes in pieces until the whole line is out, retrying on EINTR.
  for (size_t off = 0; written && off < line.size();) {
    ssize_t n = write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else off += static_cast<size_t>(n);
  }
  // A failing close counts as a failed write.
  if (fd >= 0 && close(fd) != 0) written = false;
  if (!written) {
    // On any failure the file and folder are removed again, so nothing of the half-made run is
    // left.
    unlink(filePath.c_str());
    rmdir(directory.c_str());
    return nullptr;
  }
  return std::unique_ptr<ManagementPassword>(
      new ManagementPassword(std::move(password), std::move(directory)));
}

ManagementPassword::ManagementPassword(std::string password, std::string directory)
    : password_(std::move(password)), directory_(std::move(directory)),
      filePath_(directory_ + "/" + kPasswordName), socketPath_(directory_ + "/" + kSocketName) {}

ManagementPassword::~ManagementPassword() { remove(); }

void ManagementPassword::remove() {
  std::lock_guard<std::mutex> lock(mutex_);
  // removed_, checked under the mutex, makes the removal happen once, whether remove() runs
  // directly, on several threads, or again from the destructor.
  if (removed_) return;
  removed_ = true;
  // OpenVPN removes its socket as it ends, but not when it is killed.
  unlink(socketPath_.c_str());
  unlink(filePath_.c_str());
  rmdir(directory_.c_str());
}

void ManagementPassword::removeLeftovers(const std::string& baseDirectory) {
  // The base directory is opened once, and every later step works relative to this descriptor, so
  // a rename of the path during the sweep does not redirect it.
  const int base = open(baseDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return;
  // fdopendir takes over the descriptor it is given, so it gets a dup; base stays open for openat,
  // and closedir closes only the copy.
  DIR* listing = fdopendir(dup(base));
  if (listing) {
    // Names are collected and the listing closed before anything is removed, so nothing is deleted
    // while readdir runs.
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
      if (std::string_view(entry->d_name).starts_with(kFolderPrefix)) names.push_back(entry->d_name);
    }
    closedir(listing);
    for (const std::string& name : names) {
      // Only a folder of ours: a real folder (no link followed), root's, private.
      const int folder = openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder < 0) continue;
      struct stat st {};
      // A mode with (st_mode & 077) == 0 gives group and others no permission at all, as a folder
      // made by mkdtemp with mode 0700 would have.
      const bool ours = fstat(folder, &st) == 0 && st.st_uid == 0 && (st.st_mode & 077) == 0;
      if (ours) {
        unlinkat(folder, kSocketName, 0);
        unlinkat(folder, kPasswordName, 0);
      }
      close(folder);
      // The folder is removed only after its descriptor is closed; AT_REMOVEDIR fails if anything
      // else remains inside.
      if (ours) unlinkat(base, name.c_str(), AT_REMOVEDIR);
    }
  }
  close(base);
}
