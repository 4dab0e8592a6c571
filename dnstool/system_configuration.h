#pragma once
// SystemConfiguration: the DNS tool's only road to the system-wide dynamic store: read, write and
// remove one key. Write and removal results are dropped; a refused write leaves the store as it
// was and the caller goes on. perform makes a whole run's calls one change of the store, and
// tells when the store could not be used as it was.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dynamic_store/dynamic_store.h"
#include "platform/plist/plist_value.h"

class SystemConfiguration {
 public:
  // The system store: the file named by $DYNAMIC_STORE_FILE, by default /run/dynamic-store.plist.
  SystemConfiguration();
  // Any other store offering the same three operations.
  explicit SystemConfiguration(std::shared_ptr<platform::DynamicStore> store)
      : store_(std::move(store)) {}

  std::optional<platform::PlistValue> getValue(const std::string& key) const;
  void setValue(const std::string& key, const platform::PlistValue::Dictionary& value) const;
  void removeValue(const std::string& key) const;
  // Runs work with the store held for it alone; its calls take effect together or not at all.
  // Nothing runs when the store cannot be held or trusted. Gives the store's own sentence when it
  // was not used as it was found (it failed and changed nothing, or its content did not parse).
  std::optional<std::string> perform(const std::function<void()>& work) const;

 private:
  std::shared_ptr<platform::DynamicStore> store_;
};
