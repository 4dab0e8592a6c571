#pragma once
// InterfaceDescription: what may travel over a connection in one direction — the selectors of
// one interface and the kinds of their arguments. It is data given by the caller; the connection
// checks every incoming message against the exported description and every outgoing one against
// the remote description.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/wire_message.h"

namespace platform::xpc {

enum class ArgumentKind {
  String,       // a string, or absent
  StringArray,  // an array whose every element is a string, or absent
  Integer,      // a signed 64-bit integer, never absent
};

struct MethodDescription {
  std::string selector;
  std::vector<ArgumentKind> arguments;
  // Present when the method's last parameter is a reply block: the kinds it is called with.
  std::optional<std::vector<ArgumentKind>> reply;
  bool operator==(const MethodDescription&) const = default;
};

class InterfaceDescription {
 public:
  InterfaceDescription(std::string name, std::vector<MethodDescription> methods)
      : name_(std::move(name)), methods_(std::move(methods)) {}

  const std::string& name() const { return name_; }
  const std::vector<MethodDescription>& methods() const { return methods_; }
  const MethodDescription* method(std::string_view selector) const {
    for (const auto& m : methods_)
      if (m.selector == selector) return &m;
    return nullptr;
  }

  // Whether the arguments match the kinds one for one.
  static bool fits(const Arguments& arguments, const std::vector<ArgumentKind>& kinds) {
    if (arguments.size() != kinds.size()) return false;
    for (size_t i = 0; i < kinds.size(); ++i) {
      const auto& value = arguments[i];
      switch (kinds[i]) {
        case ArgumentKind::String:
          if (value && !value->asString()) return false;
          break;
        case ArgumentKind::StringArray:
          if (value && !value->asStringArray()) return false;
          break;
        case ArgumentKind::Integer:
          if (!value || !value->asInteger()) return false;
          break;
      }
    }
    return true;
  }

 private:
  std::string name_;
  std::vector<MethodDescription> methods_;
};

}  // namespace platform::xpc
