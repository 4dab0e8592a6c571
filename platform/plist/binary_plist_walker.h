#pragma once
// BinaryPlistWalker: checks a binary property list ("bplist00") on its raw bytes, before libplist
// sees it. libplist 2.2 copies an object once for every reference to it, so a few hundred bytes of
// arrays that each name the next one twice expand to gigabytes; it also keeps text it cannot carry
// and truncates wide integers. The walker follows every reference from the top object as libplist
// would, with each object's expanded cost computed once, and refuses what the limits or PlistValue
// cannot hold. Pure: no I/O, no allocation beyond one entry per object.

#include <string_view>

#include "platform/plist/plist_limits.h"

namespace platform {

class BinaryPlistWalker {
 public:
  BinaryPlistWalker() = delete;

  static PlistCheck check(std::string_view bytes);
};

}  // namespace platform
