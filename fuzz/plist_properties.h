#pragma once
// Which property-list values can be expected to survive being written and read back unchanged.

#include <cmath>
#include <string>

#include "platform/plist/plist_value.h"
#include "platform/text/text.h"

namespace fuzz {

inline bool holdsNan(const platform::PlistValue& value) {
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
inline bool wellFormed(const std::string& string) {
  return string.find('\0') == std::string::npos && platform::text::decodeUtf8(string).has_value();
}

inline bool allStringsWellFormed(const platform::PlistValue& value) {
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

// Kinds no part of this system uses, which libplist does not carry exactly: the XML form writes
// a UID as the dictionary {"CF$UID": n}, and dates go through a double of seconds (binary) or
// whole seconds (XML).
inline bool inexact(const platform::PlistValue& value) {
  if (value.type() == platform::PlistValue::Type::Uid) return true;
  if (value.type() == platform::PlistValue::Type::Date) return true;
  if (const auto* array = value.asArray()) {
    for (const auto& element : *array)
      if (inexact(element)) return true;
  }
  if (const auto* dictionary = value.asDictionary()) {
    for (const auto& [key, element] : *dictionary)
      if (inexact(element)) return true;
  }
  return false;
}

}  // namespace fuzz
