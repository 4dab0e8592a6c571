#pragma once
// FileDynamicStore: the DynamicStore kept in one property-list file (a dictionary from key to
// value), shared by every process that names the same path. The file lives in a volatile folder
// (/run by default), so the store ends with the machine's run.
//
// Promises:
// - Every read, write and removal is one atomic step against every other process: writers hold
//   an exclusive flock on "<path>.lock" for their read-modify-write and replace the file by
//   renaming a fully written, flushed temporary file from the same folder over it, so readers see
//   the old or the new content, never a mix, and no writer loses another's entry.
// - A missing file is an empty store. A file that does not parse as a dictionary is never lost:
//   the next write moves it aside to "<path>.corrupt-<seconds>.<nanoseconds>" and starts empty;
//   a read treats it as empty and leaves it alone.
// - A store that cannot be written (no folder, no permission, a symlink where the lock file
//   belongs) stays exactly as it was, and the write reports false.
// - Files are created with mode 0644 (less any umask bits).
// An instance holds no open file between calls; it may be used from one thread at a time.

#include <string>

#include "platform/dynamic_store/dynamic_store.h"

namespace platform {

class FileDynamicStore : public DynamicStore {
 public:
  explicit FileDynamicStore(std::string path) : path_(std::move(path)) {}

  // $DYNAMIC_STORE_FILE when set and not empty, else "/run/dynamic-store.plist".
  static std::string defaultPath();

  std::optional<PlistValue> copyValue(const std::string& key) override;
  bool setValue(const std::string& key, const PlistValue& value) override;
  bool removeValue(const std::string& key) override;

  const std::string& path() const { return path_; }

 private:
  // Runs change on the current content under the lock; writes the result when change returns
  // true. False when the store could not be read or written.
  template <typename Change>
  bool update(Change change);

  std::string path_;
};

}  // namespace platform
