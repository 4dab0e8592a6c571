// Property-list bytes from outside: IPC messages, the store file, embedded lists. Whatever
// parses must serialise, and the serialised forms must read back to themselves.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/plist_properties.h"
#include "platform/plist/plist_value.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using platform::PlistValue;
  const auto value = PlistValue::fromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;

  if (!fuzz::allStringsWellFormed(*value)) {
    // Not checked further (see plist_properties.h); writing it must still neither crash nor leak.
    (void)value->toBinary();
    (void)value->toXml();
    return 0;
  }
  const bool comparable = !fuzz::holdsNan(*value) && !fuzz::inexact(*value);

  const std::string binary = value->toBinary();
  const auto fromBinary = PlistValue::fromBytes(binary);
  FUZZ_CHECK(fromBinary.has_value());
  if (comparable) FUZZ_CHECK(*fromBinary == *value);
  if (comparable) FUZZ_CHECK(fromBinary->toBinary() == binary);

  const std::string xml = value->toXml();
  const auto fromXml = PlistValue::fromBytes(xml);
  FUZZ_CHECK(fromXml.has_value());
  if (comparable) FUZZ_CHECK(*fromXml == *value);
  if (comparable) FUZZ_CHECK(fromXml->toXml() == xml);
  return 0;
}
