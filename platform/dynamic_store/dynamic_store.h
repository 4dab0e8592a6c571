#pragma once
// DynamicStore: a system-wide store of property-list values under string keys. The three
// operations are those the callers rely on: a read that yields the stored value or nothing, a
// write that replaces the key's value, and a removal. Keys are opaque data.
//
// Each operation stands alone, unless made inside perform: there they form one change.

#include <functional>
#include <optional>
#include <string>

#include "platform/plist/plist_value.h"

namespace platform {

class DynamicStore {
 public:
  virtual ~DynamicStore() = default;

  // The value under key, or absent when there is none or the store cannot be read.
  virtual std::optional<PlistValue> copyValue(const std::string& key) = 0;
  // False when the store could not be changed; it is then as it was.
  virtual bool setValue(const std::string& key, const PlistValue& value) = 0;
  // Removing a key that holds nothing succeeds and changes nothing.
  virtual bool removeValue(const std::string& key) = 0;

  // Runs work with the store held for this caller alone: the reads, writes and removals that
  // work makes are seen by every other user of the store as one change, made whole when work
  // returns, or not at all. False when the store could not be held (work did not run) or the
  // change could not be made. A store whose every call is already one step may just run work.
  virtual bool perform(const std::function<void()>& work) {
    work();
    return true;
  }

  // Why the last call or perform did not use the store as it found it, in one sentence naming
  // the store, for a log: it failed and left the store as it was, or it found content it could
  // not read and went on without it. Absent when it went as asked.
  virtual std::optional<std::string> lastProblem() const { return std::nullopt; }
};

}  // namespace platform
