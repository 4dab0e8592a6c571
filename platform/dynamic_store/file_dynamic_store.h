#pragma once
// FileDynamicStore: the DynamicStore kept in one property-list file (a dictionary from key to
// value), shared by every process that names the same path. The file lives in a volatile folder
// (/run by default), so the store ends with the machine's run.
//
// Promises:
// - The store is used only when no user but root (and this process's own user) could change it:
//   its folder and every folder above it (whyPathUntrusted), the file and the lock file
//   "<path>.lock", each opened without following a link and without blocking and then checked
//   (a FIFO, a link, a foreign-owned or world-writable file are refused). Otherwise every call
//   fails at once and nothing is changed.
// - One exclusive flock on the lock file is held for a whole perform (or a single call), waited
//   for at most kLockWait; past that nothing is changed.
// - The content is read once under the lock, and written back once, when something changed, by
//   renaming a fully written, flushed file over it: readers see the old or the new content, never
//   a mix. The new file is made unnamed (O_TMPFILE) and named only just before the rename; a
//   leftover name from a killed run is removed under the lock by the next one.
// - What is read is written back value for value or not at all: a well-formed file holding
//   something PlistValue cannot carry exactly, or content whose serialised form would not read
//   back the same, leaves the file untouched and the call fails.
// - A missing file is an empty store. A file that does not parse at all is never lost: the next
//   change moves it aside to "<path>.corrupt-<seconds>.<nanoseconds>" and starts empty; a read
//   treats it as empty and leaves it alone.
// - Files are created with mode 0644.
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

  const std::string& path() const { return path_; }

 private:
  struct Session {
    PlistValue::Dictionary content;
    bool changed = false;
  };

  std::string path_;
  // Present only while perform runs work.
  std::optional<Session> session_;
};

}  // namespace platform
