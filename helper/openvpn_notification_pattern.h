#pragma once
// OpenvpnNotificationPattern: one management notification pattern, compiled once (case-
// insensitive) and searched over a whole line. Immutable after construction, so one instance may
// serve every management thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/regex.h"

class OpenvpnNotificationPattern {
 public:
  // The pattern must begin with '>'.
  explicit OpenvpnNotificationPattern(std::string_view pattern);

  // The texts of the first match (0: the whole match, k: group k), when the pattern compiled,
  // matches, and yields at least minimumTexts texts; absent otherwise.
  std::optional<std::vector<std::string>> match(std::string_view line, size_t minimumTexts) const;

 private:
  std::optional<platform::Regex> regex_;
};
