#pragma once
// XmlPlistScanner: checks an XML property list on its raw text, before libplist parses it.
// libplist recurses once per nested container, decodes "&#0;" into a NUL that cuts the text, and
// brings integers and dates outside what PlistValue holds silently into range; the scanner refuses
// such lists and counts the values libplist should yield, so that a value dropped on the way (a
// repeated key) is noticed. Pure: no I/O.
//
// Conservative: CDATA sections and document type declarations with an internal subset are
// refused, since they could hide markup from this scan.

#include <string_view>

#include "platform/plist/plist_limits.h"

namespace platform {

class XmlPlistScanner {
 public:
  XmlPlistScanner() = delete;

  static PlistCheck check(std::string_view text);
};

}  // namespace platform
