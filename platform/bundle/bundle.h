#pragma once
// Bundle: the program's own information property list, embedded in its executable in the ELF
// section "__info_plist" (see cmake/EmbedPlist.cmake). main() parses it once, on first use, and
// is safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/plist_value.h"

namespace platform {

class Bundle {
 public:
  // The running program's bundle. A program without the section, or whose section does not parse
  // as a dictionary, has an empty information dictionary.
  static const Bundle& main();

  // A bundle over information-list bytes (for tests and tools).
  static Bundle fromInfoPlist(std::string_view bytes);

  // The string under "CFBundleIdentifier", or absent when it is missing or not a string.
  std::optional<std::string> bundleIdentifier() const;

  // The value stored under key, or null when there is none.
  const PlistValue* objectForInfoDictionaryKey(std::string_view key) const;

 private:
  PlistValue::Dictionary info_;
};

}  // namespace platform
