/*
 * Forwards each read, write and removal unchanged to one DynamicStore, by default a file store at
 * its default path; perform runs the work through it and then reports the store's last problem.
 */
#include "dnstool/system_configuration.h"

#include "platform/dynamic_store/file_dynamic_store.h"

SystemConfiguration::SystemConfiguration()
    : store_(std::make_shared<platform::FileDynamicStore>(
          platform::FileDynamicStore::defaultPath())) {}

std::optional<platform::PlistValue> SystemConfiguration::getValue(const std::string& key) const {
  return store_->copyValue(key);
}

void SystemConfiguration::setValue(const std::string& key,
                                   const platform::PlistValue::Dictionary& value) const {
  store_->setValue(key, platform::PlistValue(value));
}

void SystemConfiguration::removeValue(const std::string& key) const { store_->removeValue(key); }

std::optional<std::string> SystemConfiguration::perform(
    const std::function<void()>& work) const {
  store_->perform(work);
  // Read only after perform returns, so a problem recorded during the run is reported.
  return store_->lastProblem();
}
