#pragma once
// DynamicStore: a system-wide store of property-list values under string keys. The three
// operations are those the callers rely on: a read that yields the stored value or nothing, a
// write that replaces the key's value, and a removal. Keys are opaque data.
//
// Each operation stands alone; nothing is held between two calls.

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
};

}  // namespace platform
