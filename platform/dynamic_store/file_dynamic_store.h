#pragma once
// FileDynamicStore: the DynamicStore kept in one property-list file (a dictionary from key to
// value), shared by every process that names the same path. The file lives in a volatile folder
// (/run by default), so the store ends with the machine's run.
//
// Promises:
// - The store is used only when no user but root (and this process's own user) could change it:
//   the path's folder is judged as a trusted path (whyPathUntrusted), and then the folder it
//   reaches and every folder above it must be writable by no one else, sticky or not: in a folder
//   like /tmp another user could take a name the store needs before it. The file is opened without
//   following a link and without blocking and then checked (a FIFO, a link, a foreign-owned or
//   world-writable file are refused). Otherwise every call fails at once and nothing is changed.
// - Calls exclude each other with one exclusive flock on the lock file "<path>.lock", held for a
//   whole perform (or a single call) and waited for at most kLockWait; past that nothing is
//   changed. The lock file is always a regular file that no one but its owner can open (mode
//   0600, owned by root or this process's user): anything else under that name (a file others
//   can read, a foreign-owned file, a FIFO, a link) is replaced by a new private file, never
//   opened or waited for. So no other user can hold the lock; one who opened an earlier file
//   holds only a lock that nobody uses any more.
// - Runs that race to replace the lock file still exclude each other: the new file is swapped in
//   by an atomic exchange and swapped back out when what it displaced was already a private lock
//   file (another run replaced the same file first), and a lock counts only while its file is
//   still the one under the name. The file swapped in is named only for the exchange, under
//   "<path>.lock.new-" and 16 random hex digits (a fresh name when one is taken), so no name
//   planted beside the store stops a run. A run killed inside an exchange may leave that name
//   behind; nothing uses it.
// - The content is read once under the lock, and written back once, when something changed, by
//   renaming a fully written, flushed file over it: readers see the old or the new content, never
//   a mix. The new file is made unnamed (O_TMPFILE) and named only just before the rename; a
//   leftover name from a killed run is removed under the lock by the next one.
// - What is read is written back value for value or not at all: a well-formed file holding
//   something PlistValue cannot carry exactly, or content whose serialised form would not read
//   back the same, leaves the file untouched and the call fails.
// - A missing file is an empty store. A file that does not parse at all is never lost: the next
//   change moves it aside to "<path>.corrupt-<seconds>.<nanoseconds>" and starts empty; a read
//   treats it as empty and leaves it alone. Either is told by lastProblem.
// - Files are created with mode 0644, the lock file with 0600.
// An instance holds no open file between calls; it may be used from one thread at a time.

#include <chrono>
#include <optional>
#include <string>

#include "platform/dynamic_store/dynamic_store.h"

namespace platform {

class FileDynamicStore : public DynamicStore {
 public:
  static constexpr std::chrono::milliseconds kLockWait{3000};

  explicit FileDynamicStore(std::string path) : path_(std::move(path)) {}

  // $DYNAMIC_STORE_FILE when set and not empty, else "/run/dynamic-store.plist".
  static std::string defaultPath();

  std::optional<PlistValue> copyValue(const std::string& key) override;
  bool setValue(const std::string& key, const PlistValue& value) override;
  bool removeValue(const std::string& key) override;
  bool perform(const std::function<void()>& work) override;
  // "store <path>: <what happened>"; the path and the reasons are given as they are, unescaped.
  std::optional<std::string> lastProblem() const override { return problem_; }

  const std::string& path() const { return path_; }

 protected:
  // Called when the lock file has been found open to others (or not a private regular file),
  // just before it is replaced. Lets a test put another store user into that instant.
  virtual void lockFileAboutToBeReplaced() {}

 private:
  struct Session {
    PlistValue::Dictionary content;
    bool changed = false;
  };

  bool performOnce(const std::function<void()>& work);
  // The lock file, opened, private, locked and still under its name; -1 with problem_ set.
  int acquireLock(int folder, const std::string& lockName);
  bool fail(const std::string& reason);

  std::string path_;
  // Present only while perform runs work.
  std::optional<Session> session_;
  std::optional<std::string> problem_;
};

}  // namespace platform
