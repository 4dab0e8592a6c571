/*
 * Finds the embedded information list through the linker's start and stop symbols, parses it once
 * into a dictionary and answers key lookups from that dictionary.
 */
#include "platform/bundle/bundle.h"

// Defined by the linker when the program carries the section; null otherwise.
extern "C" {
extern const char __start___info_plist[] __attribute__((weak));
extern const char __stop___info_plist[] __attribute__((weak));
}

namespace platform {

const Bundle& Bundle::main() {
  // A function-local static is initialised exactly once, even when first calls run concurrently,
  // which is what lets main() be used from any thread.
  static const Bundle bundle = [] {
    if (__start___info_plist == nullptr || __stop___info_plist == nullptr) return Bundle();
    return fromInfoPlist(std::string_view(
        __start___info_plist, static_cast<size_t>(__stop___info_plist - __start___info_plist)));
  }();
  return bundle;
}

Bundle Bundle::fromInfoPlist(std::string_view bytes) {
  Bundle bundle;
  if (auto value = PlistValue::fromBytes(bytes)) {
    if (auto* dict = value->asDictionary()) bundle.info_ = std::move(*dict);
  }
  return bundle;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  const PlistValue* value = objectForInfoDictionaryKey("CFBundleIdentifier");
  if (value == nullptr || value->asString() == nullptr) return std::nullopt;
  return *value->asString();
}

const PlistValue* Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  auto it = info_.find(std::string(key));
  // The pointer aims into info_, so it stays valid only while this Bundle lives; for main() that
  // is the rest of the program.
  return it == info_.end() ? nullptr : &it->second;
}

}  // namespace platform
