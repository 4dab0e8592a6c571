// Property-list bytes from outside: IPC messages, the store file, embedded lists. Whatever
// parses must serialise, and the serialised forms must read back to themselves.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/plist/plist_value.h"
#include "platform/text/text.h"

namespace {

bool holdsNan(const platform::PlistValue& value) {
  if (const double* real = value.asReal()) return std::isnan(*real);
  if (const auto* array = value.asArray()) {
    for (const auto& element : *array)
      if (holdsNan(element)) return true;
  }
  if (const auto* dictionary = value.asDictionary()) {
    for (const auto& [key, element] : *dictionary)
      if (holdsNan(element)) return true;
  }
  return false;
}

// libplist keeps a binary list's string bytes as they are, ill-formed UTF-8 and NULs included;
// writing such a string re-encodes it or cuts it at the first NUL, so only lists whose strings
// are all NUL-free UTF-8 survive unchanged.
bool wellFormed(const std::string& string) {
  return string.find('\0') == std::string::npos && platform::text::decodeUtf8(string).has_value();
}

bool allStringsWellFormed(const platform::PlistValue& value) {
  if (const auto* string = value.asString()) return wellFormed(*string);
  if (const auto* array = value.asArray()) {
    for (const auto& element : *array)
      if (!allStringsWellFormed(element)) return false;
  }
  if (const auto* dictionary = value.asDictionary()) {
    for (const auto& [key, element] : *dictionary)
      if (!wellFormed(key) || !allStringsWellFormed(element)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using platform::PlistValue;
  const auto value = PlistValue::fromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;

  if (!allStringsWellFormed(*value)) {
    // Not checked further (see above); writing it must still neither crash nor leak.
    (void)value->toBinary();
    (void)value->toXml();
    return 0;
  }
  const bool comparable = !holdsNan(*value);

  const std::string binary = value->toBinary();
  const auto fromBinary = PlistValue::fromBytes(binary);
  FUZZ_CHECK(fromBinary.has_value());
  if (comparable) FUZZ_CHECK(*fromBinary == *value);
  FUZZ_CHECK(fromBinary->toBinary() == binary);

  const std::string xml = value->toXml();
  const auto fromXml = PlistValue::fromBytes(xml);
  FUZZ_CHECK(fromXml.has_value());
  if (comparable) FUZZ_CHECK(*fromXml == *value);
  FUZZ_CHECK(fromXml->toXml() == xml);
  return 0;
}
